"""Presents an SLE4442's security code once and writes a greeting, saying
what went wrong by the kind of failure.

usage: python3 present_code.py DEVICE CODE-HEX"""
import sys

import cardrw

try:
    with cardrw.open(sys.argv[1]) as reader:
        print("attempts left:", reader.attempts("sle4442"))
        reader.present_code("sle4442", bytes.fromhex(sys.argv[2]))
        reader.write("sle4442", 32, b"hello")
        print("written:", reader.read("sle4442", 32, 5))
except cardrw.CardLocked:
    sys.exit("the card is locked: it takes no code any more")
except cardrw.LastAttempt:
    sys.exit("one attempt left: a wrong code would lock the card, so none was presented")
except cardrw.WrongCode as e:
    sys.exit(f"wrong code: {e.attempts_left} attempts left")
except cardrw.NoCard:
    sys.exit("put a card in the reader")
except (cardrw.NoReader, cardrw.Timeout) as e:
    sys.exit(str(e))
