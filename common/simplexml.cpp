// Event-driven XML parser over a text in memory; see simplexml.h.
//
// The parser reads the caller's text in place, once, front to back. Tokens are read into the
// value buffer with their references decoded. The common tokens (text, tag and attribute names,
// attribute values, end tags) are scanned with a byte-class table: one table look-up per byte
// finds the next byte that ends the token, starts a reference or ends a line, and the run of
// plain bytes before it is appended to the value buffer in one piece. An element keeps its name
// in a small array of its own stack frame (long names on the heap) and its end tag is matched
// in place against that name. The rarer constructs (references, processing instructions,
// comments, declarations) are read byte by byte.
#include "common/simplexml.h"

#include "common/resource.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Token kinds, as kept in XmlParser::token_kind.
constexpr int32_t TOKEN_START_TAG = 0;   // "<" and a name (content)
constexpr int32_t TOKEN_TAG_CLOSE = 1;   // ">" closing a start tag (tag)
constexpr int32_t TOKEN_END = 2;         // "/>" (tag) or "</name>" (content)
constexpr int32_t TOKEN_PI = 3;          // "<?" ... "?>" (content)
constexpr int32_t TOKEN_DOCTYPE = 4;     // "<!DOCTYPE" ... ">" (content)
constexpr int32_t TOKEN_COMMENT = 5;     // "<!--" ... "-->" (content)
constexpr int32_t TOKEN_ATTRIBUTE = 6;   // name = "value" (tag)
constexpr int32_t TOKEN_TEXT = 7;        // text up to the next "<" (content)
constexpr int32_t TOKEN_DECLARATION = 8; // any other "<!" ... ">" (content)

constexpr int32_t VALUE_BUFFER_START = 512;

constexpr std::array<const char*, 15> error_descriptions = {
    nullptr,                                // 0 XML_ERR_NONE
    "parsing has not yet started",          // 1
    "out of memory",                        // 2
    "unexpected end of xml data",           // 3
    "illegal use of ampersand (&)",         // 4
    "unicode characters are not supported", // 5
    "greater than sign (>) expected",       // 6
    "quote (either ' or \") expected",      // 7
    "illegal xml handler specified",        // 8
    "xml parser not initialized",           // 9
    "no document tag found",                // 10
    "mismatched end tag",                   // 11
    "attribute expected",                   // 12
    "equal sign (=) expected",              // 13
    "elements nested too deeply",           // 14 XML_ERR_TOO_DEEP
};

struct Entity {
    std::string_view name; // what follows the "&"
    char value;
};
// Checked in this order; "amp;" before "apos;" keeps the look-ahead short for the common case.
constexpr std::array<Entity, 5> entities = {{
    {"amp;", '&'},
    {"apos;", '\''},
    {"gt;", '>'},
    {"lt;", '<'},
    {"quot;", '"'},
}};

// The entity whose name (with its ";") the text from p on starts with, or null.
const Entity* named_entity_at(const unsigned char* p, const unsigned char* end) {
    const auto left = static_cast<size_t>(end - p);
    for (const Entity& entity : entities)
        if (left >= entity.name.size() &&
            std::memcmp(p, entity.name.data(), entity.name.size()) == 0)
            return &entity;
    return nullptr;
}

// --- value buffer -------------------------------------------------------------------------

XmlValueBuffer* createSimpleXmlValueBuffer() {
    auto* buffer = static_cast<XmlValueBuffer*>(std::calloc(1, sizeof(XmlValueBuffer)));
    if (buffer == nullptr)
        return nullptr;
    buffer->storage = static_cast<char*>(std::malloc(VALUE_BUFFER_START));
    if (buffer->storage == nullptr) {
        std::free(buffer);
        return nullptr;
    }
    buffer->capacity = VALUE_BUFFER_START;
    return buffer;
}

void destroySimpleXmlValueBuffer(XmlValueBuffer* buffer) {
    if (buffer == nullptr)
        return;
    std::free(buffer->storage);
    std::free(buffer);
}

void clearSimpleXmlValueBuffer(XmlValueBuffer* buffer) {
    buffer->length = 0;
}

// Doubles the capacity; false (buffer unchanged) when memory is short or the capacity would
// leave the signed 32-bit range.
bool growSimpleXmlValueBuffer(XmlValueBuffer* buffer) {
    if (buffer->capacity > INT32_MAX / 2)
        return false;
    const int32_t capacity = buffer->capacity * 2;
    auto* storage = static_cast<char*>(std::realloc(buffer->storage, capacity));
    if (storage == nullptr)
        return false;
    buffer->storage = storage;
    buffer->capacity = capacity;
    return true;
}

bool appendCharToSimpleXmlValueBuffer(XmlValueBuffer* buffer, char c) {
    if (buffer->length == buffer->capacity && !growSimpleXmlValueBuffer(buffer))
        return false;
    buffer->storage[buffer->length++] = c;
    return true;
}

// Appends count bytes (which may include zero bytes).
bool appendStringToSimpleXmlValueBuffer(XmlValueBuffer* buffer, const char* text, int32_t count) {
    while (buffer->capacity - buffer->length < count) {
        if (!growSimpleXmlValueBuffer(buffer))
            return false;
    }
    std::memcpy(buffer->storage + buffer->length, text, static_cast<size_t>(count));
    buffer->length += count;
    return true;
}

bool zeroTerminateSimpleXmlValueBuffer(XmlValueBuffer* buffer) {
    if (buffer->length == buffer->capacity && !growSimpleXmlValueBuffer(buffer))
        return false;
    buffer->storage[buffer->length] = '\0';
    return true;
}

// The contents, zero-terminated, in the buffer's own storage; null when it cannot grow.
const char* getInternalSimpleXmlValueBufferContents(XmlValueBuffer* buffer) {
    if (!zeroTerminateSimpleXmlValueBuffer(buffer))
        return nullptr;
    return buffer->storage;
}

// Copies at most size-1 characters and a terminator into the caller's array.
[[maybe_unused]] void getSimpleXmlValueBufferContents(const XmlValueBuffer* buffer, char* out,
                                                      int32_t size) {
    if (out == nullptr || size <= 0)
        return;
    const int32_t count = buffer->length < size - 1 ? buffer->length : size - 1;
    std::memcpy(out, buffer->storage, static_cast<size_t>(count));
    out[count] = '\0';
}

[[maybe_unused]] int32_t getSimpleXmlValueBufferContentLength(const XmlValueBuffer* buffer) {
    return buffer->length + 1;
}

// --- raw input ----------------------------------------------------------------------------

bool at_end(const XmlParser* parser) {
    return parser->read_position >= parser->input_length;
}

unsigned char input_byte(const XmlParser* parser, int32_t position) {
    return static_cast<unsigned char>(parser->input[position]);
}

// The byte offset bytes past the read position, 0 outside the text.
int peekInputCharAt(const XmlParser* parser, int32_t offset) {
    const int64_t position = int64_t{parser->read_position} + offset;
    if (position >= parser->input_length)
        return 0;
    return input_byte(parser, static_cast<int32_t>(position));
}

int peekInputChar(const XmlParser* parser) {
    return peekInputCharAt(parser, 0);
}

// A line ends at LF, and at a CR not followed by LF (CR LF counts once, at its LF). A CR that
// is the last byte of the text counts nothing.
bool ends_line(const XmlParser* parser, int32_t position) {
    const unsigned char c = input_byte(parser, position);
    if (c == '\n')
        return true;
    return c == '\r' && position + 1 < parser->input_length &&
           input_byte(parser, position + 1) != '\n';
}

void skipInputChar(XmlParser* parser) {
    if (at_end(parser))
        return;
    if (ends_line(parser, parser->read_position))
        ++parser->line_counter;
    ++parser->read_position;
}

void skipInputChars(XmlParser* parser, int32_t count) {
    while (count-- > 0)
        skipInputChar(parser);
}

// One raw byte; at the end of the text sets code 3 and yields 0.
int readInputChar(XmlParser* parser) {
    if (at_end(parser)) {
        parser->error_code = XML_ERR_UNEXPECTED_END;
        return 0;
    }
    const int c = input_byte(parser, parser->read_position);
    skipInputChar(parser);
    return c;
}

bool addNextTokenCharValue(XmlParser* parser, int c) {
    if (!appendCharToSimpleXmlValueBuffer(parser->value_buffer, static_cast<char>(c))) {
        parser->error_code = XML_ERR_OUT_OF_MEMORY;
        return false;
    }
    return true;
}

bool addNextTokenStringValue(XmlParser* parser, const char* text, int32_t count) {
    if (!appendStringToSimpleXmlValueBuffer(parser->value_buffer, text, count)) {
        parser->error_code = XML_ERR_OUT_OF_MEMORY;
        return false;
    }
    return true;
}

// --- characters and references ------------------------------------------------------------

bool fail(XmlParser* parser, int32_t code) {
    parser->error_code = code;
    return false;
}

int hex_digit(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int decimal_digit(int c) {
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

// "&#" has been read: decimal digits, or "x" and hexadecimal digits (possibly none), up to ";".
bool read_numeric_reference(XmlParser* parser) {
    if (at_end(parser))
        return fail(parser, XML_ERR_AMPERSAND);
    int c = readInputChar(parser);
    int base = 10;
    int (*digit)(int) = decimal_digit;
    int value = 0;
    if (c == 'x') {
        base = 16;
        digit = hex_digit;
    } else {
        value = decimal_digit(c);
        if (value < 0)
            return fail(parser, XML_ERR_AMPERSAND);
    }
    for (;;) {
        if (at_end(parser))
            return fail(parser, XML_ERR_AMPERSAND);
        c = readInputChar(parser);
        if (c == ';')
            break;
        const int d = digit(c);
        if (d < 0)
            return fail(parser, XML_ERR_AMPERSAND);
        // Any value past 255 is refused at the ";", however many digits follow; stop growing.
        value = value > 255 ? 256 : value * base + d;
    }
    if (value > 255)
        return fail(parser, XML_ERR_UNICODE);
    return addNextTokenCharValue(parser, value);
}

// "&" has been read: one of the five entity names or a numeric reference.
bool read_reference(XmlParser* parser) {
    if (peekInputChar(parser) == '#') {
        skipInputChar(parser);
        return read_numeric_reference(parser);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(parser->input) + parser->read_position;
    const Entity* entity = named_entity_at(p, p + (parser->input_length - parser->read_position));
    if (entity == nullptr)
        return fail(parser, XML_ERR_AMPERSAND);
    // Entity names hold no line end: consuming them counts no line.
    parser->read_position += static_cast<int32_t>(entity->name.size());
    return addNextTokenCharValue(parser, entity->value);
}

// One character, with reference decoding, appended to the value buffer.
bool readChar(XmlParser* parser) {
    const int c = readInputChar(parser);
    if (parser->error_code != XML_ERR_NONE)
        return false;
    if (c == '&')
        return read_reference(parser);
    return addNextTokenCharValue(parser, c);
}

// Reads characters into the value buffer until a byte for which stop() holds stands at the read
// position (it is not consumed); the text ending first fails with code 3. Plain runs are
// appended in one piece; "&" goes through readChar. stop() must not hold for "&".
template <typename Stop> bool read_chars_until(XmlParser* parser, Stop stop) {
    const auto* in = reinterpret_cast<const unsigned char*>(parser->input);
    const int32_t length = parser->input_length;
    for (;;) {
        int32_t position = parser->read_position;
        const int32_t start = position;
        int32_t lines = 0;
        while (position < length) {
            const unsigned char c = in[position];
            if (stop(c) || c == '&')
                break;
            if (c == '\n' || (c == '\r' && position + 1 < length && in[position + 1] != '\n'))
                ++lines;
            ++position;
        }
        parser->read_position = position;
        parser->line_counter += lines;
        if (position > start &&
            !addNextTokenStringValue(parser, parser->input + start, position - start))
            return false;
        if (position >= length)
            return fail(parser, XML_ERR_UNEXPECTED_END);
        if (stop(in[position]))
            return true;
        if (!readChar(parser))
            return false;
    }
}

// Like read_chars_until(c == first), continuing until the whole closing sequence stands at the
// read position; the sequence is then consumed.
bool read_chars_until_sequence(XmlParser* parser, std::string_view closing) {
    const auto first = static_cast<unsigned char>(closing[0]);
    for (;;) {
        if (!read_chars_until(parser, [first](unsigned char c) { return c == first; }))
            return false;
        int32_t i = 1;
        const auto size = static_cast<int32_t>(closing.size());
        while (i < size && peekInputCharAt(parser, i) == static_cast<unsigned char>(closing[i]))
            ++i;
        if (i == size) {
            skipInputChars(parser, size);
            return true;
        }
        if (!readChar(parser))
            return false;
    }
}

// --- byte classes -------------------------------------------------------------------------

// What a byte may do to a token. A scanner stops at the first byte whose class meets its mask.
enum ByteClass : uint16_t {
    BYTE_SPACE = 1 << 0,  // 0 to 32: ends names, skipped as whitespace
    BYTE_LINE = 1 << 1,   // LF and CR: may end a line
    BYTE_AMP = 1 << 2,    // "&": starts a reference
    BYTE_LT = 1 << 3,     // "<"
    BYTE_GT = 1 << 4,     // ">"
    BYTE_SLASH = 1 << 5,  // "/"
    BYTE_EQUALS = 1 << 6, // "="
    BYTE_DQUOTE = 1 << 7, // '"'
    BYTE_SQUOTE = 1 << 8, // "'"
    BYTE_LF = 1 << 9,     // LF alone (for the block scans, which tell LF from CR)
    BYTE_CR = 1 << 10,    // CR alone
};

constexpr std::array<uint16_t, 256> byte_classes = [] {
    std::array<uint16_t, 256> table{};
    for (int c = 0; c <= ' '; ++c)
        table[c] |= BYTE_SPACE;
    table['\n'] |= BYTE_LINE | BYTE_LF;
    table['\r'] |= BYTE_LINE | BYTE_CR;
    table['&'] |= BYTE_AMP;
    table['<'] |= BYTE_LT;
    table['>'] |= BYTE_GT;
    table['/'] |= BYTE_SLASH;
    table['='] |= BYTE_EQUALS;
    table['"'] |= BYTE_DQUOTE;
    table['\''] |= BYTE_SQUOTE;
    return table;
}();

uint16_t byte_class(unsigned char c) {
    return byte_classes[c];
}

// Where each token read character by character ends (the byte is not part of the token).
constexpr uint16_t STOP_TEXT = BYTE_LT;
constexpr uint16_t STOP_TAG_NAME = BYTE_SPACE | BYTE_SLASH | BYTE_GT;
constexpr uint16_t STOP_END_TAG_NAME = BYTE_SPACE | BYTE_GT;
constexpr uint16_t STOP_ATTRIBUTE_NAME = BYTE_SPACE | BYTE_EQUALS;

// The bytes of a 16-byte block whose class meets Mask, one bit each (bit i: byte i).
#if defined(__SSE2__)
// The bytes of v equal to c, added to hit.
[[gnu::always_inline]] inline __m128i add_equal(__m128i hit, __m128i v, char c) {
    return _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
}

template <uint16_t Mask>
[[gnu::always_inline]] inline unsigned block_stops(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_setzero_si128();
    if constexpr ((Mask & BYTE_SPACE) != 0) // bytes 0 to 32: min(v, 32) == v
        hit = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(' ')), v);
    else if constexpr ((Mask & BYTE_LINE) != 0)
        hit = add_equal(add_equal(hit, v, '\n'), v, '\r');
    if constexpr ((Mask & BYTE_LF) != 0)
        hit = add_equal(hit, v, '\n');
    if constexpr ((Mask & BYTE_CR) != 0)
        hit = add_equal(hit, v, '\r');
    if constexpr ((Mask & BYTE_AMP) != 0)
        hit = add_equal(hit, v, '&');
    if constexpr ((Mask & BYTE_LT) != 0)
        hit = add_equal(hit, v, '<');
    if constexpr ((Mask & BYTE_GT) != 0)
        hit = add_equal(hit, v, '>');
    if constexpr ((Mask & BYTE_SLASH) != 0)
        hit = add_equal(hit, v, '/');
    if constexpr ((Mask & BYTE_EQUALS) != 0)
        hit = add_equal(hit, v, '=');
    if constexpr ((Mask & BYTE_DQUOTE) != 0)
        hit = add_equal(hit, v, '"');
    if constexpr ((Mask & BYTE_SQUOTE) != 0)
        hit = add_equal(hit, v, '\'');
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
constexpr int32_t BLOCK = 16;
#endif

// The first byte from p on whose class meets Mask, or end. Whole 16-byte blocks are tested at
// once where the processor has vector compares; the last bytes of the text one at a time.
template <uint16_t Mask>
[[gnu::always_inline]] inline const unsigned char* find_class(const unsigned char* p,
                                                              const unsigned char* end) {
#if defined(__SSE2__)
    while (end - p >= BLOCK) {
        const unsigned stops = block_stops<Mask>(p);
        if (stops != 0)
            return p + __builtin_ctz(stops);
        p += BLOCK;
    }
#else
    while (end - p >= 4) {
        if ((byte_class(p[0]) & Mask) != 0)
            return p;
        if ((byte_class(p[1]) & Mask) != 0)
            return p + 1;
        if ((byte_class(p[2]) & Mask) != 0)
            return p + 2;
        if ((byte_class(p[3]) & Mask) != 0)
            return p + 3;
        p += 4;
    }
#endif
    while (p < end && (byte_class(*p) & Mask) == 0)
        ++p;
    return p;
}

// Whether the line-end byte at p ends a line: LF does, CR does when a byte other than LF
// follows it.
bool line_ends_at(const unsigned char* p, const unsigned char* end) {
    return *p == '\n' || (p + 1 < end && p[1] != '\n');
}

// The first byte from p on whose class meets Mask, or end, adding the line ends passed to
// *lines. Mask holds neither whitespace nor line ends: those are passed over and counted. In
// whole blocks every line end is counted from the block's bits, without scanning again.
template <uint16_t Mask>
[[gnu::always_inline]] inline const unsigned char*
find_class_counting_lines(const unsigned char* p, const unsigned char* end, int32_t* lines) {
    static_assert((Mask & (BYTE_SPACE | BYTE_LINE)) == 0);
    int32_t count = 0;
#if defined(__SSE2__)
    // More than a block left: a CR at a block's last byte can look at the byte after it.
    while (end - p > BLOCK) {
        const unsigned stops = block_stops<Mask>(p);
        const unsigned before = (stops - 1) & ~stops; // the bytes before the first stop
        if ((block_stops<BYTE_LINE>(p) & before) != 0) {
            const unsigned lf = block_stops<BYTE_LF>(p) & before;
            unsigned lone_cr = block_stops<BYTE_CR>(p) & before & ~(lf >> 1);
            if ((lone_cr & 0x8000) != 0 && p[BLOCK] == '\n') // CR LF across the block's end
                lone_cr &= 0x7fff;
            for (unsigned ends = lf | lone_cr; ends != 0; ends &= ends - 1)
                ++count;
        }
        if (stops != 0) {
            *lines += count;
            return p + __builtin_ctz(stops);
        }
        p += BLOCK;
    }
#endif
    for (;;) {
        p = find_class<Mask | BYTE_LINE>(p, end);
        if (p == end || (byte_class(*p) & Mask) != 0)
            break;
        count += line_ends_at(p, end) ? 1 : 0;
        ++p;
    }
    *lines += count;
    return p;
}

const unsigned char* input_begin(const XmlParser* parser) {
    return reinterpret_cast<const unsigned char*>(parser->input);
}

const unsigned char* input_end(const XmlParser* parser) {
    return input_begin(parser) + parser->input_length;
}

const unsigned char* read_pointer(const XmlParser* parser) {
    return input_begin(parser) + parser->read_position;
}

void set_read_pointer(XmlParser* parser, const unsigned char* p) {
    parser->read_position = static_cast<int32_t>(p - input_begin(parser));
}

// Runs of at most this many bytes are moved in one fixed-size piece.
constexpr int32_t SHORT_RUN = 16;

// Appends count input bytes to the value buffer. Short runs (most names and values) are copied
// as one fixed 16-byte move when both the buffer and the text have room for it: the bytes past
// the run land in the buffer's spare capacity and are not counted.
[[gnu::always_inline]] inline bool append_run(XmlParser* parser, const unsigned char* from,
                                              int32_t count) {
    XmlValueBuffer* buffer = parser->value_buffer;
    if (count <= SHORT_RUN && buffer->capacity - buffer->length >= SHORT_RUN &&
        input_end(parser) - from >= SHORT_RUN) {
        std::memcpy(buffer->storage + buffer->length, from, SHORT_RUN);
        buffer->length += count;
        return true;
    }
    return addNextTokenStringValue(parser, reinterpret_cast<const char*>(from), count);
}

// Reads characters into the value buffer until a byte whose class meets Stop stands at the read
// position (it is not consumed); the text ending first fails with code 3. Runs of plain bytes
// are appended in one piece and the line ends inside them counted; "&" goes through readChar.
// Stop must not hold for "&".
template <uint16_t Stop> bool read_chars_until_class(XmlParser* parser) {
    static_assert((Stop & BYTE_AMP) == 0);
    const unsigned char* const end = input_end(parser);
    for (;;) {
        const unsigned char* const start = read_pointer(parser);
        const unsigned char* p;
        if constexpr ((Stop & BYTE_SPACE) != 0) // line ends stop the token: nothing to count
            p = find_class<Stop | BYTE_AMP>(start, end);
        else
            p = find_class_counting_lines<Stop | BYTE_AMP>(start, end, &parser->line_counter);
        set_read_pointer(parser, p);
        if (p > start && !append_run(parser, start, static_cast<int32_t>(p - start)))
            return false;
        if (p == end)
            return fail(parser, XML_ERR_UNEXPECTED_END);
        if ((byte_class(*p) & Stop) != 0)
            return true;
        // "&": a named reference is decoded here, as readChar would; the rest through readChar.
        if (const Entity* entity = named_entity_at(p + 1, end)) {
            set_read_pointer(parser, p + 1 + entity->name.size());
            if (!addNextTokenCharValue(parser, entity->value))
                return false;
        } else if (!readChar(parser)) {
            return false;
        }
    }
}

// An attribute value up to its closing quote (not consumed).
bool read_attribute_value(XmlParser* parser, int quote) {
    return quote == '"' ? read_chars_until_class<BYTE_DQUOTE>(parser)
                        : read_chars_until_class<BYTE_SQUOTE>(parser);
}

// Consumes bytes 0 to 32, counting line ends; fails with code 3 when the text ends first.
// The line ends among the bytes from p to before to.
int32_t count_line_ends(const unsigned char* p, const unsigned char* to, const unsigned char* end) {
    int32_t count = 0;
    for (; p < to; ++p)
        count += (byte_class(*p) & BYTE_LINE) != 0 && line_ends_at(p, end) ? 1 : 0;
    return count;
}

// Bytes 0 to 32 from p on: the first other byte, or end; the line ends passed are added to *lines.
[[gnu::always_inline]] inline const unsigned char*
skip_spaces(const unsigned char* p, const unsigned char* end, int32_t* lines) {
    int32_t count = 0;
    for (; p < end && *p <= ' '; ++p)
        count += (byte_class(*p) & BYTE_LINE) != 0 && line_ends_at(p, end) ? 1 : 0;
    *lines += count;
    return p;
}

bool skipWhitespace(XmlParser* parser) {
    const unsigned char* const end = input_end(parser);
    const unsigned char* const p = skip_spaces(read_pointer(parser), end, &parser->line_counter);
    set_read_pointer(parser, p);
    if (p == end)
        return fail(parser, XML_ERR_UNEXPECTED_END);
    return true;
}

// --- tokenizers ---------------------------------------------------------------------------

bool read_doctype(XmlParser* parser) {
    int depth = 1;
    for (;;) {
        if (!read_chars_until(parser, [](unsigned char c) { return c == '<' || c == '>'; }))
            return false;
        if (peekInputChar(parser) == '<') {
            ++depth;
        } else if (--depth == 0) {
            skipInputChar(parser);
            return true;
        }
        if (!readChar(parser))
            return false;
    }
}

bool starts_with_at(const XmlParser* parser, int32_t offset, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (peekInputCharAt(parser, offset + static_cast<int32_t>(i)) !=
            static_cast<unsigned char>(text[i]))
            return false;
    }
    return true;
}

// Passes over whatever stands between an end tag's name and its ">", and the ">".
bool finish_end_tag(XmlParser* parser) {
    const unsigned char* const end = input_end(parser);
    const unsigned char* p = read_pointer(parser);
    if (p < end && *p == '>') {
        set_read_pointer(parser, p + 1);
        return true;
    }
    p = find_class_counting_lines<BYTE_GT>(p, end, &parser->line_counter);
    if (p == end) {
        set_read_pointer(parser, p);
        return fail(parser, XML_ERR_UNEXPECTED_END);
    }
    set_read_pointer(parser, p + 1);
    return true;
}

// Reads one content token. For a start tag, *plain_name tells whether its name was taken from
// the text as it stands (no reference decoded), so that its end tag can be matched in place.
bool readNextContentToken(XmlParser* parser, bool* plain_name = nullptr) {
    const unsigned char* const end = input_end(parser);
    const unsigned char* p = read_pointer(parser);
    if (p == end || *p != '<') {
        parser->token_kind = TOKEN_TEXT;
        return read_chars_until_class<STOP_TEXT>(parser);
    }
    ++p; // "<"
    set_read_pointer(parser, p);
    switch (p < end ? *p : 0) {
    case '/':
        parser->token_kind = TOKEN_END;
        set_read_pointer(parser, p + 1);
        if (!read_chars_until_class<STOP_END_TAG_NAME>(parser))
            return false;
        return finish_end_tag(parser);
    case '?':
        parser->token_kind = TOKEN_PI;
        return read_chars_until_sequence(parser, "?>");
    case '!':
        skipInputChar(parser);
        if (starts_with_at(parser, 0, "--")) {
            parser->token_kind = TOKEN_COMMENT;
            skipInputChars(parser, 2);
            return read_chars_until_sequence(parser, "-->");
        }
        if (starts_with_at(parser, 0, "DOCTYPE")) {
            parser->token_kind = TOKEN_DOCTYPE;
            skipInputChars(parser, 7);
            return read_doctype(parser);
        }
        // Any other declaration ends at its first ">" (so CDATA sections are not supported).
        parser->token_kind = TOKEN_DECLARATION;
        if (!read_chars_until(parser, [](unsigned char c) { return c == '>'; }))
            return false;
        skipInputChar(parser);
        return true;
    default: {
        parser->token_kind = TOKEN_START_TAG;
        const int32_t length_before = parser->value_buffer->length;
        if (!read_chars_until_class<STOP_TAG_NAME>(parser))
            return false;
        // Every reference is longer than the character it stands for.
        if (plain_name != nullptr)
            *plain_name = parser->value_buffer->length - length_before ==
                          static_cast<int32_t>(read_pointer(parser) - p);
        return skipWhitespace(parser);
    }
    }
}

// Copies the value buffer (the attribute's name) into the attribute-name buffer, replacing that
// by one of exactly the right size when it is too small.
bool store_attribute_name(XmlParser* parser) {
    const XmlValueBuffer* buffer = parser->value_buffer;
    const int32_t needed = buffer->length + 1;
    if (parser->attribute_name_capacity < needed) {
        std::free(parser->attribute_name);
        parser->attribute_name = static_cast<char*>(std::malloc(static_cast<size_t>(needed)));
        parser->attribute_name_capacity = parser->attribute_name != nullptr ? needed : 0;
        if (parser->attribute_name == nullptr)
            return fail(parser, XML_ERR_OUT_OF_MEMORY);
    }
    std::memcpy(parser->attribute_name, buffer->storage, static_cast<size_t>(buffer->length));
    parser->attribute_name[buffer->length] = '\0';
    return true;
}

bool readNextTagToken(XmlParser* parser) {
    const unsigned char* const end = input_end(parser);
    const unsigned char* p = read_pointer(parser);
    if (p == end)
        return fail(parser, XML_ERR_UNEXPECTED_END);
    if (*p == '>') {
        set_read_pointer(parser, p + 1);
        parser->token_kind = TOKEN_TAG_CLOSE;
        return true;
    }
    if (*p == '/') {
        if (p + 1 == end) {
            set_read_pointer(parser, p + 1);
            return fail(parser, XML_ERR_UNEXPECTED_END);
        }
        // "/" is no line end; the byte after it is consumed whatever it is.
        set_read_pointer(parser, p + 1);
        const int next = readInputChar(parser);
        if (next != '>')
            return fail(parser, XML_ERR_GT_EXPECTED);
        parser->token_kind = TOKEN_END;
        return true;
    }
    parser->token_kind = TOKEN_ATTRIBUTE;
    if (!read_chars_until_class<STOP_ATTRIBUTE_NAME>(parser))
        return false;
    if (!skipWhitespace(parser))
        return false;
    if (peekInputChar(parser) != '=')
        return fail(parser, XML_ERR_EQUALS_EXPECTED);
    skipInputChar(parser);
    if (!store_attribute_name(parser))
        return false;
    clearSimpleXmlValueBuffer(parser->value_buffer);
    if (!skipWhitespace(parser))
        return false;
    const int quote = readInputChar(parser);
    if (quote != '\'' && quote != '"')
        return fail(parser, XML_ERR_QUOTE_EXPECTED);
    if (!read_attribute_value(parser, quote))
        return false;
    skipInputChar(parser);
    return skipWhitespace(parser);
}

// --- document -----------------------------------------------------------------------------

// Sends one event; true when the parse may go on.
bool send(XmlParser* parser, XmlTagHandler handler, int32_t event, const char* tag_name,
          const char* attribute_name, const char* value, XmlTagHandler* returned = nullptr) {
    const XmlTagHandler next = handler.fn(parser, event, tag_name, attribute_name, value);
    if (returned != nullptr)
        *returned = next;
    return parser->error_code == XML_ERR_NONE;
}

// The value buffer's contents, zero-terminated; null (code 2) when it cannot grow.
const char* buffer_text(XmlParser* parser) {
    const char* text = getInternalSimpleXmlValueBufferContents(parser->value_buffer);
    if (text == nullptr)
        parser->error_code = XML_ERR_OUT_OF_MEMORY;
    return text;
}

// Puts count input bytes into the empty value buffer and zero-terminates it, as append_run and
// buffer_text do: the contents, or null (code 2) when the buffer cannot grow. A short run moved
// in one piece leaves room for the terminator (the buffer holds at least 512 bytes).
[[gnu::always_inline]] inline const char* set_run_text(XmlParser* parser, const unsigned char* from,
                                                       int32_t count) {
    XmlValueBuffer* buffer = parser->value_buffer;
    if (count < SHORT_RUN && input_end(parser) - from >= SHORT_RUN) {
        std::memcpy(buffer->storage, from, SHORT_RUN);
        buffer->length = count;
        buffer->storage[count] = '\0';
        return buffer->storage;
    }
    if (!append_run(parser, from, count))
        return nullptr;
    return buffer_text(parser);
}

// Element names shorter than this stay in the element's stack frame; longer ones go to the heap.
constexpr int32_t TAG_NAME_INLINE = 48;
static_assert(TAG_NAME_INLINE % 16 == 0 && TAG_NAME_INLINE <= VALUE_BUFFER_START);

// Fast paths of the content tokens. Each looks at the text from the read position and either
// recognises the common, simple form of a token (returning where it ends) or declines (null),
// consuming nothing; a declined token is then read by readNextContentToken from the same place,
// so the two ways cannot disagree on anything but speed.

// Text without references up to a "<": the "<", or null. *lines: the line ends in the text.
const unsigned char* find_plain_text(const unsigned char* p, const unsigned char* end,
                                     int32_t* lines) {
    int32_t count = 0;
    p = find_class_counting_lines<BYTE_LT | BYTE_AMP>(p, end, &count);
    if (p == end || *p == '&')
        return nullptr;
    *lines = count;
    return p;
}

// A start-tag name without references, p after the "<": the byte that ends it, or null.
const unsigned char* find_plain_tag_name(const unsigned char* p, const unsigned char* end) {
    p = find_class<STOP_TAG_NAME | BYTE_AMP>(p, end);
    if (p == end || *p == '&')
        return nullptr;
    return p;
}

// Whether text[0..length) equals name[0..length), name being an element's inline name array.
// Whole 8-byte words are compared while the text has them; the name array always has them.
bool same_name(const unsigned char* text, const unsigned char* end, const char* name,
               int32_t length) {
    int32_t i = 0;
#if defined(__SSE2__)
    if (length < BLOCK && end - text >= BLOCK) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name));
        const unsigned wanted = (1u << length) - 1;
        return (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & wanted) == wanted;
    }
#endif
    if (end - text >= TAG_NAME_INLINE) {
        for (; i + 8 <= length; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, text + i, 8);
            std::memcpy(&b, name + i, 8);
            if (a != b)
                return false;
        }
        if (i < length) {
            uint64_t a, b;
            std::memcpy(&a, text + i, 8);
            std::memcpy(&b, name + i, 8);
            const int bits = (length - i) * 8; // 8 to 56: little-endian, the first bytes are low
            return ((a ^ b) & ((uint64_t{1} << bits) - 1)) == 0;
        }
        return true;
    }
    for (; i < length; ++i)
        if (text[i] != static_cast<unsigned char>(name[i]))
            return false;
    return true;
}

// What matching an element's end tag in place found.
enum class EndTag { not_here, matched, failed };

// At "</" followed by exactly the element's name and a byte that ends an end-tag name, consumes
// the end tag, as reading it as a token and comparing would. Anything else (another name, a
// name cut off by the end of the text) is left to the token reader. Valid only for a name taken
// from the text as it stands: then its bytes are neither "&" nor bytes that end the name, and
// the value buffer, which the token reader would fill with the same bytes, already has room.
[[gnu::always_inline]] inline EndTag match_end_tag(XmlParser* parser, const unsigned char* p,
                                                   const unsigned char* end, const char* name,
                                                   int32_t name_length) {
    if (end - p < name_length + 3 || p[1] != '/')
        return EndTag::not_here;
    p += 2;
    const bool same = name_length < TAG_NAME_INLINE
                          ? same_name(p, end, name, name_length)
                          : std::memcmp(p, name, static_cast<size_t>(name_length)) == 0;
    if (!same || (byte_class(p[name_length]) & STOP_END_TAG_NAME) == 0)
        return EndTag::not_here;
    parser->token_kind = TOKEN_END;
    p += name_length;
    if (*p == '>') {
        set_read_pointer(parser, p + 1);
        return EndTag::matched;
    }
    set_read_pointer(parser, p);
    return finish_end_tag(parser) ? EndTag::matched : EndTag::failed;
}

// At p inside a start tag (not at ">" or "/"): an attribute whose name and value hold no
// reference, read in place as readNextTagToken reads it: the name in the attribute-name buffer,
// the value in the value buffer, the read position after the whitespace that follows the value.
// Declines (false, nothing changed) wherever the token reader would decode a reference, fail, or
// let a buffer grow before the value is complete: such an attribute is left to the token reader.
[[gnu::noinline]] bool read_plain_attribute(XmlParser* parser, const unsigned char* p,
                                            const unsigned char* end) {
    XmlValueBuffer* buffer = parser->value_buffer;
    const unsigned char* const name = p;
    p = find_class<STOP_ATTRIBUTE_NAME | BYTE_AMP>(p, end);
    if (p == end || *p == '&')
        return false;
    const auto name_length = static_cast<int32_t>(p - name);
    // The token reader collects the name in the value buffer and then copies it.
    if (name_length > buffer->capacity - buffer->length ||
        name_length >= parser->attribute_name_capacity)
        return false;
    int32_t lines = 0;
    p = skip_spaces(p, end, &lines);
    if (p == end || *p != '=')
        return false;
    p = skip_spaces(p + 1, end, &lines);
    if (p == end || (*p != '"' && *p != '\''))
        return false;
    const unsigned char* const value = p + 1;
    p = *p == '"' ? find_class_counting_lines<BYTE_DQUOTE | BYTE_AMP>(value, end, &lines)
                  : find_class_counting_lines<BYTE_SQUOTE | BYTE_AMP>(value, end, &lines);
    if (p == end || *p == '&')
        return false;
    const auto value_length = static_cast<int32_t>(p - value);
    if (value_length > buffer->capacity)
        return false;
    p = skip_spaces(p + 1, end, &lines);
    if (p == end)
        return false;
    std::memcpy(parser->attribute_name, name, static_cast<size_t>(name_length));
    parser->attribute_name[name_length] = '\0';
    parser->token_kind = TOKEN_ATTRIBUTE;
    parser->line_counter += lines;
    set_read_pointer(parser, p);
    clearSimpleXmlValueBuffer(buffer);
    return append_run(parser, value, value_length); // fits: the buffer does not grow
}

// One element, whose name is name_text[0..name_length) (in the text or in the value buffer);
// depth is 1 for the root element. plain_name: the name was taken from the text as it stands.
// The read position is followed in a local pointer and written back to the parser before every
// event and every call that reads on from it.
bool parseOneTag(XmlParser* parser, XmlTagHandler handler, int32_t depth, const char* name_text,
                 int32_t name_length, bool plain_name) {
    if (depth > XML_MAX_DEPTH)
        return fail(parser, XML_ERR_TOO_DEEP);
    XmlValueBuffer* buffer = parser->value_buffer;
    const unsigned char* const end = input_end(parser);
    // The name stays in this frame (or on the heap when long) for every event of the element.
    char inline_name[TAG_NAME_INLINE];
    UniqueMemory<char> heap_name;
    char* name = inline_name;
    if (name_length >= TAG_NAME_INLINE) {
        heap_name.reset(static_cast<char*>(std::malloc(static_cast<size_t>(name_length) + 1)));
        if (!heap_name)
            return fail(parser, XML_ERR_OUT_OF_MEMORY);
        name = heap_name.get();
        std::memcpy(name, name_text, static_cast<size_t>(name_length));
    } else if (end - reinterpret_cast<const unsigned char*>(name_text) >= TAG_NAME_INLINE ||
               name_text == buffer->storage) {
        // One fixed-size move: the value buffer holds at least 512 bytes, and the text has room.
        std::memcpy(name, name_text, TAG_NAME_INLINE);
    } else {
        std::memcpy(name, name_text, static_cast<size_t>(name_length));
    }
    name[name_length] = '\0';
    clearSimpleXmlValueBuffer(buffer);
    const char* const tag = name;

    XmlTagHandler element;
    if (!send(parser, handler, XML_EVT_CHILD_TAG, tag, nullptr, nullptr, &element))
        return false;
    if (!element)
        element = simpleXmlNopHandler;

    // The start tag's attributes, up to ">" or "/>".
    const unsigned char* p = read_pointer(parser);
    for (;;) {
        if (p < end && *p == '>') {
            parser->token_kind = TOKEN_TAG_CLOSE;
            ++p;
            break;
        }
        if (end - p >= 2 && p[0] == '/' && p[1] == '>') {
            parser->token_kind = TOKEN_END;
            p += 2;
            break;
        }
        if (p == end || *p == '/' || !read_plain_attribute(parser, p, end)) {
            set_read_pointer(parser, p);
            if (!readNextTagToken(parser))
                return false;
            const int32_t kind = parser->token_kind;
            if (kind == TOKEN_TAG_CLOSE || kind == TOKEN_END) {
                p = read_pointer(parser);
                break;
            }
            if (kind != TOKEN_ATTRIBUTE)
                return fail(parser, XML_ERR_ATTRIBUTE_EXPECTED);
        }
        const char* value = buffer_text(parser);
        if (value == nullptr)
            return false;
        if (!send(parser, element, XML_EVT_ATTRIBUTE, tag, parser->attribute_name, value))
            return false;
        clearSimpleXmlValueBuffer(buffer);
        p = read_pointer(parser);
    }
    set_read_pointer(parser, p);
    const bool empty_element = parser->token_kind == TOKEN_END;
    if (!send(parser, element, XML_EVT_ATTRIBUTES_END, tag, nullptr, nullptr))
        return false;

    while (!empty_element) {
        if (p < end && *p == '<') {
            const unsigned char next = p + 1 < end ? p[1] : 0;
            if (next == '/') {
                if (plain_name) {
                    const EndTag found = match_end_tag(parser, p, end, tag, name_length);
                    if (found == EndTag::matched)
                        break;
                    if (found == EndTag::failed)
                        return false;
                }
            } else if (const unsigned char* name_end = find_plain_tag_name(p + 1, end);
                       next != '?' && next != '!' && name_end != nullptr && name_end > p + 1 &&
                       name_end - (p + 1) < TAG_NAME_INLINE) {
                // "<name": the child's name is taken in place. Being shorter than the value
                // buffer, it would not have made the buffer grow. Whitespace after it (before
                // attributes) is passed over as the token reader does, unless the text ends.
                const unsigned char* after = name_end;
                while (after < end && *after <= ' ')
                    ++after;
                if (after != end) {
                    parser->token_kind = TOKEN_START_TAG;
                    parser->line_counter += count_line_ends(name_end, after, end);
                    set_read_pointer(parser, after);
                    if (!parseOneTag(parser, element, depth + 1,
                                     reinterpret_cast<const char*>(p + 1),
                                     static_cast<int32_t>(name_end - (p + 1)), true))
                        return false;
                    clearSimpleXmlValueBuffer(buffer);
                    p = read_pointer(parser);
                    continue;
                }
            }
        } else if (p < end) {
            int32_t lines = 0;
            const unsigned char* text_end = find_plain_text(p, end, &lines);
            if (text_end != nullptr) {
                parser->token_kind = TOKEN_TEXT;
                parser->line_counter += lines;
                set_read_pointer(parser, text_end);
                // The buffer is empty: every token in the loop is cleared after its event.
                const char* text = set_run_text(parser, p, static_cast<int32_t>(text_end - p));
                if (text == nullptr)
                    return false;
                if (!send(parser, element, XML_EVT_CONTENT, tag, nullptr, text))
                    return false;
                clearSimpleXmlValueBuffer(buffer);
                p = text_end;
                continue;
            }
        }
        set_read_pointer(parser, p);
        bool plain_child = false;
        if (!readNextContentToken(parser, &plain_child))
            return false;
        const int32_t kind = parser->token_kind;
        if (kind == TOKEN_TEXT) {
            const char* text = buffer_text(parser);
            if (text == nullptr)
                return false;
            if (!send(parser, element, XML_EVT_CONTENT, tag, nullptr, text))
                return false;
        } else if (kind == TOKEN_START_TAG) {
            if (!parseOneTag(parser, element, depth + 1, buffer->storage, buffer->length,
                             plain_child))
                return false;
        } else if (kind == TOKEN_END) {
            if (buffer->length != name_length ||
                std::memcmp(buffer->storage, tag, static_cast<size_t>(name_length)) != 0)
                return fail(parser, XML_ERR_END_TAG_MISMATCH);
            break;
        }
        // Processing instructions, comments and declarations inside an element are dropped.
        clearSimpleXmlValueBuffer(buffer);
        p = read_pointer(parser);
    }
    clearSimpleXmlValueBuffer(buffer);
    return send(parser, element, XML_EVT_TAG_END, tag, nullptr, nullptr);
}

bool parseSimpleXml(XmlParser* parser, XmlTagHandler handler) {
    if (!handler)
        return fail(parser, XML_ERR_BAD_HANDLER);
    if (parser->error_code != XML_ERR_NOT_STARTED)
        return fail(parser, XML_ERR_NOT_INITIALIZED);
    parser->error_code = XML_ERR_NONE;
    for (;;) {
        if (!skipWhitespace(parser))
            return fail(parser, XML_ERR_NO_DOCUMENT_TAG);
        clearSimpleXmlValueBuffer(parser->value_buffer);
        bool plain_name = false;
        if (!readNextContentToken(parser, &plain_name)) {
            if (parser->error_code == XML_ERR_UNEXPECTED_END)
                parser->error_code = XML_ERR_NO_DOCUMENT_TAG;
            return false;
        }
        switch (parser->token_kind) {
        case TOKEN_PI:
        case TOKEN_DOCTYPE:
        case TOKEN_COMMENT:
            continue;
        case TOKEN_START_TAG:
            // Nothing after the end of the root element is read.
            return parseOneTag(parser, handler, 1, parser->value_buffer->storage,
                               parser->value_buffer->length, plain_name);
        default:
            return fail(parser, XML_ERR_NO_DOCUMENT_TAG);
        }
    }
}

// --- life cycle ---------------------------------------------------------------------------

void release_user_data(XmlParser* parser) {
    while (parser->user_data != nullptr) {
        XmlUserDataNode* node = parser->user_data;
        parser->user_data = node->next;
        std::free(node);
    }
}

XmlParser* createSimpleXmlParser(const char* text, int32_t length) {
    if (text == nullptr || length <= 0)
        return nullptr;
    auto* parser = static_cast<XmlParser*>(std::calloc(1, sizeof(XmlParser)));
    if (parser == nullptr)
        return nullptr;
    parser->value_buffer = createSimpleXmlValueBuffer();
    if (parser->value_buffer == nullptr) {
        std::free(parser);
        return nullptr;
    }
    parser->error_code = XML_ERR_NOT_STARTED;
    parser->input = text;
    parser->input_length = length;
    return parser;
}

void destroySimpleXmlParser(XmlParser* parser) {
    if (parser == nullptr)
        return;
    destroySimpleXmlValueBuffer(parser->value_buffer);
    std::free(parser->attribute_name);
    release_user_data(parser);
    std::free(parser);
}

int initializeSimpleXmlParser(XmlParser* parser, const char* text, int32_t length) {
    if (parser == nullptr || text == nullptr || parser->value_buffer == nullptr || length <= 0)
        return 0;
    parser->error_code = XML_ERR_NOT_STARTED;
    parser->read_position = 0;
    parser->line_counter = 0;
    clearSimpleXmlValueBuffer(parser->value_buffer);
    release_user_data(parser);
    parser->input = text;
    parser->input_length = length;
    return 1;
}

const char* getSimpleXmlParseErrorDescription(int32_t code) {
    if (code >= XML_ABORT_BASE)
        return "parsing aborted";
    if (code < 0 || code >= static_cast<int32_t>(error_descriptions.size()))
        return "unknown error";
    return error_descriptions[static_cast<size_t>(code)];
}

} // namespace

XmlParser* simpleXmlCreateParser(const char* text, int32_t length) {
    return createSimpleXmlParser(text, length);
}

void simpleXmlDestroyParser(XmlParser* parser) {
    destroySimpleXmlParser(parser);
}

int simpleXmlInitializeParser(XmlParser* parser, const char* text, int32_t length) {
    return initializeSimpleXmlParser(parser, text, length);
}

int simpleXmlParse(XmlParser* parser, XmlTagHandler handler) {
    if (parser == nullptr)
        return XML_ERR_NOT_INITIALIZED;
    if (parseSimpleXml(parser, handler))
        return XML_ERR_NONE;
    return parser->error_code;
}

const char* simpleXmlGetErrorDescription(XmlParser* parser) {
    if (parser == nullptr)
        return nullptr;
    return getSimpleXmlParseErrorDescription(parser->error_code);
}

int simpleXmlGetLineNumber(XmlParser* parser) {
    if (parser == nullptr)
        return -1;
    return parser->line_counter + 1;
}

void simpleXmlParseAbort(XmlParser* parser, int code) {
    if (parser != nullptr && code >= XML_ABORT_BASE)
        parser->error_code = code;
}

int simpleXmlPushUserData(XmlParser* parser, void* data) {
    if (parser == nullptr || data == nullptr)
        return 0;
    auto* node = static_cast<XmlUserDataNode*>(std::calloc(1, sizeof(XmlUserDataNode)));
    if (node == nullptr)
        return 0;
    node->data = data;
    node->next = parser->user_data;
    parser->user_data = node;
    return 1;
}

void* simpleXmlPopUserData(XmlParser* parser) {
    if (parser == nullptr || parser->user_data == nullptr)
        return nullptr;
    XmlUserDataNode* node = parser->user_data;
    void* data = node->data;
    parser->user_data = node->next;
    std::free(node);
    return data;
}

void* simpleXmlGetUserData(XmlParser* parser) {
    return simpleXmlGetUserDataAt(parser, 0);
}

void* simpleXmlGetUserDataAt(XmlParser* parser, int depth) {
    if (parser == nullptr || depth < 0)
        return nullptr;
    const XmlUserDataNode* node = parser->user_data;
    for (; node != nullptr && depth > 0; --depth)
        node = node->next;
    return node != nullptr ? node->data : nullptr;
}

XmlTagHandler simpleXmlNopHandler(XmlParser*, int32_t, const char*, const char*, const char*) {
    return simpleXmlNopHandler;
}
