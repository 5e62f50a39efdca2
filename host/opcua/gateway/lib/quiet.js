"use strict";
// Loaded before node-opcua: its console output (start-up notices, traces)
// would land in the channel to the host. Notices and traces go nowhere;
// warnings and errors go to stderr, one line each, which the host shows
// as notes of the run.

const MAX_TEXT = 300;

function toStderr(...parts) {
    const text = parts
        .map((p) => (typeof p === "string" ? p : p instanceof Error ? p.message : String(p)))
        .join(" ")
        .replace(/\x1b\[[0-9;]*m/g, "")
        .replace(/\s+/g, " ")
        .trim();
    if (text) process.stderr.write("opcua gateway: " + text.slice(0, MAX_TEXT) + "\n");
}

console.log = console.info = console.debug = () => {};
console.warn = console.error = toStderr;

module.exports = { toStderr };
