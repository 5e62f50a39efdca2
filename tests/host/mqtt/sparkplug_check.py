"""korvel1-host as a Sparkplug B edge node against a mosquitto of its own:
births and their order, report by exception, seq over more than 256
messages, DCMD writes with and without --mqtt-writes, a rebirth request, bad
command payloads, and the deaths of a clean stop.

Usage: sparkplug_check.py KORVEL1_HOST SCHEMA.proto
"""
import json
import sys
import time

from korvel1_mqtt import (BOOLEAN, INT64, UINT16, UINT64, Broker, Checks, Host, Subscriber,
                          command, in_temporary_directory, metric, schema)
from korvel1_mqtt import wait_until as wait

host_path, proto = sys.argv[1], sys.argv[2]
in_temporary_directory()
pb = schema(proto)
checks = Checks()
check = checks.check

broker = Broker()
sub = Subscriber(broker, pb)
sub.wait_subscribed()
url = "127.0.0.1:%d" % broker.port
# Writes allowed and a fast cycle with a high rate, for the sequence numbers;
# beside it a node that refuses writes, at the default rate, with --json.
line1 = Host(host_path, url, "Line1", ["--mqtt-writes", "--mqtt-rate", "1000", "--tick-ms", "2"],
             name="line1")
line2 = Host(host_path, url, "Line2", ["--json"], name="line2")
IN01, IN02, IN03, INW0, INW1 = 1, 2, 3, 24, 25
dcmd1 = "spBv1.0/Plant/DCMD/Line1/PLC"
ncmd1 = "spBv1.0/Plant/NCMD/Line1"

# ---- Births: NBIRTH then DBIRTH, what they carry -------------------------------
sub.wait_count("DBIRTH", 1, node="Line1")
node_messages = [m for m in sub.all() if m[1].split("/")[3:4] == ["Line1"]]
check("the births come first, NBIRTH before DBIRTH",
      [m[0] for m in node_messages[:2]] == ["NBIRTH", "DBIRTH"], [m[0] for m in node_messages[:4]])
nbirth = sub.of("NBIRTH", "Line1")[0][2]
dbirth = sub.of("DBIRTH", "Line1")[0][2]
check("NBIRTH seq 0", nbirth.seq == 0, nbirth.seq)
bd = metric(nbirth, "bdSeq")
check("NBIRTH carries bdSeq 0 as UInt64", bd is not None and bd.datatype == UINT64 and bd.long_value == 0, bd)
rebirth = metric(nbirth, "Node Control/Rebirth")
check("NBIRTH carries Node Control/Rebirth FALSE",
      rebirth is not None and rebirth.datatype == BOOLEAN and not rebirth.boolean_value, rebirth)
check("NBIRTH carries the cycle figures",
      all(metric(nbirth, n) is not None for n in ("Cycle/Run", "Cycle/Lost", "Cycle/Period Mean")))
check("DBIRTH seq 1", dbirth.seq == 1, dbirth.seq)
by_alias = {m.alias: m for m in dbirth.metrics}
check("DBIRTH names every variable with its alias", len(by_alias) == 158 and all(m.name for m in dbirth.metrics),
      len(by_alias))
check("IN08 is Boolean, INW0 UInt16", by_alias[8].name == "IN08" and by_alias[8].datatype == BOOLEAN
      and by_alias[INW0].name == "INW0" and by_alias[INW0].datatype == UINT16)
times = [m for m in dbirth.metrics if m.datatype == INT64]
check("TIME is Int64 with its unit, ms, in the properties",
      times and all(list(m.properties.keys) == ["unit"] and m.properties.values[0].string_value == "ms"
                    for m in times), times[:1])
now_ms = time.time() * 1000
check("timestamps are ms since the epoch of now",
      all(abs(m.timestamp - now_ms) < 60000 for m in dbirth.metrics) and abs(dbirth.timestamp - now_ms) < 60000)

# ---- Writes through DCMD, by alias and by name ----------------------------------
sub.publish(dcmd1, command(pb, [(INW0, "int_value", 1234, UINT16), ("IN01", "boolean_value", True, None)]))


def reported(node, alias, value):
    for kind, topic, payload, _ in sub.all():
        if kind == "DDATA" and topic.split("/")[3] == node and payload:
            for m in payload.metrics:
                if m.alias == alias and getattr(m, m.WhichOneof("value")) == value:
                    return True
    return False


wait(lambda: reported("Line1", INW0, 1234) and reported("Line1", IN01, True), 10, "the write in DDATA")
line1.wait_output(r"INW0 .*1234.*set over mqtt")
check("the write is held by mqtt", "set over mqtt" in line1.output())

# ---- Sequence numbers over more than 256 messages --------------------------------
wait(lambda: len([m for m in sub.all() if "/Line1" in m[1]]) > 300, 20, "300 messages of Line1")


def line1_messages():
    return [m for m in sub.all() if m[1].split("/")[3:4] == ["Line1"]
            and m[0] not in ("NDEATH", "NCMD", "DCMD")]


seqs = [m[2].seq for m in line1_messages()]
steps = [b == (a + 1) % 256 for a, b in zip(seqs, seqs[1:])]
breaks = [(n, [m[0] for m in line1_messages()[n - 1:n + 2]], seqs[n - 1:n + 2])
          for n, ok in enumerate(steps, 1) if not ok]
check("seq runs on by one and wraps after 255", not breaks and 0 in seqs[200:], breaks[:3])

# ---- Report by exception: every reported value is a change, data goes by alias ---
known = {m.alias: getattr(m, m.WhichOneof("value")) for m in dbirth.metrics}
repeats, named, count = [], 0, 0
for kind, _, payload, _ in line1_messages():
    if kind != "DDATA":
        continue
    for m in payload.metrics:
        count += 1
        value = getattr(m, m.WhichOneof("value"))
        if known.get(m.alias) == value:
            repeats.append((m.alias, value))
        known[m.alias] = value
        named += 1 if m.HasField("name") else 0
check("DDATA carries changes only", count > 0 and not repeats, repeats[:5])
check("DDATA goes by alias", named == 0, named)

# ---- Bad command payloads change nothing, each kind said once -------------------
bad = [
    (dcmd1, b"\xff\xffnot protobuf"),
    (dcmd1, b"\xff\xffnot protobuf either"),
    (ncmd1, b"\x12\x05\x0a\x03\xff"),
    (dcmd1, command(pb, [("NOPE", "boolean_value", True, None)])),
    (dcmd1, command(pb, [("IN02", "int_value", 1, None)])),
    (dcmd1, command(pb, [("IN03", "boolean_value", True, None), ("INW1", "long_value", 70000, None)])),
    (dcmd1, command(pb, [("OUT00", "boolean_value", True, None)])),
]
for topic, payload in bad:
    sub.publish(topic, payload)
for said in ("not a Sparkplug B payload", "unknown name or alias", "wrong datatype",
             "value out of range", "not an input"):
    line1.wait_output("changed nothing: " + said)
# A good write after the bad ones: once it shows, any of theirs would have.
sub.publish(dcmd1, command(pb, [(IN02, "boolean_value", True, BOOLEAN)]))
wait(lambda: reported("Line1", IN02, True), 10, "the good write after the bad ones")
check("each fault is logged once", line1.output().count("changed nothing: not a Sparkplug B payload") == 1)
check("a bad command changed nothing", not reported("Line1", IN03, True) and
      not any(m.alias == INW1 for k, _, p, _ in line1_messages() if k == "DDATA" for m in p.metrics))

# ---- Rebirth on request: the same bdSeq, seq 0, values as they are now -------------
sub.publish(ncmd1, command(pb, [("Node Control/Rebirth", "boolean_value", True, BOOLEAN)]))
sub.wait_count("DBIRTH", 2, node="Line1")
second = sub.of("NBIRTH", "Line1")[1][2]
check("a rebirth request gives NBIRTH again with seq 0 and the same bdSeq",
      second.seq == 0 and metric(second, "bdSeq").long_value == 0, second)
dbirth2 = {m.alias: m for m in sub.of("DBIRTH", "Line1")[1][2].metrics}
check("the new DBIRTH shows the held write", dbirth2[INW0].int_value == 1234, dbirth2[INW0])

# ---- Writes refused without --mqtt-writes -----------------------------------------
sub.wait_count("DBIRTH", 1, node="Line2")
sub.publish("spBv1.0/Plant/DCMD/Line2/PLC", command(pb, [("INW0", "int_value", 77, None)]))
line2.wait_output("writes over MQTT need --mqtt-writes")

# ---- A clean stop: DDEATH, then NDEATH with the session's bdSeq -------------------
check("Line1 stops with status 0", line1.stop() == 0, line1.output()[-2000:])
sub.wait_count("NDEATH", 1, node="Line1")
ends = [m for m in sub.all() if m[1].split("/")[3:4] == ["Line1"] and not m[0].endswith("CMD")][-2:]
check("DDEATH then NDEATH", [m[0] for m in ends] == ["DDEATH", "NDEATH"], [m[0] for m in ends])
check("NDEATH carries the birth's bdSeq", metric(ends[-1][2], "bdSeq").long_value == 0)
summary = [l for l in line1.output().splitlines() if l.startswith("mqtt: 1 connect")]
check("the summary counts connects, messages, births, writes and bad commands",
      summary and "0 dropped" in summary[0] and "2 births (1 on request)" in summary[0]
      and "writes applied" in summary[0] and "3 not a Sparkplug B payload" in summary[0]
      and "7 bad" in summary[0], line1.output()[-1500:])
print("\n".join(l for l in line1.output().splitlines() if l.startswith("mqtt: ")), flush=True)
check("Line2 stops with status 0", line2.stop() == 0, line2.output()[-2000:])
out2 = line2.output()
objects = [json.loads(l) for l in out2.splitlines() if l.startswith("{")]
summary2 = [o for o in objects if o.get("type") == "summary"]
mqtt2 = summary2[0].get("mqtt", {}) if summary2 else {}
check("the JSON summary carries the MQTT counts", mqtt2.get("connects") == 1 and mqtt2.get("writes_refused") == 1
      and mqtt2.get("writes") == 0 and mqtt2.get("births") == 1, summary2)
check("the refused write changed nothing",
      not [o for o in objects if o.get("set_by") == "mqtt" or (o.get("name") == "INW0" and o.get("value") == 77)],
      out2[-1500:])

sub.stop()
broker.stop()
checks.finish()
