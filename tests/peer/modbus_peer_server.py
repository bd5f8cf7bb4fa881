#!/usr/bin/python3
"""Modbus RTU or ASCII slaves served by pymodbus 3.0 on a serial line, for
peer tests.

Serves several unit ids on one serial device, at 115200 8N1 in Modbus RTU
unless --framer and --line say otherwise, each with its own holding
registers starting at register 0.  Only the configured unit ids
answer; requests for any other unit id are dropped without a reply, as on a
real bus.

Prints the line "ready" on standard output once the serial port is open and
the request handler is attached, then serves until SIGTERM or SIGINT, and
exits with status 0.  Exits with a non-zero status if the port cannot be
opened.

Usage:
    modbus_peer_server.py DEVICE [--slave UNIT=V0,V1,...]...
                          [--holding-base UNIT=N]... [--input UNIT=V0,V1,...]...
                          [--framer rtu|ascii] [--line BAUD-FORMAT] [--debug]

--framer ascii serves Modbus ASCII (':', hexadecimal, LRC, CR LF) in place
of RTU; --line sets the serial line, as 9600-7E1 (data bits, parity N, E or
O, stop bits).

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
  * StartAsyncSerialServer() defaults to the ASCII framer; the framer is
    always passed explicitly here.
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
  * The ASCII framer keeps everything it has read that holds no ':', and
    never gets past a frame whose LRC does not add up: that frame and all
    after it are never answered. Only valid ASCII requests are to be sent
    to it; bytes of RTU before a request are harmless unless one of them is
    ':' (0x3A), which the framer takes for the start of that request.
"""

import argparse
import asyncio
import logging
import os
import re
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
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer

FRAMERS = {"rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer}
DEFAULT_LINE = "115200-8N1"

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


def parse_line(text):
    """Parse BAUD-FORMAT, as 9600-7E1, into pyserial's settings."""
    match = re.fullmatch(r"(\d+)-([78])([NEO])([12])", text)
    if match is None:
        raise argparse.ArgumentTypeError(f"bad line '{text}': not as 9600-7E1")
    baud, data_bits, parity, stop_bits = match.groups()
    return {"baudrate": int(baud), "bytesize": int(data_bits), "parity": parity,
            "stopbits": int(stop_bits)}


def settings_for(device, line):
    """pyserial's settings for `line` on `device`. A pseudo-terminal carries
    8 bits without parity whatever it is told, and refuses (EINVAL) to be
    told 7 data bits or a parity whenever that would be all that changes,
    so that whether pyserial can open one at 7E1 depends on what it was set
    to before: on a pty the line is served at its baud and stop bits with 8
    bits and no parity, which is what the pty carries anyway."""
    settings = parse_line(line)
    if os.path.realpath(device).startswith("/dev/pts/"):
        settings.update(bytesize=8, parity="N")
    return settings


def checked_line(text):
    """BAUD-FORMAT as given, once it is known to be one."""
    parse_line(text)
    return text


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


async def serve(device, slaves, holding_bases, inputs, identity, framer="rtu",
                line=DEFAULT_LINE):
    """Open the port, announce readiness and serve until a stop signal."""
    return await serve_context(device, build_context(slaves, holding_bases, inputs), identity,
                               framer=framer, line=line)


async def serve_context(device, context, identity, request_classes=(), framer="rtu",
                        line=DEFAULT_LINE):
    """Serve `context` on `device` in `framer`'s framing at `line` until a
    stop signal, the requests of `request_classes` decoded with those
    classes in place of pymodbus's own."""
    server = ModbusSerialServer(
        context,
        identity=ModbusDeviceIdentification(info=identity) if identity else None,
        framer=FRAMERS[framer],
        port=device,
        **settings_for(device, line),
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
    parser.add_argument("--framer", choices=sorted(FRAMERS), default="rtu",
                        help="Modbus RTU (the default) or Modbus ASCII")
    parser.add_argument("--line", type=checked_line, default=DEFAULT_LINE, metavar="BAUD-FORMAT",
                        help="the serial line, as 9600-7E1 (default %(default)s)")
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
    return asyncio.run(serve(args.device, slaves, holding_bases, inputs, identity, args.framer,
                             args.line))


if __name__ == "__main__":
    sys.exit(main())
