// Serial port layer: raw-mode ports by number, speeds, framings, blocking and timed I/O.
#include "common/ser_dev.h"

#include "common/text_field.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

int c_cflag = CLOCAL | CREAD | CS8; // 0x8B0
int c_iflag = IGNPAR;               // 4

static_assert((CLOCAL | CREAD | CS8) == 0x8B0 && IGNPAR == 4);

namespace {

struct BaudCode {
    int baud;
    speed_t code;
};

// Every speed the layer knows, slowest first. serOpen starts at 2400 and serSetBaud at 9600,
// the speeds the field bus runs at; programs that open a line themselves may go down to 1200.
constexpr std::array<BaudCode, 8> speeds{{
    {1200, B1200},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
}};
constexpr int MIN_OPEN_BAUD = 2400;
constexpr int MIN_SET_BAUD = 9600;

std::optional<speed_t> speed_code(int baud, int min_baud) {
    for (const BaudCode& row : speeds) {
        if (row.baud == baud && baud >= min_baud)
            return row.code;
    }
    return std::nullopt;
}

struct Framing {
    tcflag_t cflag;
    tcflag_t iflag;
};

// serOpenMod's framings, modes 1 to 6. With eight data bits and parity (modes 5 and 6) parity
// is checked but the eighth bit kept: stripping it would destroy every data byte above 0x7F.
constexpr std::array<Framing, 6> framing_modes{{
    {CS7 | CSTOPB, IGNPAR},                  // 1: 7N2
    {CS7 | PARENB, INPCK | ISTRIP},          // 2: 7E1
    {CS7 | PARENB | PARODD, INPCK | ISTRIP}, // 3: 7O1
    {CS8 | CSTOPB, IGNPAR},                  // 4: 8N2
    {CS8 | PARENB, INPCK},                   // 5: 8E1
    {CS8 | PARENB | PARODD, INPCK},          // 6: 8O1
}};
static_assert(framing_modes[0].cflag == 0x60 && framing_modes[1].cflag == 0x120 &&
              framing_modes[2].cflag == 0x320 && framing_modes[3].cflag == 0x70 &&
              framing_modes[4].cflag == 0x130 && framing_modes[5].cflag == 0x330);
static_assert(framing_modes[1].iflag == 0x30 && framing_modes[4].iflag == 0x10);
constexpr int RECEIVER_ON_MODEM_OFF = CREAD | CLOCAL; // 0x880

struct Family {
    int first;          // first port number of the family
    const char* format; // device path pattern
};
// 0 to 9, 10 to 19, 20 and above; numbers 0 to 5 within each family exist.
constexpr std::array<Family, 3> families{{
    {0, "/dev/ttyS%d"},
    {10, "/dev/ttyUSB%d"},
    {20, "/dev/ttyAM%d"},
}};
constexpr int PORTS_PER_FAMILY = 6;
constexpr int PORT_ENV_SIZE = 40;

const Family& family_of(int port) {
    if (port >= families[2].first)
        return families[2];
    if (port >= families[1].first)
        return families[1];
    return families[0];
}

bool is_stdin(const SerDev* dev) {
    return dev->port == SER_STDIN_PORT;
}

// Releases a record whose open failed: the device is closed, standard input never.
void discard(SerDev* dev) {
    if (!is_stdin(dev) && dev->fd >= 0)
        close(dev->fd);
    free(dev);
}

// Fills DEV's path and port for a device port number. False (with the message) for a number
// outside its family's ports or a replacement path that does not fit.
bool choose_device(SerDev* dev, int port) {
    const Family& family = family_of(port);
    const int number = port - family.first;
    snprintf(dev->path, sizeof dev->path, family.format, number);
    dev->port = number;
    if (port < 0 || number >= PORTS_PER_FAMILY) {
        fprintf(stderr, "Invalid serial port: %s\n", dev->path);
        return false;
    }
    char var[PORT_ENV_SIZE];
    snprintf(var, sizeof var, "BAS_SERIAL_PORT_%d", port);
    const char* other = getenv(var);
    if (other != nullptr && other[0] != '\0' && !copy_if_fits(dev->path, other)) {
        fprintf(stderr, "serOpen:Device path too long: %s\n", other);
        return false;
    }
    return true;
}

} // namespace

int serSpeedCode(int baud, speed_t* code) {
    std::optional<speed_t> found = speed_code(baud, 0);
    if (!found)
        return -1;
    *code = *found;
    return 0;
}

SerDev* serOpen(int port, int baud, int timeout) {
    speed_t code = 0;
    if (port != SER_STDIN_PORT) {
        std::optional<speed_t> found = speed_code(baud, MIN_OPEN_BAUD);
        if (!found) {
            fprintf(stderr, "Invalid baud rate: %d\n", baud);
            return nullptr;
        }
        code = *found;
    }
    auto* dev = static_cast<SerDev*>(calloc(1, sizeof(SerDev)));
    if (dev == nullptr) {
        perror("serOpen:calloc():");
        return nullptr;
    }
    dev->fd = -1;
    dev->speed = static_cast<int>(code);

    if (port == SER_STDIN_PORT) {
        dev->port = SER_STDIN_PORT;
        if (!isatty(STDIN_FILENO)) {
            fputs("Not a terminal!\n", stderr);
            free(dev);
            return nullptr;
        }
        dev->fd = STDIN_FILENO;
        if (tcgetattr(dev->fd, &dev->tio_orig) != 0) {
            perror("serOpen:tcgetattr():");
            free(dev);
            return nullptr;
        }
        dev->tio = dev->tio_orig;
        cfmakeraw(&dev->tio);
    } else {
        if (!choose_device(dev, port)) {
            free(dev);
            return nullptr;
        }
        dev->fd = open(dev->path, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (dev->fd < 0) {
            fprintf(stderr, "serOpen:Error trying to open %s\n", dev->path);
            perror("serOpen:open():");
            free(dev);
            return nullptr;
        }
        // Opened without waiting for the modem lines; from now on reads and writes block.
        if (fcntl(dev->fd, F_SETFL, 0) != 0) {
            perror("serOpen:fcntl():");
            discard(dev);
            return nullptr;
        }
        // Without the earlier settings serClose would put all-zero ones (speed 0: hang up)
        // in force, so a device whose settings cannot be read is not taken.
        if (tcgetattr(dev->fd, &dev->tio_orig) != 0) {
            perror("serOpen:tcgetattr():");
            discard(dev);
            return nullptr;
        }
        memset(&dev->tio, 0, sizeof dev->tio);
        cfsetspeed(&dev->tio, code);
        dev->tio.c_iflag |= static_cast<tcflag_t>(::c_iflag);
        dev->tio.c_cflag |= static_cast<tcflag_t>(::c_cflag);
    }

    if (timeout == 0) {
        dev->tio.c_cc[VMIN] = 1;
        dev->tio.c_cc[VTIME] = 0;
    } else {
        dev->tio.c_cc[VMIN] = 0;
        dev->tio.c_cc[VTIME] = static_cast<cc_t>(timeout); // kept as one byte
    }
    tcflush(dev->fd, TCIFLUSH);
    if (tcsetattr(dev->fd, TCSANOW, &dev->tio) != 0) {
        perror("serOpen:tcsetattr():");
        tcsetattr(dev->fd, TCSANOW, &dev->tio_orig);
        discard(dev);
        return nullptr;
    }
    return dev;
}

int serPortPath(int port, char* path) {
    SerDev dev{};
    if (!choose_device(&dev, port))
        return -1;
    memcpy(path, dev.path, sizeof dev.path);
    return 0;
}

SerDev* serOpenMod(int port, int baud, int timeout, int mode) {
    if (mode >= 1 && mode <= static_cast<int>(framing_modes.size())) {
        const Framing& f = framing_modes[static_cast<size_t>(mode - 1)];
        c_cflag = static_cast<int>(f.cflag);
        c_iflag = static_cast<int>(f.iflag);
    }
    c_cflag |= RECEIVER_ON_MODEM_OFF;
    return serOpen(port, baud, timeout);
}

int serSetBaud(SerDev* dev, int baud) {
    if (is_stdin(dev))
        return -1;
    std::optional<speed_t> code = speed_code(baud, MIN_SET_BAUD);
    if (!code)
        return -1;
    dev->speed = static_cast<int>(*code);
    cfsetspeed(&dev->tio, *code);
    if (tcsetattr(dev->fd, TCSANOW, &dev->tio) != 0) {
        perror("serSetBaud:tcsetattr():");
        return -1;
    }
    return 0;
}

int serSetTimeout(SerDev*, int) {
    return 0;
}

int serRecv(SerDev* dev) {
    unsigned char byte = 0;
    if (read(dev->fd, &byte, 1) > 0)
        return byte;
    return -1;
}

int serRecvBuf(SerDev* dev, void* buffer, int size) {
    if (size <= 0)
        return -1;
    ssize_t got = read(dev->fd, buffer, static_cast<size_t>(size));
    return got > 0 ? static_cast<int>(got) : -1;
}

int serRecvTimeout(SerDev* dev, int ms) {
    // select() covers the first FD_SETSIZE descriptors only.
    if (dev->fd < 0 || dev->fd >= FD_SETSIZE) {
        fprintf(stderr, "serRecvTimeout:descriptor %d beyond select()\n", dev->fd);
        return -1;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(dev->fd, &rd);
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int ready = select(dev->fd + 1, &rd, nullptr, nullptr, &tv);
    if (ready < 0) {
        perror("serRecvTimeout:select()");
        return -1;
    }
    if (ready == 0)
        return SER_RECV_NOTHING;
    return serRecv(dev);
}

int serSend(SerDev* dev, int byte) {
    const auto b = static_cast<unsigned char>(byte & 0xFF);
    return static_cast<int>(write(dev->fd, &b, 1));
}

int serSendBuf(SerDev* dev, const void* data, int count) {
    if (count < 0)
        return -1;
    return static_cast<int>(write(dev->fd, data, static_cast<size_t>(count)));
}

int serSendStr(SerDev* dev, const char* text) {
    return static_cast<int>(write(dev->fd, text, strlen(text)));
}

int serTxWait(SerDev* dev) {
    return tcdrain(dev->fd) == 0 ? 0 : -1;
}

void serClose(SerDev* dev) {
    if (dev == nullptr)
        return;
    tcsetattr(dev->fd, TCSANOW, &dev->tio_orig);
    // Standard input stays open. The test is the port number, not the descriptor: a device
    // opened while standard input was closed may well be descriptor 0.
    if (!is_stdin(dev))
        close(dev->fd);
    free(dev);
}
