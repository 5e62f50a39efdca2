"use strict";
// The gateway's command line, as korvel1-host writes it, and the security
// that follows from it. No secret is on the command line: the users come
// from a file, the rest of the host's data over the channel.
//
// Security: a read-only gateway on a loopback address offers SecurityPolicy
// None with anonymous sessions only. Writes, or any other address, need
// Basic256Sha256 with Sign&Encrypt and a user name with password; a client
// certificate is trusted only once its file is in <pki>/trusted/certs (a
// rejected one is kept in <pki>/rejected to be moved there).

const { MessageSecurityMode, SecurityPolicy, UserTokenType } = require("node-opcua");

const USAGE =
    "usage: gateway.js --host ADDR --port N --sessions N --pki DIR [--writes] [--users FILE]";

function isLoopback(address) {
    return address.startsWith("127.") || address === "::1";
}

function parseArguments(argv) {
    const s = { host: "127.0.0.1", port: 0, sessions: 64, pki: "opcua-pki", writes: false, users: "" };
    for (let n = 0; n < argv.length; ++n) {
        const word = argv[n];
        const value = () => {
            if (n + 1 >= argv.length) throw new Error(word + " needs a value");
            return argv[++n];
        };
        const number = (low, high) => {
            const text = value();
            const v = Number(text);
            if (!Number.isInteger(v) || v < low || v > high)
                throw new Error(word + " '" + text + "': expected " + low + ".." + high);
            return v;
        };
        switch (word) {
            case "--host":
                s.host = value();
                break;
            case "--port":
                s.port = number(1, 65535);
                break;
            case "--sessions":
                s.sessions = number(1, 1000);
                break;
            case "--pki":
                s.pki = value();
                break;
            case "--users":
                s.users = value();
                break;
            case "--writes":
                s.writes = true;
                break;
            default:
                throw new Error("unknown argument '" + word + "'; " + USAGE);
        }
    }
    if (s.port === 0) throw new Error("--port is missing; " + USAGE);
    if (needsSecurity(s) && !s.users)
        throw new Error("writes and addresses other than loopback need --users FILE");
    return s;
}

function needsSecurity(settings) {
    return settings.writes || !isLoopback(settings.host);
}

// The endpoint's part of the server's options.
function endpointSecurity(settings) {
    if (!needsSecurity(settings))
        return {
            securityPolicies: [SecurityPolicy.None],
            securityModes: [MessageSecurityMode.None],
            allowAnonymous: true,
            userTokenTypes: [UserTokenType.Anonymous],
        };
    return {
        securityPolicies: [SecurityPolicy.Basic256Sha256],
        securityModes: [MessageSecurityMode.SignAndEncrypt],
        allowAnonymous: false,
        userTokenTypes: [UserTokenType.UserName],
    };
}

// What the host says when the gateway is ready.
function securityText(settings) {
    if (!needsSecurity(settings)) return "SecurityPolicy None, anonymous, read-only";
    return (
        "Basic256Sha256 Sign&Encrypt, users of " +
        settings.users +
        (settings.writes ? ", inputs writable" : ", read-only")
    );
}

module.exports = { parseArguments, endpointSecurity, securityText, needsSecurity, isLoopback };
