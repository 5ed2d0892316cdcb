#!/usr/bin/env python3
"""Reference vectors for the AT88SC1608 authentication cipher.

A second, independent model of the cipher (registers as Python lists, one
shift = build the new list from the old one), used to produce the table in
tests/at88_cipher_test.cpp. Run it and paste its output over the table:

    python3 tests/vectors/at88_cipher_vectors.py

Each row holds the three values given to SetInit, then the two results of a
first Authenticate and of a second one that continues from the first.
"""


def rot5(v):
    return ((v << 1) & 0x1F) | ((v >> 4) & 1)


def rot7(v):
    return ((v << 1) & 0x7F) | ((v >> 6) & 1)


def fold(s, width_mask):
    return s - width_mask if s > width_mask else s


class Cipher:
    def __init__(self, first, second, third):
        assert len(first) == len(second) == len(third) == 8
        self.first, self.second, self.third = list(first), list(second), list(third)
        self.left = [0] * 7
        self.middle = [0] * 7
        self.right = [0] * 5

    def shift(self, x1, x2, x3):
        l, m, r = self.left, self.middle, self.right
        # Every register moves one cell up; cell 0 gets the feedback, and one
        # cell gets its input XORed in on the way.
        new_l = [fold(l[3] + rot5(l[6]), 31)] + l[:6]
        new_l[3] = l[2] ^ x1
        new_m = [fold(m[5] + rot7(m[6]), 127)] + m[:6]
        new_m[5] = m[4] ^ x3
        new_r = [fold(r[2] + r[4], 31)] + r[:4]
        new_r[2] = r[1] ^ x2
        self.left, self.middle, self.right = new_l, new_m, new_r

    def absorb(self, b):
        self.shift(b & 0x1F, (b >> 3) & 0x1F, ((b & 0x0F) << 3) | (b >> 5))

    def nibble(self):
        # Two output steps; only the second one counts.
        value = None
        for _ in range(2):
            self.shift(0, 0, 0)
            l, m, r = self.left, self.middle, self.right
            sel = m[0]
            value = (((l[0] ^ l[4]) & ~sel) | ((r[0] ^ r[3]) & sel)) & 0x0F
        return value

    def authenticate(self):
        order = []
        for k in range(4):
            order += [self.first[2 * k], self.first[2 * k + 1], self.third[k]]
        for k in range(4):
            order += [self.second[2 * k], self.second[2 * k + 1], self.third[4 + k]]
        for b in order:
            self.absorb(b)
        out1, out2 = [], []
        for _ in range(8):
            hi = self.nibble()
            lo = self.nibble()
            out2.append(hi << 4 | lo)
            hi = self.nibble()
            lo = self.nibble()
            out1.append(hi << 4 | lo)
        return out1, out2


def lcg_bytes(seed, n):
    """A small fixed generator, so the table never depends on Python's random."""
    out = []
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return out


def cases():
    yield [0] * 8, [0] * 8, [0] * 8
    yield [0xFF] * 8, [0xFF] * 8, [0xFF] * 8
    yield list(range(8)), list(range(8, 16)), list(range(16, 24))
    yield list(range(8, 16)), list(range(8)), list(range(16, 24))
    yield [0x11] * 8, [0x11] * 8, [0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0x0F, 0xF0]
    yield [0x10] * 8, [0x10] * 8, [0x10] * 8
    yield [0x80, 0, 0, 0, 0, 0, 0, 0], [0] * 8, [0] * 8
    yield [0] * 8, [0] * 8, [0, 0, 0, 0, 0, 0, 0, 0x01]
    for seed in (1, 2, 3, 1608, 0xC0FFEE):
        b = lcg_bytes(seed, 24)
        yield b[0:8], b[8:16], b[16:24]


def hexrow(values):
    return '"' + " ".join("%02X" % v for v in values) + '"'


def main():
    for first, second, third in cases():
        c = Cipher(first, second, third)
        a1, a2 = c.authenticate()
        b1, b2 = c.authenticate()
        print("    {%s, %s, %s," % (hexrow(first), hexrow(second), hexrow(third)))
        print("     %s, %s, %s, %s}," % (hexrow(a1), hexrow(a2), hexrow(b1), hexrow(b2)))


if __name__ == "__main__":
    main()
