#!/usr/bin/python3
"""Modbus slaves served by pymodbus over TCP, for peer tests of network ports.

Serves units with holding registers from register 0 on, either as a Modbus
TCP server (MBAP framing, like a gateway) or with RTU frames over raw TCP
(like a transparent serial server). Requests for other units get no reply;
a unit given with --no-response is answered, as by a gateway whose device
did not answer, with pymodbus's exception 11 (gateway target device failed
to respond). With --single, one device that ignores the unit identifier:
every unit is answered from the one data set given.

Usage:
    modbus_tcp_peer_server.py HOST PORT {tcp,rtu} --slave UNIT=V0,V1,...
                              [--no-response UNIT]...
    modbus_tcp_peer_server.py HOST PORT {tcp,rtu} --single V0,V1,...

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
from pymodbus.pdu import ExceptionResponse, ModbusExceptions
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer


def parse_slave(text):
    unit_text, values_text = text.split("=", 1)
    return int(unit_text, 0), [int(v, 0) for v in values_text.split(",")]


def store(values):
    return ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, values), zero_mode=True)


def gateway_without_response(units):
    """Replaces the answer to each of `units` by exception 11. (pymodbus's
    own missing-slave exception never comes over TCP: its framer drops a
    request to a unit it does not serve before that.)"""

    def manipulate(response):
        if response.unit_id in units:
            exception = ExceptionResponse(response.function_code,
                                          ModbusExceptions.GatewayNoResponse)
            exception.transaction_id = response.transaction_id
            exception.unit_id = response.unit_id
            return exception, False
        return response, False

    return manipulate


async def serve(host, port, framing, slaves, single, no_response):
    if single is not None:
        context = ModbusServerContext(slaves=store(single), single=True)
    else:
        stores = {unit: store(values) for unit, values in slaves.items()}
        stores.update({unit: store([0]) for unit in no_response})
        context = ModbusServerContext(slaves=stores, single=False)
    server = ModbusTcpServer(
        context,
        framer=ModbusRtuFramer if framing == "rtu" else ModbusSocketFramer,
        address=(host, port),
        ignore_missing_slaves=True,
        response_manipulator=gateway_without_response(set(no_response)) if no_response else None,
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
    data = parser.add_mutually_exclusive_group(required=True)
    data.add_argument("--slave", action="append", type=parse_slave)
    data.add_argument("--single", type=lambda text: [int(v, 0) for v in text.split(",")])
    parser.add_argument("--no-response", action="append", type=int, default=[])
    args = parser.parse_args()
    # Closing a connection makes pymodbus log its cancelled handler as an
    # error; nothing here is worth a word on standard error.
    logging.basicConfig(stream=sys.stderr, level=logging.CRITICAL, force=True)
    return asyncio.run(serve(args.host, args.port, args.framing, dict(args.slave or []),
                             args.single, args.no_response))


if __name__ == "__main__":
    sys.exit(main())
