#!/usr/bin/python3
"""A Modbus RTU or ASCII master of pymodbus 3.0 polling a serial line, for
the peer tests of listening: the bus's own master, which the scanner must
only hear.

Usage:
    pymodbus_master.py [--framer rtu|ascii] [--line BAUD-FORMAT] DEVICE SECONDS POLL...

Each POLL is UNIT:FUNCTION:START:COUNT with FUNCTION 3 (holding registers)
or 4 (input registers), or UNIT:43:READ_CODE:OBJECT_ID (Read Device
Identification, MEI type 14). The polls are made one after the other, each waiting
for its reply or its timeout (1 s: with less, pymodbus 3.0's serial client
gives up on replies that are on their way), 50 ms apart, again and again for
SECONDS, in Modbus RTU at 115200 baud 8N1 unless --framer and --line (as
modbus_peer_server.py takes them) say otherwise. At the end one line per
poll is printed: "UNIT FUNCTION answered|silent|exception CODE".
"""

import argparse
import logging
import sys
import time

from pymodbus.client import ModbusSerialClient
from pymodbus.mei_message import ReadDeviceInformationRequest

from modbus_peer_server import DEFAULT_LINE, FRAMERS, checked_line, settings_for

logging.disable(logging.CRITICAL)


def parse_poll(text):
    try:
        return tuple(int(x) for x in text.split(":"))
    except ValueError as exc:
        raise argparse.ArgumentTypeError(f"bad poll '{text}': {exc}") from exc


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--framer", choices=sorted(FRAMERS), default="rtu")
    parser.add_argument("--line", type=checked_line, default=DEFAULT_LINE)
    parser.add_argument("device")
    parser.add_argument("seconds", type=float)
    parser.add_argument("polls", nargs="+", type=parse_poll, metavar="POLL")
    args = parser.parse_args()
    device, seconds, polls = args.device, args.seconds, args.polls
    client = ModbusSerialClient(port=device, framer=FRAMERS[args.framer],
                                **settings_for(device, args.line), timeout=1.0, retries=0)
    if not client.connect():
        print("cannot open %s" % device, file=sys.stderr)
        return 1
    outcome = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for unit, function, start, count in polls:
            try:
                if function == 43:
                    reply = client.execute(ReadDeviceInformationRequest(
                        read_code=start, object_id=count, unit=unit))
                else:
                    read = (client.read_holding_registers if function == 3
                            else client.read_input_registers)
                    reply = read(start, count, slave=unit)
            except Exception:  # a timeout is an exception in some versions
                reply = None
            if reply is None or not hasattr(reply, "function_code"):
                outcome.setdefault((unit, function), "silent")
            elif reply.isError():
                outcome[(unit, function)] = "exception %d" % reply.exception_code
            else:
                outcome[(unit, function)] = "answered"
            time.sleep(0.05)
    client.close()
    for (unit, function), result in sorted(outcome.items()):
        print(unit, function, result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
