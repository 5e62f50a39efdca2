"use strict";
const assert = require("node:assert");
const test = require("node:test");
const { parseUsers, checkUser, MAX_USERS } = require("../lib/users");

test("a users file: name:password lines, comments and blank lines left out", () => {
    const { users, error } = parseUsers("# operators\n\noperator:s3cret\r\nadmin:a:b\n");
    assert.equal(error, undefined);
    assert.deepEqual([...users], [["operator", "s3cret"], ["admin", "a:b"]]);
});

test("a bad users file names its first bad line", () => {
    const cases = [
        ["operator\n", /line 1: expected name:password/],
        ["ok:1\n:nopassword\n", /line 2: expected name:password/],
        ["ok:1\nnoname:\n", /line 2/],
        ["a:1\na:2\n", /line 2: user 'a' given twice/],
        ["# nobody\n", /no user/],
        ["a:" + "x".repeat(300) + "\n", /longer than/],
        [Array.from({ length: MAX_USERS + 1 }, (_, n) => "u" + n + ":p").join("\n"), /more than/],
    ];
    for (const [text, expected] of cases) assert.match(parseUsers(text).error, expected, text.slice(0, 20));
});

test("a user is let in with the right password only", () => {
    const { users } = parseUsers("operator:s3cret\n");
    assert.equal(checkUser(users, "operator", "s3cret"), true);
    assert.equal(checkUser(users, "operator", "s3cret "), false);
    assert.equal(checkUser(users, "operator", ""), false);
    assert.equal(checkUser(users, "nobody", "s3cret"), false);
    assert.equal(checkUser(users, "nobody", ""), false);
});

test("a users file that others may read is read with a warning", (t) => {
    const fs = require("node:fs");
    const os = require("node:os");
    const path = require("node:path");
    const { readUsers } = require("../lib/users");
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "users-"));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, "users.txt");
    fs.writeFileSync(file, "operator:s3cret\n", { mode: 0o600 });
    assert.equal(readUsers(file).warning, undefined);
    fs.chmodSync(file, 0o644);
    assert.match(readUsers(file).warning, /others may read it/);
    assert.match(readUsers(path.join(dir, "none.txt")).error, /cannot read/);
});
