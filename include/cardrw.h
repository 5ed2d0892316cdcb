/*
 * cardrw: driver library for a contact smart-card reader/writer on a serial
 * port or a PC parallel port.
 *
 * Every function returns 0 on success or a negative result code (err_*
 * below); a negative code other than these is minus the reader's status for
 * the command. ic_init and auto_init return a device handle (positive) or a
 * negative code.
 *
 * Addresses, lengths, counts and modes are 16-bit signed values; rates and
 * some byte counts are 32-bit. Buffers are owned and sized by the caller:
 * each function says how many bytes it reads or writes. Nothing writes a
 * terminating zero unless its comment says so.
 *
 * The compatibility build (libcardrw_compat) differs in these points:
 * get_status0 takes every reply status but "no card" (0x86, 0x89) as an
 * answer, and ic_init falls back to one status query when the version query
 * fails (a reader that answers it is accepted); chk_1604 knows only the
 * identification pair 31 3A; sam_power_on and sam_power_down power the first
 * SAM slot, and sam_slt_power_on and sam_slt_power_down are exported;
 * srd_ssf1101 repeats only a failed send.
 * Everything else is the same.
 */
#ifndef CARDRW_H
#define CARDRW_H

#include <stdint.h>

/* The version of this library (cardrw_version() gives it as text). */
#define CARDRW_VERSION_MAJOR 1
#define CARDRW_VERSION_MINOR 0
#define CARDRW_VERSION_PATCH 0

#if defined(_WIN32)
#  if defined(__i386__) || defined(_M_IX86)
#    define CARDRW_CALL __stdcall
#  else
#    define CARDRW_CALL
#  endif
#  define CARDRW_API
#else
#  define CARDRW_CALL
#  define CARDRW_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum cardrw_result {
    err_ok = 0,
    err_read = -128,          /* reading from the port failed; a read-back failed */
    err_write = -129,         /* writing to the port failed; a read-back differs */
    err_timeout = -132,       /* no byte or too few bytes in time */
    err_card_type = -133,     /* not the chip a detection function tests for */
    err_value_short = -135,   /* the value counter would go below 0 */
    err_port = -136,          /* opening, configuring or closing the port failed */
    err_bcc = -138,           /* a reply's block check does not match */
    err_no_reader = -141,     /* no reader answered; a non-hexadecimal digit */
    err_reply_start = -142,   /* a reply did not begin with 0x55 */
    err_length = -143,        /* a length or count argument is out of range */
    err_address = -144,       /* an address argument is out of range */
    err_access_denied = -149, /* the port exists but is in use elsewhere */
    err_cancelled = -150,     /* a card wait was ended by cardrw_cancel */
    err_slot = -201,          /* a card-slot number is out of range */
    err_script = 254          /* the script runner failed on its own account */
};

/* Card states reported by get_status0 and get_status: bit 0 is set while a
   card is in the reader, bit 1 while it is powered. A state byte above 3
   from the reader is reported as CARDRW_CARD_PRESENT. */
enum cardrw_card_state {
    CARDRW_CARD_NONE = 0,
    CARDRW_CARD_PRESENT = 1,
    CARDRW_CARD_POWERED = 2,
    CARDRW_CARD_PRESENT_POWERED = 3
};

/* Device handles of a reader on the parallel port. */
#define CARDRW_HANDLE_NIBBLE 6666
#define CARDRW_HANDLE_BYTE 8888

/* ---- Frames ---------------------------------------------------------- */

/* XOR of data[0..len-1]; 0 for len <= 0. */
CARDRW_API uint8_t CARDRW_CALL cr_bcc(int16_t len, const uint8_t *data);
/* 0 when the XOR of all len bytes of frame is 0, else 118; 0 for len <= 0. */
CARDRW_API uint8_t CARDRW_CALL ck_bcc(int16_t len, const uint8_t *frame);

/* ---- Opening and closing --------------------------------------------- */

/* port 0..19 = COM1..COM20 (any other value up to 100 = COM1); baud in bit/s.
   A port above 100 is the I/O base of a parallel port: baud 1 gives
   CARDRW_HANDLE_BYTE, any other CARDRW_HANDLE_NIBBLE. The parallel port is
   claimed only while an export uses it and released at the export's end; a
   port another program holds for more than 3 s gives -136. */
CARDRW_API int32_t CARDRW_CALL ic_init(int16_t port, int32_t baud);
/* Closes a serial handle; on a parallel-port handle closes nothing (the next
   export on it claims the port again). */
CARDRW_API int16_t CARDRW_CALL ic_exit(int32_t handle);
/* n must be 10 or 18; writes up to n version bytes (no terminating zero). */
CARDRW_API int16_t CARDRW_CALL srd_ver(int32_t handle, int16_t n, char *text);
/* One status query; *state receives a cardrw_card_state (0 to 3). */
CARDRW_API int16_t CARDRW_CALL get_status0(int32_t handle, int16_t *state);

/* ---- Reader controls ------------------------------------------------- */

/* Writes the 20-byte library version text, terminating zero included. */
CARDRW_API int16_t CARDRW_CALL lib_ver(char *text);
/* Sounds the buzzer for units x 10 ms (clamped to 0..255; negative = 2). */
CARDRW_API int16_t CARDRW_CALL dv_beep(int32_t handle, int16_t units);
CARDRW_API int16_t CARDRW_CALL auto_pull(int32_t handle);
CARDRW_API int16_t CARDRW_CALL turn_on(int32_t handle);
CARDRW_API int16_t CARDRW_CALL turn_off(int32_t handle);
/* Up to three status queries; *state receives a cardrw_card_state (0 to 3). */
CARDRW_API int16_t CARDRW_CALL get_status(int32_t handle, int16_t *state);
/* Up to three status queries; *result = bit `which` (0..3) of the state
   byte, 1 or 0 (0 for any other which). */
CARDRW_API int16_t CARDRW_CALL get_status_DPEx(int32_t handle, int16_t which, int16_t *result);

/* ---- DES ------------------------------------------------------------- */

/* Single DES in ECB mode over length bytes, the last block padded with zero
   bytes; returns the padded length (0 for length 0, when nothing is
   written). input holds length bytes; output receives length rounded up to
   a multiple of 8 bytes. key_len below 8 uses that many key bytes followed by zeros (0 or
   negative: the all-zero key); 8 or more uses the first 8. output may be
   input, or overlap it. */
CARDRW_API int32_t CARDRW_CALL DES_Encrypt(const uint8_t *key, int16_t key_len, const uint8_t *input,
                                           uint32_t length, uint8_t *output);
CARDRW_API int32_t CARDRW_CALL DES_Decrypt(const uint8_t *key, int16_t key_len, const uint8_t *input,
                                           uint32_t length, uint8_t *output);
/* DES_Encrypt / DES_Decrypt with an 8-byte key and length taken modulo
   65536 (output: that length rounded up to a multiple of 8); always 0. */
CARDRW_API int16_t CARDRW_CALL ic_encrypt(const uint8_t *key, const uint8_t *input, uint32_t length,
                                          uint8_t *output);
CARDRW_API int16_t CARDRW_CALL ic_decrypt(const uint8_t *key, const uint8_t *input, uint32_t length,
                                          uint8_t *output);

/* ---- Conversions ----------------------------------------------------- */

/* Numbers to and from bytes, least significant byte first: 2 bytes for a
   short, 4 for a long or a float (IEEE 754 single). Always 0. */
CARDRW_API int16_t CARDRW_CALL short_uchar(int16_t value, uint8_t *out);
CARDRW_API int16_t CARDRW_CALL uchar_short(const uint8_t *in, int16_t *out);
CARDRW_API int16_t CARDRW_CALL long_uchar(int32_t value, uint8_t *out);
CARDRW_API int16_t CARDRW_CALL float_uchar(float value, uint8_t *out);
CARDRW_API int16_t CARDRW_CALL uchar_long(const uint8_t *in, int32_t *out);
CARDRW_API int16_t CARDRW_CALL uchar_float(const uint8_t *in, float *out);
/* Upper-cases the zero-terminated text in place, then converts its first
   2 x count hex digits into count bytes of out; err_no_reader at the first
   pair that is not hexadecimal. */
CARDRW_API int16_t CARDRW_CALL asc_hex(char *text, uint8_t *out, int32_t count);
/* Writes 2 x count upper-case hex digits of count bytes of data and a
   terminating zero: text must hold 2 x count + 1 bytes. */
CARDRW_API int16_t CARDRW_CALL hex_asc(const uint8_t *data, char *text, int32_t count);
/* Copies length bytes. */
CARDRW_API int16_t CARDRW_CALL asc_asc(const uint8_t *source, uint8_t *destination, uint32_t length);
/* XOR of the low bytes of a and b. cardrw_xor is a second name of xor, for
   C++ (where xor is an operator) and for C after <iso646.h> (where xor is a
   macro): the declaration of xor below hides the macro while it is read. */
CARDRW_API uint8_t CARDRW_CALL cardrw_xor(int32_t a, int32_t b);
#ifndef __cplusplus
#  pragma push_macro("xor")
#  undef xor
CARDRW_API uint8_t CARDRW_CALL xor(int32_t a, int32_t b);
#  pragma pop_macro("xor")
#endif
/* Converts the first length/2 hex digit pairs of text (at most 298, up to
   the first pair that is not hexadecimal) in place into k bytes, writes
   their XOR after them and a zero byte after that (k + 2 bytes of text in
   all), and returns the XOR. */
CARDRW_API uint8_t CARDRW_CALL comm_bcc(int16_t length, char *text);
/* Stores up to 20 identification-code entries in slot 0..8 (err_address
   otherwise): reads length bytes of codes (at most 100). */
CARDRW_API int16_t CARDRW_CALL set_code(int16_t slot, int16_t count, int16_t length, const uint8_t *codes);

/* ---- Extensions of this library -------------------------------------- */

/* Maps port number 0..19 to a device path (Linux: any tty path; Windows: any
   device name), a zero-terminated text that the library copies. A null path
   restores the default name. Returns 0, or err_address for a port number
   outside 0..19 or an empty path. */
CARDRW_API int16_t CARDRW_CALL cardrw_set_port_path(int16_t port, const char *path);
/* Extension: the device through which the parallel port at I/O base address
   base (above 100) is reached; by default 0x378, 0x278 and 0x3BC are
   /dev/parport0, 1 and 2 on Linux. A null or empty path restores the default.
   -144 for a base of 100 or below, -143 when too many bases are mapped. */
CARDRW_API int16_t CARDRW_CALL cardrw_set_lpt_path(int16_t base, const char *path);
/* The err_ name and a one-line meaning of a result code, as a zero-terminated
   text owned by the library (never null, valid for the process's lifetime,
   safe from any thread). For a value that is also minus a reader status
   (-1..-255) the text gives the status's meaning too. */
CARDRW_API const char *CARDRW_CALL cardrw_strerror(int32_t code);
/* "MAJOR.MINOR.PATCH" of the library, zero-terminated, owned by the library. */
CARDRW_API const char *CARDRW_CALL cardrw_version(void);
/* Why the last attempt of the calling thread to open a serial port (ic_init,
   auto_init, chk_baud) was refused by the system, for messages. */
enum cardrw_open_reason {
    CARDRW_OPEN_NONE = 0,    /* the port opened (a reader that does not answer is no open failure) */
    CARDRW_OPEN_MISSING = 1, /* no such device */
    CARDRW_OPEN_DENIED = 2,  /* no permission */
    CARDRW_OPEN_BUSY = 3,    /* another program holds the device */
    CARDRW_OPEN_OTHER = 4    /* another failure; the text says which */
};
/* Returns that cardrw_open_reason and copies the system's description of it
   ("No such file or directory"; empty where the system gave none) into text
   as a zero-terminated text of at most size bytes, cut short when longer
   (nothing is written for size 0 or less, or a null text). */
CARDRW_API int16_t CARDRW_CALL cardrw_open_failure(char *text, int32_t size);

/* The frame trace. Every frame sent and received, and the system's reason
   for a failed open, read or write, is handed to a callback as one event.
   The bytes of security codes, erase codes, device codes and keys (and the
   block check behind them, which would give them away) are hidden, and so
   is the data of the PIN and key APDUs (VERIFY, CHANGE REFERENCE DATA,
   RESET RETRY COUNTER, ENABLE and DISABLE VERIFICATION, EXTERNAL/MUTUAL
   AUTHENTICATE: INS 20 21 24 2C 28 26 82) after their CLA INS P1 P2 Lc;
   answers to APDUs are shown in full. Hidden bytes are 0 in data, hidden[i]
   is 1, and text shows them as **, so that a trace can be shared. With no callback set, the environment variable
   CARDRW_TRACE=stderr (or =FILE, appended to) turns on a built-in writer of
   the text lines. */
enum cardrw_trace_direction {
    CARDRW_TRACE_OUT = 0,  /* a frame to the reader */
    CARDRW_TRACE_IN = 1,   /* the bytes of a reply, as many as arrived */
    CARDRW_TRACE_ERROR = 2 /* a system call failed; text gives its reason */
};
struct cardrw_trace_event {
    int32_t direction;      /* a cardrw_trace_direction */
    int32_t handle;         /* the device handle, or 0 before one exists */
    const char *port;       /* the device name, zero-terminated */
    uint32_t time_ms;       /* the library's millisecond tick counter */
    const char *operation;  /* the export that was called, zero-terminated */
    const uint8_t *data;    /* size frame bytes (hidden ones are 0) */
    const uint8_t *hidden;  /* size flags: 1 where a byte is hidden */
    int32_t size;
    int32_t result;         /* IN and ERROR: the code of the outcome (0 = success) */
    const char *text;       /* the event as one line, zero-terminated, no newline */
};
/* Called on the thread of the operation, while the operation waits; every
   pointer of the event is valid only during the call. */
typedef void(CARDRW_CALL *cardrw_trace_fn)(void *context, const struct cardrw_trace_event *event);
/* Sets the callback and the context it gets (a null callback turns the
   trace off, the built-in writer included). Always 0. */
CARDRW_API int16_t CARDRW_CALL cardrw_set_trace(cardrw_trace_fn callback, void *context);

/* ---- Baud rate and automatic set-up --------------------------------- */

/* Sets the rate code of the reader's configuration byte (1200..115200; any
   other rate gives 9600), or its parallel mode (0 nibble, 1 byte), then
   waits 2 s. The host side of the line is not changed. */
CARDRW_API int16_t CARDRW_CALL set_baud(int32_t handle, int32_t rate);
/* The rate at which the reader on port answers (nothing stays open or
   claimed), or a negative code; on a parallel port 0 for nibble mode and 1
   for byte mode. */
CARDRW_API int32_t CARDRW_CALL chk_baud(int16_t port);
/* Opens port, finds the reader at whatever rate it is set to, switches it
   and the line to rate, and returns the handle, or a negative code. */
CARDRW_API int32_t CARDRW_CALL auto_init(int16_t port, int32_t rate);

/* ---- Finding readers and waiting for cards ------------------------- */

/* The serial devices of this machine as text, one per line ending in '\n',
   with a terminating zero: the name to open the device by, then, after a
   tab, what that name stands for where there is more to say. Linux lists the
   links in /dev/serial/by-id/ first (each with the device it points at; a
   link whose device is gone is left out), then /dev/ttyUSB*, /dev/ttyACM*
   and the /dev/ttyS* whose driver reports a UART, each device once; with the
   environment variable CARDRW_DEVICE_ROOT set, the tree below that directory
   is read instead (for tests). Windows lists the COM ports of the SERIALCOMM
   device map, with the system's device name. Nothing is opened. Returns the
   number of lines, or err_address when out (size bytes) cannot hold the
   text: out then receives the size needed, in decimal digits, as far as
   size allows. */
CARDRW_API int32_t CARDRW_CALL cardrw_list_ports(char *out, int32_t size);
/* Looks for a reader on the serial device at path (a device name, not a
   port number): opens it, sends one version request at each rate the reader
   can be set to, the line's current rate first, each with a first-byte wait
   of 500 ms, then puts the line's settings and time-outs back as they were
   and closes it. It sends nothing but version requests. On success *rate is
   the rate that answered and version receives the version text (at most 18
   bytes), zero-terminated and cut to size - 1 characters. A reader that
   refuses the request with "reader present" counts as found, with an empty
   text. Returns 0, err_no_reader when nothing answered at any rate (after
   about 5 s), err_port or err_access_denied when the device cannot be
   opened, err_length for a size below 1. */
CARDRW_API int16_t CARDRW_CALL cardrw_probe(const char *path, int32_t *rate, char *version, int32_t size);
/* Waits until the card state is as asked: present != 0 waits for a card in
   the reader (state not 0), present = 0 for an empty slot (state 0). It
   queries the state as get_status does, pausing 250 ms between queries in
   a blocking sleep. timeout_ms < 0 waits without a limit, 0 queries once.
   Returns 0, err_timeout at the limit, err_cancelled when cardrw_cancel
   ended it, err_port when the handle was closed meanwhile, or the code of
   a failed query (err_no_reader where the reader stopped answering, so
   that err_timeout always means the wait's own limit). The wait holds the handle as any operation does: other
   calls on the same handle wait for its end. */
CARDRW_API int16_t CARDRW_CALL cardrw_wait_card(int32_t handle, int16_t present, int32_t timeout_ms);
/* Ends a card wait on handle at once (from any thread): the wait returns
   err_cancelled. A wait that starts after the call is not affected. Sends
   nothing. Returns 0, or err_port for a handle that is not open. */
CARDRW_API int16_t CARDRW_CALL cardrw_cancel(int32_t handle);

/* ---- Reader memory, serial number, security code and counter --------- */

/* 384 bytes of user memory: address 0..383, 1 <= length <= 384 - address;
   buffer and data hold length bytes. */
CARDRW_API int16_t CARDRW_CALL srd_eeprom(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_eeprom(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
/* The 16-byte serial number (length must be 16; buffer and data hold 16
   bytes); the write is read back. */
CARDRW_API int16_t CARDRW_CALL srd_snr(int32_t handle, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_snr(int32_t handle, int16_t length, const uint8_t *data);
/* The 3-byte device security code (length must be 3; code holds 3 bytes);
   the write is read back. cmp_dvsc presents a code: 0 when the reader
   accepts it. */
CARDRW_API int16_t CARDRW_CALL srd_dvsc(int32_t handle, int16_t length, uint8_t *code);
CARDRW_API int16_t CARDRW_CALL swr_dvsc(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL cmp_dvsc(int32_t handle, int16_t length, const uint8_t *code);
/* Security-code mode: on for any mode but 0; read back. */
CARDRW_API int16_t CARDRW_CALL setsc_md(int32_t handle, int16_t mode);
/* The 32-bit value counter. Writes are read back; val_inc wraps, val_dec
   refuses to go below 0 with err_value_short. */
CARDRW_API int16_t CARDRW_CALL val_read(int32_t handle, int32_t *value);
CARDRW_API int16_t CARDRW_CALL val_set(int32_t handle, int32_t value);
CARDRW_API int16_t CARDRW_CALL val_inc(int32_t handle, int32_t amount);
CARDRW_API int16_t CARDRW_CALL val_dec(int32_t handle, int32_t amount);

/* ---- SLE4442, SLE4432 and 2042 cards --------------------------------- */

/* Main memory: address 0..255, length 1..256 - address (pieces of 144);
   buffer and data hold length bytes. */
CARDRW_API int16_t CARDRW_CALL srd_4442(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_4442(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
/* The 4 protection-memory bytes (length must be 4; buffer holds 4 bytes). */
CARDRW_API int16_t CARDRW_CALL prd_4442(int32_t handle, int16_t length, uint8_t *buffer);
/* Protects bytes address..address+length-1 (0..31) holding the length
   bytes of data, then proves it: -128 when a read-back fails, -129 when the range is not protected or
   does not hold data. */
CARDRW_API int16_t CARDRW_CALL pwr_4442(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
/* The 3-byte security code (length must be 3; code and buffer hold 3 bytes). */
CARDRW_API int16_t CARDRW_CALL csc_4442(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wsc_4442(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_4442(int32_t handle, int16_t length, uint8_t *buffer);
/* *counter = the number of set bits of the error counter (0..8). */
CARDRW_API int16_t CARDRW_CALL rsct_4442(int32_t handle, int16_t *counter);
/* 0 when the card is an SLE4442 (or SLE4432), else -133 or a transport code. */
CARDRW_API int16_t CARDRW_CALL chk_4442(int32_t handle);
/* 0 when the card is a 2042, else -133 or a transport code. */
CARDRW_API int16_t CARDRW_CALL chk_2042(int32_t handle);
/* Second names of the functions above. */
CARDRW_API int16_t CARDRW_CALL srd_4432(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL srd_2042(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_4432(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL swr_2042(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL prd_4432(int32_t handle, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL prd_2042(int32_t handle, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL pwr_4432(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL pwr_2042(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL csc_2042(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wsc_2042(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_2042(int32_t handle, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL rsct_2042(int32_t handle, int16_t *counter);
CARDRW_API int16_t CARDRW_CALL chk_4432(int32_t handle);

/* ---- SLE4428 and SLE4418 cards --------------------------------------- */

/* Reads: address 0..1023. Writes: address 0..1020 (SLE4428) or 0..1023
   (SLE4418). Pieces of 144 bytes; buffer and data hold length bytes. */
CARDRW_API int16_t CARDRW_CALL srd_4428(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL srd_4418(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_4428(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL swr_4418(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
/* 2 x length bytes: for each card byte the two bytes the reader returns for
   it (data and protect-bit information). Writable range as swr_. */
CARDRW_API int16_t CARDRW_CALL rdwpb_4428(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL rdwpb_4418(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
/* Writes length bytes of data and sets the bytes' protect bits. */
CARDRW_API int16_t CARDRW_CALL wrwpb_4428(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL wrwpb_4418(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
/* Sets the protect bits of the range, whose bytes hold the length bytes of data. */
CARDRW_API int16_t CARDRW_CALL pwr_4428(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL pwr_4418(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
/* The SLE4428's 2-byte code (length must be 2; code and buffer hold 2
   bytes) and its error counter (*counter). */
CARDRW_API int16_t CARDRW_CALL csc_4428(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wsc_4428(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_4428(int32_t handle, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL rsct_4428(int32_t handle, int16_t *counter);
/* 0 when the card is an SLE4428, else -133 or a transport code. */
CARDRW_API int16_t CARDRW_CALL chk_4428(int32_t handle);
/* Always 0, without a frame (auto_chk is a second name of chk_4418). */
CARDRW_API int16_t CARDRW_CALL chk_4418(int32_t handle);
CARDRW_API int16_t CARDRW_CALL auto_chk(int32_t handle);

/* ---- SLE4404 and SLE4406 cards --------------------------------------- */

/* SLE4404: address 0..51; buffer and data hold length bytes. */
CARDRW_API int16_t CARDRW_CALL srd_4404(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_4404(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
/* Erases from an address in 0..13 or 40..51. */
CARDRW_API int16_t CARDRW_CALL ser_4404(int32_t handle, int16_t address, int16_t length);
/* The 2-byte security code at 8 (code and buffer hold length bytes) and its
   attempts (bits 4..7 of byte 10, *counter). */
CARDRW_API int16_t CARDRW_CALL csc_4404(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wsc_4404(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_4404(int32_t handle, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL rsct_4404(int32_t handle, int16_t *counter);
/* The 4-byte erase code at 40 (code and buffer hold length bytes) and its
   attempts (bytes 44..51, *counter). */
CARDRW_API int16_t CARDRW_CALL cesc_4404(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wesc_4404(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL resc_4404(int32_t handle, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL resct_4404(int32_t handle, int16_t *counter);
/* Clear bit 7 (clrpr_) or bit 6 (clrrd_) of the flag byte at 14. */
CARDRW_API int16_t CARDRW_CALL clrpr_4404(int32_t handle);
CARDRW_API int16_t CARDRW_CALL clrrd_4404(int32_t handle);
/* Fake fuse on (mode != 0) or off. */
CARDRW_API int16_t CARDRW_CALL fakefus_4404(int32_t handle, int16_t mode);
CARDRW_API int16_t CARDRW_CALL psnl_4404(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_4404(int32_t handle);
/* SLE4406: address 0..12; buffer and data hold length bytes. */
CARDRW_API int16_t CARDRW_CALL srd_4406(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_4406(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
/* The byte command for bytes 8..12. */
CARDRW_API int16_t CARDRW_CALL eswc_4406(int32_t handle, int16_t address);
/* Presents the 3-byte code (code and buffer hold length bytes), then reads
   it back at 10: -129 if it differs. */
CARDRW_API int16_t CARDRW_CALL csc_4406(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wsc_4406(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_4406(int32_t handle, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL rsct_4406(int32_t handle, int16_t *counter);
/* Clears the personalisation bit 7 of byte 8. */
CARDRW_API int16_t CARDRW_CALL psnl_4406(int32_t handle);
/* -133 for any card but an SLE4406, and for any failure. */
CARDRW_API int16_t CARDRW_CALL chk_4406(int32_t handle);

/* ---- AT88SC101 and AT88SC102 cards ----------------------------------- */

/* AT88SC101: one area, address 0..171, length 1..172 - address (pieces of 144). */
CARDRW_API int16_t CARDRW_CALL srd_101(int32_t handle, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_101(int32_t handle, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL ser_101(int32_t handle, int16_t address, int16_t length);
/* The 2-byte security code at 10 (length must be 2) and its attempt counter
   at 12 (the number of set bits, 0..8). */
CARDRW_API int16_t CARDRW_CALL csc_101(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_101(int32_t handle, int16_t length, uint8_t *buffer);
/* Erases the code, then writes the new one. */
CARDRW_API int16_t CARDRW_CALL wsc_101(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsct_101(int32_t handle, int16_t *counter);
/* The 4-byte erase code at 150 (length must be 4) and its counter, the set
   bits of bytes 154..169 (0..128). */
CARDRW_API int16_t CARDRW_CALL cesc_101(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wesc_101(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL resc_101(int32_t handle, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL resct_101(int32_t handle, int16_t *counter);
/* Clear bit 7 (clrpr_) or bit 6 (clrrd_) of the flag byte at 22; nothing is
   written when the bit is clear already. */
CARDRW_API int16_t CARDRW_CALL clrpr_101(int32_t handle);
CARDRW_API int16_t CARDRW_CALL clrrd_101(int32_t handle);
/* Fake fuse on (mode != 0) or off. */
CARDRW_API int16_t CARDRW_CALL fakefus_101(int32_t handle, int16_t mode);
CARDRW_API int16_t CARDRW_CALL psnl_101(int32_t handle);
/* 0 for the identification bytes 0F 0F, else -133 or a transport code. */
CARDRW_API int16_t CARDRW_CALL chk_101(int32_t handle);
/* AT88SC102: zones 0 (22 bytes), 1 (70) and 2 (86) from absolute 0, 22 and
   92. Reads and erases run from zones 0 and 1 on to the end of the card
   (absolute 177); writes stay in their zone. Checks: length >= 1 (-143), the
   zone (-144 for reads, -143 for writes and erases), the address (-144), the
   length (-143). */
CARDRW_API int16_t CARDRW_CALL srd_102(int32_t handle, int16_t zone, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_102(int32_t handle, int16_t zone, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL ser_102(int32_t handle, int16_t zone, int16_t address, int16_t length);
/* The 2-byte security code at zone 0, 10; its attempts are bits 4..7 of the
   byte at zone 0, 12 (0..4). */
CARDRW_API int16_t CARDRW_CALL csc_102(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_102(int32_t handle, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL wsc_102(int32_t handle, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsct_102(int32_t handle, int16_t *counter);
/* The erase codes of zone 1 (6 bytes) and zone 2 (4 bytes). Checks: length
   >= 1 (-143), zone 1 or 2 (-144), the zone's code length (-143). */
CARDRW_API int16_t CARDRW_CALL cesc_102(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wesc_102(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL resc_102(int32_t handle, int16_t zone, int16_t length, uint8_t *buffer);
/* Zone 2's erase-code counter (zone must be 2), the set bits of 16 bytes. */
CARDRW_API int16_t CARDRW_CALL resct_102(int32_t handle, int16_t zone, int16_t *counter);
/* Clear bit 7 or bit 6 of the flag byte of zone 1 or 2. */
CARDRW_API int16_t CARDRW_CALL clrpr_102(int32_t handle, int16_t zone);
CARDRW_API int16_t CARDRW_CALL clrrd_102(int32_t handle, int16_t zone);
CARDRW_API int16_t CARDRW_CALL fakefus_102(int32_t handle, int16_t mode);
CARDRW_API int16_t CARDRW_CALL psnl_102(int32_t handle);
/* 0 for 0F 0F, 71 55, 17 AA, 77 57 or an entry of set_code slot 0, else
   -133 or a transport code. */
CARDRW_API int16_t CARDRW_CALL chk_102(int32_t handle);

/* ---- AT88SC1604, 1604B and 1604C cards -------------------------------- */

/* Zone 0 (the system zone) and application zones 1..4; addresses are
   relative to the zone. Reads may run on past the zone's end up to the end
   of the card; writes and erases stay inside their zone. Data checks:
   length >= 1 (-143), zone 0..4 (-143), the address (-144), the length
   (-143). Writes (and on the 1604B and 1604C erases) wait up to 8 s for the
   reader's answer.
   Codes: the 2-byte security code of zone 0..4 (csc_, rsc_, wsc_), the
   2-byte erase code of zone 1..4 (cesc_, wesc_, resc_), their attempt
   counters as numbers of set bits (rsct_: zones 0 and 1, 0..4 on the 1604B;
   resct_: zones 1..4). Code checks: length must be 2 (-143), then the zone
   (-144). wsc_ and wesc_ erase the code, then write the new one.
   clrpr_ and clrrd_ clear bit 7 or bit 6 of the first byte of zone 1..4.
   chk_1604 accepts 31 3A, 31 35, 69 3A and 69 35 (the compatibility build
   only 31 3A) and the entries of set_code slot 1; chk_1604b accepts 72 55
   and slot 2; chk_1604c accepts 72 55. fakefus_1604c and psnl_1604c are
   second names of fakefus_1604b and psnl_1604b. */
CARDRW_API int16_t CARDRW_CALL srd_1604(int32_t handle, int16_t zone, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_1604(int32_t handle, int16_t zone, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL ser_1604(int32_t handle, int16_t zone, int16_t address, int16_t length);
CARDRW_API int16_t CARDRW_CALL csc_1604(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_1604(int32_t handle, int16_t zone, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL wsc_1604(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsct_1604(int32_t handle, int16_t zone, int16_t *counter);
CARDRW_API int16_t CARDRW_CALL cesc_1604(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wesc_1604(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL resc_1604(int32_t handle, int16_t zone, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL resct_1604(int32_t handle, int16_t zone, int16_t *counter);
CARDRW_API int16_t CARDRW_CALL clrpr_1604(int32_t handle, int16_t zone);
CARDRW_API int16_t CARDRW_CALL clrrd_1604(int32_t handle, int16_t zone);
CARDRW_API int16_t CARDRW_CALL fakefus_1604(int32_t handle, int16_t mode);
CARDRW_API int16_t CARDRW_CALL psnl_1604(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_1604(int32_t handle);
CARDRW_API int16_t CARDRW_CALL srd_1604b(int32_t handle, int16_t zone, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_1604b(int32_t handle, int16_t zone, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL ser_1604b(int32_t handle, int16_t zone, int16_t address, int16_t length);
CARDRW_API int16_t CARDRW_CALL csc_1604b(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_1604b(int32_t handle, int16_t zone, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL wsc_1604b(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsct_1604b(int32_t handle, int16_t zone, int16_t *counter);
CARDRW_API int16_t CARDRW_CALL cesc_1604b(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wesc_1604b(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL resc_1604b(int32_t handle, int16_t zone, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL resct_1604b(int32_t handle, int16_t zone, int16_t *counter);
CARDRW_API int16_t CARDRW_CALL clrpr_1604b(int32_t handle, int16_t zone);
CARDRW_API int16_t CARDRW_CALL clrrd_1604b(int32_t handle, int16_t zone);
CARDRW_API int16_t CARDRW_CALL fakefus_1604b(int32_t handle, int16_t mode);
CARDRW_API int16_t CARDRW_CALL psnl_1604b(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_1604b(int32_t handle);
/* The 1604C's zone 4: its bytes 433..459 (absolute 2011 to 2037) can be
   written and erased but never read back. The chip's reads end at absolute
   address 2010 (zone 4's byte 432), so srd_1604c of any range reaching 433
   fails the length check (-143), and a write-and-verify there cannot
   verify: keep data that must be read below zone 4's byte 433. */
CARDRW_API int16_t CARDRW_CALL srd_1604c(int32_t handle, int16_t zone, int16_t address, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_1604c(int32_t handle, int16_t zone, int16_t address, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL ser_1604c(int32_t handle, int16_t zone, int16_t address, int16_t length);
CARDRW_API int16_t CARDRW_CALL csc_1604c(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_1604c(int32_t handle, int16_t zone, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL wsc_1604c(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsct_1604c(int32_t handle, int16_t zone, int16_t *counter);
CARDRW_API int16_t CARDRW_CALL cesc_1604c(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wesc_1604c(int32_t handle, int16_t zone, int16_t length, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL resc_1604c(int32_t handle, int16_t zone, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL resct_1604c(int32_t handle, int16_t zone, int16_t *counter);
CARDRW_API int16_t CARDRW_CALL clrpr_1604c(int32_t handle, int16_t zone);
CARDRW_API int16_t CARDRW_CALL clrrd_1604c(int32_t handle, int16_t zone);
CARDRW_API int16_t CARDRW_CALL fakefus_1604c(int32_t handle, int16_t mode);
CARDRW_API int16_t CARDRW_CALL psnl_1604c(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_1604c(int32_t handle);

/* ---- AT24C EEPROM cards ---------------------------------------------- */

/* Capacities: 24c01a 128, 24c02 256, 24c04 512, 24c08 1024, 24c16 2048,
   24c32 4096, 24c64 8192 bytes. Reads and writes: offset 0..capacity-1,
   length 1..capacity-offset, in pieces of 144 bytes. swr_24c04 reports a
   length past the end as -144, the others as -143. buffer and data hold
   length bytes. */
CARDRW_API int16_t CARDRW_CALL srd_24c01a(int32_t handle, int16_t offset, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_24c01a(int32_t handle, int16_t offset, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL srd_24c02(int32_t handle, int16_t offset, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_24c02(int32_t handle, int16_t offset, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL srd_24c04(int32_t handle, int16_t offset, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_24c04(int32_t handle, int16_t offset, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL srd_24c08(int32_t handle, int16_t offset, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_24c08(int32_t handle, int16_t offset, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL srd_24c16(int32_t handle, int16_t offset, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_24c16(int32_t handle, int16_t offset, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL srd_24c32(int32_t handle, int16_t offset, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_24c32(int32_t handle, int16_t offset, int16_t length, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL srd_24c64(int32_t handle, int16_t offset, int16_t length, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_24c64(int32_t handle, int16_t offset, int16_t length, const uint8_t *data);
/* 0 when the card behaves as this chip, else -133. Each writes one or two
   bytes of the card for a moment and writes their old values back. */
CARDRW_API int16_t CARDRW_CALL chk_24c01a(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_24c02(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_24c04(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_24c08(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_24c16(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_24c32(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_24c64(int32_t handle);

/* ---- AT93C EEPROM cards ---------------------------------------------- */

/* 93c46a: 64 words of 16 bits, offset and count in words, two buffer bytes a
   word in the reader's order; 93c46 128, 93c57 256, 93c66 512 bytes. Reads and
   writes: offset 0..capacity-1, count 1..capacity-offset; buffer and data
   hold count bytes (2 x count for the 93c46a). */
CARDRW_API int16_t CARDRW_CALL srd_93c46a(int32_t handle, int16_t offset, int16_t count, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_93c46a(int32_t handle, int16_t offset, int16_t count, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL srd_93c46(int32_t handle, int16_t offset, int16_t count, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_93c46(int32_t handle, int16_t offset, int16_t count, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL srd_93c57(int32_t handle, int16_t offset, int16_t count, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_93c57(int32_t handle, int16_t offset, int16_t count, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL srd_93c66(int32_t handle, int16_t offset, int16_t count, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_93c66(int32_t handle, int16_t offset, int16_t count, const uint8_t *data);
/* Erases the whole chip: every byte becomes 0xFF. */
CARDRW_API int16_t CARDRW_CALL eral_93c46a(int32_t handle);
CARDRW_API int16_t CARDRW_CALL eral_93c46(int32_t handle);
CARDRW_API int16_t CARDRW_CALL eral_93c57(int32_t handle);
CARDRW_API int16_t CARDRW_CALL eral_93c66(int32_t handle);
/* 0 when the card behaves as this chip, else -133. */
CARDRW_API int16_t CARDRW_CALL chk_93c46a(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_93c46(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_93c57(int32_t handle);
CARDRW_API int16_t CARDRW_CALL chk_93c66(int32_t handle);

/* ---- AT45D041 flash cards -------------------------------------------- */

/* 2048 pages of 264 bytes (540672 bytes), addressed by page 0..2047 and
   offset 0..263; a transfer runs on across page ends and may be at most
   (2048 - page) * 264 - offset bytes long. Checks: count <= 0 -143, page out
   of range (negative too) -144, offset -144, too long -143. With an extended
   reader (version text "VMQTA...") swr_45d041 and srd_45d041 are Write_45
   and Read_45; otherwise they check the card first (a write fails with -129,
   a read with -128 when chk_45d041 does not pass) and go in pieces of at
   most 144 bytes, repeating failed pieces and busy writes (status 0x94, -148
   when it persists). */
CARDRW_API int16_t CARDRW_CALL swr_45d041(int32_t handle, int16_t page, int16_t offset, int32_t count,
                                          const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL srd_45d041(int32_t handle, int16_t page, int16_t offset, int32_t count,
                                          uint8_t *buffer);
/* Page pieces for an extended reader, no card check. Read_45 reads each piece
   twice and takes it when both answers agree (else -128 after 4 attempts). */
CARDRW_API int16_t CARDRW_CALL Write_45(int32_t handle, int16_t page, int16_t offset, int32_t count,
                                        const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL Read_45(int32_t handle, int16_t page, int16_t offset, int32_t count,
                                       uint8_t *buffer);
/* The chip's status byte, from the fourth of four readings. */
CARDRW_API int16_t CARDRW_CALL rdstrg_45d041(int32_t handle, uint8_t *status);
/* 0 when the status byte is neither 0x00 nor 0xFF (3 tries), else -133. */
CARDRW_API int16_t CARDRW_CALL chk_45d041(int32_t handle);
/* Starts a reader on the parallel port at I/O base port: returns 8888 (byte
   mode), 6666 (nibble mode) or -136. */
CARDRW_API int32_t CARDRW_CALL Init_45(int16_t port);

/* ---- AT88SC1608 authentication cipher -------------------------------- */

/* Stores three 8-byte values (first, second, third: 8 bytes each) in the
   library's one cipher context and clears its registers. Returns 0. */
CARDRW_API int16_t CARDRW_CALL SetInit(const uint8_t *first, const uint8_t *second, const uint8_t *third);
/* Runs the cipher over the stored values from the registers as they stand
   (not cleared: a second call continues) and writes 8 bytes to each result.
   Returns 0. */
CARDRW_API int16_t CARDRW_CALL Authenticate(uint8_t *out1, uint8_t *out2);

/* ---- AT88SC1608 cards ------------------------------------------------ */

/* Zones 0..7 hold 256 bytes each, zone 8 holds 128. A read runs on across
   zones up to the end of zone 8 (address + count <= 2176 - 256 x zone); a
   write up to the end of zone 7, or within zone 8. Checks: count >= 1
   (-143), zone 0..8 (-144), then address >= 0 and the limit (-144).
   buffer and data hold count bytes, here and in the functions below. */
CARDRW_API int16_t CARDRW_CALL srd_1608(int32_t handle, int16_t zone, int16_t address, int16_t count, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_1608(int32_t handle, int16_t zone, int16_t address, int16_t count, const uint8_t *data);
/* One zone's share: count >= 1 (-143), zone 0..8, address and count within
   the zone (-144); up to two frames. */
CARDRW_API int16_t CARDRW_CALL srd_1608_zone(int32_t handle, int16_t zone, int16_t address, int16_t count, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_1608_zone(int32_t handle, int16_t zone, int16_t address, int16_t count, const uint8_t *data);
/* The configuration area in one frame: address >= 0 (-144), count 1..144 (-143). */
CARDRW_API int16_t CARDRW_CALL srdconfig_1608(int32_t handle, int16_t address, int16_t count, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swrconfig_1608(int32_t handle, int16_t address, int16_t count, const uint8_t *data);
/* The fuse byte (count must be 1). */
CARDRW_API int16_t CARDRW_CALL srfus_1608(int32_t handle, int16_t count, uint8_t *buffer);
/* Security code index 0..7; which = 0 the write code, otherwise the read
   code. csc checks count = 3 (-143) before the index (-144); the others
   check the index first. */
CARDRW_API int16_t CARDRW_CALL csc_1608(int32_t handle, int16_t index, int16_t count, int16_t which, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL wsc_1608(int32_t handle, int16_t index, int16_t count, int16_t which, const uint8_t *code);
CARDRW_API int16_t CARDRW_CALL rsc_1608(int32_t handle, int16_t index, int16_t count, int16_t which, uint8_t *buffer);
/* The code's attempt counter byte (count must be 1; buffer holds 1 byte). */
CARDRW_API int16_t CARDRW_CALL rsct_1608(int32_t handle, int16_t index, int16_t count, int16_t which, uint8_t *buffer);
/* Access register of user zone 0..7 (count must be 1; 1 byte). */
CARDRW_API int16_t CARDRW_CALL rac_1608(int32_t handle, int16_t zone, int16_t count, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL wac_1608(int32_t handle, int16_t zone, int16_t count, const uint8_t *data);
/* Resets the card and copies its 4-byte answer (count must be 4; out holds 4 bytes). */
CARDRW_API int16_t CARDRW_CALL reset_1608(int32_t handle, int16_t count, uint8_t *out);
/* 0 when the reset answer is 2C AA 55 A0; any other outcome -133. */
CARDRW_API int16_t CARDRW_CALL chk_1608(int32_t handle);
/* Sends the 16 bytes of data that start an authentication (count must be 16). */
CARDRW_API int16_t CARDRW_CALL init_auth_1608(int32_t handle, int16_t count, const uint8_t *data);
CARDRW_API int16_t CARDRW_CALL psnl_1608(int32_t handle);

/* ---- SSF1101 cards --------------------------------------------------- */

/* 512 pages of 1024 bytes: page 0..511, offset 0..1023 (-144), and a
   transfer may run on across page ends up to the end of the card:
   count <= (512 - page) x 1024 - offset (-143). A read checks count >= 1
   first (-143); a write of count 0 or less sends nothing and returns 0.
   Reads and writes go page piece by page piece, each repeated after 300 ms
   pauses: a read after a failed send or receive (up to 10 times) or a
   refusal (up to 3 times; in the compatibility build only a failed send is
   repeated); a write after a failed send or receive (up to 4 times) or a
   busy answer, -148 (up to 3 times). */
CARDRW_API int16_t CARDRW_CALL srd_ssf1101(int32_t handle, int16_t page, int16_t offset, int32_t count, uint8_t *buffer);
CARDRW_API int16_t CARDRW_CALL swr_ssf1101(int32_t handle, int16_t page, int16_t offset, int32_t count, const uint8_t *data);
/* Erases the whole card, with 3 s serial read time-outs for the exchange. */
CARDRW_API int16_t CARDRW_CALL eral_ssf1101(int32_t handle);
/* 0 when the card's status byte reads 0x0F (up to three readings of four
   status queries each, 2 s serial read time-outs), else -133; a failed
   query returns its code. */
CARDRW_API int16_t CARDRW_CALL chk_ssf1101(int32_t handle);

/* ---- Card type detection --------------------------------------------- */

/* The card types chk_card names. */
enum cardrw_card_type {
    CARDRW_TYPE_NONE = 0, /* nothing recognised */
    CARDRW_TYPE_AT24C01A = 1,
    CARDRW_TYPE_AT24C02 = 2,
    CARDRW_TYPE_AT24C04 = 3,
    CARDRW_TYPE_AT24C08 = 4,
    CARDRW_TYPE_AT24C16 = 5,
    CARDRW_TYPE_AT24C32 = 6,
    CARDRW_TYPE_AT24C64 = 7,
    CARDRW_TYPE_AT45D041 = 10,
    CARDRW_TYPE_SSF1101 = 12,
    CARDRW_TYPE_SLE4442 = 21, /* also an SLE4432 */
    CARDRW_TYPE_2042 = 22,
    CARDRW_TYPE_SLE4428 = 31,
    CARDRW_TYPE_SLE4404 = 40,
    CARDRW_TYPE_SLE4406 = 41,
    CARDRW_TYPE_AT88SC102 = 51, /* also an AT88SC101 that answers as one */
    CARDRW_TYPE_AT88SC1604 = 52,
    CARDRW_TYPE_AT88SC1604B = 53, /* also an AT88SC1604C */
    CARDRW_TYPE_AT93C46A = 60,
    CARDRW_TYPE_AT93C46 = 61,
    CARDRW_TYPE_AT93C57 = 62
};
/* Which chip is in the reader: tries chk_4404, chk_4406, chk_102, chk_1604,
   chk_1604b, chk_4428, chk_4442, chk_2042, chk_45d041, chk_93c46a, chk_93c46,
   chk_93c57, chk_24c64 down to chk_24c01a, and chk_ssf1101 in this order,
   with turn_off before each, and returns the type of the first that gives 0.
   When none does it switches the card off once more and returns 0: never a
   negative code, since a probe failing on the line only moves on. The AT93C
   and AT24C probes write test bytes and put them back. SLE4418, AT93C66,
   AT88SC1608 and microprocessor cards are never named. */
CARDRW_API int16_t CARDRW_CALL chk_card(int32_t handle);

/* ---- Microprocessor cards and SAM slots ------------------------------ */

/* Slot s (0..3) is target 0x20 + s: slot 0 is the card slot, 1..3 the SAM
   slots. Blocks have the T=1 layout: NAD, PCB, LEN, LEN bytes of INF (a
   command APDU, or response data then SW1 SW2), LRC (XOR of the bytes before
   it). A block argument n must be 4..250 (else err_length, nothing sent).

   A response buffer of cpu_protocol, sam_protocol and sam_slt_protocol
   receives the NAD and PCB of the card's last block, the number of bytes
   that follow (at most 255), then the data of every 61xx answer and the last
   block's INF (its data, SW1, SW2): at most 258 bytes. A 6Cxx answer sends
   the block again with Le = SW2, a 61xx answer fetches the rest with GET
   RESPONSE (00 C0 00 00 SW2). err_length ends a call whose card answers a
   block shorter than its LEN byte says or without SW1 SW2, whose response
   would pass 255 bytes, or that sent 32 frames without a final answer. The
   block exchanges send a frame again after a transport failure or a non-zero
   reader status; the third failure of a call ends it. A reply buffer or an
   answer-to-reset buffer receives up to 255 bytes. */

/* Resets the card in the card slot (up to 4 attempts) and copies its answer
   to reset to atr. */
CARDRW_API int16_t CARDRW_CALL cpu_reset(int32_t handle, uint8_t *atr);
/* Sends block to the card in the card slot, with the status-word handling
   above. Every frame's block check covers its 9 header bytes only. */
CARDRW_API int16_t CARDRW_CALL cpu_protocol(int32_t handle, int16_t n, const uint8_t *block, uint8_t *response);
/* Sends block once (up to 3 attempts) and copies the card's answer block
   unchanged to reply (nothing when the reply has no data). */
CARDRW_API int16_t CARDRW_CALL cpu_comres(int32_t handle, int16_t n, const uint8_t *block, uint8_t *reply);
/* Sets the communication rate code of slot 0..3 (else err_slot); one attempt. */
CARDRW_API int16_t CARDRW_CALL set_card_baud(int32_t handle, uint8_t slot, uint8_t rate);
/* Power on and off: the standard build sends them to the reader itself, the
   compatibility build to the first SAM slot. One attempt. */
CARDRW_API int16_t CARDRW_CALL sam_power_on(int32_t handle);
CARDRW_API int16_t CARDRW_CALL sam_power_down(int32_t handle);
/* Power on and off of slot 0..3 (else err_slot): exported by the
   compatibility build only. */
CARDRW_API int16_t CARDRW_CALL sam_slt_power_on(int32_t handle, uint8_t slot);
CARDRW_API int16_t CARDRW_CALL sam_slt_power_down(int32_t handle, uint8_t slot);
/* Resets the SAM in the first SAM slot (sam_reset) or slot 0..3 (else
   err_slot), once; atr receives the answer to reset and *length its length,
   which is 0 after any failure. */
CARDRW_API int16_t CARDRW_CALL sam_reset(int32_t handle, int16_t *length, uint8_t *atr);
CARDRW_API int16_t CARDRW_CALL sam_slt_reset(int32_t handle, uint8_t slot, int16_t *length, uint8_t *atr);
/* Selects module number (passed to the reader unchanged) behind the first
   SAM slot. */
CARDRW_API int16_t CARDRW_CALL sam_select(int32_t handle, uint8_t number);
/* cpu_protocol for the first SAM slot, or slot 0..3 (else err_slot); the
   first frame's block check covers the whole frame. sam_slt_protocol also
   stores the response count in *length on success. */
CARDRW_API int16_t CARDRW_CALL sam_protocol(int32_t handle, int16_t n, const uint8_t *block, uint8_t *response);
CARDRW_API int16_t CARDRW_CALL sam_slt_protocol(int32_t handle, uint8_t slot, int16_t n, const uint8_t *block,
                                                int16_t *length, uint8_t *response);
/* cpu_comres for the first SAM slot. */
CARDRW_API int16_t CARDRW_CALL sam_comres(int32_t handle, int16_t n, const uint8_t *block, uint8_t *reply);

/* ---- Script runner --------------------------------------------------- */

/* Runs the script file's blocks in order with handle, until one fails. The
   scratch files "ins.ins", "data.tmp" and "data.tmq" of the current directory
   belong to the run (one run at a time per directory). Returns 0, err_script
   (254) for a failure of the runner itself, or the failing call's result;
   *failed_block is set to 0, and to the failing block's 0-based index when a
   block's call fails. The script, its inclusions and output files are
   regular files only (the script at most 1 MiB; a UTF-8 byte-order mark at
   its start is skipped); repeat counts are 32-bit numbers ended by any
   blank or separator; an output file mode must write, and a failed read
   removes its output file only when the run created it. */
CARDRW_API int16_t CARDRW_CALL exp_dis(int32_t handle, const char *script_path, int16_t *failed_block);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CARDRW_H */
