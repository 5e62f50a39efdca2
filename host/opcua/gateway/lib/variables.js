"use strict";
// The PLC's variables as OPC UA variables: which DataType each type of the
// host's catalogue becomes, how a value of the channel (one number: BOOL
// 0/1, TIME in ns, WORD, SINT) becomes a Variant and back, and which folder
// each role goes to.
//
// TIME is a Duration (a Double of milliseconds), the type OPC UA clients
// show as a time span; a Double holds every whole count of ns up to about
// 104 days exactly, far beyond any timer of this application.

const { DataType } = require("node-opcua");

const TYPES = {
    BOOL: { dataType: DataType.Boolean, opcuaName: "Boolean" },
    WORD: { dataType: DataType.UInt16, opcuaName: "UInt16" },
    INT: { dataType: DataType.Int16, opcuaName: "Int16" },
    SINT: { dataType: DataType.SByte, opcuaName: "SByte" },
    TIME: { dataType: DataType.Double, opcuaName: "Duration" },
};

// Role (as the host names it) -> browse name of its folder.
const FOLDERS = {
    input: "Inputs",
    output: "Outputs",
    "step latch": "Steps",
    internal: "Internals",
    "block field": "BlockFields",
};

const RANGES = {
    WORD: [0, 65535],
    INT: [-32768, 32767],
    SINT: [-128, 127],
};

// The channel's number -> the value a Variant of the type carries.
function toOpcua(type, number) {
    switch (type) {
        case "BOOL":
            return number !== 0;
        case "TIME":
            return number / 1e6;
        default:
            return number;
    }
}

// A written Variant's value -> { number } for the channel, or { error } when
// it does not fit the PLC's type (node-opcua has checked the DataType).
function fromOpcua(type, value) {
    if (type === "BOOL") {
        if (typeof value !== "boolean") return { error: "not a Boolean" };
        return { number: value ? 1 : 0 };
    }
    if (typeof value !== "number" || !Number.isFinite(value)) return { error: "not a number" };
    if (type === "TIME") {
        const ns = Math.round(value * 1e6);
        if (!Number.isSafeInteger(ns)) return { error: "out of range" };
        return { number: ns };
    }
    const range = RANGES[type];
    if (!range || !Number.isInteger(value) || value < range[0] || value > range[1])
        return { error: "out of range" };
    return { number: value };
}

module.exports = { TYPES, FOLDERS, toOpcua, fromOpcua };
