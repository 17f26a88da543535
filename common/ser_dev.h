// Serial port layer: opens one of the gateway's serial ports by a small port number, puts it in
// raw mode at a chosen speed and framing, and moves bytes through it with blocking or timed
// reads.
//
// Port numbers: -1 is standard input (which must be a terminal); 0 to 5 are "/dev/ttyS0" to
// "/dev/ttyS5"; 10 to 15 are "/dev/ttyUSB0" to "/dev/ttyUSB5"; 20 to 25 are "/dev/ttyAM0" to
// "/dev/ttyAM5". On a board (or in a test) whose devices live elsewhere, the environment
// variable BAS_SERIAL_PORT_<number> (for example BAS_SERIAL_PORT_21=/dev/pts/3) names the
// device for that valid port number instead; see docs/serial.md.
//
// Ownership: serOpen/serOpenMod return a SerDev that the caller owns; serClose puts the
// device's earlier settings back, closes it and frees the record.
//
// Concurrency: no locks. c_cflag and c_iflag are process-wide and read by every serOpen; a
// program that opens ports from several threads with different framings must serialise
// serOpenMod. A SerDev is used by one thread or process at a time per direction (one may read
// while another writes the same descriptor).
//
// Results: 0 or a count for success, -1 for failure, a null SerDev on failure. Failed system
// calls are reported with perror ("serOpen:open():"); refusals print a fixed text on stderr.
#pragma once

#include <termios.h>

inline constexpr int SER_PATH_SIZE = 88;     // SerDev::path, terminator included
inline constexpr int SER_STDIN_PORT = -1;    // port number of standard input
inline constexpr int SER_RECV_NOTHING = 256; // serRecvTimeout: nothing arrived in time

struct SerDev {
    int port;                 // number within the device family (0 to 5); -1 standard input
    int speed;                // terminal speed code in force (B2400 ... B115200)
    int fd;                   // descriptor; 0 for standard input
    char path[SER_PATH_SIZE]; // device path
    struct termios tio;       // the settings the layer put in force
    struct termios tio_orig;  // the settings found at open; put back by serClose
};

// Framing flags ORed into every port opened by device path. Start values: CLOCAL | CREAD | CS8
// (0x8B0: eight data bits, no parity, one stop bit) and IGNPAR (4). serOpenMod changes them for
// every later serOpen of the process.
extern int c_cflag;
extern int c_iflag;

// Opens PORT at BAUD (2400, 4800, 9600, 19200, 38400, 57600 or 115200; not checked nor applied
// for standard input) in raw mode. TIMEOUT is in tenths of a second, kept as one byte (0 to
// 255): 0 makes a read wait for its first byte without limit; otherwise a read returns what
// has arrived, or nothing after that much silence.
SerDev* serOpen(int port, int baud, int timeout);

// Sets the framing for this and every later open, then serOpen:
//   1: 7 data bits, no parity, 2 stop bits      4: 8 data bits, no parity, 2 stop bits
//   2: 7 data bits, even parity, 1 stop bit     5: 8 data bits, even parity, 1 stop bit
//   3: 7 data bits, odd parity, 1 stop bit      6: 8 data bits, odd parity, 1 stop bit
// Modes 2 and 3 check parity and strip the eighth bit; modes 5 and 6 check parity and keep all
// eight bits. Another mode keeps the framing as it is.
SerDev* serOpenMod(int port, int baud, int timeout, int mode);

// The device path of port number PORT (0 to 5, 10 to 15, 20 to 25), BAS_SERIAL_PORT_<PORT>
// applied, into PATH (SER_PATH_SIZE bytes): 0, or -1 with the same messages as serOpen for an
// invalid number or a replacement path that does not fit.
int serPortPath(int port, char* path);

// The terminal speed code of BAUD (1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200) into
// CODE: 0, or -1 for any other rate.
int serSpeedCode(int baud, speed_t* code);

// Changes the speed (9600, 19200, 38400, 57600 or 115200 only); -1 for standard input.
int serSetBaud(SerDev* dev, int baud);
// Does nothing: the read time-out is fixed at open. Returns 0.
int serSetTimeout(SerDev* dev, int timeout);

// One byte as 0 to 255; -1 on failure or when the read time-out expired.
int serRecv(SerDev* dev);
// One read of at most SIZE bytes: the count (1 or more), or -1.
int serRecvBuf(SerDev* dev, void* buffer, int size);
// Waits at most MS milliseconds for a byte: 0 to 255, SER_RECV_NOTHING (256) when nothing
// arrived, -1 on failure.
int serRecvTimeout(SerDev* dev, int ms);

// One write each, its result returned unchanged.
int serSend(SerDev* dev, int byte); // the low 8 bits of BYTE
int serSendBuf(SerDev* dev, const void* data, int count);
int serSendStr(SerDev* dev, const char* text); // without the terminator
// Waits until every byte written has left the port: 0, or -1.
int serTxWait(SerDev* dev);

// Puts the earlier settings back, closes the device (never standard input) and frees the
// record. Null does nothing.
void serClose(SerDev* dev);
