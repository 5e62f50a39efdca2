"use strict";
const assert = require("node:assert");
const test = require("node:test");
const { MessageSecurityMode, SecurityPolicy, UserTokenType } = require("node-opcua");
const { parseArguments, endpointSecurity } = require("../lib/settings");

const base = ["--port", "4840", "--pki", "pki"];

test("read-only on loopback: SecurityPolicy None and anonymous only", () => {
    const s = endpointSecurity(parseArguments([...base, "--host", "127.0.0.1"]));
    assert.deepEqual(s.securityPolicies, [SecurityPolicy.None]);
    assert.deepEqual(s.securityModes, [MessageSecurityMode.None]);
    assert.deepEqual(s.userTokenTypes, [UserTokenType.Anonymous]);
});

test("writes or another address: Basic256Sha256 Sign&Encrypt with user names only", () => {
    for (const extra of [["--writes"], ["--host", "0.0.0.0"], ["--host", "192.0.2.1", "--writes"]]) {
        const s = endpointSecurity(parseArguments([...base, ...extra, "--users", "users.txt"]));
        assert.deepEqual(s.securityPolicies, [SecurityPolicy.Basic256Sha256], extra.join(" "));
        assert.deepEqual(s.securityModes, [MessageSecurityMode.SignAndEncrypt]);
        assert.deepEqual(s.userTokenTypes, [UserTokenType.UserName]);
        assert.equal(s.allowAnonymous, false);
    }
});

test("a command line that lacks what it needs is refused", () => {
    const cases = [
        [["--pki", "pki"], /--port is missing/],
        [[...base, "--writes"], /need --users/],
        [[...base, "--host", "0.0.0.0"], /need --users/],
        [["--port", "0"], /expected 1..65535/],
        [[...base, "--sessions", "0"], /expected 1..1000/],
        [[...base, "--bogus"], /unknown argument/],
        [["--port"], /needs a value/],
    ];
    for (const [argv, expected] of cases) assert.throws(() => parseArguments(argv), expected, argv.join(" "));
});
