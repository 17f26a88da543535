#!/usr/bin/env python3
"""Writes a CSV Modbus mapping file of ROWS rows for tabulon over a few RTU units and one
Modbus/TCP unit: registers of every data type, coils, discrete inputs and bit channels. Register
references have six digits, so that up to 65,536 rows per kind and unit stay legal.

    gen_map.py ROWS [--shuffle SEED] [--illegal-last]

--shuffle puts the rows in a random order of the given seed; --illegal-last ends the map with a
row whose reference starts with 2 (an illegal reference, which stops the reading)."""
import argparse
import random
import sys

TYPES = [
    "Floating Point HI/LO", "Floating Point LO/HI", "32 Bit Unsigned Integer HI/LO",
    "32 Bit Signed Integer LO/HI", "16 Bit Unsigned Integer", "16 Bit Signed Integer",
]
UNITS = ["1", "2", "17", "192.168.10.5/1"]


def rows(count):
    for i in range(count):
        unit = UNITS[i % len(UNITS)]
        n = i // len(UNITS)
        kind = n % 5
        if kind == 0:
            ref, dtype, bac, bit = f"{400001 + n}", TYPES[n % len(TYPES)], "ANALOG_INPUT", "0"
        elif kind == 1:
            ref, dtype, bac, bit = f"{300001 + n}", TYPES[n % len(TYPES)], "ANALOG_INPUT", "0"
        elif kind == 2:
            ref, dtype, bac, bit = f"{1 + n % 9999}", "16 Bit Unsigned Integer", "BINARY_OUTPUT", "0"
        elif kind == 3:
            ref, dtype, bac, bit = f"{100001 + n}", "16 Bit Unsigned Integer", "BINARY_INPUT", "0"
        else:
            ref, dtype, bac, bit = f"{450001 + n // 16}", "Bit16", "BINARY_VALUE", str(n % 16)
        yield (f"P{i},0.5,Point {i} of unit {unit} 12345,{unit},{ref},{dtype},{bac},{100000 + i},"
               f"NO_UNITS,Point {i},{bit},0,100,0,10,0,1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", type=int)
    parser.add_argument("--shuffle", type=int)
    parser.add_argument("--illegal-last", action="store_true")
    args = parser.parse_args()
    lines = list(rows(args.rows))
    if args.shuffle is not None:
        random.Random(args.shuffle).shuffle(lines)
    if args.illegal_last:
        lines.append("X,0,Bad,1,20001,16 Bit Unsigned Integer,ANALOG_INPUT,1,NO_UNITS,0,0")
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
