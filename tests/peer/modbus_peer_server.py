#!/usr/bin/python3
"""Modbus RTU slaves served by pymodbus 3.0 on a serial line, for peer tests.

Serves several unit ids on one serial device at 115200 8N1, each with its
own holding registers starting at register 0.  Only the configured unit ids
answer; requests for any other unit id are dropped without a reply, as on a
real bus.

Prints the line "ready" on standard output once the serial port is open and
the request handler is attached, then serves until SIGTERM or SIGINT, and
exits with status 0.  Exits with a non-zero status if the port cannot be
opened.

Usage:
    modbus_peer_server.py DEVICE [--slave UNIT=V0,V1,...]...
                          [--holding-base UNIT=N]... [--input UNIT=V0,V1,...]...
                          [--debug]

--identity ID=TEXT gives object ID (0 VendorName to 6 UserApplicationName)
of the device identification that every unit answers with (Read Device
Identification, function 0x2B / 0x0E).

--holding-base puts a unit's holding registers at N and up, so that a read
of register 0 is answered with exception 2 (illegal data address), as by a
device that has no register 0. --input gives a unit input registers from
register 0 on (function 4); a unit without --input answers every input
register with 0.

Without --slave, units 7 and 42 are served with the values in DEFAULT_SLAVES.

Behaviour of pymodbus 3.0.0 that this script works around:
  * StartAsyncSerialServer() defaults to the ASCII framer; the RTU framer
    has to be passed explicitly.
  * ModbusSerialServer.serve_forever() does not open the port (it only
    sleeps); the port is opened by start(), and start() swallows every
    error except SerialException, leaving a server with no transport.
    The transport and protocol are therefore checked before "ready".
  * The transport calls connection_made() only on a later loop iteration,
    so "ready" waits until the protocol reports it is running.
  * ModbusServerContext(single=True), the default, answers every unit id;
    single=False with a dict of slaves limits the answers to those ids.
    A unit id of 0 (or 0xFF) in that dict would make the framer accept
    every unit id again, so they are refused here.
  * ModbusSlaveContext without zero_mode adds 1 to every requested
    register, so zero_mode=True is used to make register 0 the first value.
  * Requests for unknown unit ids are answered with a "gateway target
    failed to respond" exception unless ignore_missing_slaves is set; the
    framer already drops them earlier when single=False, but the option is
    set as well so no exception reply can reach the bus.
  * Importing pymodbus.constants calls logging.basicConfig() itself, so
    the logging set-up here has to force its own configuration.
  * The RTU framer ignores inter-character timing and frames by length and
    CRC, so a request arriving in one piece (as over a pty) is fine.  A
    frame for another unit id, or one with a bad CRC, makes it drop all it
    has buffered; a master that waits for each reply or timeout loses
    nothing by that.
"""

import argparse
import asyncio
import logging
import signal
import sys

import serial
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.datastore import (
    ModbusSequentialDataBlock,
    ModbusServerContext,
    ModbusSlaveContext,
)
from pymodbus.server.async_io import ModbusSerialServer
from pymodbus.transaction import ModbusRtuFramer

BAUDRATE = 115200
BYTESIZE = 8
PARITY = "N"
STOPBITS = 1

# unit id -> holding register values from register 0 on.  Each unit has a
# value of 0x8000 or more so that a signed reading shows up.
DEFAULT_SLAVES = {
    7: [1234, 65535, 4660, 7],
    42: [40000, 513, 42, 32768],
}

READY_TIMEOUT_S = 5.0


def parse_slave(text):
    """Parse UNIT=V0,V1,... into (unit, [values])."""
    try:
        unit_text, values_text = text.split("=", 1)
        unit = int(unit_text, 0)
        values = [int(v, 0) for v in values_text.split(",") if v.strip()]
    except ValueError as exc:
        raise argparse.ArgumentTypeError(f"bad slave '{text}': {exc}") from exc
    if not 1 <= unit <= 247:
        raise argparse.ArgumentTypeError(f"unit id {unit} not in 1..247")
    if not values:
        raise argparse.ArgumentTypeError(f"slave {unit} has no register values")
    for value in values:
        if not 0 <= value <= 0xFFFF:
            raise argparse.ArgumentTypeError(f"register value {value} not in 0..65535")
    return unit, values


def parse_base(text):
    """Parse UNIT=N into (unit, N)."""
    try:
        unit_text, base_text = text.split("=", 1)
        unit, base = int(unit_text, 0), int(base_text, 0)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(f"bad base '{text}': {exc}") from exc
    if not 0 <= base <= 0xFFFF:
        raise argparse.ArgumentTypeError(f"register {base} not in 0..65535")
    return unit, base


def build_context(slaves, holding_bases=None, inputs=None):
    """Build a multi-slave datastore that answers only the given unit ids."""
    holding_bases = holding_bases or {}
    inputs = inputs or {}
    stores = {}
    for unit, values in slaves.items():
        blocks = {"hr": ModbusSequentialDataBlock(holding_bases.get(unit, 0), list(values))}
        if unit in inputs:
            blocks["ir"] = ModbusSequentialDataBlock(0, list(inputs[unit]))
        stores[unit] = ModbusSlaveContext(zero_mode=True, **blocks)
    return ModbusServerContext(slaves=stores, single=False)


def parse_identity(text):
    """Parse ID=TEXT into (id, TEXT) for an identification object 0..6."""
    try:
        id_text, value = text.split("=", 1)
        object_id = int(id_text, 0)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(f"bad identity object '{text}': {exc}") from exc
    if not 0 <= object_id <= 6:
        raise argparse.ArgumentTypeError(f"object id {object_id} not in 0..6")
    return object_id, value


async def serve(device, slaves, holding_bases, inputs, identity):
    """Open the port, announce readiness and serve until a stop signal."""
    return await serve_context(device, build_context(slaves, holding_bases, inputs), identity)


async def serve_context(device, context, identity, request_classes=()):
    """Serve `context` on `device` until a stop signal, the requests of
    `request_classes` decoded with those classes in place of pymodbus's own."""
    server = ModbusSerialServer(
        context,
        identity=ModbusDeviceIdentification(info=identity) if identity else None,
        framer=ModbusRtuFramer,
        port=device,
        baudrate=BAUDRATE,
        bytesize=BYTESIZE,
        parity=PARITY,
        stopbits=STOPBITS,
        ignore_missing_slaves=True,
        broadcast_enable=False,
        auto_reconnect=False,
    )

    for request_class in request_classes:
        server.decoder.register(request_class)

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)

    try:
        await server.start()
    except serial.SerialException as exc:
        print(f"modbus_peer_server: {exc}", file=sys.stderr)
        return 1
    if server.transport is None or server.protocol is None:
        print(f"modbus_peer_server: cannot open {device}", file=sys.stderr)
        return 1

    deadline = loop.time() + READY_TIMEOUT_S
    while not server.protocol.running or server.protocol.handler_task is None:
        if loop.time() > deadline:
            print("modbus_peer_server: serial handler did not start", file=sys.stderr)
            await server.shutdown()
            return 1
        await asyncio.sleep(0.01)

    print("ready", flush=True)

    await stop.wait()
    handler_task = server.protocol.handler_task if server.protocol else None
    await server.shutdown()
    if handler_task is not None:
        handler_task.cancel()
        try:
            await handler_task
        except asyncio.CancelledError:
            pass
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("device", help="serial device to serve on")
    parser.add_argument(
        "--slave",
        action="append",
        type=parse_slave,
        metavar="UNIT=V0,V1,...",
        help="serve UNIT with these holding register values (repeatable)",
    )
    parser.add_argument(
        "--holding-base",
        action="append",
        type=parse_base,
        metavar="UNIT=N",
        help="put UNIT's holding registers at register N and up (repeatable)",
    )
    parser.add_argument(
        "--input",
        action="append",
        type=parse_slave,
        metavar="UNIT=V0,V1,...",
        help="serve UNIT's input registers with these values (repeatable)",
    )
    parser.add_argument(
        "--identity",
        action="append",
        type=parse_identity,
        metavar="ID=TEXT",
        help="device identification object ID (0..6) (repeatable)",
    )
    parser.add_argument("--debug", action="store_true", help="log every frame")
    args = parser.parse_args()

    logging.basicConfig(
        stream=sys.stderr,
        level=logging.DEBUG if args.debug else logging.WARNING,
        format="modbus_peer_server: %(levelname)s %(name)s: %(message)s",
        force=True,
    )
    # Closing the port on shutdown makes pymodbus log the cancelled handler
    # as an error; that one message is expected and is left out.
    logging.getLogger("pymodbus.server.async_io").addFilter(
        lambda record: "has been cancelled" not in record.getMessage()
    )

    slaves = dict(args.slave) if args.slave else dict(DEFAULT_SLAVES)
    if len(slaves) != len(args.slave or slaves):
        parser.error("a unit id is given twice")

    holding_bases = dict(args.holding_base or [])
    inputs = dict(args.input or [])
    for unit in list(holding_bases) + list(inputs):
        if unit not in slaves:
            parser.error(f"unit {unit} has no --slave")

    identity = dict(args.identity or [])
    return asyncio.run(serve(args.device, slaves, holding_bases, inputs, identity))


if __name__ == "__main__":
    sys.exit(main())
