"""Fleet benchmark: N korvel1-host edge nodes on one machine, each playing
the shipped scenario in a loop at a 20 ms tick, all publishing Sparkplug B
to one mosquitto on loopback; beside them, in the same run, N minimal
libmosquitto publishers (bench/mqtt_publisher) of the same traffic.

Measured over a window: messages a second at the broker (its $SYS
counters), CPU and RSS per host, the round trip from a DCMD write to the
DDATA that shows it (p50/p99), each PLC's lost cycles (its summary), and
the ratio of CPU per message of a host to the baseline publisher's.

Usage: mqtt_fleet.py KORVEL1_HOST MQTT_PUBLISHER SCENARIO SCHEMA.proto COUNT [SECONDS [RATE]]
(RATE: the hosts' --mqtt-rate, default 10)
"""
import atexit
import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as paho

host_path, publisher_path, scenario_path, proto = (os.path.abspath(a) for a in sys.argv[1:5])
count = sys.argv[5]
count = int(count)
window = float(sys.argv[6]) if len(sys.argv) > 6 else 20.0
rate = sys.argv[7] if len(sys.argv) > 7 else "10"
work = tempfile.mkdtemp(prefix="korvel1-fleet-")
os.chdir(work)
subprocess.run(["protoc", "--python_out=.", "-I", os.path.dirname(proto), proto], check=True)
sys.path.insert(0, work)
pb = __import__(os.path.splitext(os.path.basename(proto))[0] + "_pb2")
ticks = os.sysconf("SC_CLK_TCK")
processes = []


@atexit.register
def _clean_up():
    """Whatever way the benchmark ends, nothing it started is left running."""
    for p in processes:
        if p.poll() is None:
            p.kill()
            p.wait()
    subprocess.run(["rm", "-rf", work])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def looping_scenario(path, loops, period_ms=7000):
    """The shipped scenario's steps again every period, without its expects
    (a later loop may start in another state; an expect that fails would end the run)."""
    steps = []
    for line in open(scenario_path):
        match = re.match(r"at (\d+) ms: (.*)", line.strip())
        if match and not match.group(2).startswith("expect"):
            steps.append((int(match.group(1)), match.group(2)))
    with open(path, "w") as f:
        for loop in range(loops):
            for at, step in steps:
                f.write("at %d ms: %s\n" % (at + loop * period_ms, step))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


class Counter:
    """A subscriber that counts the nodes' messages and their bytes, keeps the
    broker's $SYS counters, and sees the DDATA that answers a probe."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.messages = 0
        self.bytes = 0
        self.sys = {}
        self.waiting = None  # (node, value, event)
        self.client = paho.Client(client_id="fleet-counter")
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.subscribe([("spBv1.0/#", 0), ("$SYS/broker/messages/#", 0),
                               ("$SYS/broker/publish/messages/#", 0)])
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        if message.topic.startswith("$SYS"):
            with self.lock:
                self.sys[message.topic] = int(message.payload)
            return
        with self.lock:
            self.messages += 1
            self.bytes += len(message.payload)
            waiting = self.waiting
        parts = message.topic.split("/")
        if waiting and parts[2] == "DDATA" and parts[3] == waiting[0]:
            payload = pb.Payload()
            payload.ParseFromString(message.payload)
            if any(m.alias == 24 and m.int_value == waiting[1] for m in payload.metrics):
                waiting[2].set()

    def totals(self):
        with self.lock:
            return self.messages, self.bytes, dict(self.sys)


def round_trips(counter, nodes, probes):
    """DCMD INW0 := a fresh value, until the DDATA that carries it arrives."""
    times = []
    for n in range(probes):
        node = nodes[n % len(nodes)]
        value = random.randint(1, 65535)
        event = threading.Event()
        with counter.lock:
            counter.waiting = (node, value, event)
        payload = pb.Payload()
        payload.timestamp = int(time.time() * 1000)
        metric = payload.metrics.add()
        metric.name = "INW0"
        metric.int_value = value
        start = time.perf_counter()
        counter.client.publish("spBv1.0/Fleet/DCMD/%s/PLC" % node, payload.SerializeToString())
        if event.wait(5):
            times.append((time.perf_counter() - start) * 1000)
        time.sleep(random.uniform(0.01, 0.05))  # probes at no fixed phase to the cycle or the rate
    return times


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))] if ordered else 0


port = free_port()
with open("mosquitto.conf", "w") as f:
    f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nsys_interval 1\n"
            "max_queued_messages 100000\n" % port)
broker = subprocess.Popen(["mosquitto", "-c", "mosquitto.conf"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.STDOUT)
processes.append(broker)
time.sleep(0.5)
counter = Counter(port)
looping_scenario("fleet.scn", loops=int((window + 60) / 7) + 2)

# ---- The hosts ---------------------------------------------------------------
hosts = []
for n in range(count):
    directory = os.path.join(work, "node%03d" % n)
    os.makedirs(directory)
    log = open(os.path.join(directory, "output.txt"), "w")
    process = subprocess.Popen(
        [host_path, "run", "--plain", "--tick-ms", "20", "--scenario", os.path.join(work, "fleet.scn"),
         "--mqtt", "127.0.0.1:%d" % port, "--sparkplug", "Fleet/node%03d" % n, "--mqtt-writes",
         "--mqtt-rate", rate],
        cwd=directory, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    processes.append(process)
    hosts.append((process, log, directory))
deadline = time.time() + 120
while time.time() < deadline and sum("(bdSeq" in open(os.path.join(d, "output.txt")).read()
                                     for _, _, d in hosts) < count:
    time.sleep(0.5)
time.sleep(5)  # past the births, into the loop

start_cpu = [cpu_seconds(p.pid) for p, _, _ in hosts]
start_broker_cpu = cpu_seconds(broker.pid)
m0, b0, s0 = counter.totals()
t0 = time.time()
time.sleep(window)
t1 = time.time()
m1, b1, s1 = counter.totals()
host_cpu = [cpu_seconds(p.pid) - c for (p, _, _), c in zip(hosts, start_cpu)]
broker_cpu = cpu_seconds(broker.pid) - start_broker_cpu
rss = [rss_mb(p.pid) for p, _, _ in hosts]
rtt = round_trips(counter, ["node%03d" % n for n in range(min(count, 20))], 100)

for process, log, _ in hosts:
    process.send_signal(signal.SIGINT)
lost, run = [], []
for process, log, directory in hosts:
    process.wait(timeout=60)
    log.close()
    text = open(os.path.join(directory, "output.txt")).read()
    match = re.search(r"cycles: (\d+) run, \d+ seen, (\d+) lost", text)
    if match:
        run.append(int(match.group(1)))
        lost.append(int(match.group(2)))

seconds = t1 - t0
messages = m1 - m0
rate_host = messages / seconds / count
mean_bytes = (b1 - b0) / max(messages, 1)
received = s1.get("$SYS/broker/messages/received", 0) - s0.get("$SYS/broker/messages/received", 0)
cpu_per_message_host = sum(host_cpu) / max(messages, 1)

# ---- The same hosts without MQTT: what the PLC, the scenario and the output cost --
plain = []
for n in range(count):
    directory = os.path.join(work, "plain%03d" % n)
    os.makedirs(directory)
    p = subprocess.Popen([host_path, "run", "--plain", "--tick-ms", "20", "--scenario",
                          os.path.join(work, "fleet.scn")], cwd=directory, stdout=subprocess.DEVNULL,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    processes.append(p)
    plain.append(p)
time.sleep(5)
start_cpu = [cpu_seconds(p.pid) for p in plain]
t0 = time.time()
time.sleep(window)
plain_cpu = [cpu_seconds(p.pid) - c for p, c in zip(plain, start_cpu)]
plain_seconds = time.time() - t0
for p in plain:
    p.send_signal(signal.SIGINT)
for p in plain:
    p.wait(timeout=60)
# The MQTT share of a host's CPU, per message.
mqtt_share = (sum(host_cpu) / seconds - sum(plain_cpu) / plain_seconds) * seconds / max(messages, 1)

# ---- The baseline: the same traffic from minimal publishers --------------------
publishers = []
for n in range(count):
    p = subprocess.Popen([publisher_path, str(port), "spBv1.0/Base/DDATA/pub%03d/PLC" % n,
                          "%.3f" % rate_host, str(int(mean_bytes)), str(window + 10)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    processes.append(p)
    publishers.append(p)
time.sleep(5)
start_cpu = [cpu_seconds(p.pid) for p in publishers]
m0, _, _ = counter.totals()
t0 = time.time()
time.sleep(window)
m1, _, _ = counter.totals()
base_cpu = [cpu_seconds(p.pid) - c for p, c in zip(publishers, start_cpu)]
base_seconds = time.time() - t0
base_rss = [rss_mb(p.pid) for p in publishers]
for p in publishers:
    p.wait(timeout=60)
base_messages = m1 - m0
cpu_per_message_base = sum(base_cpu) / max(base_messages, 1)

counter.client.loop_stop()
broker.terminate()
broker.wait()

print("fleet: %d hosts, 20 ms tick, --mqtt-rate %s, the shipped scenario looping, one mosquitto on "
      "loopback" % (count, rate))
print("window: %.1f s; load average %s" % (seconds, open("/proc/loadavg").read().split()[0]))
print("broker: %.0f messages/s in from the nodes (%.1f per host, %.0f bytes each), $SYS received "
      "%.0f/s; broker CPU %.1f %%" % (messages / seconds, rate_host, mean_bytes, received / seconds,
                                      100 * broker_cpu / seconds))
print("host CPU: mean %.2f %%, max %.2f %% of one CPU; RSS mean %.1f MB, max %.1f MB" % (
    100 * statistics.mean(host_cpu) / seconds, 100 * max(host_cpu) / seconds,
    statistics.mean(rss), max(rss)))
print("round trip DCMD -> DDATA: %d probes, p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
    len(rtt), percentile(rtt, 50), percentile(rtt, 99), max(rtt) if rtt else 0))
print("lost cycles: %d hosts reported, total %d, max %d per host (of %d cycles each at most)" % (
    len(lost), sum(lost), max(lost) if lost else -1, max(run) if run else 0))
print("baseline publisher: %.0f messages/s, CPU mean %.3f %% per process, RSS mean %.1f MB" % (
    base_messages / base_seconds, 100 * statistics.mean(base_cpu) / base_seconds, statistics.mean(base_rss)))
print("host without MQTT (same scenario): CPU mean %.2f %% of one CPU" % (
    100 * statistics.mean(plain_cpu) / plain_seconds))
print("CPU per message: host %.1f us (its MQTT share %.1f us), baseline %.1f us; ratio %.1f "
      "(MQTT share %.1f)" % (
          1e6 * cpu_per_message_host, 1e6 * mqtt_share, 1e6 * cpu_per_message_base,
          cpu_per_message_host / cpu_per_message_base if cpu_per_message_base else 0,
          mqtt_share / cpu_per_message_base if cpu_per_message_base else 0))
