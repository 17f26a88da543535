// Socket layer: creation, naming, connecting, accepting, I/O, options and interface queries.
#include "common/sock_cstyle.h"

#include "common/text_field.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr socklen_t INET_ADDR_LEN = sizeof(sockaddr_in);  // 16
constexpr socklen_t LOCAL_ADDR_LEN = sizeof(sockaddr_un); // 110
constexpr socklen_t LINK_ADDR_LEN = sizeof(sockaddr_ll);  // 20
constexpr int LISTEN_BACKLOG = 5;
constexpr int IFCONF_ENTRIES = 8;           // interfaces looked at by get_ife_info
constexpr unsigned short ARCNET_FAMILY = 7; // family field of a SOCK_PACKET bind address
constexpr int ALL_PROTOCOLS = 0x0003;       // ETH_P_ALL
constexpr int PROMISC_FLAG = IFF_PROMISC;   // 0x100

static_assert(LOCAL_ADDR_LEN == SKT_LOCAL_ADDRLEN);
static_assert(sizeof(sockaddr_un::sun_path) == SKT_LOCAL_NAME_MAX + 1);
static_assert(sizeof(sockaddr::sa_data) == SKT_PACKET_IFNAME_MAX + 1);
static_assert(IFNAMSIZ == SKT_IFNAME_MAX + 1);

// Length of TEXT when it has at most MAX characters, -1 when it is longer.
int bounded_len(const char* text, size_t max) {
    size_t len = strnlen(text, max + 1);
    return len > max ? -1 : static_cast<int>(len);
}

sockaddr* alloc_addr(size_t size) {
    return static_cast<sockaddr*>(calloc(1, size));
}

// Frees the address buffers and the record; the descriptor is the caller's business.
void free_record(Socket* s) {
    free(s->m_sockaddr);
    free(s->m_peeraddr);
    free(s->m_fromaddr);
    free(s->m_destaddr);
    free(s);
}

// Undoes a creation that failed half-way: closes the descriptor and frees everything, but
// removes no file (the socket never made one).
void discard(Socket* s) {
    if (s->m_created)
        close(s->m_fd);
    free_record(s);
}

// Writes NAME as an abstract local name into the 110-byte address ADDR: path byte 0 zero, the
// name from byte 1, the rest zero. False, and nothing written, when NAME has more than 107
// characters: a name cut short would silently meet a different peer.
bool put_abstract_name(sockaddr* addr, const char* name) {
    int len = bounded_len(name, SKT_LOCAL_NAME_MAX);
    if (len < 0)
        return false;
    auto* un = reinterpret_cast<sockaddr_un*>(addr);
    memset(un->sun_path, 0, sizeof un->sun_path);
    memcpy(un->sun_path + 1, name, static_cast<size_t>(len));
    return true;
}

// select() works on the first FD_SETSIZE descriptors only; FD_SET beyond them would write
// past the set.
bool selectable(int fd) {
    return fd >= 0 && fd < FD_SETSIZE;
}

timeval ms_to_timeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Restores the errno that perror should report after clean-up calls that may change it.
struct ErrnoKeeper {
    int saved = errno;
    void restore() const { errno = saved; }
};

int set_int_option(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
}

// The common part of the two accepts: takes the accepted descriptor (or the failure) into
// the fresh socket. Only a negative result is a failure: descriptor 0 is a valid connection
// when standard input was closed, as it is for a program started at boot.
void take_accepted(Socket* fresh, int fd, const char* what) {
    if (fd < 0) {
        if (errno != EAGAIN && errno != EINTR)
            perror(what);
        return;
    }
    fresh->m_connected = 1;
    close(fresh->m_fd);
    fresh->m_fd = fd;
}

} // namespace

// ---- Creation ----------------------------------------------------------------------------

Socket* sktInit(int family, int type, int protocol) {
    auto* s = static_cast<Socket*>(calloc(1, sizeof(Socket)));
    if (s == nullptr)
        return nullptr;
    s->m_family = family;
    s->m_type = type;
    s->m_protocol = protocol;

    bool complete = true; // all buffers this family needs were allocated
    switch (family) {
    case AF_INET:
    case AF_LOCAL: {
        size_t size = family == AF_INET ? INET_ADDR_LEN : LOCAL_ADDR_LEN;
        for (sockaddr** slot : {&s->m_sockaddr, &s->m_peeraddr, &s->m_fromaddr, &s->m_destaddr}) {
            *slot = alloc_addr(size);
            if (*slot == nullptr)
                complete = false;
            else
                (*slot)->sa_family = static_cast<sa_family_t>(family);
        }
        s->m_addrlen = static_cast<socklen_t>(size);
        break;
    }
    case AF_PACKET:
        if (type == SOCK_RAW) {
            s->m_sockaddr = alloc_addr(INET_ADDR_LEN);
            s->m_destaddr = alloc_addr(LINK_ADDR_LEN);
            if (s->m_destaddr != nullptr)
                s->m_destaddr->sa_family = AF_PACKET;
            s->m_addrlen = LINK_ADDR_LEN;
        } else if (type == SOCK_PACKET) {
            s->m_sockaddr = alloc_addr(sizeof(sockaddr));
            s->m_destaddr = alloc_addr(sizeof(sockaddr));
            s->m_addrlen = sizeof(sockaddr);
        }
        complete = s->m_destaddr != nullptr;
        break;
    default:
        fprintf(stderr, "Socket::Init():Illegal family: %d\n", family);
        break;
    }
    if (s->m_sockaddr == nullptr) {
        fputs("Socket::Init():Error:'m_sockaddr == 0'\n", stderr);
        free_record(s);
        return nullptr;
    }
    if (!complete) {
        free_record(s);
        return nullptr;
    }

    int fd = socket(family, type, protocol);
    if (fd < 0) {
        perror("socket()");
        free_record(s);
        return nullptr;
    }
    s->m_fd = fd;
    s->m_created = 1;
    return s;
}

Socket* sktNew(int family, int type) {
    return sktInit(family, type, 0);
}

Socket* sktNew_LOCAL(int type, int mode, const char* name) {
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    Socket* s = sktInit(AF_LOCAL, type, 0);
    if (s == nullptr)
        return nullptr;
    s->m_mode = mode;

    if (mode != SKT_MODE_CLIENT) {
        if (!copy_if_fits(s->m_localname, name)) {
            fputs("sktBind_LOCAL():Name too long\n", stderr);
            discard(s);
            return nullptr;
        }
    } else {
        // The file only reserves a name unique on this machine; the socket is then named with
        // that path text in the abstract namespace, and the file goes again at once. The name
        // is limited so that the whole path fits an abstract name.
        if (bounded_len(name, SKT_CLIENT_NAME_MAX) < 0) {
            fprintf(stderr, "Socket::Socket():Bad client name: /tmp/%s_XXXXXX\n", name);
            discard(s);
            return nullptr;
        }
        char path[SKT_NAME_SIZE];
        snprintf(path, sizeof path, "/tmp/%s_XXXXXX", name);
        int fd = mkstemp(path);
        if (fd < 0) {
            fprintf(stderr, "Socket::Socket():Bad client name: %s\n", path);
            discard(s);
            return nullptr;
        }
        close(fd);
        unlink(path);
        copy_if_fits(s->m_localname, path); // fits: at most 5 + 95 + 7 characters
    }

    if (sktBind_LOCAL(s, s->m_localname) != 0) {
        discard(s);
        return nullptr;
    }
    if (mode == SKT_MODE_SERVER)
        sktListen(s); // a datagram server simply does not listen
    return s;
}

Socket* sktNew_RAW(const char* ifname, int protocol) {
    if (ifname == nullptr || bounded_len(ifname, SKT_IFNAME_MAX) < 0) {
        fprintf(stderr, "sktNew_RAW():Bad interface name: %s\n", ifname ? ifname : "(null)");
        return nullptr;
    }
    Socket* s = sktInit(AF_PACKET, SOCK_RAW, htons(static_cast<uint16_t>(protocol)));
    if (s == nullptr)
        return nullptr;
    copy_if_fits(s->m_ifname, ifname);
    ifreq req{};
    copy_if_fits(req.ifr_name, ifname);
    if (ioctl(s->m_fd, SIOCGIFINDEX, &req) < 0) {
        perror("ioctl");
        sktClose(s);
        return nullptr;
    }
    // Not bound: it receives on all interfaces and sends through this one.
    reinterpret_cast<sockaddr_ll*>(s->m_destaddr)->sll_ifindex = req.ifr_ifindex;
    return s;
}

Socket* sktNew_ARCNET(const char* ifname) {
    if (ifname == nullptr || bounded_len(ifname, SKT_PACKET_IFNAME_MAX) < 0) {
        fprintf(stderr, "sktNew_ARCNET():Bad interface name: %s\n", ifname ? ifname : "(null)");
        return nullptr;
    }
    Socket* s = sktInit(AF_PACKET, SOCK_PACKET, htons(ALL_PROTOCOLS));
    if (s == nullptr)
        return nullptr;
    // A SOCK_PACKET address carries the device name in its 14-byte data area.
    s->m_destaddr->sa_family = ARCNET_FAMILY;
    memset(s->m_destaddr->sa_data, 0, sizeof s->m_destaddr->sa_data);
    memcpy(s->m_destaddr->sa_data, ifname, strlen(ifname));
    if (bind(s->m_fd, s->m_destaddr, s->m_addrlen) < 0) {
        perror("bind");
        discard(s);
        return nullptr;
    }
    return s;
}

Socket* sktNew_PSEUDO(int fd) {
    Socket* s = sktInit(AF_LOCAL, SOCK_DGRAM, 0);
    if (s == nullptr)
        return nullptr;
    s->m_mode = SKT_MODE_PSEUDO;
    close(s->m_fd);
    s->m_fd = fd;
    return s;
}

Socket* CreateAfInetServer(int type, int port) {
    Socket* s = sktNew(AF_INET, type);
    if (s == nullptr)
        return nullptr;
    s->m_mode = SKT_MODE_SERVER;
    if (set_int_option(s->m_fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        ErrnoKeeper keep;
        discard(s);
        keep.restore();
        perror("setsockopt( SO_REUSEADDR )");
        return nullptr;
    }
    if (sktBind_PORT(s, port) != 0 || (type == SOCK_STREAM && sktListen(s) != 0)) {
        discard(s);
        return nullptr;
    }
    return s;
}

// ---- Naming, listening, accepting, connecting, closing -----------------------------------

int sktBind_PORT(Socket* s, int port) {
    // Only an IPv4 socket has room for an IPv4 address in m_sockaddr.
    if (s->m_family != AF_INET) {
        fputs("Socket::Bind(): Must be AF_INET socket\n", stderr);
        return -1;
    }
    s->m_port = port;
    auto* in = reinterpret_cast<sockaddr_in*>(s->m_sockaddr);
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s->m_fd, s->m_sockaddr, s->m_addrlen) < 0) {
        perror("bind()");
        return -1;
    }
    return 0;
}

int sktBind_IFE_PORT(Socket* s, const char* addr, int port) {
    if (s->m_family != AF_INET) {
        fputs("Socket::Bind(): Must be AF_INET socket\n", stderr);
        return -1;
    }
    s->m_port = port;
    auto* in = reinterpret_cast<sockaddr_in*>(s->m_sockaddr);
    if (addr == nullptr || inet_aton(addr, &in->sin_addr) == 0) {
        errno = EINVAL;
        perror("inet_aton()");
        return -1;
    }
    in->sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s->m_fd, s->m_sockaddr, s->m_addrlen) < 0) {
        perror("bind()");
        return -1;
    }
    return 0;
}

int sktBind_LOCAL(Socket* s, const char* name) {
    // Only a local socket has the 110-byte address buffers.
    if (s->m_family != AF_LOCAL) {
        fputs("sktBind_LOCAL(): Must be AF_LOCAL socket\n", stderr);
        return -1;
    }
    if (name == nullptr) {
        fputs("sktBind_LOCAL():Null hostname\n", stderr);
        return -1;
    }
    if (!put_abstract_name(s->m_sockaddr, name)) {
        fputs("sktBind_LOCAL():Name too long\n", stderr);
        return -1;
    }
    if (bind(s->m_fd, s->m_sockaddr, LOCAL_ADDR_LEN) < 0) {
        perror("bind()");
        return -1;
    }
    return 0;
}

int sktListen(Socket* s) {
    if (s->m_type != SOCK_STREAM)
        return -1;
    if (listen(s->m_fd, LISTEN_BACKLOG) < 0) {
        perror("listen()");
        return -1;
    }
    return 0;
}

Socket* sktAccept(Socket* listener) {
    // The fresh socket's own descriptor is only a placeholder until accept gives the real one.
    Socket* fresh = sktNew(listener->m_family, listener->m_type);
    if (fresh == nullptr)
        return nullptr;
    int fd = accept(listener->m_fd, fresh->m_sockaddr, &fresh->m_addrlen);
    take_accepted(fresh, fd, "Socket::Accept(void):accept()");
    if (!fresh->m_connected) {
        discard(fresh);
        return nullptr;
    }
    return fresh;
}

Socket* sktAcceptTimeout(Socket* listener, long seconds) {
    Socket* fresh = sktNew(listener->m_family, listener->m_type);
    if (fresh == nullptr)
        return nullptr;
    if (!selectable(listener->m_fd)) {
        fprintf(stderr, "Socket::Accept(long):descriptor %d beyond select()\n", listener->m_fd);
        discard(fresh);
        return nullptr;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(listener->m_fd, &rd);
    timeval tv{};
    tv.tv_sec = seconds;
    int ready = select(listener->m_fd + 1, &rd, nullptr, nullptr, &tv);
    if (ready < 0) {
        perror("Socket::Accept(long):select()");
    } else if (ready > 0) {
        int fd = accept(listener->m_fd, fresh->m_sockaddr, &fresh->m_addrlen);
        take_accepted(fresh, fd, "Socket::Accept(long):accept()");
    }
    if (!fresh->m_connected) {
        discard(fresh);
        return nullptr;
    }
    return fresh;
}

int sktConnectAddr(Socket* s, const struct sockaddr* addr, int port, int seconds) {
    if (s->m_type != SOCK_STREAM) {
        fputs("sktConnectAddr():Socket must be SOCK_STREAM\n", stderr);
        return -1;
    }
    if (!selectable(s->m_fd)) {
        fprintf(stderr, "sktConnectAddr():descriptor %d beyond select()\n", s->m_fd);
        return -1;
    }
    int flags = fcntl(s->m_fd, F_GETFL);
    if (flags < 0) {
        perror("fcntl( F_GETFL )");
        return -1;
    }
    if (fcntl(s->m_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        perror("fcntl( F_SETFL , O_NONBLOCK )");
        fcntl(s->m_fd, F_SETFL, flags);
        return -1;
    }

    if (s->m_family == AF_LOCAL) {
        memcpy(s->m_peeraddr, addr, LOCAL_ADDR_LEN); // the port does not apply
    } else {
        memcpy(s->m_peeraddr, addr, INET_ADDR_LEN);
        reinterpret_cast<sockaddr_in*>(s->m_peeraddr)->sin_port =
            htons(static_cast<uint16_t>(port));
    }

    bool ok = false;
    if (connect(s->m_fd, s->m_peeraddr, s->m_addrlen) == 0) {
        ok = true;
    } else if (errno != EINPROGRESS) {
        // Refused at once (nobody listens on a local name, for one; EAGAIN when the listener's
        // backlog is full). The cause stays in errno for the caller: reporting it may change it.
        const ErrnoKeeper cause;
        perror("fcntl( F_SETFL , O_NONBLOCK )");
        fcntl(s->m_fd, F_SETFL, flags);
        cause.restore();
        return -1;
    } else {
        fd_set rd;
        fd_set wr;
        FD_ZERO(&rd);
        FD_SET(s->m_fd, &rd);
        wr = rd;
        timeval tv{};
        tv.tv_sec = seconds;
        int ready = select(s->m_fd + 1, &rd, &wr, nullptr, &tv);
        if (ready < 0) {
            // A failed select leaves the sets as they were: the descriptor is in both.
            FD_ZERO(&rd);
            FD_SET(s->m_fd, &rd);
            wr = rd;
        }
        bool in_rd = FD_ISSET(s->m_fd, &rd);
        bool in_wr = FD_ISSET(s->m_fd, &wr);
        if (ready == 0) {
            fputs("sktConnectAddr(): select : Nothing ready within timeout period\r\n", stderr);
        } else if (!in_rd && !in_wr) {
            fputs("sktConnectAddr(): socket not readable or writable\r\n", stderr);
        } else {
            // A connection that completed is writable; one that failed is readable and
            // writable with its error pending. Both at once is taken as a failure, whatever
            // the pending error says.
            if (in_rd && in_wr)
                fputs("sktConnectAddr(): select() returned both readable and writable\r\n", stderr);
            int error = 0;
            socklen_t len = sizeof error;
            if (getsockopt(s->m_fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) {
                perror("sktConnectAddr(): getsockopt() < 0");
            } else if (error != 0) {
                errno = error;
                perror("sktConnectAddr(): getsockopt() : Perror(error) ");
            } else {
                ok = !(in_rd && in_wr);
            }
        }
    }

    if (fcntl(s->m_fd, F_SETFL, flags) < 0) {
        perror("fcntl( F_SETFL , original_flags )");
        return -1;
    }
    if (!ok)
        return -1;
    s->m_connected = 1;
    return 0;
}

int sktConnectHost(Socket* s, const char* host, int port, int seconds) {
    if (host == nullptr) {
        fputs("sktConnectHost():Null hostname\n", stderr);
        return -1;
    }
    sockaddr_storage addr{};
    if (s->m_family == AF_LOCAL) {
        addr.ss_family = AF_LOCAL;
        if (!put_abstract_name(reinterpret_cast<sockaddr*>(&addr), host)) {
            fputs("sktConnectHost():Name too long\n", stderr);
            return -1;
        }
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        char service[16];
        snprintf(service, sizeof service, "%d", port);
        addrinfo* answers = nullptr;
        if (getaddrinfo(host, service, &hints, &answers) != 0 || answers == nullptr) {
            perror("getaddrinfo()");
            return -1;
        }
        memcpy(&addr, answers->ai_addr, std::min<size_t>(answers->ai_addrlen, INET_ADDR_LEN));
        freeaddrinfo(answers);
    }
    return sktConnectAddr(s, reinterpret_cast<sockaddr*>(&addr), port, seconds);
}

void sktClose(Socket* s) {
    if (s == nullptr)
        return;
    close(s->m_fd);
    if (s->m_localname[0] != '\0')
        unlink(s->m_localname);
    free_record(s);
}

// ---- Sending and receiving ---------------------------------------------------------------

int sktSendN(Socket* s, const void* data, int count) {
    if (count < 0) {
        fputs("Socket::Send():Bad count\n", stderr);
        return -1;
    }
    ssize_t sent;
    if (s->m_type == SOCK_STREAM) {
        if (!s->m_connected) {
            fputs("Socket::Send():Socket not connected\n", stderr);
            return -1;
        }
        sent = send(s->m_fd, data, static_cast<size_t>(count), 0);
    } else if (s->m_mode == SKT_MODE_PSEUDO) {
        sent = write(s->m_fd, data, static_cast<size_t>(count));
    } else {
        sent = sendto(s->m_fd, data, static_cast<size_t>(count), 0, s->m_destaddr, s->m_addrlen);
    }
    if (sent < 0) {
        if (errno == EAGAIN)
            return -2;
        perror("Socket::Send()");
        return -1;
    }
    return static_cast<int>(sent);
}

int sktSendS(Socket* s, const char* text) {
    return sktSendN(s, text, static_cast<int>(strlen(text)));
}

int sktRecv(Socket* s, void* buffer, int size) {
    if (size < 0) {
        fputs("Socket::Recv():Bad size\n", stderr);
        return -1;
    }
    const auto len = static_cast<size_t>(size);
    const bool stream = s->m_type == SOCK_STREAM;
    if (stream && !s->m_connected) {
        fputs("Socket::Recv():Socket not connected\n", stderr);
        return -1;
    }

    ssize_t got;
    if (s->m_type != SOCK_STREAM && s->m_type != SOCK_RAW && s->m_type != SOCK_PACKET &&
        s->m_mode == SKT_MODE_PSEUDO) {
        got = read(s->m_fd, buffer, len); // not repeated after EINTR
    } else {
        do {
            socklen_t alen = s->m_addrlen;
            if (stream) {
                got = recv(s->m_fd, buffer, len, 0);
            } else if (s->m_type == SOCK_RAW) {
                got = recvfrom(s->m_fd, buffer, len, 0, nullptr, nullptr);
            } else if (s->m_type == SOCK_PACKET) {
                sockaddr scratch = *s->m_destaddr; // the bound device stays in m_destaddr
                got = recvfrom(s->m_fd, buffer, len, 0, &scratch, &alen);
            } else if (s->m_mode == SKT_MODE_CLIENT) {
                got = recvfrom(s->m_fd, buffer, len, 0, s->m_fromaddr, &alen);
            } else {
                // Server: remember the sender so that the next sktSendN answers it.
                got = recvfrom(s->m_fd, buffer, len, 0, s->m_destaddr, &alen);
            }
        } while (got < 0 && errno == EINTR);
    }

    if (got < 0) {
        if (errno == EAGAIN)
            return -2;
        perror(stream ? "Socket::Recv():recv()" : "Socket::Recv():recvfrom()");
        return -1;
    }
    if (stream && got == 0)
        return -1; // the peer closed the connection
    return static_cast<int>(got);
}

int sktSelectRd(int count, Socket** sockets, int ms) {
    fd_set rd;
    FD_ZERO(&rd);
    for (int i = 0; i < count; ++i) {
        sockets[i]->m_readable = 0;
        if (!selectable(sockets[i]->m_fd)) {
            fprintf(stderr, "Socket::SelectRd():descriptor %d beyond select()\n", sockets[i]->m_fd);
            return 0;
        }
        FD_SET(sockets[i]->m_fd, &rd);
    }
    timeval tv = ms_to_timeval(ms);
    int ready = select(FD_SETSIZE, &rd, nullptr, nullptr, &tv);
    if (ready < 0) {
        perror("Socket::SelectRd():select()");
        return 0;
    }
    if (ready == 0)
        return 0;
    for (int i = 0; i < count; ++i) {
        if (FD_ISSET(sockets[i]->m_fd, &rd))
            sockets[i]->m_readable = 1;
    }
    return ready;
}

// ---- Destinations and options ------------------------------------------------------------

int sktSetDest(Socket* s, const char* host, int port) {
    if (host == nullptr) {
        fputs("SetDestAddr:Null hostname\n", stderr);
        return -1;
    }
    if (s->m_family == AF_LOCAL) {
        if (!put_abstract_name(s->m_destaddr, host)) {
            fputs("SetDestAddr:Name too long\n", stderr);
            return -1;
        }
        return 0;
    }
    // Only dotted addresses: a host name is never looked up here.
    in_addr parsed{};
    if (inet_aton(host, &parsed) == 0) {
        errno = EINVAL;
        perror("SetDestAddr:getaddrinfo()");
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = s->m_family;
    hints.ai_socktype = s->m_type;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo* answers = nullptr;
    if (getaddrinfo(host, service, &hints, &answers) != 0 || answers == nullptr) {
        perror("SetDestAddr:getaddrinfo()");
        return -1;
    }
    memcpy(s->m_destaddr, answers->ai_addr, std::min<size_t>(answers->ai_addrlen, INET_ADDR_LEN));
    freeaddrinfo(answers);
    return 0;
}

int sktSetDest_ADDR(Socket* s, const struct sockaddr* addr) {
    memcpy(s->m_destaddr, addr, s->m_family == AF_LOCAL ? LOCAL_ADDR_LEN : INET_ADDR_LEN);
    return 0;
}

void sktSetDest_PORT(Socket* s, int port) {
    // Only an IPv4 address has a port field; in a local address the same bytes are the name.
    if (s->m_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(s->m_destaddr)->sin_port =
            htons(static_cast<uint16_t>(port));
}

int sktSetNonblocking(Socket* s, int on) {
    int flags = fcntl(s->m_fd, F_GETFL);
    if (flags < 0) {
        perror("fcntl( F_GETFL )");
        return -1;
    }
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(s->m_fd, F_SETFL, wanted) < 0) {
        perror("fcntl( F_SETFL , O_NONBLOCK )");
        fcntl(s->m_fd, F_SETFL, flags);
        return -1;
    }
    return 0;
}

int sktSetBcast(Socket* s, int value) {
    if (s->m_type != SOCK_DGRAM) {
        fputs("Socket::SetBcast():Operation attempted on TCP socket...\n", stderr);
        return -1;
    }
    int current = 0;
    socklen_t len = sizeof current;
    if (getsockopt(s->m_fd, SOL_SOCKET, SO_BROADCAST, &current, &len) < 0) {
        perror("getsockopt( SO_BROADCAST )");
        return -1;
    }
    if (set_int_option(s->m_fd, SOL_SOCKET, SO_BROADCAST, value) < 0) {
        perror("setsockopt( SO_BROADCAST )");
        return -1;
    }
    return 0;
}

int sktSetTimeouts(Socket* s, int rcv_ms, int snd_ms) {
    timeval rcv = ms_to_timeval(rcv_ms);
    if (setsockopt(s->m_fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) < 0) {
        perror("setsockopt( SO_RCVTIMEO )");
        return -1;
    }
    timeval snd = ms_to_timeval(snd_ms);
    if (setsockopt(s->m_fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) < 0) {
        perror("setsockopt( SO_SNDTIMEO )");
        return -1;
    }
    return 0;
}

int sktReuse(Socket* s, int value) {
    if (set_int_option(s->m_fd, SOL_SOCKET, SO_REUSEADDR, value) < 0) {
        perror("setsockopt( SO_REUSEADDR )");
        return -1;
    }
    return 0;
}

int sktSetTcpNodelay(Socket* s, int on) {
    set_int_option(s->m_fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); // answer not looked at
    return 0;
}

int sktSetPromiscuous(Socket* s, int on) {
    if (s->m_ifname[0] == '\0') {
        fputs("Socket::SetPromiscuous():no interface specified", stderr);
        return -1;
    }
    // The request's name area holds 15 characters; a longer name is refused, not cut, so
    // that no other interface is switched by accident.
    ifreq req{};
    if (!copy_if_fits(req.ifr_name, s->m_ifname)) {
        fputs("Socket::SetPromiscuous():interface name too long\n", stderr);
        return -1;
    }
    if (ioctl(s->m_fd, SIOCGIFFLAGS, &req) < 0) {
        perror("Socket::SetPromiscuous():ioctl(SIOCGIFFLAGS)");
        return -1;
    }
    if (on)
        req.ifr_flags = static_cast<short>(req.ifr_flags | PROMISC_FLAG);
    else
        req.ifr_flags = static_cast<short>(req.ifr_flags & ~PROMISC_FLAG);
    if (ioctl(s->m_fd, SIOCSIFFLAGS, &req) < 0) {
        perror("Socket::SetPromiscuous():ioctl(SIOCSIFFLAGS)");
        return -1;
    }
    return 0;
}

// ---- Interface queries -------------------------------------------------------------------

int get_ife_info(const char* name, ife_info* info) {
    memset(info, 0, sizeof *info);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket()");
        return -1;
    }
    // Room for 8 interface entries, whatever the size of one entry on this platform.
    std::array<ifreq, IFCONF_ENTRIES> entries{};
    ifconf conf{};
    conf.ifc_len = static_cast<int>(sizeof entries);
    conf.ifc_req = entries.data();
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
        perror("ioctl:SIOCGIFCONF");
        close(fd);
        return -1;
    }
    const ifreq* match = nullptr;
    const size_t listed = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
    if (name != nullptr && bounded_len(name, SKT_IFNAME_MAX) >= 0) {
        for (size_t i = 0; i < listed && i < entries.size(); ++i) {
            if (strncmp(entries[i].ifr_name, name, IFNAMSIZ) == 0) {
                match = &entries[i];
                break;
            }
        }
    }
    if (match == nullptr) {
        close(fd);
        return 1;
    }
    info->ip_addr = reinterpret_cast<const sockaddr_in*>(&match->ifr_addr)->sin_addr.s_addr;

    ifreq req{};
    copy_if_fits(req.ifr_name, name);
    if (ioctl(fd, SIOCGIFNETMASK, &req) < 0) {
        perror("ioctl:SIOCGIFNETMASK");
        close(fd);
        return -1;
    }
    info->netmask = reinterpret_cast<const sockaddr_in*>(&req.ifr_netmask)->sin_addr.s_addr;
    if (ioctl(fd, SIOCGIFBRDADDR, &req) < 0) {
        perror("ioctl:SIOCGIFBRDADDR");
        close(fd);
        return -1;
    }
    info->bcast_addr = reinterpret_cast<const sockaddr_in*>(&req.ifr_broadaddr)->sin_addr.s_addr;
    // The gateway has one Ethernet interface; its hardware address is reported for any name.
    ifreq hw{};
    copy_if_fits(hw.ifr_name, "eth0");
    if (ioctl(fd, SIOCGIFHWADDR, &hw) < 0) {
        perror("ioctl:SIOCGIFHWADDR");
        close(fd);
        return -1;
    }
    memcpy(info->hw_addr, hw.ifr_hwaddr.sa_data, sizeof info->hw_addr);
    close(fd);
    return 0;
}

in_addr_t ife_to_in_addr(const char* name) {
    ifreq req{};
    if (name == nullptr || !copy_if_fits(req.ifr_name, name)) {
        fprintf(stderr, "ife_to_in_addr():Bad interface name: %s\n", name ? name : "(null)");
        return 0;
    }
    Socket* s = sktNew(AF_INET, SOCK_DGRAM);
    if (s == nullptr)
        return 0;
    in_addr_t addr = 0;
    if (ioctl(s->m_fd, SIOCGIFADDR, &req) < 0)
        perror("ioctl");
    else
        addr = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr;
    sktClose(s);
    return addr;
}

in_addr_t string_to_in_addr(const char* text) {
    in_addr addr{};
    if (text == nullptr || inet_aton(text, &addr) == 0)
        return 0;
    return addr.s_addr;
}

const char* in_addr_to_string(in_addr_t addr) {
    in_addr in{};
    in.s_addr = addr;
    return inet_ntoa(in);
}

in_addr_t sktGetPeerAddr(Socket* s) {
    if (s->m_family == AF_LOCAL || s->m_type != SOCK_STREAM)
        return 0;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(s->m_fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0)
        return 0;
    return peer.sin_addr.s_addr;
}

void Perror(const char* text) {
    perror(text);
}
