#include "soapgate/data_client.h"

#include "common/text_field.h"

#include "common/sock_reader.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

// The globals carry the names of the records they hold, as the other users of the client expect;
// inside this file the record types are therefore spelled "struct mex" and "struct mxt".
struct mex mex;
struct mxt mxt;
std::uint8_t protocol = MOD_PROTO_TCP;
Socket* client_skt = nullptr;
std::int32_t bac_obj_qty = -1;

namespace {

constexpr std::size_t DATA_SIZE = sizeof(mex.data);

using Clock = std::chrono::steady_clock;

// Time bounds of the answers. A transaction's answer must be complete DATA_SERVER_REPLY_MS after
// the transaction began (a server that sends a byte now and then is bounded like a silent
// one), and never later than the deadline a caller set for all answers together (both on the
// sktReaderNow clock; 0: none).
long long g_caller_deadline = 0;

// How the last operation ended (clientLastResult).
ClientResult g_result = ClientResult::ok;

// Records how the operation ended and passes its code on.
int ended(ClientResult result, int code) {
    g_result = result;
    return code;
}

// The connection's receive buffer: the layer asks for one byte at a time, and the bytes come
// from here, one poll and one recv per arrival. Bytes beyond an answer stay for the next one;
// they go with the connection.
SktReader g_reader{};

// The reader of a connection: a socket other than the one it reads is a new connection.
SktReader* reader_of(Socket* s) {
    if (g_reader.skt != s) {
        sktReaderInit(&g_reader, s);
    }
    return &g_reader;
}

// Transaction identifier of the next request on the connection. The data server answers with
// the identifier of the request (as the slave side of the message layer does), so an answer
// that belongs to another request is never taken for this one's.
std::uint16_t g_next_trans_id = 0;

// Function codes whose answer carries the number of items asked for: the decoder leaves that
// count in qty, and an answer with another count is not the answer to the request.
constexpr std::array<std::uint8_t, 6> counted_answers{
    MOD_FCN_READ_HOLDING,     MOD_FCN_READ_INPUT,    MOD_FCN_READ_STRINGS,
    MOD_FCN_WORDS_TO_STRINGS, MOD_FCN_READ_PROPERTY, MOD_FCN_WRITE_PROPERTY};

bool answer_counts_items(std::uint8_t fcn) {
    return std::find(counted_answers.begin(), counted_answers.end(), fcn) != counted_answers.end();
}

// What identifies the answer to a request: MBAP identifiers, unit, function code and count.
struct Expected {
    std::uint16_t trans_id;
    std::uint16_t proto_id;
    std::uint8_t node;
    std::uint8_t fcn;
    std::uint16_t qty;
};

int fail(struct mex* m, int code) {
    m->fcn |= 0x80;
    m->data[0] = static_cast<std::uint8_t>(code);
    return code;
}

// After a failed send, a missing, broken or foreign answer, the stream can no longer be trusted
// (the real answer may still be on its way): the connection is closed, and the operations fail
// at once until clientOpen connects again.
void drop_connection() {
    sktReaderInit(&g_reader, nullptr);
    sktClose(client_skt);
    client_skt = nullptr;
    mxt.handle = nullptr;
}

// Decodes the frame in mxt.msg into the request record and checks that it answers the request.
// 0, or the failure code (stored in the record as an exception).
int take_answer(struct mex* m, const Expected& want) {
    const int rc = mod_masterBinToMex(mxt.protocol, m, mxt.msg, mxt.len);
    const bool ours = m->trans_id == want.trans_id && m->proto_id == want.proto_id &&
                      m->node == want.node && (m->fcn & 0x7F) == want.fcn;
    if (!ours) {
        drop_connection();
        return ended(ClientResult::bad_answer, fail(m, MOD_ERR_MASTER_CORRUPT));
    }
    if (rc != 0) {
        // The server's exception answer (the received function code has bit 7, a code follows):
        // the stream is still in step and the connection stays.
        const int fcn_at = mxt.protocol == MOD_PROTO_TCP ? 7 : 1;
        if ((mxt.msg[fcn_at] & 0x80) != 0 && m->data[0] != 0) {
            return ended(ClientResult::refused, m->data[0]);
        }
        // An exception without a code, or a body the decoder could not take.
        drop_connection();
        return ended(ClientResult::bad_answer, fail(m, MOD_ERR_MASTER_CORRUPT));
    }
    if (m->fcn & 0x80 || (answer_counts_items(want.fcn) && m->qty != want.qty)) {
        drop_connection();
        return ended(ClientResult::bad_answer, fail(m, MOD_ERR_MASTER_CORRUPT));
    }
    return ended(ClientResult::ok, 0);
}

// Runs one master transaction on the global transfer state within its time bound: 0, or the
// code of the failure (16 send, 17 no answer, 18 a broken answer or one that does not answer
// this request, or the server's exception code), stored in the record as an exception.
int transact(struct mex* request) {
    long long deadline = sktReaderNow() + DATA_SERVER_REPLY_MS;
    if (g_caller_deadline != 0) {
        deadline = std::min(deadline, g_caller_deadline);
    }
    request->trans_id = g_next_trans_id++;
    request->proto_id = 0;
    if (mod_masterTx(&mxt, request, 0) != 0) {
        if (request->data[0] == MOD_ERR_MASTER_TX) {
            drop_connection();
            return ended(ClientResult::unreachable, request->data[0]);
        }
        // The encoder refused the request: it does not fit a message.
        return ended(ClientResult::value_refused, request->data[0]);
    }
    // The encoder has set qty of codes 106 and 107 from the address.
    const Expected want{request->trans_id, request->proto_id, request->node, request->fcn,
                        request->qty};
    SktReader* reader = reader_of(client_skt);
    // A deadline already past must not read as "none".
    sktReaderSetDeadline(reader, std::max(deadline, 1LL));
    const int rc = mod_masterRx(&mxt, request, MOD_SKIP_CODE);
    sktReaderSetDeadline(reader, 0);
    if (rc != 0) {
        drop_connection();
        // Before the deadline, a receive ends without an answer only when the connection closed
        // or failed; a broken frame is a bad answer.
        const ClientResult result = request->data[0] == MOD_ERR_MASTER_CORRUPT
                                        ? ClientResult::bad_answer
                                    : sktReaderNow() >= deadline ? ClientResult::no_answer
                                                                 : ClientResult::unreachable;
        return ended(result, request->data[0]);
    }
    return take_answer(request, want);
}

// The answer text of the last read: the decoder terminates it, but the data area is read only
// up to its end all the same.
std::string_view answer_text() {
    const char* text = reinterpret_cast<const char*>(mex.data);
    return {text, strnlen(text, DATA_SIZE)};
}

// Fills the global request: node, function code, index space, index and property.
void fill_request(std::uint8_t fcn, std::uint16_t addr, std::int32_t index,
                  std::uint16_t property) {
    mex.node = DATA_SERVER_NODE;
    mex.fcn = fcn;
    mex.addr = addr;
    mex.qty = 0;
    std::memcpy(&mex.data[DATA_SERVER_INDEX_AT], &index, sizeof index);
    std::memcpy(&mex.data[DATA_SERVER_PROPERTY_AT], &property, sizeof property);
}

int read_request(std::uint16_t addr, std::int32_t index, std::uint16_t property) {
    if (client_skt == nullptr) {
        return ended(ClientResult::unreachable, -1);
    }
    fill_request(MOD_FCN_READ_PROPERTY, addr, index, property);
    return transact(&mex) == 0 ? 0 : -1;
}

int write_request(std::uint16_t addr, std::int32_t index, std::uint16_t property,
                  const char* text) {
    if (client_skt == nullptr) {
        return ended(ClientResult::unreachable, -1);
    }
    const std::size_t len = text == nullptr ? 0 : strnlen(text, CLIENT_MAX_WRITE_TEXT + 1);
    if (text == nullptr || len > CLIENT_MAX_WRITE_TEXT) {
        // Would not fit the request message; a cut value would be a wrong value.
        return ended(ClientResult::value_refused, -1);
    }
    fill_request(MOD_FCN_WRITE_PROPERTY, addr, index, property);
    std::memcpy(&mex.data[DATA_SERVER_VALUE_AT], text, len);
    mex.data[DATA_SERVER_VALUE_AT + len] = '\0';
    return transact(&mex) == 0 ? 0 : -1;
}

std::uint16_t space_addr(int by_object) {
    return by_object == 1 ? CLIENT_ADDR_OBJECT : CLIENT_ADDR_CHANNEL;
}

// Number conversions of the answer text, on a terminated copy of it.
struct AnswerCopy {
    char text[DATA_SIZE + 1];
    AnswerCopy() { copy_cut_to_fit(text, sizeof text, answer_text()); }
};

long answer_long() {
    return text_to_number(AnswerCopy().text);
}

float answer_float() {
    return static_cast<float>(std::strtod(AnswerCopy().text, nullptr));
}

int read_float(std::int32_t object, std::uint16_t property, float* out) {
    if (clientReadProperty(object, property) != 0) {
        return -1;
    }
    *out = answer_float();
    return 0;
}

int read_int(std::int32_t object, std::uint16_t property) {
    if (clientReadProperty(object, property) != 0) {
        return -1;
    }
    return static_cast<int>(answer_long());
}

int read_text(std::int32_t object, std::uint16_t property, char* out, std::size_t out_size) {
    if (out == nullptr || out_size == 0 || clientReadProperty(object, property) != 0) {
        return -1;
    }
    return static_cast<int>(copy_cut_to_fit(out, out_size, answer_text()));
}

// Connects within DATA_SERVER_CONNECT_SECONDS. A server whose listen backlog is full refuses a
// local connect at once (EAGAIN) although it is only slow to accept: the connect is tried again,
// with growing pauses, until the connect time is up. Every other refusal is final.
int connect_data_server(Socket* s) {
    using std::chrono::milliseconds;
    const auto give_up = Clock::now() + std::chrono::seconds(DATA_SERVER_CONNECT_SECONDS);
    milliseconds pause{5};
    for (;;) {
        if (sktConnectHost(s, DATA_SERVER_NAME, 0, DATA_SERVER_CONNECT_SECONDS) == 0) {
            return 0;
        }
        if (errno != EAGAIN) {
            return -1;
        }
        const auto left = give_up - Clock::now();
        if (left <= Clock::duration::zero()) {
            return -1;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
        pause = std::min(pause * 2, milliseconds(200));
    }
}

} // namespace

int tx_callback(void* socket, const std::uint8_t* buffer, int count) {
    return sktSendN(static_cast<Socket*>(socket), buffer, count) == count ? 0 : -1;
}

int rx_callback(void* socket, std::uint8_t* buffer, int count) {
    if (socket == nullptr) {
        return -1;
    }
    // Outside a transaction no deadline is set: the socket's own receive time-out bounds it.
    return sktReaderRx(reader_of(static_cast<Socket*>(socket)), buffer, count) == count ? 0 : -1;
}

void clientSetDeadline(int ms) {
    g_caller_deadline = ms > 0 ? sktReaderNow() + ms : 0;
}

int clientAttach(Socket* s) {
    if (s == nullptr) {
        return -1;
    }
    if (client_skt != s) {
        clientClose();
    }
    client_skt = s;
    mod_init(&mxt, protocol, client_skt, rx_callback, tx_callback);
    sktReaderInit(&g_reader, client_skt);
    g_next_trans_id = 0;
    return 0;
}

void clientClose() {
    drop_connection();
}

int clientOpen() {
    // One connection per process: a socket of an earlier call is released first, so that a
    // caller that opens again does not keep the old descriptor for the rest of its life.
    clientClose();
    Socket* s = sktNew_LOCAL(SOCK_STREAM, 0, "client");
    if (s == nullptr) {
        return ended(ClientResult::unreachable, -1);
    }
    // Bound to the new socket before connecting, so that after a failed connect the transfer
    // state never refers to a released socket: later operations fail at their first send.
    clientAttach(s);
    if (connect_data_server(client_skt) != 0) {
        return ended(ClientResult::unreachable, -1);
    }
    sktSetTimeouts(client_skt, DATA_SERVER_REPLY_MS, DATA_SERVER_REPLY_MS);
    g_result = ClientResult::ok; // a count already known is not asked again
    bac_obj_qty = clientGetObjQty();
    if (bac_obj_qty < 0 && g_result == ClientResult::ok) {
        g_result = ClientResult::bad_answer; // a negative count
    }
    return bac_obj_qty < 0 ? -1 : 0;
}

ClientResult clientLastResult() {
    return g_result;
}

int clientConnectionIdle() {
    if (client_skt == nullptr || !client_skt->m_connected || bac_obj_qty < 0 ||
        sktReaderBuffered(reader_of(client_skt)) > 0) {
        return 0;
    }
    pollfd p{client_skt->m_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0 ? 1 : 0;
}

int clientReadProperty(std::int32_t object, std::uint16_t property) {
    return read_request(CLIENT_ADDR_OBJECT, object, property);
}

int clientWriteProperty(std::int32_t object, std::uint16_t property, const char* text) {
    return write_request(CLIENT_ADDR_OBJECT, object, property, text);
}

int clientReadStr(int by_object, std::int32_t index, std::uint16_t property, char* out,
                  std::size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return -1;
    }
    if (read_request(space_addr(by_object), index, property) != 0) {
        return -1;
    }
    copy_cut_to_fit(out, out_size, answer_text());
    return 0;
}

int clientWriteStr(int by_object, std::int32_t index, std::uint16_t property, const char* text) {
    return write_request(space_addr(by_object), index, property, text);
}

int clientSetObjData(std::int32_t object, const float* value) {
    if (value == nullptr) {
        return -1;
    }
    char text[48]; // the longest "%f" of a float: 47 characters
    std::snprintf(text, sizeof text, "%f", static_cast<double>(*value));
    return clientWriteProperty(object, PROP_PRESENT_VALUE, text);
}

int clientGetObjData(std::int32_t object, float* out) {
    return out == nullptr ? -1 : read_float(object, PROP_PRESENT_VALUE, out);
}

int clientGetObjRelinquish(std::int32_t object, float* out) {
    return out == nullptr ? -1 : read_float(object, PROP_RELINQUISH_DEFAULT, out);
}

int clientGetCovIncrement(std::int32_t object, float* out) {
    return out == nullptr ? -1 : read_float(object, PROP_COV_INCREMENT, out);
}

int clientGetObjRange(std::int32_t object, float* low_out, float* high_out) {
    if (low_out == nullptr || high_out == nullptr) {
        return -1;
    }
    float low = 0;
    float high = 0;
    if (read_float(object, PROP_LOW_LIMIT, &low) != 0 ||
        read_float(object, PROP_HIGH_LIMIT, &high) != 0) {
        return -1;
    }
    *low_out = low;
    *high_out = high;
    return 0;
}

int clientGetObjStatus(std::int32_t object, std::uint16_t* out) {
    if (out == nullptr || clientReadProperty(object, PROP_STATUS_FLAGS) != 0) {
        return -1;
    }
    *out = static_cast<std::uint16_t>(answer_long());
    return 0;
}

int clientGetObjDesc(std::int32_t object, char* out, std::size_t out_size) {
    return read_text(object, PROP_DESCRIPTION, out, out_size);
}

int clientGetObjName(std::int32_t object, char* out, std::size_t out_size) {
    return read_text(object, PROP_OBJECT_NAME, out, out_size);
}

int clientGetObjUnits(std::int32_t object) {
    return read_int(object, PROP_UNITS);
}

int clientGetObjType(std::int32_t object) {
    return read_int(object, PROP_OBJECT_TYPE);
}

int clientGetObjInstance(std::int32_t object) {
    return read_int(object, PROP_OBJECT_IDENTIFIER);
}

int clientGetObjIndex(std::int32_t channel) {
    if (read_request(CLIENT_ADDR_CHANNEL, channel, PROP_OBJ_INDEX) != 0) {
        return -1;
    }
    return static_cast<int>(answer_long());
}

int clientGetObjQty() {
    if (bac_obj_qty == -1 && clientReadProperty(0, PROP_OBJ_QTY) == 0) {
        bac_obj_qty = static_cast<std::int32_t>(answer_long());
    }
    return bac_obj_qty;
}

int clientGetDevName(char* out, std::size_t out_size) {
    return read_text(0, PROP_DEV_NAME, out, out_size);
}

int clientGetDevInstance() {
    return read_int(0, PROP_DEV_INSTANCE);
}

int clientGetUdpPort(std::uint16_t* out) {
    if (out == nullptr || clientReadProperty(0, PROP_UDP_PORT) != 0) {
        return -1;
    }
    *out = static_cast<std::uint16_t>(answer_long());
    return 0;
}

int clientGetTTL(std::int32_t* out) {
    if (out == nullptr || clientReadProperty(0, PROP_TTL) != 0) {
        return -1;
    }
    *out = static_cast<std::int32_t>(answer_long());
    return 0;
}

int clientGetBbmdIpAddress(std::uint32_t* out) {
    if (out == nullptr || clientReadProperty(0, PROP_BBMD_IP) != 0) {
        return -1;
    }
    const std::string_view answer = answer_text();
    char text[INET_ADDRSTRLEN];
    if (answer.size() >= sizeof text) {
        return -1; // longer than any dotted IPv4 address
    }
    copy_cut_to_fit(text, sizeof text, answer);
    in_addr addr{};
    if (inet_pton(AF_INET, text, &addr) != 1) {
        return -1;
    }
    std::memcpy(out, &addr.s_addr, sizeof *out);
    return 0;
}

int clientModbusXfer(struct mex* request) {
    if (client_skt == nullptr || request == nullptr) {
        return -1;
    }
    return transact(request);
}

int clientRawXfer(struct mxt* record) {
    if (client_skt == nullptr || record == nullptr || record->tx_len < 0 ||
        static_cast<std::size_t>(record->tx_len) > sizeof record->tx) {
        return -1;
    }
    if (sktSendN(client_skt, record->tx, record->tx_len) < 0) {
        return -1;
    }
    // One receive: the next bytes of the connection, those already buffered first.
    SktReader* reader = reader_of(client_skt);
    if (sktReaderBuffered(reader) == 0 && sktReaderFill(reader, -1) <= 0) {
        record->len = -1;
        return -1;
    }
    record->len = sktReaderTake(reader, record->msg, static_cast<int>(sizeof record->msg));
    return 0;
}
