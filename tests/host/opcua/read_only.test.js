"use strict";
// A read-only OPC UA server on loopback, as node-opcua's client sees it:
// the address space, every variable read, BLINK's changes against the
// PLC's own fills, refused writes and bad requests, the session limit and
// an endpoint that is not offered.

const assert = require("node:assert");
const test = require("node:test");
const { opcua, HOST, tempDirectory, startServing, makeClient, openSession, namespaceIndex, catalogue } = require("./support");
const { AttributeIds, DataType, StatusCodes, TimestampsToReturn, MessageSecurityMode, SecurityPolicy, NodeClass } = opcua;

const SESSIONS = 3;
const DATA_TYPES = { BOOL: "ns=0;i=1", WORD: "ns=0;i=5", SINT: "ns=0;i=2", TIME: "ns=0;i=290" }; // Boolean, UInt16, SByte, Duration
const FOLDERS = { input: "Inputs", output: "Outputs", "step latch": "Steps", internal: "Internals", "block field": "BlockFields" };

async function browseNames(session, nodeId) {
    const result = await session.browse({ nodeId, referenceTypeId: "HierarchicalReferences", includeSubtypes: true, browseDirection: 0, resultMask: 63 });
    assert.equal(result.statusCode, StatusCodes.Good);
    return result.references.map((r) => ({ name: r.browseName.name, nodeId: r.nodeId.toString(), nodeClass: r.nodeClass }));
}

test("a read-only OPC UA server on loopback", { timeout: 120000 }, async (t) => {
    const dir = tempDirectory(t);
    const { run, endpoint } = await startServing(t, dir, ["run", "--json", "--trace", "BLINK", "--opcua-sessions", String(SESSIONS)]);
    const session = await openSession(t, dir, endpoint);
    const ns = await namespaceIndex(session);
    const variables = catalogue();

    await t.test("browses Korvel1 with a folder per role and one variable per PLC variable", async () => {
        const top = await browseNames(session, "i=85");
        const korvel1 = top.find((r) => r.name === "Korvel1");
        assert.ok(korvel1, "Objects/Korvel1");
        assert.equal(korvel1.nodeId, `ns=${ns};s=Korvel1`);
        const folders = await browseNames(session, korvel1.nodeId);
        for (const name of [...Object.values(FOLDERS), "Cycle"]) assert.ok(folders.find((f) => f.name === name), name);
        for (const [role, folder] of Object.entries(FOLDERS)) {
            const inside = await browseNames(session, `ns=${ns};s=${folder}`);
            const expected = variables.filter((v) => v.role === role).map((v) => v.name);
            assert.deepEqual(inside.map((r) => r.name).sort(), expected.sort(), folder);
            for (const r of inside) assert.equal(r.nodeId, `ns=${ns};s=${r.name}`);
        }
    });

    await t.test("reads every variable with its DataType, description and the fill's time", async () => {
        const nodes = variables.flatMap((v) => [
            { nodeId: `ns=${ns};s=${v.name}`, attributeId: AttributeIds.Value },
            { nodeId: `ns=${ns};s=${v.name}`, attributeId: AttributeIds.DataType },
            { nodeId: `ns=${ns};s=${v.name}`, attributeId: AttributeIds.Description },
        ]);
        const values = await session.read(nodes);
        const now = Date.now();
        for (let n = 0; n < variables.length; ++n) {
            const v = variables[n];
            const [value, dataType, description] = values.slice(3 * n, 3 * n + 3);
            assert.equal(value.statusCode.name, "Good", v.name);
            assert.equal(dataType.value.value.toString(), DATA_TYPES[v.type], v.name);
            assert.match(description.value.value.text, new RegExp(`${v.role} ${v.name.replace(".", "\\.")}, ${v.type}`));
            const age = now - value.sourceTimestamp.getTime();
            assert.ok(age >= -1000 && age < 60000, v.name + " source timestamp " + value.sourceTimestamp.toISOString());
        }
        const pt = values[3 * variables.findIndex((v) => v.name === "TON0.PT")];
        assert.equal(pt.value.dataType, DataType.Double);
        // The cycle figures come once a second.
        const deadline = Date.now() + 10000;
        let cycles;
        do {
            cycles = await session.read([
                { nodeId: `ns=${ns};s=Cycle.CyclesRun`, attributeId: AttributeIds.Value },
                { nodeId: `ns=${ns};s=Cycle.PeriodMean`, attributeId: AttributeIds.Value },
            ]);
            if (cycles[0].value.value > 0) break;
            await new Promise((r) => setTimeout(r, 100));
        } while (Date.now() < deadline);
        assert.equal(cycles[0].value.dataType, DataType.UInt32);
        assert.ok(cycles[0].value.value > 0, "cycles run");
        assert.equal(cycles[1].value.dataType, DataType.Double);
        assert.ok(cycles[1].value.value > 5 && cycles[1].value.value < 100, "mean period " + cycles[1].value.value + " ms");
    });

    await t.test("names the product and its version in BuildInfo", async () => {
        const { execFileSync } = require("node:child_process");
        const version = /(\d+\.\d+\.\d+)/.exec(execFileSync(HOST, ["--version"], { encoding: "utf8" }))[1];
        const [name, software] = await session.read([
            { nodeId: "i=2261", attributeId: AttributeIds.Value }, // ServerStatus.BuildInfo.ProductName
            { nodeId: "i=2264", attributeId: AttributeIds.Value }, // ServerStatus.BuildInfo.SoftwareVersion
        ]);
        assert.equal(name.value.value, "Korvel1");
        assert.equal(software.value.value, version);
    });

    await t.test("refuses writes: inputs without --opcua-writes, computed variables always", async () => {
        const write = (name, dataType, value) =>
            session.write({ nodeId: `ns=${ns};s=${name}`, attributeId: AttributeIds.Value, value: { value: { dataType, value } } });
        assert.equal((await write("IN08", DataType.Boolean, true)).name, "BadUserAccessDenied");
        assert.equal((await write("BLINK", DataType.Boolean, true)).name, "BadNotWritable");
        assert.equal((await write("TON0.PT", DataType.Double, 5)).name, "BadNotWritable");
        const in08 = await session.read({ nodeId: `ns=${ns};s=IN08`, attributeId: AttributeIds.Value });
        assert.equal(in08.value.value, false);
    });

    await t.test("answers bad requests with a status and changes nothing", async () => {
        const unknown = await session.read([
            { nodeId: `ns=${ns};s=NO_SUCH`, attributeId: AttributeIds.Value },
            { nodeId: `ns=${ns};s=in08`, attributeId: AttributeIds.Value },
            { nodeId: `ns=${ns};i=8`, attributeId: AttributeIds.Value },
        ]);
        for (const r of unknown) assert.equal(r.statusCode.name, "BadNodeIdUnknown");
        // More nodes in one read than the server takes.
        const many = Array.from({ length: 5000 }, () => ({ nodeId: `ns=${ns};s=IN08`, attributeId: AttributeIds.Value }));
        await assert.rejects(session.read(many), /BadTooManyOperations/);
        // A huge array written to a scalar input.
        const huge = await session.write({
            nodeId: `ns=${ns};s=IN08`,
            attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Boolean, arrayType: opcua.VariantArrayType.Array, value: new Array(100000).fill(true) } },
        }).catch((err) => err);
        assert.ok(huge instanceof Error || huge.isNotGood(), String(huge));
        // The server still serves, the input is as it was.
        const client = await makeClient(dir);
        await client.connect(endpoint);
        const again = await client.createSession();
        const in08 = await again.read({ nodeId: `ns=${ns};s=IN08`, attributeId: AttributeIds.Value });
        assert.equal(in08.value.value, false);
        await again.close();
        await client.disconnect();
    });

    await t.test("refuses a session beyond the limit with BadTooManySessions", async () => {
        const opened = [];
        try {
            for (let n = 1; n < SESSIONS; ++n) {
                const client = await makeClient(dir);
                await client.connect(endpoint);
                opened.push({ client, session: await client.createSession() });
            }
            const client = await makeClient(dir);
            await client.connect(endpoint);
            opened.push({ client, session: null });
            await assert.rejects(client.createSession(), /BadTooManySessions/);
        } finally {
            for (const o of opened) {
                if (o.session) await o.session.close().catch(() => {});
                await o.client.disconnect();
            }
        }
    });

    await t.test("offers no secured endpoint when it is read-only on loopback", async () => {
        const client = await makeClient(dir, { securityMode: MessageSecurityMode.SignAndEncrypt, securityPolicy: SecurityPolicy.Basic256Sha256 });
        await assert.rejects(client.connect(endpoint));
        await client.disconnect();
    });

    await t.test("a subscription to BLINK sees each change of the PLC's fills once", async () => {
        const subscription = await session.createSubscription2({ requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 20, publishingEnabled: true });
        const item = await subscription.monitor(
            { nodeId: `ns=${ns};s=BLINK`, attributeId: AttributeIds.Value },
            { samplingInterval: 20, queueSize: 100, discardOldest: true },
            TimestampsToReturn.Both,
        );
        // A queue as long as a client asks for is cut to the server's bound.
        const greedy = await subscription.monitor(
            { nodeId: `ns=${ns};s=OUT07`, attributeId: AttributeIds.Value },
            { samplingInterval: 1, queueSize: 1000000, discardOldest: true },
            TimestampsToReturn.Both,
        );
        assert.equal(greedy.result.revisedQueueSize, 100);
        assert.ok(greedy.result.revisedSamplingInterval >= 20, "sampled at most once a PLC period");
        const seen = [];
        item.on("changed", (dv) => seen.push({ value: dv.value.value, ms: dv.sourceTimestamp.getTime() }));
        const deadline = Date.now() + 20000;
        while (seen.length < 6 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
        await subscription.terminate();
        assert.ok(seen.length >= 6, "changes seen: " + seen.length);
        // The first notification is the value at the start; the rest are changes.
        for (let n = 2; n < seen.length; ++n) assert.notEqual(seen[n].value, seen[n - 1].value, "a change reported twice");
        await session.close();
        await run.stop();
        // The server's counts in the JSON summary.
        const summary = run.lines.filter((l) => l.includes('"type":"summary"')).map((l) => JSON.parse(l))[0];
        assert.ok(summary.opcua.sessions >= SESSIONS + 1, JSON.stringify(summary.opcua));
        assert.ok(summary.opcua.sessions_refused >= 1, JSON.stringify(summary.opcua));
        assert.equal(summary.opcua.writes, 0);
        assert.equal(summary.opcua.gateway_starts, 1);
        // The PLC's changes of BLINK, with the times of their fills.
        const changes = run.lines
            .filter((l) => l.startsWith("{"))
            .map((l) => JSON.parse(l))
            .filter((m) => m.type === "change" && m.name === "BLINK");
        const hostGaps = changes.slice(1).map((c, n) => ({ value: c.value, gap: c.time_ms - changes[n].time_ms }));
        const gaps = seen.slice(2).map((s, n) => ({ value: s.value, gap: s.ms - seen[n + 1].ms }));
        // Each gap between two changes the client saw is one between fills the host saw.
        const fits = (k) => gaps.every((g, n) => hostGaps[k + n] && hostGaps[k + n].value === g.value && Math.abs(hostGaps[k + n].gap - g.gap) <= 1.5);
        const found = hostGaps.some((_, k) => fits(k));
        assert.ok(found, "client gaps " + JSON.stringify(gaps) + " not in the host's " + JSON.stringify(hostGaps));
    });
});
