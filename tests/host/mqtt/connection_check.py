"""The edge node's connection against mosquitto brokers of the test's own: a
broker down at the start, a broker stopped and started again (the node
reconnects and is born again with the next bdSeq, and the PLC loses no
cycle meanwhile by the library's own count), a kill -9 of the host (the
broker publishes the NDEATH will with the birth's bdSeq), TLS with
certificates the test makes (the broker's, a client's for a listener that
asks for one, and an authority that signed neither), and a wrong password
refused with a clear message.

Usage: connection_check.py KORVEL1_HOST SCHEMA.proto
"""
import re
import subprocess
import sys

from korvel1_mqtt import (Broker, Checks, Host, Subscriber, command, free_port, in_temporary_directory,
                          metric, schema, wait_until)

host_path, proto = sys.argv[1], sys.argv[2]
in_temporary_directory()
pb = schema(proto)
checks = Checks()
check = checks.check


def births_of(sub, node):
    return [m[2] for m in sub.of("NBIRTH", node)]


# ---- A broker that is down at the start ---------------------------------------
broker = Broker(start=False)
url = "127.0.0.1:%d" % broker.port
edge = Host(host_path, url, "Edge", name="edge")
edge.wait_output(r"mqtt: cannot connect to mqtt://127\.0\.0\.1:%d: Connection refused" % broker.port)
broker.start()
edge.wait_output(r"connected to .* \(bdSeq 0\)", 15)
sub = Subscriber(broker, pb)
sub.wait_subscribed()
# Born before anyone listened: ask for the births again.
sub.publish("spBv1.0/Plant/NCMD/Edge", command(pb, [("Node Control/Rebirth", "boolean_value", True, 11)]))
first = wait_until(lambda: births_of(sub, "Edge"), 10, "the births on request")[-1]
check("a node that started before its broker is born with bdSeq 0", metric(first, "bdSeq").long_value == 0)

# ---- The broker stopped and started again ---------------------------------------
broker.stop()
edge.wait_output("was lost")
broker.start()  # its saved session brings the subscriber's subscription back
second = wait_until(lambda: [b for b in births_of(sub, "Edge") if metric(b, "bdSeq").long_value != 0], 30,
                    "a birth of the next session")[0]
wait_until(lambda: "(bdSeq 1)" in edge.output() and sub.of("DBIRTH", "Edge")[-1][2].timestamp >= second.timestamp,
           10, "its DBIRTH")
check("after the broker came back the node is born with the next bdSeq",
      second.seq == 0 and metric(second, "bdSeq").long_value == 1, second)
kinds = [m[0] for m in sub.all() if m[1].split("/")[3:4] == ["Edge"] and not m[0].endswith("CMD")]
reborn = [n for n, kind in enumerate(kinds) if kind == "NBIRTH"][-1]
check("the births again in order", kinds[reborn:reborn + 2] == ["NBIRTH", "DBIRTH"], kinds[reborn:reborn + 3])
check("the PLC lost no cycle meanwhile (the library's count)",
      metric(second, "Cycle/Lost").long_value == 0
      and metric(second, "Cycle/Run").long_value > metric(first, "Cycle/Run").long_value,
      (metric(second, "Cycle/Lost"), metric(second, "Cycle/Run")))
check("the host said it reconnected", "(bdSeq 1)" in edge.output())

# ---- kill -9: the broker publishes the will ---------------------------------------
edge.kill()
# The broker's stop ended the first session, whose will (bdSeq 0) it kept for
# the subscriber; the kill ends the second.
wait_until(lambda: [m for m in sub.of("NDEATH", "Edge") if metric(m[2], "bdSeq").long_value == 1], 10,
           "the NDEATH of the second session")
deaths = [metric(m[2], "bdSeq").long_value for m in sub.of("NDEATH", "Edge")]
check("each NDEATH will carries its birth's bdSeq", deaths[-1] == 1 and set(deaths) <= {0, 1}, deaths)
sub.stop()
broker.stop()

# ---- TLS with the test's own certificates, and passwords --------------------------


def openssl(*arguments):
    subprocess.run(["openssl"] + list(arguments), check=True, capture_output=True)


openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=korvel1 test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
        "-out", "server.csr")
with open("server.ext", "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\n")
openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "1", "-extfile", "server.ext", "-out", "server.crt")
# The client's own certificate, for the listener that asks for one.
openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=plant", "-keyout", "client.key",
        "-out", "client.csr")
openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "1", "-out", "client.crt")
# A second authority that signed nothing of the broker's.
openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=other CA",
        "-keyout", "other.key", "-out", "other.crt")
for name, text in (("good.pw", "s3cret\n"), ("wrong.pw", "guess\n")):
    with open(name, "w") as f:
        f.write(text)

certified_port = free_port()
secure = Broker("secure", tls=("ca.crt", "server.crt", "server.key"), passwords={"plant": "s3cret"},
                extra="listener %d 127.0.0.1\ncafile ca.crt\ncertfile server.crt\nkeyfile server.key\n"
                      "require_certificate true" % certified_port)
tls_sub = Subscriber(secure, pb, name="tls-checker", tls_ca="ca.crt", user="plant", password="s3cret")
tls_sub.wait_subscribed()
tls_url = "mqtts://plant@127.0.0.1:%d" % secure.port
good = Host(host_path, tls_url, "Tls", ["--mqtt-ca", "ca.crt", "--mqtt-password-file", "good.pw"],
            name="tls")
wrong = Host(host_path, tls_url, "Wrong", ["--mqtt-ca", "ca.crt", "--mqtt-password-file", "wrong.pw"],
             name="wrong")
stranger = Host(host_path, tls_url, "Stranger", ["--mqtt-ca", "other.crt", "--mqtt-password-file", "good.pw"],
                name="stranger")
certified_url = "mqtts://plant@127.0.0.1:%d" % certified_port
certified = Host(host_path, certified_url, "Certified",
                 ["--mqtt-ca", "ca.crt", "--mqtt-cert", "client.crt", "--mqtt-key", "client.key",
                  "--mqtt-password-file", "good.pw"], name="certified")
uncertified = Host(host_path, certified_url, "Uncertified", ["--mqtt-ca", "ca.crt", "--mqtt-password-file", "good.pw"],
                   name="uncertified")
tls_sub.wait_count("DBIRTH", 1, node="Tls")
check("over TLS with the right password the node is born", births_of(tls_sub, "Tls"))
tls_sub.wait_count("DBIRTH", 1, node="Certified")
check("with its client certificate the node is born where the broker asks for one",
      births_of(tls_sub, "Certified"))
uncertified.wait_output(r"mqtt: cannot connect to mqtts://plant@127\.0\.0\.1:%d: .*--mqtt-cert, --mqtt-key"
                        % certified_port)
wrong.wait_output(r"mqtt: the broker at mqtts://plant@127\.0\.0\.1:\d+ refused the connection: "
                  r"(not authorised|wrong user name or password) \(check the user name in --mqtt and "
                  r"--mqtt-password-file\)")
stranger.wait_output(r"mqtt: cannot connect to mqtts://plant@127\.0\.0\.1:\d+: .*TLS.*signed by other\.crt")
for host in (good, wrong, stranger, certified, uncertified):
    check(host.node + " stops with status 0", host.stop() == 0, host.output()[-1500:])
check("nothing of the refused nodes reached the broker",
      not [m for m in tls_sub.all() if m[1].split("/")[3:4] in (["Wrong"], ["Stranger"], ["Uncertified"])])
refused = [l for l in wrong.output().splitlines() if l.startswith("mqtt: 0 connects")]
check("the summary counts the refusals", refused and re.search(r"\(0 lost, [1-9]\d* refused", refused[0]),
      wrong.output()[-1000:])
tls_sub.stop()
secure.stop()
checks.finish()
