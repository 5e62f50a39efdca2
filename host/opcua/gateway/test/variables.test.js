"use strict";
const assert = require("node:assert");
const test = require("node:test");
const { DataType } = require("node-opcua");
const { TYPES, toOpcua, fromOpcua } = require("../lib/variables");

test("each PLC type has its OPC UA DataType; TIME is a Duration in ms", () => {
    assert.equal(TYPES.BOOL.dataType, DataType.Boolean);
    assert.equal(TYPES.WORD.dataType, DataType.UInt16);
    assert.equal(TYPES.INT.dataType, DataType.Int16);
    assert.equal(TYPES.SINT.dataType, DataType.SByte);
    assert.equal(TYPES.TIME.opcuaName, "Duration");
    assert.equal(toOpcua("TIME", 1500000000), 1500);
    assert.equal(toOpcua("BOOL", 1), true);
    assert.equal(toOpcua("WORD", 65535), 65535);
});

test("a written value becomes the channel's number only when it fits the type", () => {
    const cases = [
        ["BOOL", true, 1],
        ["BOOL", false, 0],
        ["BOOL", 1, null],
        ["WORD", 0, 0],
        ["WORD", 65535, 65535],
        ["WORD", 65536, null],
        ["WORD", -1, null],
        ["WORD", 1.5, null],
        ["INT", -32768, -32768],
        ["INT", 32768, null],
        ["SINT", -128, -128],
        ["SINT", 128, null],
        ["TIME", 1.5, 1500000],
        ["TIME", Number.NaN, null],
        ["TIME", 1e300, null],
        ["WORD", "12", null],
    ];
    for (const [type, value, expected] of cases) {
        const r = fromOpcua(type, value);
        if (expected === null) assert.ok(r.error, type + " " + value);
        else assert.equal(r.number, expected, type + " " + value);
    }
});
