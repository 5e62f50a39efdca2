"use strict";
// The gateway as the run's child: refused before the run when it cannot
// serve, started again when it dies, gone when the run ends.

const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const test = require("node:test");
const { HOST, HostRun, tempDirectory, startServing, openSession, namespaceIndex } = require("./support");

function childrenOf(pid) {
    const tasks = fs.readdirSync(`/proc/${pid}/task`);
    return tasks.flatMap((task) =>
        fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ").filter(Boolean).map(Number));
}

function alive(pid) {
    try {
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
}

test("--opcua says what is missing and exits 2 before the run", async (t) => {
    const dir = tempDirectory(t);
    const cases = [
        [["--opcua", "4840"], { PATH: "/nonexistent" }, /--opcua needs Node\.js/],
        [["--opcua", "4840"], { KORVEL1_OPCUA_GATEWAY: path.join(dir, "none.js") }, /OPC UA gateway is not installed/],
        [["--opcua", "4840", "--opcua-writes"], {}, /needs --opcua-users FILE/],
        [["--opcua", "0.0.0.0:4840"], {}, /needs --opcua-users FILE/],
        [["--opcua-writes"], {}, /go with --opcua/],
        [["--opcua", "0"], {}, /port 0 is not served/],
    ];
    for (const [args, env, expected] of cases) {
        const run = new HostRun(["run", "--duration", "5", ...args], dir, env);
        const end = await run.exited;
        assert.equal(end.code, 2, args.join(" "));
        assert.match(run.lines.join("\n"), expected);
    }
});

test("a gateway that dies is started again, and the run's end ends it", { timeout: 60000 }, async (t) => {
    const dir = tempDirectory(t);
    const { run, endpoint } = await startServing(t, dir, ["run", "--plain", "--trace", "BLINK"]);
    const [first] = childrenOf(run.child.pid);
    assert.ok(first, "the gateway is a child of the host");
    process.kill(first, "SIGKILL");
    await run.waitForLine(/warning: the OPC UA gateway ended \(status 137\); starting it again in 1 s/);
    await run.waitForLine(/opcua: the gateway serves opc\.tcp:\/\/127\.0\.0\.1:\d+ again/);
    const session = await openSession(t, dir, endpoint);
    await namespaceIndex(session);
    await session.close();
    const [second] = childrenOf(run.child.pid);
    assert.ok(second && second !== first);
    const end = await run.stop();
    assert.equal(end.code, 0);
    assert.equal(alive(second), false, "the gateway outlived the run");
    assert.ok(run.lines.some((l) => /; gateway starts: 2$/.test(l)), run.lines.join("\n"));
});

test("a users file the gateway refuses ends the OPC UA server, not the run", { timeout: 60000 }, async (t) => {
    const dir = tempDirectory(t);
    const users = path.join(dir, "users.txt");
    fs.writeFileSync(users, "no colon here\n", { mode: 0o600 });
    const unreadable = new HostRun(["run", "--duration", "5", "--opcua", "4840", "--opcua-writes", "--opcua-users", path.join(dir, "none.txt")], dir);
    assert.equal((await unreadable.exited).code, 2);
    assert.match(unreadable.lines.join("\n"), /cannot read the OPC UA users file/);
    const run = new HostRun(["run", "--plain", "--trace", "BLINK", "--opcua", "4840", "--opcua-writes", "--opcua-users", users], dir);
    t.after(() => run.stop());
    await run.waitForLine(/opcua gateway: .*users\.txt: line 1: expected name:password/);
    await run.waitForLine(/warning: the OPC UA gateway refused its settings \(status 2\); this run has no OPC UA server/);
    assert.equal(run.child.exitCode, null, "the PLC runs on");
    assert.deepEqual(childrenOf(run.child.pid), []);
    assert.equal((await run.stop()).code, 0);
});
