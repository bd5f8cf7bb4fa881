#!/usr/bin/python3
"""A Modbus RTU master of pymodbus 3.0 polling a serial line, for the peer
tests of listening: the bus's own master, which the scanner must only hear.

Usage:
    pymodbus_master.py DEVICE SECONDS POLL...

Each POLL is UNIT:FUNCTION:START:COUNT with FUNCTION 3 (holding registers)
or 4 (input registers), or UNIT:43:READ_CODE:OBJECT_ID (Read Device
Identification, MEI type 14). The polls are made one after the other, each waiting
for its reply or its timeout (1 s: with less, pymodbus 3.0's serial client
gives up on replies that are on their way), 50 ms apart, again and again for
SECONDS, at 115200 baud 8N1. At the end one line per poll is printed:
"UNIT FUNCTION answered|silent|exception CODE".
"""

import logging
import sys
import time

from pymodbus.client import ModbusSerialClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.mei_message import ReadDeviceInformationRequest

logging.disable(logging.CRITICAL)


def main():
    device, seconds = sys.argv[1], float(sys.argv[2])
    polls = [tuple(int(x) for x in p.split(":")) for p in sys.argv[3:]]
    client = ModbusSerialClient(port=device, framer=ModbusRtuFramer, baudrate=115200,
                                timeout=1.0, retries=0)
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
