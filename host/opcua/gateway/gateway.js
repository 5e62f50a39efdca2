#!/usr/bin/env node
"use strict";
// The OPC UA gateway of korvel1-host. The host starts it as a child and
// talks to it over its stdin and stdout, one JSON object a line (see
// lib/channel.js); it ends when its stdin ends, that is with the host.
//   host -> gateway  hello (the catalogue, product, version, period; first),
//                    fill (the values a fill changed, with its time),
//                    figures (the cycle figures), answer (to a write)
//   gateway -> host  ready (the endpoint serves), write (an input, to be
//                    applied through the host's holds), counters
// Anything else it prints (stderr is the same pipe) the host shows as a note.

require("./lib/quiet");
const fs = require("fs");
const path = require("path");
const { OPCUAServer, OPCUACertificateManager, MonitoredItem, StatusCodes } = require("node-opcua");

const { lineSplitter, parseMessage, encode } = require("./lib/channel");
const { parseArguments, endpointSecurity, securityText } = require("./lib/settings");
const { readUsers, checkUser } = require("./lib/users");
const { addPlcNodes } = require("./lib/plc_nodes");
const { boundMonitoredItemQueues } = require("./lib/queue_bound");

// Writes waiting for the host's answer, and how long one may wait.
const MAX_PENDING_WRITES = 64;
const WRITE_TIMEOUT_MS = 2000;
// At most this many items wait per monitored item; the oldest go first.
const QUEUE_PER_MONITORED_ITEM = 100;

function send(message) {
    process.stdout.write(encode(message));
}

function fail(text, code) {
    process.stderr.write("opcua gateway: " + text + "\n");
    process.exit(code);
}

// The host's writes: each gets an id and waits for its answer, bounded.
function makeWriter() {
    const pending = new Map();
    let nextId = 1;
    return {
        write(name, number) {
            if (pending.size >= MAX_PENDING_WRITES) return Promise.resolve(StatusCodes.BadTooManyOperations);
            const id = nextId++;
            return new Promise((resolve) => {
                const timer = setTimeout(() => {
                    pending.delete(id);
                    resolve(StatusCodes.BadTimeout);
                }, WRITE_TIMEOUT_MS);
                pending.set(id, { resolve, timer });
                send({ type: "write", id, name, value: number });
            });
        },
        answer(message) {
            const waiting = pending.get(message.id);
            if (!waiting) return;
            pending.delete(message.id);
            clearTimeout(waiting.timer);
            resolveStatus(waiting.resolve, message.status);
        },
    };
}

function resolveStatus(resolve, name) {
    const status = StatusCodes[name];
    resolve(status && typeof status === "object" ? status : StatusCodes.BadInternalError);
}

// A folder only its owner can enter: the private key lives under it.
function ownerOnlyFolder(folder) {
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    fs.chmodSync(folder, 0o700);
}

async function startServer(settings, hello, writer) {
    let users = null;
    if (settings.users) {
        const read = readUsers(settings.users);
        if (read.error) fail(read.error, 2);
        if (read.warning) process.stderr.write("opcua gateway: " + read.warning + "\n");
        users = read.users;
    }
    const pki = path.resolve(settings.pki);
    ownerOnlyFolder(pki);
    const serverCertificateManager = new OPCUACertificateManager({
        rootFolder: pki,
        automaticallyAcceptUnknownCertificate: false,
    });
    await serverCertificateManager.initialize();
    const period = Math.max(1, hello.period_ms || 1);
    const server = new OPCUAServer({
        host: settings.host,
        port: settings.port,
        hostname: settings.host,
        serverCertificateManager,
        ...endpointSecurity(settings),
        maxConnectionsPerEndpoint: settings.sessions + 4,
        serverInfo: {
            applicationUri: "urn:korvel1:host:opcua",
            productUri: "urn:korvel1:host",
            applicationName: { text: hello.product + " OPC UA server", locale: "en" },
        },
        buildInfo: {
            productName: hello.product,
            productUri: "urn:korvel1:host",
            manufacturerName: hello.product,
            softwareVersion: hello.version,
            buildNumber: hello.version,
        },
        userManager: users ? { isValidUser: (name, password) => checkUser(users, name, password) } : undefined,
        serverCapabilities: {
            maxSessions: settings.sessions,
            maxSubscriptionsPerSession: 10,
            maxMonitoredItemsQueueSize: QUEUE_PER_MONITORED_ITEM,
            minSupportedSampleRate: period,
            maxArrayLength: 1000,
            maxStringLength: 4096,
            maxByteStringLength: 65536,
            operationLimits: {
                maxNodesPerRead: 1000,
                maxNodesPerWrite: 200,
                maxNodesPerBrowse: 1000,
                maxMonitoredItemsPerCall: 1000,
            },
        },
        isAuditing: false,
    });
    await server.initialize();
    const plc = addPlcNodes(server.engine.addressSpace, hello, settings.writes, writer.write);
    await server.start();
    // The key and certificate made on the first start: owner-only as well.
    ownerOnlyFolder(pki);
    return { server, plc };
}

// node-opcua counts a CreateSession it refuses (too many sessions, a bad
// certificate) as a security refusal and an ActivateSession it refuses (a
// wrong password) as a refusal: together, the sessions refused.
function counters(server) {
    const summary = server.engine.serverDiagnosticsSummary;
    return {
        type: "counters",
        sessions: summary.currentSessionCount,
        sessions_total: summary.cumulatedSessionCount,
        sessions_rejected: summary.rejectedSessionCount + summary.securityRejectedSessionCount,
        requests_rejected: summary.rejectedRequestsCount,
        subscriptions: summary.currentSubscriptionCount,
    };
}

function main() {
    let settings;
    try {
        settings = parseArguments(process.argv.slice(2));
    } catch (err) {
        fail(err.message, 2);
    }
    boundMonitoredItemQueues(MonitoredItem, QUEUE_PER_MONITORED_ITEM);
    const writer = makeWriter();
    let started = null; // the server and its nodes once hello came
    // Fills before the server is up, merged: each carries only what changed.
    const early = { time_ms: 0, values: new Map() };
    let stopping = false;

    const stop = async () => {
        if (stopping) return;
        stopping = true;
        if (started) {
            send(counters(started.server));
            await started.server.shutdown(0);
        }
        // Whatever waits for the host goes out before the end.
        process.stdout.write("", () => process.exit(0));
    };

    const onMessage = (message) => {
        switch (message.type) {
            case "hello":
                if (started) return;
                startServer(settings, message, writer).then(
                    (s) => {
                        started = s;
                        s.plc.applyFill({ time_ms: early.time_ms, values: [...early.values] });
                        send({
                            type: "ready",
                            endpoint: "opc.tcp://" + settings.host + ":" + settings.port,
                            namespace: s.plc.namespaceIndex,
                            security: securityText(settings),
                        });
                        // Once a second, and whenever a session comes or goes.
                        const report = () => send(counters(s.server));
                        setInterval(report, 1000).unref();
                        for (const event of ["create_session", "session_activated", "session_closed"])
                            s.server.on(event, () => setImmediate(report));
                    },
                    (err) => fail("cannot serve on " + settings.host + ":" + settings.port + ": " + err.message, 3),
                );
                break;
            case "fill":
                if (started) started.plc.applyFill(message);
                else {
                    early.time_ms = message.time_ms;
                    for (const [index, number] of message.values || []) early.values.set(index, number);
                }
                break;
            case "figures":
                if (started) started.plc.applyFigures(message);
                break;
            case "answer":
                writer.answer(message);
                break;
            default:
                break;
        }
    };

    process.stdin.setEncoding("utf8");
    process.stdin.on(
        "data",
        lineSplitter(
            (line) => {
                const parsed = parseMessage(line);
                if (parsed.message) onMessage(parsed.message);
            },
            () => process.stderr.write("opcua gateway: a line from the host was too long; skipped\n"),
        ),
    );
    process.stdin.on("end", stop);
    process.stdin.on("error", stop);
    process.on("SIGTERM", stop);
    process.on("SIGINT", () => {}); // the host's Ctrl-C is the host's; it stops the gateway itself
}

main();
