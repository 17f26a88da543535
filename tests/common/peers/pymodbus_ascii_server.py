#!/usr/bin/python3
"""Modbus ASCII slave for the message layer's peer tests: unit 1 on the serial device given as
the first argument, with the stock ASCII framer. Holding register i starts as 1000 + i (wire
addresses from 0). Runs until it is ended with SIGTERM."""
import logging
import sys

from pymodbus.datastore import (
    ModbusSequentialDataBlock,
    ModbusServerContext,
    ModbusSlaveContext,
)
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusAsciiFramer


def main():
    logging.basicConfig(level=logging.ERROR)
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [0] * 100),
        co=ModbusSequentialDataBlock(0, [0] * 100),
        hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(100)]),
        ir=ModbusSequentialDataBlock(0, [2000 + i for i in range(100)]),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={1: store}, single=False)
    StartSerialServer(
        context=context, framer=ModbusAsciiFramer, port=sys.argv[1], baudrate=19200, timeout=0.05
    )


if __name__ == "__main__":
    main()
