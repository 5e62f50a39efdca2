"""A broker of the test's own, korvel1-host as a Sparkplug B edge node, and
paho-mqtt subscribers that decode its payloads with Python's protobuf.

Runs with /usr/bin/python3 and Debian's python3-paho-mqtt, python3-protobuf,
mosquitto, mosquitto-clients, protobuf-compiler and openssl. Everything
listens on and talks to 127.0.0.1 only.
"""
import atexit
import importlib
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import paho.mqtt.client as paho

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import korvel1_host  # noqa: E402
from korvel1_host import Checks, free_port  # noqa: E402,F401

BOOLEAN, UINT16, INT64, UINT64 = 11, 6, 4, 8

# Every process a check starts; whatever is left when it ends is killed.
_processes = []


@atexit.register
def _end_processes():
    for process in _processes:
        if process.poll() is None:
            process.kill()
            process.wait()


def schema(proto_file):
    """The Python module of the host's schema, made by protoc in the current directory."""
    subprocess.run(["protoc", "--python_out=.", "-I", os.path.dirname(proto_file), proto_file],
                   check=True)
    sys.path.insert(0, os.getcwd())
    return importlib.import_module(os.path.splitext(os.path.basename(proto_file))[0] + "_pb2")


def wait_until(condition, seconds=10, what="a condition"):
    result = korvel1_host.poll(condition, seconds, 0.02)
    if not result:
        raise AssertionError("timed out waiting for " + what)
    return result


class Broker:
    """mosquitto on a free loopback port with a configuration of the test's own."""

    def __init__(self, name="broker", extra="", tls=None, passwords=None, start=True):
        """tls: (ca, cert, key) files; passwords: {user: password}; start: now, else by start()."""
        self.name = name
        self.port = free_port()
        self.directory = os.path.abspath(name)
        os.makedirs(self.directory, exist_ok=True)
        lines = ["listener %d 127.0.0.1" % self.port, "persistence true",
                 "persistence_location %s/" % self.directory, "queue_qos0_messages true",
                 "log_dest stdout",
                 # Started as root, mosquitto would become the user mosquitto,
                 # who may not write its database in the test's directory.
                 "user " + pwd.getpwuid(os.getuid()).pw_name]
        if tls:
            lines += ["cafile " + tls[0], "certfile " + tls[1], "keyfile " + tls[2]]
        if passwords:
            password_file = os.path.join(self.directory, "passwords")
            open(password_file, "w").close()
            for user, password in passwords.items():
                subprocess.run(["mosquitto_passwd", "-b", password_file, user, password],
                               check=True)
            lines += ["allow_anonymous false", "password_file " + password_file]
        else:
            lines += ["allow_anonymous true"]
        self.config = os.path.join(self.directory, "mosquitto.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines + [extra]) + "\n")
        self.process = None
        if start:
            self.start()

    def start(self):
        self.log = open(os.path.join(self.directory, "log.txt"), "a")
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        _processes.append(self.process)
        wait_until(self._listening, 10, "mosquitto to listen on %d" % self.port)

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError("mosquitto ended: " + open(self.log.name).read())
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.log.close()


class Subscriber:
    """A paho-mqtt client that keeps every message under spBv1.0/# decoded.

    Its session persists across a broker restart (with the broker's
    persistence), so nothing published meanwhile is missed."""

    def __init__(self, broker, pb, name="checker", tls_ca=None, user=None, password=None):
        self.pb = pb
        self.messages = []  # (kind, topic, Payload or None, raw bytes)
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.client = paho.Client(client_id=name, clean_session=False)
        if user:
            self.client.username_pw_set(user, password)
        if tls_ca:
            self.client.tls_set(ca_certs=tls_ca)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.on_connect = self._on_connect
        self.client.on_disconnect = lambda *a: self.connected.clear()
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", broker.port, keepalive=30)
        self.client.loop_start()
        if not self.connected.wait(10):
            raise AssertionError("the subscriber did not connect")

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe("spBv1.0/#", qos=1)
            client.subscribe("korvel1-test/ready", qos=1)
            self.connected.set()
        else:
            print("subscriber refused: %d" % rc, flush=True)

    def wait_subscribed(self):
        """Round trip through the broker: our subscription is in place."""
        marker = "ready-%f" % time.time()
        self.client.publish("korvel1-test/ready", marker, qos=1)
        wait_until(lambda: any(m[3] == marker.encode() for m in self.all()), 10, "the subscription")

    def _on_message(self, client, userdata, message):
        kind = message.topic.split("/")[2] if message.topic.startswith("spBv1.0/") else "other"
        payload = None
        if kind not in ("other", "NCMD", "DCMD"):  # the node's messages; commands are the test's
            payload = self.pb.Payload()
            try:
                payload.ParseFromString(message.payload)
            except Exception:
                payload = None
        with self.lock:
            self.messages.append((kind, message.topic, payload, message.payload))

    def all(self):
        with self.lock:
            return list(self.messages)

    def of(self, kind, node=None):
        return [m for m in self.all() if m[0] == kind and (node is None or m[1].split("/")[3] == node)]

    def wait_count(self, kind, count, seconds=10, node=None):
        return wait_until(lambda: len(self.of(kind, node)) >= count and self.of(kind, node), seconds,
                          "%d %s messages" % (count, kind))

    def publish(self, topic, payload):
        info = self.client.publish(topic, payload, qos=0)
        info.wait_for_publish()

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def metric(payload, name):
    for m in payload.metrics:
        if m.name == name:
            return m
    return None


def command(pb, metrics):
    """A Sparkplug B payload of (name or alias, field, value, datatype or None)."""
    payload = pb.Payload()
    payload.timestamp = int(time.time() * 1000)
    for key, field, value, datatype in metrics:
        m = payload.metrics.add()
        if isinstance(key, int):
            m.alias = key
        else:
            m.name = key
        if datatype is not None:
            m.datatype = datatype
        setattr(m, field, value)
    return payload.SerializeToString()


class Host:
    """korvel1-host run --plain as a Sparkplug B edge node, until stop() or kill()."""

    def __init__(self, command_path, broker_url, node, extra=(), name="host"):
        self.path = os.path.abspath(name + "-output.txt")
        self.log = open(self.path, "w")
        self.node = node
        # One PLC per directory: each host runs in a directory of its own,
        # with copies of the test's files that its arguments name (their
        # names, as the host's messages quote them, stay the same).
        directory = os.path.abspath(name + "-run")
        os.makedirs(directory, exist_ok=True)
        for word in extra:
            if os.path.isfile(word):
                shutil.copy2(word, os.path.join(directory, word))
        arguments = [command_path, "run", "--plain", "--trace", "IN08", "INW0",
                     "--mqtt", broker_url, "--sparkplug", "Plant/" + node] + list(extra)
        self.process = subprocess.Popen(arguments, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, cwd=directory)
        _processes.append(self.process)

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.path) as f:
            return f.read()

    def wait_output(self, pattern, seconds=10):
        def seen():
            if self.process.poll() is not None and not re.search(pattern, self.output()):
                raise AssertionError("korvel1-host ended:\n" + self.output())
            return re.search(pattern, self.output())
        return wait_until(seen, seconds, "'%s' in the host's output" % pattern)

    def stop(self):
        """Ctrl-C, as a user would; the exit status."""
        status = korvel1_host.interrupt(self.process)
        self.log.close()
        return status

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


def in_temporary_directory():
    return korvel1_host.in_temporary_directory("korvel1-mqtt-")
