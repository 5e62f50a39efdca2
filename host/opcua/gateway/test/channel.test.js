"use strict";
const assert = require("node:assert");
const test = require("node:test");
const { lineSplitter, parseMessage, encode, MAX_LINE_BYTES } = require("../lib/channel");

function split(chunks) {
    const lines = [];
    let overflows = 0;
    const feed = lineSplitter((l) => lines.push(l), () => ++overflows);
    for (const c of chunks) feed(c);
    return { lines, overflows };
}

test("lines come whole however the stream is cut", () => {
    assert.deepEqual(split(['{"a":', "1}\n{", '"b":2}\n\n', "tail"]).lines, ['{"a":1}', '{"b":2}']);
});

test("an overlong line is skipped to its end, once, and the next line comes through", () => {
    const long = "x".repeat(MAX_LINE_BYTES + 10);
    const { lines, overflows } = split([long.slice(0, 1000), long.slice(1000), "still long\nnext\n"]);
    assert.deepEqual(lines, ["next"]);
    assert.equal(overflows, 1);
});

test("a line that is no message says why", () => {
    assert.match(parseMessage("not json").error, /not JSON/);
    assert.match(parseMessage("[1,2]").error, /no message type/);
    assert.match(parseMessage("null").error, /no message type/);
    assert.match(parseMessage('{"type":3}').error, /no message type/);
    assert.deepEqual(parseMessage(encode({ type: "fill", values: [[1, 0]] }).trim()).message, { type: "fill", values: [[1, 0]] });
});
