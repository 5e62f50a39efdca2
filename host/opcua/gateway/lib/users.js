"use strict";
// The users who may open a session when the endpoint asks for a user name
// and password: one "name:password" a line; blank lines and lines that
// begin with '#' are left out. The file should be readable by its owner only.

const crypto = require("crypto");
const fs = require("fs");

const MAX_USERS = 256;
const MAX_FIELD = 256;

// { users: Map name -> password } or { error } naming the first bad line.
function parseUsers(text) {
    const users = new Map();
    const lines = text.split(/\r?\n/);
    for (let n = 0; n < lines.length; ++n) {
        const line = lines[n].trim();
        if (line === "" || line.startsWith("#")) continue;
        const colon = line.indexOf(":");
        const where = "line " + (n + 1);
        if (colon <= 0 || colon === line.length - 1)
            return { error: where + ": expected name:password" };
        const name = line.slice(0, colon);
        const password = line.slice(colon + 1);
        if (name.length > MAX_FIELD || password.length > MAX_FIELD)
            return { error: where + ": name or password longer than " + MAX_FIELD + " characters" };
        if (users.has(name)) return { error: where + ": user '" + name + "' given twice" };
        users.set(name, password);
        if (users.size > MAX_USERS) return { error: "more than " + MAX_USERS + " users" };
    }
    if (users.size === 0) return { error: "no user in the file" };
    return { users };
}

function readUsers(path) {
    let text;
    try {
        text = fs.readFileSync(path, "utf8");
    } catch (err) {
        return { error: "cannot read " + path + ": " + err.message };
    }
    const parsed = parseUsers(text);
    if (parsed.error) parsed.error = path + ": " + parsed.error;
    else if ((fs.statSync(path).mode & 0o077) !== 0)
        parsed.warning = "warning: " + path + " holds passwords and others may read it (chmod 600 " + path + ")";
    return parsed;
}

// Compares in time independent of where the texts differ.
function samePassword(given, expected) {
    const a = crypto.createHash("sha256").update(String(given)).digest();
    const b = crypto.createHash("sha256").update(String(expected)).digest();
    return crypto.timingSafeEqual(a, b);
}

function checkUser(users, name, password) {
    const expected = users.get(name);
    // Hash something anyway, so that an unknown name takes as long as a wrong password.
    if (expected === undefined) return samePassword(password, "") && false;
    return samePassword(password, expected);
}

module.exports = { parseUsers, readUsers, checkUser, MAX_USERS };
