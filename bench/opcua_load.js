"use strict";
// OPC UA load on loopback: korvel1-host --opcua (the gateway, fed by the
// PLC) against a bare node-opcua server with as many variables in memory
// (opcua_bare_server.js), in interleaved rounds, with 1, 10 and 50 clients.
// Per load: reads of 10 variables per request as fast as each client can
// (requests/s, latency p50/p99), then a subscription of every variable at
// the PLC's period (notifications/s); the server process's CPU (its user +
// system time over the load's wall time) and RSS; for the host, the PLC's
// cycles lost in the run (its --json summary).
// Usage: node opcua_load.js KORVEL1_HOST GATEWAY_DIR [SECONDS] [ROUNDS] [CLIENTS,...]

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const [host, gatewayDir, secondsText = "5", roundsText = "3", clientsText = "1,10,50"] = process.argv.slice(2);
const seconds = Number(secondsText);
const rounds = Number(roundsText);
const clientCounts = clientsText.split(",").map(Number);
console.log = () => {}; // node-opcua's own notices
const say = (text) => process.stdout.write(text + "\n");
const opcua = require(path.join(gatewayDir, "node_modules", "node-opcua"));
const { OPCUAClient, AttributeIds, TimestampsToReturn, OPCUACertificateManager } = opcua;
const TICKS = 100; // clock ticks a second, for /proc/PID/stat (Linux's USER_HZ)
const PERIOD_MS = 20;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
    return new Promise((resolve) => {
        const s = net.createServer();
        s.listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

function cpuSeconds(pid) {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return (Number(fields[11]) + Number(fields[12])) / TICKS;
}

function rssMb(pid) {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) / 1024 : 0;
}

function childOf(pid) {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
        const kids = fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
        if (kids) return Number(kids.split(" ")[0]);
    }
    return 0;
}

// Starts a process and waits for a line of its output that matches.
async function startAndWait(program, args, cwd, pattern) {
    const child = spawn(program, args, { cwd, stdio: ["pipe", "pipe", "pipe"] });
    const lines = [];
    let pending = "";
    for (const s of [child.stdout, child.stderr])
        s.on("data", (d) => {
            pending += d;
            let end;
            while ((end = pending.indexOf("\n")) >= 0) {
                lines.push(pending.slice(0, end));
                pending = pending.slice(end + 1);
            }
        });
    const deadline = Date.now() + 60000;
    while (!lines.some((l) => pattern.test(l))) {
        if (Date.now() > deadline || child.exitCode !== null) throw new Error("no " + pattern + ":\n" + lines.join("\n"));
        await sleep(50);
    }
    return { child, lines };
}

async function startServer(kind, dir) {
    const port = await freePort();
    if (kind === "host") {
        const s = await startAndWait(host, ["run", "--json", "--opcua", String(port)], dir, /opcua: serving/);
        const gateway = childOf(s.child.pid);
        const names = execFileSync(host, ["vars"], { encoding: "utf8" }).split("\n").slice(1).filter(Boolean).map((l) => l.trim().split(/\s+/)[1]);
        return { ...s, port, pid: gateway, names, ns: null };
    }
    const s = await startAndWait(process.execPath, [path.join(__dirname, "opcua_bare_server.js"), gatewayDir, String(port), "158", String(PERIOD_MS)], dir, /^ready/);
    return { ...s, port, pid: s.child.pid, names: Array.from({ length: 158 }, (_, n) => "V" + n), ns: null };
}

async function stopServer(kind, server) {
    if (kind === "host") server.child.kill("SIGINT");
    else server.child.kill("SIGTERM");
    await new Promise((r) => server.child.on("exit", r));
    if (kind !== "host") return null;
    const summary = server.lines.filter((l) => l.includes('"type":"summary"')).map((l) => JSON.parse(l))[0];
    return summary ? summary.cycles : null;
}

async function connectClients(n, server, dir) {
    const clientCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(dir, "client-pki"), automaticallyAcceptUnknownCertificate: true });
    await clientCertificateManager.initialize();
    const out = [];
    for (let k = 0; k < n; ++k) {
        const client = OPCUAClient.create({ endpointMustExist: false, clientCertificateManager, connectionStrategy: { maxRetry: 0 } });
        await client.connect("opc.tcp://127.0.0.1:" + server.port);
        const session = await client.createSession();
        out.push({ client, session });
    }
    const namespaces = await out[0].session.readNamespaceArray();
    server.ns = namespaces.indexOf(server.names[0] === "V0" ? "urn:bare" : "urn:korvel1:plc");
    return out;
}

function percentile(sorted, p) {
    return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] : 0;
}

async function readLoad(clients, server) {
    const nodes = server.names.slice(0, 10).map((name) => ({ nodeId: `ns=${server.ns};s=${name}`, attributeId: AttributeIds.Value }));
    const latencies = [];
    const end = Date.now() + seconds * 1000;
    const cpu0 = cpuSeconds(server.pid);
    const t0 = Date.now();
    await Promise.all(
        clients.map(async ({ session }) => {
            while (Date.now() < end) {
                const start = process.hrtime.bigint();
                await session.read(nodes);
                latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
            }
        }),
    );
    const wall = (Date.now() - t0) / 1000;
    latencies.sort((a, b) => a - b);
    return { rate: latencies.length / wall, p50: percentile(latencies, 50), p99: percentile(latencies, 99), cpu: (cpuSeconds(server.pid) - cpu0) / wall };
}

async function subscriptionLoad(clients, server) {
    let notifications = 0;
    const subscriptions = [];
    for (const { session } of clients) {
        const sub = await session.createSubscription2({ requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 20, publishingEnabled: true, maxNotificationsPerPublish: 10000 });
        const items = server.names.map((name) => ({ nodeId: `ns=${server.ns};s=${name}`, attributeId: AttributeIds.Value }));
        const group = await sub.monitorItems(items, { samplingInterval: PERIOD_MS, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
        group.on("changed", () => ++notifications);
        subscriptions.push(sub);
    }
    await sleep(1000); // the initial values
    notifications = 0;
    const cpu0 = cpuSeconds(server.pid);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const wall = (Date.now() - t0) / 1000;
    const result = { rate: notifications / wall, cpu: (cpuSeconds(server.pid) - cpu0) / wall, rss: rssMb(server.pid) };
    for (const sub of subscriptions) await sub.terminate();
    return result;
}

async function load(kind, n) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvel1-opcua-bench-"));
    try {
        const server = await startServer(kind, dir);
        const clients = await connectClients(n, server, dir);
        const idleRss = rssMb(server.pid);
        const read = await readLoad(clients, server);
        const sub = await subscriptionLoad(clients, server);
        for (const { client, session } of clients) {
            await session.close();
            await client.disconnect();
        }
        const cycles = await stopServer(kind, server);
        return { read, sub, idleRss, lost: cycles ? cycles.lost : null, run: cycles ? cycles.run : null };
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

function median(values) {
    const s = [...values].sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
}

async function main() {
    say(`OPC UA load: ${seconds} s per phase, ${rounds} rounds, clients ${clientCounts.join(", ")}; ${os.cpus().length} CPUs, load ${os.loadavg()[0].toFixed(1)}`);
    const results = {};
    for (let round = 1; round <= rounds; ++round)
        for (const n of clientCounts)
            for (const kind of ["host", "bare"]) {
                const r = await load(kind, n);
                (results[`${kind}:${n}`] ||= []).push(r);
                say(
                    `round ${round} ${kind} clients ${n}: reads ${r.read.rate.toFixed(0)}/s p50 ${r.read.p50.toFixed(2)} ms p99 ${r.read.p99.toFixed(2)} ms cpu ${(100 * r.read.cpu).toFixed(0)}%; ` +
                        `notifications ${r.sub.rate.toFixed(0)}/s cpu ${(100 * r.sub.cpu).toFixed(0)}%; rss ${r.idleRss.toFixed(0)}..${r.sub.rss.toFixed(0)} MB` +
                        (r.lost === null ? "" : `; PLC cycles ${r.run} run, ${r.lost} lost`),
                );
            }
    say("\n| clients | server | reads/s | read p50 ms | read p99 ms | CPU reading | notifications/s | CPU subscribed | RSS MB | PLC cycles lost |");
    say("|---|---|---|---|---|---|---|---|---|---|");
    for (const n of clientCounts)
        for (const kind of ["host", "bare"]) {
            const rs = results[`${kind}:${n}`];
            const m = (f) => median(rs.map(f));
            say(
                `| ${n} | ${kind === "host" ? "korvel1 gateway" : "bare node-opcua"} | ${m((r) => r.read.rate).toFixed(0)} | ${m((r) => r.read.p50).toFixed(2)} | ${m((r) => r.read.p99).toFixed(2)} | ${(100 * m((r) => r.read.cpu)).toFixed(0)}% | ${m((r) => r.sub.rate).toFixed(0)} | ${(100 * m((r) => r.sub.cpu)).toFixed(0)}% | ${m((r) => r.sub.rss).toFixed(0)} | ${kind === "host" ? rs.map((r) => r.lost).join(", ") : "-"} |`,
            );
        }
    say("\n| clients | reads/s gateway/bare | p50 gateway/bare | RSS gateway/bare |");
    say("|---|---|---|---|");
    for (const n of clientCounts) {
        const h = results[`host:${n}`], b = results[`bare:${n}`];
        const ratio = (f) => (median(h.map(f)) / median(b.map(f))).toFixed(2);
        say(`| ${n} | ${ratio((r) => r.read.rate)} | ${ratio((r) => r.read.p50)} | ${ratio((r) => r.sub.rss)} |`);
    }
    process.exit(0);
}

main().catch((err) => {
    process.stderr.write(String(err.stack || err) + "\n");
    process.exit(1);
});
