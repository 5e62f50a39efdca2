"use strict";
// The PLC in the address space: Objects/Korvel1 with a folder per role, one
// variable per PLC variable (string NodeId = its name), a Cycle folder with
// the cycle figures, and the updates that fills and figures bring.

const { DataType, DataValue, StatusCodes, makeAccessLevelFlag } = require("node-opcua");
const { TYPES, FOLDERS, toOpcua, fromOpcua } = require("./variables");

const NAMESPACE_URI = "urn:korvel1:plc";

const READ = makeAccessLevelFlag("CurrentRead");
const READ_WRITE = makeAccessLevelFlag("CurrentRead | CurrentWrite");

// hello: the host's catalogue. writeInput(name, number) -> Promise<StatusCode>:
// a write of an input, which the host applies or refuses. Writes: whether
// inputs take writes at all; without, an input answers BadUserAccessDenied
// and every other variable BadNotWritable.
function addPlcNodes(addressSpace, hello, writes, writeInput) {
    const namespace = addressSpace.registerNamespace(NAMESPACE_URI);
    const root = namespace.addObject({
        organizedBy: addressSpace.rootFolder.objects,
        browseName: "Korvel1",
        nodeId: "s=Korvel1",
        description: hello.product + " " + hello.version + ": the PLC's variables",
    });
    // Folders as components of the object (addFolder wants a folder as parent).
    const folder = (name) =>
        namespace.addObject({ componentOf: root, typeDefinition: "FolderType", browseName: name, nodeId: "s=" + name });
    const folders = {};
    for (const [role, name] of Object.entries(FOLDERS)) folders[role] = folder(name);

    const period = Math.max(1, hello.period_ms || 1);
    const variables = hello.variables.map((v) => {
        const type = TYPES[v.type];
        if (!type) throw new Error("variable " + v.name + ": unknown type " + v.type);
        const input = v.role === "input";
        const writable = input && writes;
        // Reads take what the latest fill set (setValueFromSource), which
        // also tells the monitored items. Only a writable input is bound:
        // its writes go to the host instead of into the node (a bound node
        // is read through node-opcua's slower path, so the rest are plain).
        let node = null;
        const initial = new DataValue({
            value: { dataType: type.dataType, value: toOpcua(v.type, 0) },
            statusCode: StatusCodes.UncertainInitialValue,
        });
        const binding = {
            timestamped_get: () => (node && node.$dataValue) || initial,
            timestamped_set: async (dataValue) => {
                const converted = fromOpcua(v.type, dataValue.value.value);
                if (converted.error) return StatusCodes.BadOutOfRange;
                const status = await writeInput(v.name, converted.number);
                // node-opcua stores the value of a Good write in the node; the node
                // shows what the PLC's fills say instead, so it gets their latest
                // back: the written value appears when a fill carries it.
                const current = node && node.$dataValue;
                if (status === StatusCodes.Good && current) {
                    dataValue.value = current.value;
                    dataValue.statusCode = current.statusCode;
                    dataValue.sourceTimestamp = current.sourceTimestamp;
                    dataValue.sourcePicoseconds = current.sourcePicoseconds;
                }
                return status;
            },
        };
        node = namespace.addVariable({
            organizedBy: folders[v.role] || root,
            browseName: v.name,
            nodeId: "s=" + v.name,
            description: v.description,
            dataType: type.opcuaName,
            // An input without --opcua-writes is writable in kind but not by
            // any user: BadUserAccessDenied; everything else BadNotWritable.
            accessLevel: input ? READ_WRITE : READ,
            userAccessLevel: writable ? READ_WRITE : READ,
            minimumSamplingInterval: period,
            ...(writable ? { value: binding } : {}),
        });
        node.setValueFromSource({ dataType: type.dataType, value: toOpcua(v.type, 0) },
            StatusCodes.UncertainInitialValue);
        return { node, type: v.type, dataType: type.dataType, last: undefined };
    });

    const cycle = folder("Cycle");
    const figures = new Map();
    for (const f of hello.figures || []) {
        const duration = f.unit === "ns";
        const node = namespace.addVariable({
            organizedBy: cycle,
            browseName: f.name,
            nodeId: "s=Cycle." + f.name,
            description: f.description,
            dataType: duration ? "Duration" : "UInt32",
            accessLevel: READ,
            userAccessLevel: READ,
            minimumSamplingInterval: 1000,
        });
        node.setValueFromSource({ dataType: duration ? DataType.Double : DataType.UInt32, value: 0 },
            StatusCodes.UncertainInitialValue);
        figures.set(f.name, { node, duration });
    }

    return {
        namespaceIndex: namespace.index,
        // fill: { time_ms, values: [[index, number], ...] }, only what changed.
        applyFill(fill) {
            const when = new Date(Math.floor(fill.time_ms));
            for (const [index, number] of fill.values || []) {
                const v = variables[index];
                if (!v || typeof number !== "number") continue;
                v.node.setValueFromSource({ dataType: v.dataType, value: toOpcua(v.type, number) },
                    StatusCodes.Good, when);
            }
        },
        applyFigures(message) {
            const when = new Date();
            for (const [name, number] of Object.entries(message.values || {})) {
                const f = figures.get(name);
                if (!f || typeof number !== "number") continue;
                const value = f.duration ? number / 1e6 : Math.min(number, 0xffffffff);
                f.node.setValueFromSource({ dataType: f.duration ? DataType.Double : DataType.UInt32, value },
                    StatusCodes.Good, when);
            }
        },
    };
}

module.exports = { addPlcNodes, NAMESPACE_URI };
