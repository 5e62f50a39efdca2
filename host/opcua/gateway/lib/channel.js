"use strict";
// The private channel to korvel1-host: one JSON object per line on stdin
// (from the host) and stdout (to the host). The host is trusted, but a line
// is still bounded so that a fault on either side cannot grow memory.

const MAX_LINE_BYTES = 1 << 20;

// Splits a stream of text into lines; calls onLine(text) for each whole
// line and onOverflow() (once per overlong line) for a line above the bound,
// which is skipped up to its end.
function lineSplitter(onLine, onOverflow) {
    let pending = "";
    let skipping = false;
    return (chunk) => {
        let text = pending + chunk;
        pending = "";
        for (;;) {
            const end = text.indexOf("\n");
            if (end < 0) break;
            const line = text.slice(0, end);
            text = text.slice(end + 1);
            if (skipping) {
                skipping = false;
                continue;
            }
            if (line.length > 0) onLine(line);
        }
        if (text.length > MAX_LINE_BYTES) {
            if (!skipping) onOverflow();
            skipping = true;
            text = "";
        }
        pending = skipping ? "" : text;
    };
}

// A message from the host, or null when the line is not one (with why).
function parseMessage(line) {
    let message;
    try {
        message = JSON.parse(line);
    } catch (err) {
        return { error: "not JSON: " + err.message };
    }
    if (message === null || typeof message !== "object" || typeof message.type !== "string")
        return { error: "no message type" };
    return { message };
}

function encode(message) {
    return JSON.stringify(message) + "\n";
}

module.exports = { lineSplitter, parseMessage, encode, MAX_LINE_BYTES };
