"""Talks to a microprocessor card in the card slot and to a SAM in SAM
slot 1: their answers to reset and a READ BINARY each.

usage: python3 sam_apdu.py DEVICE"""
import sys

import cardrw

READ_BINARY = bytes.fromhex("00 B0 81 00 08")

with cardrw.open(sys.argv[1]) as reader:
    for slot in (0, 1):
        print(f"slot {slot} ATR:", reader.atr(slot=slot).hex(" "))
        data, sw = reader.apdu(READ_BINARY, slot=slot)
        print(f"slot {slot} answer: {data.hex(' ')} SW {sw:04X}")
