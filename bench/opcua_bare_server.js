"use strict";
// The baseline of bench/opcua_load.js: a bare node-opcua server with the
// same number of variables of the same types, their values in memory, a
// BOOL toggled and a word counted every PLC period, SecurityPolicy None.
// Usage: node opcua_bare_server.js GATEWAY_DIR PORT VARIABLES PERIOD_MS
// Prints "ready" once it serves; ends on SIGTERM or when stdin ends.

const path = require("node:path");
const [gatewayDir, port, count, periodMs] = process.argv.slice(2);
console.log = () => {};
const { OPCUAServer, DataType, StatusCodes, SecurityPolicy, MessageSecurityMode, OPCUACertificateManager } = require(
    path.join(gatewayDir, "node_modules", "node-opcua"),
);

async function main() {
    const serverCertificateManager = new OPCUACertificateManager({ rootFolder: path.resolve("bare-pki"), automaticallyAcceptUnknownCertificate: false });
    await serverCertificateManager.initialize();
    const server = new OPCUAServer({
        host: "127.0.0.1",
        port: Number(port),
        serverCertificateManager,
        securityPolicies: [SecurityPolicy.None],
        securityModes: [MessageSecurityMode.None],
        maxConnectionsPerEndpoint: 68,
        serverCapabilities: { maxSessions: 64, maxMonitoredItemsQueueSize: 100, operationLimits: { maxNodesPerRead: 1000 } },
        isAuditing: false,
    });
    await server.initialize();
    const ns = server.engine.addressSpace.registerNamespace("urn:bare");
    const folder = ns.addObject({ organizedBy: server.engine.addressSpace.rootFolder.objects, browseName: "Bare" });
    const nodes = [];
    for (let n = 0; n < Number(count); ++n) {
        const bool = n % 4 !== 3;
        const node = ns.addVariable({
            componentOf: folder,
            browseName: "V" + n,
            nodeId: "s=V" + n,
            dataType: bool ? "Boolean" : "UInt16",
            minimumSamplingInterval: Number(periodMs),
        });
        node.setValueFromSource({ dataType: bool ? DataType.Boolean : DataType.UInt16, value: bool ? false : 0 });
        nodes.push({ node, bool });
    }
    let tick = 0;
    setInterval(() => {
        ++tick;
        // About what the PLC changes per cycle: a few variables.
        for (let k = 0; k < 4; ++k) {
            const v = nodes[(tick * 7 + k * 31) % nodes.length];
            v.node.setValueFromSource({ dataType: v.bool ? DataType.Boolean : DataType.UInt16, value: v.bool ? tick % 2 === 0 : tick & 0xffff }, StatusCodes.Good, new Date());
        }
    }, Number(periodMs));
    await server.start();
    process.stdout.write("ready\n");
    const stop = async () => {
        await server.shutdown(0);
        process.exit(0);
    };
    process.on("SIGTERM", stop);
    process.stdin.on("end", stop);
    process.stdin.resume();
}

main();
