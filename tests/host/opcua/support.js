"use strict";
// What the OPC UA tests share: a korvel1-host run in a directory of its
// own with its output read line by line, a free loopback port, and
// node-opcua clients whose certificates live in that directory too.
// Everything waits on what it can observe (a line, a status), bounded.

const assert = require("node:assert");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const HOST = process.env.KORVEL1_HOST;
const GATEWAY = process.env.KORVEL1_OPCUA_GATEWAY_DIR;
if (!HOST || !GATEWAY) throw new Error("KORVEL1_HOST and KORVEL1_OPCUA_GATEWAY_DIR name the program and the gateway");
const opcua = require(path.join(GATEWAY, "node_modules", "node-opcua"));

function tempDirectory(t) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvel1-opcua-"));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
}

function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.on("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

// A host run. lines: every line of its stdout and stderr so far.
class HostRun {
    constructor(args, dir, env = {}) {
        this.lines = [];
        this.waiters = [];
        this.child = spawn(HOST, args, { cwd: dir, env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
        this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
        for (const stream of [this.child.stdout, this.child.stderr]) {
            let pending = "";
            stream.setEncoding("utf8");
            stream.on("data", (chunk) => {
                pending += chunk;
                let end;
                while ((end = pending.indexOf("\n")) >= 0) {
                    this.lines.push(pending.slice(0, end));
                    pending = pending.slice(end + 1);
                }
                this.wake();
            });
        }
        this.child.on("exit", () => this.wake());
    }

    wake() {
        for (const w of this.waiters.splice(0)) w();
    }

    // The first line (from `from` on) that matches, waiting at most timeoutMs.
    async waitForLine(pattern, timeoutMs = 30000, from = 0) {
        const deadline = Date.now() + timeoutMs;
        for (;;) {
            const found = this.lines.slice(from).find((l) => pattern.test(l));
            if (found !== undefined) return found;
            if (this.child.exitCode !== null || Date.now() > deadline)
                assert.fail("no line like " + pattern + " in:\n" + this.lines.join("\n"));
            await new Promise((resolve) => {
                this.waiters.push(resolve);
                setTimeout(resolve, 200);
            });
        }
    }

    send(text) {
        this.child.stdin.write(text);
    }

    // Interrupts the run (as Ctrl-C does) and waits for its end.
    async stop() {
        if (this.child.exitCode === null) this.child.kill("SIGINT");
        const timer = setTimeout(() => this.child.kill("SIGKILL"), 20000);
        const end = await this.exited;
        clearTimeout(timer);
        return end;
    }
}

// Starts korvel1-host with --opcua on a free port and waits until it serves.
async function startServing(t, dir, args, env) {
    const port = await freePort();
    const run = new HostRun([...args, "--opcua", String(port)], dir, env);
    t.after(() => run.stop());
    await run.waitForLine(/opcua: serving opc\.tcp:\/\/127\.0\.0\.1:\d+/);
    return { run, port, endpoint: "opc.tcp://127.0.0.1:" + port };
}

// A client that tries once, with its certificate under dir/client-pki.
async function makeClient(dir, options = {}) {
    const clientCertificateManager = new opcua.OPCUACertificateManager({
        rootFolder: path.join(dir, "client-pki"),
        automaticallyAcceptUnknownCertificate: true,
    });
    await clientCertificateManager.initialize();
    return opcua.OPCUAClient.create({
        applicationName: "korvel1-opcua-test",
        applicationUri: "urn:korvel1:opcua-test",
        clientCertificateManager,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        requestedSessionTimeout: 20000,
        ...options,
    });
}

// A connected client and a session on it; both closed when the test ends.
async function openSession(t, dir, endpoint, options = {}, identity = undefined) {
    const client = await makeClient(dir, options);
    await client.connect(endpoint);
    t.after(() => client.disconnect());
    const session = await client.createSession(identity);
    t.after(() => session.close().catch(() => {}));
    return session;
}

async function namespaceIndex(session) {
    const namespaces = await session.readNamespaceArray();
    const index = namespaces.indexOf("urn:korvel1:plc");
    assert.ok(index > 0, "the namespace urn:korvel1:plc: " + namespaces.join(", "));
    return index;
}

// The catalogue as `korvel1-host vars --json` lists it: [{ name, type, role }].
function catalogue() {
    const { execFileSync } = require("node:child_process");
    const text = execFileSync(HOST, ["vars", "--json"], { encoding: "utf8" });
    return text
        .split("\n")
        .filter((l) => l.trim())
        .map((l) => {
            const { name, type, role } = JSON.parse(l);
            return { name, type, role };
        });
}

module.exports = { opcua, HOST, tempDirectory, freePort, HostRun, startServing, makeClient, openSession, namespaceIndex, catalogue };
