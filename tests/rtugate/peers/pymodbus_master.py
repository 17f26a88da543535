"""A pymodbus Modbus/TCP master for rtugate's tests: writes and reads back registers and coils
of one unit through the gateway, reads its input registers, and checks that the unit's own
exception and the gateway's 0x0A come back as exceptions. Exit 0 when every answer was right.

Usage: pymodbus_master.py HOST PORT UNIT
"""
import sys

from pymodbus.client import ModbusTcpClient


def main():
    host, port, unit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = ModbusTcpClient(host, port=port, timeout=5)
    if not client.connect():
        print("cannot connect")
        return 1
    failures = []

    def check(ok, what):
        print(("ok     " if ok else "FAILED ") + what)
        if not ok:
            failures.append(what)

    r = client.write_registers(20, [7, 0xFFFF, 0x1234], slave=unit)
    check(not r.isError(), "write 3 registers")
    r = client.read_holding_registers(20, 3, slave=unit)
    check(not r.isError() and r.registers == [7, 0xFFFF, 0x1234], "read them back")
    r = client.write_coil(5, True, slave=unit)
    check(not r.isError(), "write coil 5")
    r = client.read_coils(5, 1, slave=unit)
    check(not r.isError() and r.bits[0], "read coil 5")
    r = client.read_input_registers(10, 5, slave=unit)
    check(not r.isError() and r.registers == [1010, 1011, 1012, 1013, 1014], "read 5 inputs")
    r = client.read_holding_registers(199, 2, slave=unit)
    check(r.isError() and r.exception_code == 2, "unit's exception: illegal data address")
    r = client.read_holding_registers(0, 1, slave=249)
    check(r.isError() and r.exception_code == 0x0A, "reserved unit: gateway path unavailable")
    client.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
