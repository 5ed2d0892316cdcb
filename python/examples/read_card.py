"""Finds what card is in the reader and dumps the start of its memory.

usage: python3 read_card.py DEVICE"""
import sys

import cardrw

with cardrw.open(sys.argv[1]) as reader:
    kind = reader.detect()
    print("card:", kind.name)
    if kind.chip is None:
        sys.exit("not a memory card")
    chip = kind.chip
    # Zoned chips name a zone with every place: the first one here.
    zone = 0 if chip.zoned else None
    length = min(32, chip.read[0].end)
    print(reader.read(chip.name, 0, length, zone=zone).hex(" "))
