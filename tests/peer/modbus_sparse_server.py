#!/usr/bin/python3
"""Modbus RTU or ASCII slaves with sparse tables, served by pymodbus on a
serial line, for the peer tests of --map.

Each unit's tables are pymodbus sparse data blocks (ModbusSparseDataBlock),
which pymodbus refuses with exception 2 (illegal data address) for any
read that holds an address they lack; a table not given is absent, and
every read of it gets exception 1 (illegal function). The values follow
the address, so that a map's values can be checked without knowing the
layout: a register at address A holds (7 * A + UNIT) mod 65536, a coil is
on at an odd address, a discrete input at a multiple of 3.

Usage:
    modbus_sparse_server.py DEVICE --unit UNIT:TABLE=RANGES[:TABLE=RANGES...]...
                            [--framer rtu|ascii] [--line BAUD-FORMAT]

TABLE is holding, input, coils or discrete; RANGES is 0-99,1000,65530-65535.
Three more entries change how a unit answers: maxblock=N refuses a read of
more than N registers or bits with exception 3 (illegal data value),
silent_missing sends no reply at all where exception 2 would go, and
delay=MS answers every read MS milliseconds late, as a slow device does:
the server does nothing else meanwhile, so that requests that come in the
while are answered after it, in the order they came.
--framer and --line are modbus_peer_server.py's: Modbus RTU at 115200 8N1
unless they say otherwise.
Prints "ready" once the port is open and served (see modbus_peer_server.py
for the ways of pymodbus 3.0 this works around), then serves until SIGTERM
or SIGINT.
"""

import argparse
import asyncio
import logging
import sys
import time

import serial
import serial_asyncio

from pymodbus.bit_read_message import ReadCoilsRequest, ReadDiscreteInputsRequest
from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext, ModbusSparseDataBlock
from pymodbus.pdu import ModbusExceptions
from pymodbus.register_read_message import (
    ReadHoldingRegistersRequest,
    ReadInputRegistersRequest,
)

from modbus_peer_server import DEFAULT_LINE, FRAMERS, checked_line, serve_context

TABLES = {"holding": ("hr", 3), "input": ("ir", 4), "coils": ("co", 1), "discrete": ("di", 2)}


def value_at(table, unit, address):
    if table == "coils":
        return address % 2 == 1
    if table == "discrete":
        return address % 3 == 0
    return (7 * address + unit) & 0xFFFF


def parse_ranges(text):
    addresses = set()
    for item in text.split(","):
        first, _, last = item.partition("-")
        first, last = int(first), int(last or first)
        if not 0 <= first <= last <= 0xFFFF:
            raise argparse.ArgumentTypeError(f"bad range '{item}'")
        addresses.update(range(first, last + 1))
    return addresses


def parse_unit(text):
    """UNIT:TABLE=RANGES[:TABLE=RANGES...] into (unit, {table: addresses})."""
    head, *tables = text.split(":")
    unit = int(head)
    if not 1 <= unit <= 247:
        raise argparse.ArgumentTypeError(f"unit id {unit} not in 1..247")
    layout = {}
    for entry in tables:
        name, _, value = entry.partition("=")
        if name in ("maxblock", "delay"):
            layout[name] = int(value)
        elif name == "silent_missing":
            layout[name] = True
        elif name in TABLES:
            layout[name] = parse_ranges(value)
        else:
            raise argparse.ArgumentTypeError(f"unknown table '{name}'")
    return unit, layout


class UnitContext(ModbusSlaveContext):
    """A unit's tables, and the functions of the tables it lacks."""

    def __init__(self, unit, layout):
        blocks = {}
        self.absent = set()
        self.max_block = layout.get("maxblock")
        self.silent_missing = layout.get("silent_missing", False)
        self.delay_s = layout.get("delay", 0) / 1000
        for name, (key, function) in TABLES.items():
            if name in layout:
                blocks[key] = ModbusSparseDataBlock(
                    {a: value_at(name, unit, a) for a in sorted(layout[name])})
            else:
                blocks[key] = ModbusSparseDataBlock({0: 0})
                self.absent.add(function)
        super().__init__(zero_mode=True, **blocks)


def refusing_absent(request_class):
    """The request class, answering exception 1 for a table the unit lacks,
    exception 3 past its maxblock, and nothing for an address it lacks when
    it is silent_missing, each after the unit's delay; the RTU framer still
    finds its length from the class."""

    class Refusing(request_class):
        def execute(self, context):
            if context.delay_s:
                time.sleep(context.delay_s)
            if self.function_code in context.absent:
                return self.doException(ModbusExceptions.IllegalFunction)
            if context.max_block is not None and self.count > context.max_block:
                return self.doException(ModbusExceptions.IllegalValue)
            response = super().execute(context)
            if context.silent_missing and getattr(response, "exception_code", None) == \
                    ModbusExceptions.IllegalAddress:
                response.should_respond = False
            return response

    return Refusing


def writing_each_reply_at_once():
    """pyserial-asyncio holds what is written until the event loop runs
    again, so a late unit that took several requests in one read would send
    all their replies together after the last one's delay, not each after
    its own: a reply leaves when it is made, and only what the port does
    not take at once waits for the loop."""
    transport = serial_asyncio.SerialTransport
    buffered_write = transport.write

    def write(self, data):
        if not self._closing and self.get_write_buffer_size() == 0:
            try:
                data = data[self._serial.write(data):]
            except (BlockingIOError, InterruptedError, serial.SerialException):
                pass
            if not data:
                return
        buffered_write(self, data)

    transport.write = write


READS = [ReadCoilsRequest, ReadDiscreteInputsRequest, ReadHoldingRegistersRequest,
         ReadInputRegistersRequest]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("device")
    parser.add_argument("--unit", action="append", type=parse_unit, required=True)
    parser.add_argument("--framer", choices=sorted(FRAMERS), default="rtu")
    parser.add_argument("--line", type=checked_line, default=DEFAULT_LINE)
    parser.add_argument("--debug", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.debug else logging.WARNING,
                        format="modbus_sparse_server: %(levelname)s %(name)s: %(message)s",
                        force=True)
    logging.getLogger("pymodbus.server.async_io").addFilter(
        lambda record: "has been cancelled" not in record.getMessage())
    units = dict(args.unit)
    if any(layout.get("delay") for layout in units.values()):
        writing_each_reply_at_once()
    context = ModbusServerContext(
        slaves={unit: UnitContext(unit, layout) for unit, layout in units.items()}, single=False)
    return asyncio.run(serve_context(args.device, context, None,
                                     [refusing_absent(cls) for cls in READS], args.framer,
                                     args.line))


if __name__ == "__main__":
    sys.exit(main())
