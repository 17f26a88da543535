// Socket layer: one heap record, the Socket, over BSD sockets for five kinds of endpoint:
// IPv4 stream and datagram sockets, local (AF_LOCAL) sockets named in the Linux abstract
// namespace, raw link-layer sockets (AF_PACKET/SOCK_RAW), old-style packet sockets
// (AF_PACKET/SOCK_PACKET) and pseudo sockets that wrap an open descriptor (pipe, terminal).
//
// Ownership: every creation function returns a Socket that the caller owns and releases with
// sktClose (which closes the descriptor and frees the address buffers). in_addr_to_string
// returns a buffer shared by all calls.
//
// Concurrency: no locks and no global state of the layer's own; a Socket is used by one thread
// at a time. A process that forks shares the descriptor with its child; each closes its copy.
//
// Results: 0 or a count for success, -1 for failure, -2 from the send and receive functions
// when the operation would block (or a time-out set with sktSetTimeouts expired); creation
// functions return null on failure. Failed system calls are reported with perror and a fixed
// text naming the operation; refused arguments print a fixed text on standard error.
//
// Local names: every local address the layer builds is abstract: byte 0 of the 108-byte path
// area is zero, the name follows from byte 1 (at most 107 characters, the rest zero), and the
// length given to the system is always 110. A longer name is refused, never cut.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// Sizes of the record's buffers and of the names that fit into them.
inline constexpr int SKT_NAME_SIZE = 128;        // m_ifname, m_localname (127 characters)
inline constexpr int SKT_LOCAL_NAME_MAX = 107;   // abstract name: 108-byte path area less byte 0
inline constexpr int SKT_LOCAL_ADDRLEN = 110;    // 2-byte family + 108-byte path
inline constexpr int SKT_CLIENT_NAME_MAX = 95;   // "/tmp/" + name + "_XXXXXX" within 107
inline constexpr int SKT_IFNAME_MAX = 15;        // interface request name area, 16 bytes
inline constexpr int SKT_PACKET_IFNAME_MAX = 13; // 14-byte data area of a SOCK_PACKET address

// m_mode values: how datagrams are received and whether write/read replace send/recv.
inline constexpr int SKT_MODE_CLIENT = 0;
inline constexpr int SKT_MODE_SERVER = 1;
inline constexpr int SKT_MODE_PSEUDO = 2;

struct Socket {
    int m_connected;                 // 1 once a stream socket is connected or was accepted
    int m_created;                   // 1 once the descriptor exists
    int m_readable;                  // set by sktSelectRd: 1 when the last wait found input here
    int m_fd;                        // the descriptor
    int m_family;                    // AF_LOCAL (1), AF_INET (2) or AF_PACKET (17)
    int m_type;                      // SOCK_STREAM, SOCK_DGRAM, SOCK_RAW or SOCK_PACKET
    int m_protocol;                  // protocol number given at creation
    int m_mode;                      // SKT_MODE_CLIENT, SKT_MODE_SERVER or SKT_MODE_PSEUDO
    int m_port;                      // port of the last sktBind_PORT / sktBind_IFE_PORT
    char m_ifname[SKT_NAME_SIZE];    // interface of a raw socket (and of sktSetPromiscuous)
    char m_localname[SKT_NAME_SIZE]; // local name; sktClose removes a file of that name
    socklen_t m_addrlen;             // 16 (IPv4, SOCK_PACKET), 110 (local) or 20 (SOCK_RAW)
    struct sockaddr* m_sockaddr;     // own address (bind); for an accepted socket the peer's
    struct sockaddr* m_peeraddr;     // address a stream socket connects to
    struct sockaddr* m_fromaddr;     // sender of the last datagram received in client mode
    struct sockaddr* m_destaddr;     // datagram destination; in server mode the last sender;
                                     // for raw sockets the link-layer address with the ifindex
};

// What get_ife_info reports for one interface; addresses in network byte order.
struct ife_info {
    in_addr_t ip_addr;        // the interface's IPv4 address
    in_addr_t netmask;        // its network mask
    in_addr_t bcast_addr;     // its broadcast address
    unsigned char hw_addr[6]; // the hardware address of the interface "eth0"
};

// ---- Creation ----------------------------------------------------------------------------

// New socket of any family (AF_LOCAL, AF_INET, AF_PACKET with SOCK_RAW or SOCK_PACKET) with its
// zeroed address buffers; null on failure.
Socket* sktInit(int family, int type, int protocol);
// sktInit(family, type, 0).
Socket* sktNew(int family, int type);
// Named local socket. Mode 0 (client): bound to a unique abstract name "/tmp/NAME_XXXXXX"
// reserved through mkstemp (the file is removed at once); NAME has at most 95 characters.
// Mode 1 (server): bound to NAME (at most 107 characters) and, for a stream, listening.
// A null or empty name returns null without a message.
Socket* sktNew_LOCAL(int type, int mode, const char* name);
// Raw link-layer socket sending through the interface IFNAME (at most 15 characters); the
// protocol is given in host order (ETH_P_ALL, ETH_P_IP, ...).
Socket* sktNew_RAW(const char* ifname, int protocol);
// SOCK_PACKET socket bound to the interface IFNAME (at most 13 characters).
Socket* sktNew_ARCNET(const char* ifname);
// Wraps an open descriptor (pipe, terminal): sends write, receives read; sktClose closes it.
Socket* sktNew_PSEUDO(int fd);
// IPv4 server on all local addresses: SO_REUSEADDR, bound to PORT, listening when a stream.
Socket* CreateAfInetServer(int type, int port);

// ---- Naming, listening, accepting, connecting, closing -----------------------------------

// Binds an IPv4 socket to PORT on all local addresses.
int sktBind_PORT(Socket* s, int port);
// Binds an IPv4 socket to the dotted address ADDR and PORT.
int sktBind_IFE_PORT(Socket* s, const char* addr, int port);
// Binds a local socket to the abstract NAME (at most 107 characters).
int sktBind_LOCAL(Socket* s, const char* name);
// listen with a backlog of 5; -1 without a message for a socket that is not a stream.
int sktListen(Socket* s);
// Accepts one connection (blocking unless the listener is non-blocking); the new Socket is
// connected, mode 0, and holds the peer's address in m_sockaddr.
Socket* sktAccept(Socket* listener);
// As sktAccept, waiting at most SECONDS whole seconds (0 polls); null on time-out or failure.
Socket* sktAcceptTimeout(Socket* listener, long seconds);
// Connects a stream socket to ADDR (110 bytes for a local socket, a sockaddr_in otherwise,
// whose port is replaced by PORT) within SECONDS; the descriptor's status flags are the same
// afterwards as before. A connect refused at once leaves its cause in errno (EAGAIN: a local
// listener's backlog is full; the caller may try again).
int sktConnectAddr(Socket* s, const struct sockaddr* addr, int port, int seconds);
// Connects to HOST: the abstract name for a local socket, else a host resolved by getaddrinfo.
int sktConnectHost(Socket* s, const char* host, int port, int seconds);
// Closes the descriptor, frees the record and removes the file named by m_localname, if any.
// Null does nothing.
void sktClose(Socket* s);

// ---- Sending and receiving ---------------------------------------------------------------

// One send (stream), write (pseudo) or sendto m_destaddr (others): the count sent, -2 would
// block, -1 failure. Streams must be connected.
int sktSendN(Socket* s, const void* data, int count);
// sktSendN of the text without its terminator.
int sktSendS(Socket* s, const char* text);
// One receive of at most SIZE bytes (repeated after EINTR except in pseudo mode): the count,
// -2 would block or time-out, -1 failure or (stream) peer closed.
int sktRecv(Socket* s, void* buffer, int size);
// Waits at most MS milliseconds for input on COUNT sockets; sets m_readable on each. Returns the
// number of ready descriptors, 0 on time-out or failure. Descriptors must be below FD_SETSIZE.
int sktSelectRd(int count, Socket** sockets, int ms);

// ---- Destinations and options ------------------------------------------------------------

// Local socket: abstract name HOST. Otherwise HOST must be a dotted IPv4 address.
int sktSetDest(Socket* s, const char* host, int port);
// Copies 110 bytes (local socket) or 16 bytes (other families) into m_destaddr; 0.
int sktSetDest_ADDR(Socket* s, const struct sockaddr* addr);
// Sets the port of m_destaddr (IPv4 sockets).
void sktSetDest_PORT(Socket* s, int port);
int sktSetNonblocking(Socket* s, int on);
// SO_BROADCAST; datagram sockets only.
int sktSetBcast(Socket* s, int value);
// SO_RCVTIMEO and SO_SNDTIMEO in milliseconds; 0 means no time-out.
int sktSetTimeouts(Socket* s, int rcv_ms, int snd_ms);
int sktReuse(Socket* s, int value);
// TCP_NODELAY on or off; always 0.
int sktSetTcpNodelay(Socket* s, int on);
// IFF_PROMISC on m_ifname (at most 15 characters).
int sktSetPromiscuous(Socket* s, int on);

// ---- Interface queries -------------------------------------------------------------------

// Fills INFO for the interface NAME among the first 8 configured ones: 0 found, 1 no such
// interface, -1 failure. hw_addr is always the address of "eth0".
int get_ife_info(const char* name, ife_info* info);
// IPv4 address of the interface NAME; 0 on failure.
in_addr_t ife_to_in_addr(const char* name);
// Parsed dotted address; 0 when TEXT is not an address.
in_addr_t string_to_in_addr(const char* text);
// Dotted text in a buffer that the next call overwrites.
const char* in_addr_to_string(in_addr_t addr);
// IPv4 address of a connected stream's peer; 0 for local or non-stream sockets or no peer.
in_addr_t sktGetPeerAddr(Socket* s);
// perror(text).
void Perror(const char* text);
