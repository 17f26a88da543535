// Serial port layer on pseudo-terminals: the port numbers are pointed at the slave side through
// BAS_SERIAL_PORT_<n>; the test holds the master side and a second descriptor on the slave to
// look at the settings in force. A pseudo-terminal keeps speed, input flags, local flags and
// control characters as set, but always reports eight data bits without parity in its control
// flags, so the framing of serOpenMod is read from the record's own settings and proved
// through ISTRIP on the data path.
#include "common/ser_dev.h"

#include "tests/common/stderr_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns both descriptors and closes them on destruction, so pass it by reference, as point() does.
// A copy would close the same numbers a second time.
struct Pty {
    int master = -1;
    int observer = -1; // a second descriptor on the slave: keeps it alive, shows its settings
    std::string slave;

    // On failure it returns early with observer still at -1. SetUp tests only that field, so it
    // must remain the last one to be set. O_NOCTTY keeps the pseudo-terminal from becoming the
    // controlling terminal of the test process.
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave = ptsname(master);
        observer = open(slave.c_str(), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        close(observer);
        close(master);
    }
    // Reads through the observer, so it shows what the terminal driver holds, independent of the
    // copy kept in the SerDev record.
    termios settings() const {
        termios t{};
        tcgetattr(observer, &t);
        return t;
    }
    // Bytes the port sent, waiting at most 2 s for the first.
    std::string read_master(size_t want) const {
        std::string got;
        while (got.size() < want) {
            pollfd p{master, POLLIN, 0};
            // The limit starts anew for each chunk. When fewer than the wanted bytes arrive, the
            // loop ends after 2 s of silence and the short string makes the caller's comparison
            // fail.
            if (poll(&p, 1, 2000) <= 0)
                break;
            char buf[64];
            // The request is capped at what is still wanted, so surplus bytes stay queued for a
            // later call.
            ssize_t n = read(master, buf, std::min(sizeof buf, want - got.size()));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // ASSERT_EQ returns from this method only; the calling test records the failure and runs on.
    // The bytes pass through the input flags of the slave, so open the port with its framing
    // before writing.
    void write_master(const std::string& bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

struct SerCloser {
    void operator()(SerDev* d) const { serClose(d); }
};
using SerPtr = std::unique_ptr<SerDev, SerCloser>;

// The lowest free descriptor: shows whether a failed open left one behind.
int next_free_fd() {
    // dup hands out the lowest free number. If 9 is free before an open that fails but keeps its
    // descriptor, the next call gives 10 and the comparison in the test fails.
    int fd = dup(2);
    close(fd);
    return fd;
}

// Gives each test two pseudo-terminals, reached as ports 20 and 21. The framing lives in the
// globals c_cflag and c_iflag, which outlast a port, so it is reset before and after each test to
// keep one test's mode out of the next.
class SerDevTest : public testing::Test {
protected:
    Pty a, b;
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on both
    // slaves being open.
    void SetUp() override {
        ASSERT_GE(a.observer, 0) << "no pseudo-terminal";
        ASSERT_GE(b.observer, 0) << "no pseudo-terminal";
        c_cflag = CLOCAL | CREAD | CS8;
        c_iflag = IGNPAR;
        point(20, a);
        point(21, b);
    }
    void TearDown() override {
        // A port pointed more than once is listed more than once, which does no harm: removing a
        // variable that is already gone succeeds.
        for (int port : used_)
            unsetenv(("BAS_SERIAL_PORT_" + std::to_string(port)).c_str());
        c_cflag = CLOCAL | CREAD | CS8;
        c_iflag = IGNPAR;
    }
    void point(int port, const Pty& pty) { point(port, pty.slave); }
    void point(int port, const std::string& path) {
        // The final 1 overwrites an earlier value, which lets a loop point the same port at one
        // path after another. setenv copies its strings, so the temporaries may go.
        setenv(("BAS_SERIAL_PORT_" + std::to_string(port)).c_str(), path.c_str(), 1);
        used_.push_back(port);
    }

private:
    std::vector<int> used_;
};

// ---- Refusals ----------------------------------------------------------------------------

TEST_F(SerDevTest, InvalidPortNumbersNameTheirPath) {
    struct Case {
        int port;
        const char* path;
    };
    // The expected names show how a number maps to a path: 16 loses 10 and becomes ttyUSB6, while
    // 26 and 100 lose 20 and become ttyAM6 and ttyAM80. -1 is left out because it selects standard
    // input.
    const Case cases[] = {
        {6, "/dev/ttyS6"},   {9, "/dev/ttyS9"},     {16, "/dev/ttyUSB6"}, {19, "/dev/ttyUSB9"},
        {26, "/dev/ttyAM6"}, {100, "/dev/ttyAM80"}, {-2, "/dev/ttyS-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        point(c.port, a); // the override never makes an invalid number valid
        const int free_fd = next_free_fd();
        // Starts as a non-null value that is never dereferenced, so a null afterwards proves that
        // serOpen returned it.
        SerDev* d = reinterpret_cast<SerDev*>(1);
        std::string err = stderr_of([&] { d = serOpen(c.port, 9600, 0); });
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(err, std::string("Invalid serial port: ") + c.path + "\n");
        EXPECT_EQ(next_free_fd(), free_fd);
    }
}

TEST_F(SerDevTest, InvalidBaudRatesOpenNothing) {
    // Port 20 is valid and points at a working pseudo-terminal, so the rate is the only ground for
    // refusal. 57601 shows that a near miss is not rounded to 57600.
    for (int baud : {1200, 0, -9600, 57601, 230400}) {
        SCOPED_TRACE(baud);
        const int free_fd = next_free_fd();
        SerDev* d = reinterpret_cast<SerDev*>(1);
        std::string err = stderr_of([&] { d = serOpen(20, baud, 0); });
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(err, "Invalid baud rate: " + std::to_string(baud) + "\n");
        EXPECT_EQ(next_free_fd(), free_fd);
    }
}

// Programs that open a line themselves (rtugate) take their speed codes from the layer: 1200
// is known there although serOpen refuses it.
TEST(SerSpeedCode, KnownRatesAndNothingElse) {
    struct Row {
        int baud;
        int result;
        speed_t code;
    };
    for (const Row& row : std::initializer_list<Row>{{1200, 0, B1200},
                                                     {19200, 0, B19200},
                                                     {115200, 0, B115200},
                                                     {0, -1, 0},
                                                     {300, -1, 0},
                                                     {57601, -1, 0},
                                                     {230400, -1, 0}}) {
        SCOPED_TRACE(row.baud);
        // Refused rows expect code 0, the value set here, so a failing call must not leave another
        // speed in the output.
        speed_t code = 0;
        EXPECT_EQ(serSpeedCode(row.baud, &code), row.result);
        EXPECT_EQ(code, row.code);
    }
}

TEST_F(SerDevTest, DevicesThatCannotBeTaken) {
    struct Case {
        std::string path;
        std::string message;
    };
    // The cases fail at different stages: open() itself fails, open() succeeds but tcgetattr()
    // finds no terminal, and a path of 95 characters is refused for its length. In the /dev/null
    // case a descriptor already exists at the failure, so there the descriptor check below matters
    // most.
    const Case cases[] = {
        {"/nonexistent/ttyX", "serOpen:Error trying to open /nonexistent/ttyX\n"
                              "serOpen:open():: No such file or directory\n"},
        {"/dev/null", "serOpen:tcgetattr():: Inappropriate ioctl for device\n"},
        {"/dev/" + std::string(90, 'p'),
         "serOpen:Device path too long: /dev/" + std::string(90, 'p') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        point(22, c.path);
        const int free_fd = next_free_fd();
        SerDev* d = reinterpret_cast<SerDev*>(1);
        std::string err = stderr_of([&] { d = serOpen(22, 9600, 0); });
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(next_free_fd(), free_fd);
    }
}

// ---- Settings in force -------------------------------------------------------------------

TEST_F(SerDevTest, RawModeAndSpeedInForce) {
    struct Case {
        int baud;
        speed_t code;
    };
    const Case cases[] = {{2400, B2400},   {4800, B4800},   {9600, B9600},    {19200, B19200},
                          {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        // The holder closes the port at the end of each pass, so every rate starts from a newly
        // opened line.
        SerPtr d(serOpen(21, c.baud, 0));
        ASSERT_NE(d, nullptr);
        // The record keeps the number within its group: 21 - 20 = 1.
        EXPECT_EQ(d->port, 1);
        // The speed field holds the termios code, not the rate: for 9600 it is B9600.
        EXPECT_EQ(d->speed, static_cast<int>(c.code));
        EXPECT_EQ(d->path, b.slave);
        // VMIN and VTIME govern a read only on a blocking descriptor, so O_NONBLOCK must be clear
        // once the port is open.
        EXPECT_EQ(fcntl(d->fd, F_GETFL) & O_NONBLOCK, 0);
        termios t = b.settings();
        EXPECT_EQ(cfgetispeed(&t), c.code);
        EXPECT_EQ(cfgetospeed(&t), c.code);
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(d->tio.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL),
                  static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    }
}

TEST_F(SerDevTest, ReadTimeOutSetsVminAndVtime) {
    struct Case {
        int timeout;
        cc_t vmin, vtime;
    };
    // Time-out 0 gives VMIN 1 and VTIME 0: a read blocks until a byte comes. Any other value here
    // goes into VTIME in tenths of a second with VMIN 0, so 5 means half a second. 255 is the
    // largest value a cc_t holds.
    const Case cases[] = {{0, 1, 0}, {5, 0, 5}, {255, 0, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        SerPtr d(serOpen(20, 9600, c.timeout));
        ASSERT_NE(d, nullptr);
        termios t = a.settings();
        EXPECT_EQ(t.c_cc[VMIN], c.vmin);
        EXPECT_EQ(t.c_cc[VTIME], c.vtime);
    }
}

TEST_F(SerDevTest, SetBaudOnlyAmongTheFieldBusSpeeds) {
    SerPtr d(serOpen(20, 4800, 0));
    ASSERT_NE(d, nullptr);
    // 4800 is refused although the port was opened at that speed, so serSetBaud accepts a narrower
    // set than serOpen. Refusals are silent and leave the speed as it was.
    for (int baud : {4800, 2400, 1200, 0}) {
        std::string err = stderr_of([&] { EXPECT_EQ(serSetBaud(d.get(), baud), -1); });
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(cfgetospeed(&d->tio), static_cast<speed_t>(B4800));
    EXPECT_EQ(serSetBaud(d.get(), 115200), 0);
    EXPECT_EQ(d->speed, static_cast<int>(B115200));
    termios t = a.settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(serSetTimeout(d.get(), 7), 0);
}

TEST_F(SerDevTest, CloseRestoresTheEarlierSettings) {
    termios before = a.settings();
    // These settings differ from what the open below puts in force (38400, no local flags), so a
    // close that restores nothing cannot pass.
    cfsetspeed(&before, B9600);
    before.c_lflag |= ICANON | ECHO;
    before.c_cc[VMIN] = 3;
    ASSERT_EQ(tcsetattr(a.observer, TCSANOW, &before), 0);
    // Read back so that the later comparison uses what the driver really took over, not what was
    // asked for.
    before = a.settings();

    SerDev* d = serOpenMod(20, 38400, 5, 4);
    ASSERT_NE(d, nullptr);
    termios during = a.settings();
    EXPECT_EQ(during.c_lflag, 0u);
    serClose(d);

    termios after = a.settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    // Closing a null port must be harmless.
    serClose(nullptr);
}

// ---- Framings ----------------------------------------------------------------------------

TEST_F(SerDevTest, FramingModesAndTheirInputFlags) {
    struct Case {
        int mode;
        tcflag_t frame; // CSIZE | CSTOPB | PARENB | PARODD part of the control flags
        tcflag_t iflag;
    };
    const Case cases[] = {
        {1, CS7 | CSTOPB, IGNPAR},
        {2, CS7 | PARENB, INPCK | ISTRIP},
        {3, CS7 | PARENB | PARODD, INPCK | ISTRIP},
        {4, CS8 | CSTOPB, IGNPAR},
        {5, CS8 | PARENB, INPCK},
        {6, CS8 | PARENB | PARODD, INPCK},
    };
    constexpr tcflag_t FRAME_BITS = CSIZE | CSTOPB | PARENB | PARODD;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SerPtr d(serOpenMod(20, 19200, 0, c.mode));
        ASSERT_NE(d, nullptr);
        // serOpenMod leaves its framing in the globals. Mode 2, for instance, ends as CS7 | PARENB
        // | CREAD | CLOCAL, with INPCK | ISTRIP replacing IGNPAR on the input side.
        EXPECT_EQ(static_cast<tcflag_t>(c_cflag), c.frame | CREAD | CLOCAL);
        EXPECT_EQ(static_cast<tcflag_t>(c_iflag), c.iflag);
        EXPECT_EQ(d->tio.c_cflag & FRAME_BITS, c.frame);
        EXPECT_EQ(a.settings().c_iflag, c.iflag);
    }
    // A mode outside 1 to 6 keeps the framing (that of mode 6 now).
    SerPtr d(serOpenMod(20, 19200, 0, 9));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tio.c_cflag & FRAME_BITS, static_cast<tcflag_t>(CS8 | PARENB | PARODD));
}

TEST_F(SerDevTest, FramingIsCarriedIntoLaterOpens) {
    SerPtr first(serOpenMod(20, 19200, 0, 2));
    // serOpen has no mode argument and builds its settings from the globals, so the second port
    // takes over mode 2 from the first.
    SerPtr second(serOpen(21, 19200, 0));
    ASSERT_TRUE(first && second);
    for (const SerDev* d : {first.get(), second.get()}) {
        EXPECT_EQ(d->tio.c_cflag & (CSIZE | PARENB | PARODD), static_cast<tcflag_t>(CS7 | PARENB));
        EXPECT_EQ(d->tio.c_iflag, static_cast<tcflag_t>(INPCK | ISTRIP));
    }
    EXPECT_EQ(b.settings().c_iflag, static_cast<tcflag_t>(INPCK | ISTRIP));
}

// Seven-bit parity modes strip the eighth bit; eight-bit parity modes must keep it.
TEST_F(SerDevTest, EighthBitKeptOnlyWithEightDataBits) {
    struct Case {
        int mode;
        int expected;
    };
    // 0xC1 is binary 1100 0001. ISTRIP clears the top bit and leaves 0100 0001, which is 0x41;
    // without it the byte arrives unchanged.
    const Case cases[] = {{2, 0x41}, {3, 0x41}, {5, 0xC1}, {6, 0xC1}, {4, 0xC1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SerPtr d(serOpenMod(20, 9600, 0, c.mode));
        ASSERT_NE(d, nullptr);
        a.write_master("\xC1");
        EXPECT_EQ(serRecvTimeout(d.get(), 2000), c.expected);
    }
}

// ---- Byte transfer -----------------------------------------------------------------------

TEST_F(SerDevTest, TimedReads) {
    SerPtr d(serOpen(20, 57600, 0));
    ASSERT_NE(d, nullptr);
    // Silence is reported as 256, one above the largest byte, so it cannot be confused with the
    // received 0xFF or 0x00 checked below.
    std::string err = stderr_of([&] { EXPECT_EQ(serRecvTimeout(d.get(), 100), 256); });
    EXPECT_EQ(err, "");
    // The explicit length is needed because the text contains a zero byte, where a plain C string
    // would end.
    a.write_master(std::string("\xFF\x00\x7F", 3));
    EXPECT_EQ(serRecvTimeout(d.get(), 2000), 255);
    EXPECT_EQ(serRecvTimeout(d.get(), 2000), 0);
    EXPECT_EQ(serRecvTimeout(d.get(), 2000), 0x7F);
}

TEST_F(SerDevTest, ReadWithTimeOutGivesMinusOneOnSilence) {
    SerPtr d(serOpen(20, 9600, 2)); // 0.2 s
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(serRecv(d.get()), -1);
    unsigned char buf[4];
    EXPECT_EQ(serRecvBuf(d.get(), buf, sizeof buf), -1);
    // A byte with the top bit set must come back as 128, not as a negative number that a caller
    // could take for the -1 of a time-out.
    a.write_master("\x80");
    EXPECT_EQ(serRecv(d.get()), 0x80);
}

TEST_F(SerDevTest, ReadWithoutTimeOutWaitsForTheByte) {
    SerPtr d(serOpen(20, 9600, 0));
    ASSERT_NE(d, nullptr);
    std::thread late([&] {
        // The delay gives serRecv time to start waiting before the byte is there.
        usleep(200 * 1000);
        a.write_master("Z");
    });
    EXPECT_EQ(serRecv(d.get()), 'Z');
    // The thread uses the fixture by reference, so it must end before the test does.
    late.join();
}

TEST_F(SerDevTest, SendsReachTheFarEnd) {
    SerPtr d(serOpen(21, 57600, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(serSend(d.get(), 0x1FF), 1); // low 8 bits only
    EXPECT_EQ(serSendBuf(d.get(), "\x00\x01\n", 3), 3);
    EXPECT_EQ(serSendStr(d.get(), "text\r\n"), 6);
    EXPECT_EQ(serTxWait(d.get()), 0);
    // 1 + 3 + 6 = 10 bytes. The lone newline arrives without an added carriage return, since the
    // port runs with all output flags off.
    EXPECT_EQ(b.read_master(10), std::string("\xFF\x00\x01\ntext\r\n", 10));

    b.write_master("abcdef");
    unsigned char buf[16] = {};
    // A read may return before all six bytes are in, so only the part received is compared.
    int got = serRecvBuf(d.get(), buf, sizeof buf);
    EXPECT_GE(got, 1);
    EXPECT_EQ(memcmp(buf, "abcdef", static_cast<size_t>(got)), 0);
}

// ---- Standard input and descriptor 0 -----------------------------------------------------

// Runs FN with descriptor 0 replaced by FD (or closed for -1), then puts it back.
template <typename Fn> void with_stdin(int fd, Fn&& fn) {
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    if (fd >= 0)
        dup2(fd, 0);
    else
        close(0);
    // A failed ASSERT inside the callable returns from the callable only, so descriptor 0 is still
    // put back afterwards.
    fn();
    dup2(saved, 0);
    close(saved);
}

TEST_F(SerDevTest, StandardInputPort) {
    const int slave = open(a.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before = a.settings();
    with_stdin(slave, [&] {
        // Port -1 works on descriptor 0 as it stands and opens no path, so the slave must be in
        // place there first.
        SerDev* d = serOpen(-1, 1234, 0); // the rate is neither checked nor applied
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->fd, 0);
        EXPECT_EQ(d->port, -1);
        EXPECT_EQ(serSetBaud(d, 9600), -1);
        termios t = a.settings();
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before));
        // Closing this port restores the terminal settings but leaves the descriptor open, because
        // the port did not open it.
        serClose(d);
        EXPECT_NE(fcntl(0, F_GETFD), -1); // standard input stays open
        EXPECT_EQ(a.settings().c_lflag, before.c_lflag);
    });
    close(slave);

    const int null_fd = open("/dev/null", O_RDONLY);
    with_stdin(null_fd, [&] {
        SerDev* d = reinterpret_cast<SerDev*>(1);
        std::string err = stderr_of([&] { d = serOpen(-1, 9600, 0); });
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(err, "Not a terminal!\n");
    });
    close(null_fd);
}

// A program started at boot has no standard input: its port may be descriptor 0, and closing
// the port must close that descriptor.
TEST_F(SerDevTest, PortOnDescriptorZeroIsClosed) {
    with_stdin(-1, [&] {
        // With descriptor 0 closed, open() hands out 0 as the lowest free number. The record then
        // has fd 0 just like the standard input port, so serClose cannot tell the two apart by the
        // descriptor number alone.
        SerDev* d = serOpen(21, 57600, 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->fd, 0);
        serClose(d);
        EXPECT_EQ(fcntl(0, F_GETFD), -1);
    });
}

} // namespace
