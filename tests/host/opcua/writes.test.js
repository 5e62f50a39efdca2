"use strict";
// An OPC UA server with --opcua-writes: Basic256Sha256 Sign&Encrypt with a
// user and password, the client's certificate trusted by moving it from
// opcua-pki/rejected to opcua-pki/trusted/certs, and writes of inputs that
// become holds of "opcua" while everything else stays refused.

const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const test = require("node:test");
const { opcua, tempDirectory, startServing, makeClient, namespaceIndex } = require("./support");
const { AttributeIds, DataType, MessageSecurityMode, SecurityPolicy, UserTokenType } = opcua;

const SECURE = { securityMode: MessageSecurityMode.SignAndEncrypt, securityPolicy: SecurityPolicy.Basic256Sha256 };
const OPERATOR = { type: UserTokenType.UserName, userName: "operator", password: "s3cret" };

async function trySession(dir, endpoint, options, identity) {
    const client = await makeClient(dir, options);
    try {
        await client.connect(endpoint);
        const session = await client.createSession(identity);
        await session.close();
        return "Good";
    } catch (err) {
        return err.message;
    } finally {
        await client.disconnect();
    }
}

async function waitFor(check, what, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const result = await check();
        if (result) return result;
        if (Date.now() > deadline) assert.fail("never: " + what);
        await new Promise((r) => setTimeout(r, 50));
    }
}

test("an OPC UA server that takes writes", { timeout: 120000 }, async (t) => {
    const dir = tempDirectory(t);
    const users = path.join(dir, "users.txt");
    fs.writeFileSync(users, "# who may connect\noperator:s3cret\n", { mode: 0o600 });
    const { run, endpoint } = await startServing(t, dir, ["console", "--opcua-writes", "--opcua-users", users]);
    const pki = path.join(dir, "opcua-pki");

    await t.test("keeps its certificate and key in an owner-only folder", () => {
        assert.equal(fs.statSync(pki).mode & 0o077, 0);
        assert.ok(fs.existsSync(path.join(pki, "own", "certs")));
        assert.ok(fs.readdirSync(path.join(pki, "own", "private")).length > 0);
    });

    await t.test("refuses a session without security", async () => {
        assert.notEqual(await trySession(dir, endpoint, {}, OPERATOR), "Good");
    });

    await t.test("refuses an unknown client certificate until it is moved to trusted", async () => {
        assert.notEqual(await trySession(dir, endpoint, SECURE, OPERATOR), "Good");
        const rejected = path.join(pki, "rejected");
        const file = await waitFor(() => fs.readdirSync(rejected).find((f) => /\.(pem|der)$/.test(f)), "the rejected certificate");
        fs.renameSync(path.join(rejected, file), path.join(pki, "trusted", "certs", file));
        await waitFor(async () => (await trySession(dir, endpoint, SECURE, OPERATOR)) === "Good", "a trusted session");
    });

    await t.test("refuses a wrong password and an anonymous session", async () => {
        assert.match(await trySession(dir, endpoint, SECURE, { ...OPERATOR, password: "wrong" }), /Bad/);
        assert.match(await trySession(dir, endpoint, SECURE, { type: UserTokenType.UserName, userName: "nobody", password: "s3cret" }), /Bad/);
        // The endpoint offers no anonymous token: node-opcua's client does not even try.
        assert.notEqual(await trySession(dir, endpoint, SECURE, undefined), "Good");
    });

    await t.test("writes inputs through the holds, as held by opcua", async () => {
        const client = await makeClient(dir, SECURE);
        await client.connect(endpoint);
        t.after(() => client.disconnect());
        const session = await client.createSession(OPERATOR);
        t.after(() => session.close().catch(() => {}));
        const ns = await namespaceIndex(session);
        const write = (name, dataType, value) =>
            session.write({ nodeId: `ns=${ns};s=${name}`, attributeId: AttributeIds.Value, value: { value: { dataType, value } } });
        const read = async (name) => (await session.read({ nodeId: `ns=${ns};s=${name}`, attributeId: AttributeIds.Value })).value.value;

        assert.equal((await write("IN08", DataType.Boolean, true)).name, "Good");
        await waitFor(async () => (await read("IN08")) === true, "IN08 TRUE in a fill");
        assert.equal((await write("INW0", DataType.UInt16, 1234)).name, "Good");
        await waitFor(async () => (await read("INW0")) === 1234, "INW0 1234 in a fill");

        // Computed variables, wrong types and unknown names change nothing.
        assert.equal((await write("BLINK", DataType.Boolean, true)).name, "BadNotWritable");
        assert.equal((await write("OUT00", DataType.Boolean, true)).name, "BadNotWritable");
        assert.equal((await write("IN09", DataType.UInt16, 1)).name, "BadTypeMismatch");
        assert.equal((await write("INW1", DataType.Boolean, true)).name, "BadTypeMismatch");
        assert.equal((await write("NO_SUCH", DataType.Boolean, true)).name, "BadNodeIdUnknown");
        assert.equal(await read("IN09"), false);
        assert.equal(await read("INW1"), 0);

        const from = run.lines.length;
        run.send("forces\n");
        await run.waitForLine(/IN08\b.*opcua/, 10000, from);
        await run.waitForLine(/INW0\b.*opcua/, 10000, from);
    });

    run.send("stop\n");
    const end = await run.stop();
    assert.equal(end.code, 0);
    assert.ok(run.lines.some((l) => /^opcua: [1-9]\d* sessions, [1-9]\d* refused, \d+ requests refused; 2 writes applied, \d+ refused; gateway starts: 1$/.test(l)), run.lines.join("\n"));
});
