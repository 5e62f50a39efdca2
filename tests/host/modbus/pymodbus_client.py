#!/usr/bin/python3
"""Talks to korvel1-host's Modbus server with the pymodbus client.

usage: pymodbus_client.py PORT|rtu:DEVICE sequence | read-only | coil N | write-coil N 0|1
                          | masks | busy

rtu:DEVICE talks Modbus RTU on a serial line at 115200 8N1 to unit 1.

Prints one line per step; exits 1 with the reason at the first step that
does not hold. Waits are bounded (a few seconds each).
"""
import sys
import time

from pymodbus.client import ModbusSerialClient, ModbusTcpClient

ILLEGAL_FUNCTION = 1
ILLEGAL_DATA_ADDRESS = 2
SERVER_BUSY = 6


class ToUnit:
    """A client whose every request goes to one unit (pymodbus's default is 0,
    which a serial line takes for a broadcast)."""

    def __init__(self, client, unit):
        self._client = client
        self._unit = unit

    def __getattr__(self, name):
        attribute = getattr(self._client, name)
        if name.startswith(("read_", "write_", "mask_write_")):
            return lambda *args, **kwargs: attribute(*args, slave=self._unit, **kwargs)
        return attribute


def fail(text):
    print("FAILED: " + text)
    sys.exit(1)


def value_of(response, what):
    if response.isError():
        fail(f"{what}: {response}")
    return response


def wait_for(what, read, wanted, seconds=3.0):
    deadline = time.monotonic() + seconds
    seen = None
    while time.monotonic() < deadline:
        seen = read()
        if seen == wanted:
            print(f"ok: {what} = {wanted}")
            return
        time.sleep(0.02)
    fail(f"{what}: wanted {wanted}, last read {seen}")


def expect_exception(what, response, code):
    if not response.isError() or getattr(response, "exception_code", None) != code:
        fail(f"{what}: wanted exception {code}, got {response}")
    print(f"ok: {what} refused with exception {code}")


def discrete_input(client, address):
    return value_of(client.read_discrete_inputs(address, 1), "read discrete input").bits[0]


def sequence(client):
    value_of(client.write_coil(13, True), "write coil 13")
    value_of(client.write_coils(8, [True, True]), "write coils 8, 9")
    wait_for("OUT07 (discrete input 7)", lambda: discrete_input(client, 7), True)
    value_of(client.write_coil(12, True), "write coil 12")
    wait_for("OUT08 (discrete input 8)", lambda: discrete_input(client, 8), True)
    value_of(client.write_coil(12, False), "write coil 12")
    value_of(client.write_register(1, 4321), "write holding register 1")
    wait_for("holding register 1",
             lambda: value_of(client.read_holding_registers(1, 1), "read").registers[0], 4321)
    wait_for("OUTW1 (input register 1)",
             lambda: value_of(client.read_input_registers(1, 1), "read").registers[0], 4321)
    expect_exception("write coil 14", client.write_coil(14, True), ILLEGAL_DATA_ADDRESS)
    expect_exception("read coils 0..14", client.read_coils(0, 15), ILLEGAL_DATA_ADDRESS)
    expect_exception("read holding register 2", client.read_holding_registers(2, 1),
                     ILLEGAL_DATA_ADDRESS)
    coils = value_of(client.read_coils(0, 14), "read coils").bits[:14]
    wanted = [i in (8, 9, 13) for i in range(14)]
    if coils != wanted:
        fail(f"coils after the sequence: {coils}, wanted {wanted}")
    print("ok: only the written coils are set")


def read_only(client):
    expect_exception("write coil 8", client.write_coil(8, True), ILLEGAL_FUNCTION)
    expect_exception("write coils 8, 9", client.write_coils(8, [True, True]), ILLEGAL_FUNCTION)
    expect_exception("write holding register 0", client.write_register(0, 5), ILLEGAL_FUNCTION)
    expect_exception("write holding registers 0, 1", client.write_registers(0, [5, 6]),
                     ILLEGAL_FUNCTION)
    coils = value_of(client.read_coils(0, 14), "read coils").bits[:14]
    if any(coils):
        fail(f"a refused write set a coil: {coils}")
    value_of(client.read_discrete_inputs(0, 18), "read discrete inputs")
    print("ok: reads answered, nothing written")


def holding(client, address):
    return value_of(client.read_holding_registers(address, 1), "read holding register").registers[0]


def expect_now(what, seen, wanted):
    if seen != wanted:
        fail(f"{what}: read {seen:#06x}, wanted {wanted:#06x}")
    print(f"ok: {what} = {wanted:#06x}")


def masks(client, port):
    """Writes and mask writes within one cycle (the host runs slow cycles): each works on the
    latest value accepted, for one client and for two."""
    value_of(client.write_register(0, 0x00FF), "write INW0")
    expect_now("a read right after a write", holding(client, 0), 0x00FF)
    value_of(client.mask_write_register(0, 0xFFFF, 0x0000), "no-op mask")
    wait_for("INW0 after a no-op mask", lambda: holding(client, 0), 0x00FF)
    value_of(client.write_register(0, 0), "write INW0")
    value_of(client.mask_write_register(0, 0xFFFE, 0x0001), "set bit 0")
    value_of(client.mask_write_register(0, 0xFFFD, 0x0002), "set bit 1")
    expect_now("two bits set in one cycle, read at once", holding(client, 0), 0x0003)
    wait_for("INW0 after two bits set", lambda: holding(client, 0), 0x0003)
    other = ModbusTcpClient("127.0.0.1", port=port, timeout=3)
    if not other.connect():
        fail("cannot connect a second client")
    value_of(client.mask_write_register(0, 0xFFFB, 0x0004), "set bit 2, first client")
    value_of(other.mask_write_register(0, 0xFFF7, 0x0008), "set bit 3, second client")
    value_of(other.mask_write_register(0, 0xFFFE, 0x0000), "clear bit 0, second client")
    wait_for("INW0 after both clients' masks", lambda: holding(client, 0), 0x000E)
    other.close()


def busy(client):
    expect_exception("read coils while the PLC is stopped", client.read_coils(0, 1), SERVER_BUSY)
    expect_exception("write coil while the PLC is stopped", client.write_coil(9, True), SERVER_BUSY)


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    where = sys.argv[1]
    if where.startswith("rtu:"):
        client = ToUnit(ModbusSerialClient(port=where[4:], baudrate=115200, bytesize=8,
                                           parity="N", stopbits=1, timeout=1), 1)
    else:
        client = ModbusTcpClient("127.0.0.1", port=int(where), timeout=3)
    if not client.connect():
        fail("cannot connect")
    action = sys.argv[2]
    if action == "sequence":
        sequence(client)
    elif action == "read-only":
        read_only(client)
    elif action == "masks":
        masks(client, int(sys.argv[1]))
    elif action == "busy":
        busy(client)
    elif action == "coil":
        print(int(value_of(client.read_coils(int(sys.argv[3]), 1), "read coil").bits[0]))
    elif action == "write-coil":
        value_of(client.write_coil(int(sys.argv[3]), sys.argv[4] == "1"), "write coil")
        print("ok: written")
    else:
        fail(__doc__)
    client.close()


main()
