/*
 * libcardrw_ifd: the cardrw reader as a pcsc-lite reader (serial IFD handler,
 * handler API version 3).
 *
 * Reader configuration (a file in /etc/reader.conf.d):
 *
 *   FRIENDLYNAME "cardrw reader"
 *   DEVICENAME   /dev/ttyUSB0[:RATE][:CHIP][:sam]
 *   LIBPATH      /usr/lib/pcsc/drivers/serial/libcardrw_ifd.so
 *   CHANNELID    0
 *
 * RATE is the reader's line rate (1200 ... 115200); without it the driver
 * finds the rate the reader answers at. CHIP names the card the slot takes
 * (cpu, sle4442, sle4432, sle4428, sle4418, sle4404, sle4406, at88sc101,
 * at88sc102, at88sc1604, at88sc1604b, at88sc1604c, at88sc1608, 24c01a,
 * 24c02, 24c04, 24c08, 24c16, 24c32, 24c64, 93c46a, 93c46, 93c57, 93c66,
 * 45d041, ssf1101; in any case, and also the names cardrw chips gives: 101,
 * 102, 1604, 1604b, 1604c, 1608); without it the driver tries a microprocessor-card reset
 * first, then the memory-card detection, which finds all of these but the
 * SLE4432 (found as an SLE4442), SLE4418, AT88SC101 (found as an AT88SC102),
 * AT88SC1604B and 1604C (which it cannot tell apart), AT88SC1608 and 93C66. "/dev/ttyUSB0::sle4442" names the chip
 * and leaves the rate to be found. A configuration without DEVICENAME uses
 * CHANNELID: 1..20 is port 0..19 (/dev/ttyS0 ...), and the legacy addresses
 * 0x3F8, 0x2F8, 0x3E8, 0x2E8 are ports 0..3.
 *
 * Every failure to open the reader or power up a card logs one line through
 * pcscd's log (the device, what was tried, why). A line found dead by a
 * presence query or power-up is reopened (same path, same rate or rate
 * search), at most once a second.
 *
 * ":sam" offers the reader's three SAM slots as slots 1..3 (pcscd lists them
 * as "NAME nn 01" to "NAME nn 03"), for microprocessor cards under T=1. A
 * slot holds a SAM when one answers a reset: a slot is looked at when the
 * reader opens and after a failed power-up, and an empty one again every
 * 16th presence query (about 6 s under pcscd), so that a SAM in use is never
 * reset by presence queries. The reader has no power-off of a single SAM
 * slot: a power-down only forgets the SAM, and the next power-up resets it.
 * The SAM slots are not offered by default because pcscd holds 16 slots in
 * all, which four slots a reader would cut to four readers.
 *
 * Memory cards answer the storage-card commands of class 0xFF:
 *   FF B0 P1 P2 Le       READ BINARY at address P1 P2, Le bytes (0 = 256)
 *   FF D6 P1 P2 Lc data  UPDATE BINARY at address P1 P2
 *   FF 20 00 P2 Lc code  VERIFY: presents the chip's security code once
 *   FF CA 00 00 Le       GET DATA: the chip's identification bytes
 *   FF B1 00 00 Lc 54 L offset Le
 *                        READ BINARY at offset (L = 1..3 bytes, big-endian),
 *                        Le bytes (0 = 256), answered as 53 L data
 *   FF D7 00 00 Lc 54 L offset 53 L data
 *                        UPDATE BINARY at offset
 * with status words 90 00 done, 63 Cx wrong code (x attempts left), 69 83
 * no attempts left, 69 82 write refused (code not presented, or protected),
 * 65 81 a write the card did not store (see below), 69 86 a write
 * reaching bytes that only the chip's code commands change, 6B 00 address past the
 * card (and P1 P2 other than 0 with B1, D7), 6A 82 range running past the
 * card, 6A 80 data objects of the wrong form, 6A 81 no code or no
 * identification, 67 00 wrong length, 6D 00 unknown instruction, 6E 00 a
 * class other than 0xFF, 6F 00 reader or transport failure.
 *
 * Addresses are bytes from the start of the chip's memory, its codes and
 * counters included where the chip keeps them there. P1 P2 reach the first
 * 64 KB; B1 and D7 reach every byte, also of the AT45D041 (528 KB) and the
 * SSF1101 (512 KB), whose pages are one range here. The lengths L of the
 * data objects are one byte below 0x80, or 81 xx (53 82 01 00 for 256 bytes
 * read).
 * P2 of VERIFY is 0, except on the AT88SC1608: there it is the code set
 * 0..7, plus 0x80 for that set's read code. The 1608's user zones 0..7 and
 * zone 8 are one range of 2176 bytes, and what a write needs is up to the
 * card's access registers. The 93C46A is organised in 16-bit words: a write
 * that starts or ends inside a word keeps the word's other byte. The SLE4404
 * and AT88SC101 can only clear bits when they write; setting them takes an
 * erase, which these commands don't offer, so a write is read back and
 * answers 65 81 when the card holds other bytes.
 * The AT88SC102 (178 bytes) and the AT88SC1604 (2007), 1604B (2042) and
 * 1604C (2011) are one range of absolute addresses over their zones, zone 0
 * (the system zone) from 0; a write is split at the zone ends. The bytes
 * after a zone's writable part (the next zone's codes and counters) answer
 * 69 86 to a write. Their VERIFY presents the 2-byte security code (on the
 * 1604 family the issuer's code, zone 0's); they write by clearing bits like
 * the SLE4404.
 * GET DATA gives the first 4 bytes of the SLE4442 and SLE4432, 2 of the
 * SLE4404 and the AT88SC chips but the 1608, and 8 of the SLE4406.
 * Their answer to reset is 3B 8F 80 01 80 4F 0C A0 00 00 03 06 00 C1 C2 00 00
 * 00 00 TCK, C1 C2 being the chip code below.
 */
#ifndef CARDRW_IFD_H
#define CARDRW_IFD_H

/* The chip codes of the memory cards' answer to reset (bytes 13 and 14). */
#define CARDRW_IFD_CHIP_SLE4442 0x4442
#define CARDRW_IFD_CHIP_SLE4432 0x4432
#define CARDRW_IFD_CHIP_SLE4428 0x4428
#define CARDRW_IFD_CHIP_SLE4418 0x4418
#define CARDRW_IFD_CHIP_24C01A 0x2401
#define CARDRW_IFD_CHIP_24C02 0x2402
#define CARDRW_IFD_CHIP_24C04 0x2404
#define CARDRW_IFD_CHIP_24C08 0x2408
#define CARDRW_IFD_CHIP_24C16 0x2416
#define CARDRW_IFD_CHIP_24C32 0x2432
#define CARDRW_IFD_CHIP_24C64 0x2464
#define CARDRW_IFD_CHIP_SLE4404 0x4404
#define CARDRW_IFD_CHIP_SLE4406 0x4406
#define CARDRW_IFD_CHIP_AT88SC101 0x8101
#define CARDRW_IFD_CHIP_AT88SC1608 0x1608
#define CARDRW_IFD_CHIP_AT88SC102 0x8102
#define CARDRW_IFD_CHIP_AT88SC1604 0x1604
#define CARDRW_IFD_CHIP_AT88SC1604B 0x160B
#define CARDRW_IFD_CHIP_AT88SC1604C 0x160C
#define CARDRW_IFD_CHIP_93C46A 0x934A
#define CARDRW_IFD_CHIP_93C46 0x9346
#define CARDRW_IFD_CHIP_93C57 0x9357
#define CARDRW_IFD_CHIP_93C66 0x9366
#define CARDRW_IFD_CHIP_45D041 0x4541
#define CARDRW_IFD_CHIP_SSF1101 0x1101

/* Control codes for SCardControl (pcsc-lite's SCARD_CTL_CODE(n) is
   0x42000000 + n). */
/* The reader's version text: no input; up to 18 bytes out. */
#define CARDRW_IOCTL_VERSION (0x42000000 + 3600)
/* Sounds the buzzer: no input (100 ms) or one byte, the time in units of
   10 ms; nothing out. */
#define CARDRW_IOCTL_BEEP (0x42000000 + 3601)

#endif /* CARDRW_IFD_H */
