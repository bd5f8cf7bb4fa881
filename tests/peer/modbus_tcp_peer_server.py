#!/usr/bin/python3
"""Modbus slaves served by pymodbus over TCP, for peer tests of network ports.

Serves units with holding registers from register 0 on, either as a Modbus
TCP server (MBAP framing, like a gateway) or with RTU frames over raw TCP
(like a transparent serial server). Requests for other units get no reply.

Usage:
    modbus_tcp_peer_server.py HOST PORT {tcp,rtu} --slave UNIT=V0,V1,...

Prints "ready" once it listens, serves until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import logging
import signal
import sys

from pymodbus.datastore import (
    ModbusSequentialDataBlock,
    ModbusServerContext,
    ModbusSlaveContext,
)
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer


def parse_slave(text):
    unit_text, values_text = text.split("=", 1)
    return int(unit_text, 0), [int(v, 0) for v in values_text.split(",")]


async def serve(host, port, framing, slaves):
    stores = {
        unit: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, values), zero_mode=True)
        for unit, values in slaves.items()
    }
    server = ModbusTcpServer(
        ModbusServerContext(slaves=stores, single=False),
        framer=ModbusRtuFramer if framing == "rtu" else ModbusSocketFramer,
        address=(host, port),
        ignore_missing_slaves=True,
    )
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    task = asyncio.create_task(server.serve_forever())
    # serve_forever() binds first; readiness is a listening socket.
    for _ in range(500):
        if getattr(server, "server", None) is not None:
            break
        await asyncio.sleep(0.01)
    print("ready", flush=True)
    await stop.wait()
    await server.shutdown()
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("framing", choices=("tcp", "rtu"))
    parser.add_argument("--slave", action="append", type=parse_slave, required=True)
    args = parser.parse_args()
    # Closing a connection makes pymodbus log its cancelled handler as an
    # error; nothing here is worth a word on standard error.
    logging.basicConfig(stream=sys.stderr, level=logging.CRITICAL, force=True)
    return asyncio.run(serve(args.host, args.port, args.framing, dict(args.slave)))


if __name__ == "__main__":
    sys.exit(main())
