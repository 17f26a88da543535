// The plain, byte-by-byte reading of the XML parser's rules; see simplexml_reference.h.
#include "tests/support/simplexml_reference.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int TOKEN_START_TAG = 0;
constexpr int TOKEN_TAG_CLOSE = 1;
constexpr int TOKEN_END = 2;
constexpr int TOKEN_PI = 3;
constexpr int TOKEN_DOCTYPE = 4;
constexpr int TOKEN_COMMENT = 5;
constexpr int TOKEN_ATTRIBUTE = 6;
constexpr int TOKEN_TEXT = 7;
constexpr int TOKEN_DECLARATION = 8;

// Stores the code and returns false, so callers can write "return fail(p, code)". A later call
// overwrites the code, which parse_document relies on to turn an end of input into
// XML_ERR_NO_DOCUMENT_TAG.
bool fail(XmlParser* p, int32_t code) {
    p->error_code = code;
    return false;
}

// --- bytes ---------------------------------------------------------------------------------

bool at_end(const XmlParser* p) {
    return p->read_position >= p->input_length;
}

// Gives 0 outside the input, so lookahead needs no bounds check. A real zero byte also gives 0, so
// code that must tell them apart asks at_end first. The unsigned cast keeps bytes from 128 up
// above ' ' in the blank tests.
int byte_at(const XmlParser* p, long position) {
    if (position < 0 || position >= p->input_length)
        return 0;
    return static_cast<unsigned char>(p->input[position]);
}

int peek_at(const XmlParser* p, int offset) {
    return byte_at(p, long{p->read_position} + offset);
}

int peek(const XmlParser* p) {
    return peek_at(p, 0);
}

// Consumes one byte: LF ends a line, and so does a CR followed by a byte other than LF.
void skip(XmlParser* p) {
    if (at_end(p))
        return;
    const int c = peek(p);
    // "\r\n" counts once, at the LF, and "\r\rx" counts twice. A CR that is the last byte of the
    // input does not count, since no byte follows it.
    const bool cr_alone =
        c == '\r' && p->read_position + 1 < p->input_length && peek_at(p, 1) != '\n';
    if (c == '\n' || cr_alone)
        ++p->line_counter;
    ++p->read_position;
}

void skip_n(XmlParser* p, int n) {
    for (int i = 0; i < n; ++i)
        skip(p);
}

// A result of 0 may be a zero byte or the end of input, so callers test error_code afterwards.
// That works only if the code was XML_ERR_NONE before the call.
int read_input(XmlParser* p) {
    if (at_end(p)) {
        p->error_code = XML_ERR_UNEXPECTED_END;
        return 0;
    }
    const int c = peek(p);
    skip(p);
    return c;
}

// Every byte up to ' ' is a blank here, control and zero bytes included. Success means a non-blank
// byte stands at the read position; running out of input is an error even when nothing else was
// expected.
bool skip_whitespace(XmlParser* p) {
    for (;;) {
        if (at_end(p))
            return fail(p, XML_ERR_UNEXPECTED_END);
        if (peek(p) > ' ')
            return true;
        skip(p);
    }
}

// Past the end peek_at gives 0, which equals no byte of text before its terminator, so a match cut
// off by the end of input simply fails.
bool starts_with(const XmlParser* p, const char* text) {
    for (int i = 0; text[i] != '\0'; ++i)
        if (peek_at(p, i) != static_cast<unsigned char>(text[i]))
            return false;
    return true;
}

// --- value buffer --------------------------------------------------------------------------

// Replaces the storage by a new array of twice the capacity holding the old contents.
bool grow(XmlValueBuffer* b) {
    // Keeps the doubled capacity within int32_t. On either failure the old storage stays in place
    // with its contents. After a success, earlier pointers into the storage are dangling.
    if (b->capacity > INT32_MAX / 2)
        return false;
    char* storage = static_cast<char*>(std::malloc(static_cast<size_t>(b->capacity) * 2));
    if (storage == nullptr)
        return false;
    std::memcpy(storage, b->storage, static_cast<size_t>(b->length));
    std::free(b->storage);
    b->storage = storage;
    b->capacity *= 2;
    return true;
}

bool append(XmlParser* p, int c) {
    XmlValueBuffer* b = p->value_buffer;
    // Grows only when the buffer is full and one more byte is due. The trace compares capacities,
    // so growing earlier or by another factor would show up as a difference.
    if (b->length == b->capacity && !grow(b))
        return fail(p, XML_ERR_OUT_OF_MEMORY);
    b->storage[b->length++] = static_cast<char>(c);
    return true;
}

// Puts a zero after the contents without counting it in length, so the next append overwrites it.
// The zero needs room too: 16 bytes in a capacity of 16 double it to 32. The pointer holds until
// the buffer is next written or grown.
const char* terminated(XmlParser* p) {
    XmlValueBuffer* b = p->value_buffer;
    if (b->length == b->capacity && !grow(b)) {
        fail(p, XML_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    b->storage[b->length] = '\0';
    return b->storage;
}

void clear(XmlParser* p) {
    p->value_buffer->length = 0;
}

// --- characters ----------------------------------------------------------------------------

int digit_value(int c, int base) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Consumes one plain byte or one whole reference and appends exactly one byte for it. Callers test
// for their delimiters before calling, so a decoded "&lt;" or "&quot;" never ends a text or a
// value.
bool read_char(XmlParser* p) {
    const int c = read_input(p);
    if (p->error_code != XML_ERR_NONE)
        return false;
    if (c != '&')
        return append(p, c);
    if (peek(p) == '#') {
        skip(p);
        if (at_end(p))
            return fail(p, XML_ERR_AMPERSAND);
        int d = read_input(p);
        int base = 10;
        int value = 0;
        // After 'x' the value starts at 0 and no digit is required, so "&#x;" appends a zero byte.
        // The decimal form needs a digit at once, and "&#;" fails.
        if (d == 'x') {
            base = 16;
        } else if (digit_value(d, 10) >= 0) {
            value = digit_value(d, 10);
        } else {
            return fail(p, XML_ERR_AMPERSAND);
        }
        for (;;) {
            if (at_end(p))
                return fail(p, XML_ERR_AMPERSAND);
            d = read_input(p);
            if (d == ';')
                break;
            if (digit_value(d, base) < 0)
                return fail(p, XML_ERR_AMPERSAND);
            // Sticks at 256 once the value has passed 255, so a long run of digits cannot
            // overflow. "&#65;" goes 6, 65 and appends 'A'; "&#3000;" goes 3, 30, 300, 256. The
            // range is judged only after the ';', so a bad digit in a large number still gives
            // XML_ERR_AMPERSAND.
            value = value > 255 ? 256 : value * base + digit_value(d, base);
        }
        if (value > 255)
            return fail(p, XML_ERR_UNICODE);
        return append(p, value);
    }
    // The names include the ';', so "&amp" without it matches nothing. Matching consumes nothing,
    // which leaves the read position just after the '&' on failure.
    static const struct {
        const char* name;
        int value;
    } entities[] = {{"amp;", '&'}, {"apos;", '\''}, {"gt;", '>'}, {"lt;", '<'}, {"quot;", '"'}};
    for (const auto& e : entities) {
        if (starts_with(p, e.name)) {
            skip_n(p, static_cast<int>(std::strlen(e.name)));
            return append(p, e.value);
        }
    }
    return fail(p, XML_ERR_AMPERSAND);
}

// Reads characters until the closing text stands at the read position, then consumes it.
bool read_until_text(XmlParser* p, const char* closing) {
    for (;;) {
        if (at_end(p))
            return fail(p, XML_ERR_UNEXPECTED_END);
        if (starts_with(p, closing)) {
            skip_n(p, static_cast<int>(std::strlen(closing)));
            return true;
        }
        if (!read_char(p))
            return false;
    }
}

// --- tokens --------------------------------------------------------------------------------

bool read_content_token(XmlParser* p) {
    // The end of input takes the text branch too, which reports it as XML_ERR_UNEXPECTED_END.
    if (at_end(p) || peek(p) != '<') {
        p->token_kind = TOKEN_TEXT;
        for (;;) {
            if (at_end(p))
                return fail(p, XML_ERR_UNEXPECTED_END);
            if (peek(p) == '<')
                return true;
            if (!read_char(p))
                return false;
        }
    }
    skip(p);
    const int next = peek(p);
    if (next == '/') {
        p->token_kind = TOKEN_END;
        skip(p);
        // The name ends at a blank or '>', and the second loop drops whatever follows up to the
        // '>': "</a b>" yields "a".
        for (;;) {
            if (at_end(p))
                return fail(p, XML_ERR_UNEXPECTED_END);
            if (peek(p) <= ' ' || peek(p) == '>')
                break;
            if (!read_char(p))
                return false;
        }
        for (;;) {
            const int c = read_input(p);
            if (p->error_code != XML_ERR_NONE)
                return false;
            if (c == '>')
                return true;
        }
    }
    if (next == '?') {
        p->token_kind = TOKEN_PI;
        // The '?' has not been consumed, so "<?>" is already a complete instruction.
        return read_until_text(p, "?>");
    }
    if (next == '!') {
        skip(p);
        if (starts_with(p, "--")) {
            p->token_kind = TOKEN_COMMENT;
            // The opening dashes are consumed before the search, so they cannot serve as part of
            // the closing "-->": "<!-->" is still open.
            skip_n(p, 2);
            return read_until_text(p, "-->");
        }
        if (starts_with(p, "DOCTYPE")) {
            p->token_kind = TOKEN_DOCTYPE;
            skip_n(p, 7);
            // Counts open '<', starting with the one of the DOCTYPE itself. In "<!DOCTYPE a
            // [<!ELEMENT b>]>" the depth goes 2, 1, 0, and only the last '>' ends the token.
            int depth = 1;
            for (;;) {
                if (at_end(p))
                    return fail(p, XML_ERR_UNEXPECTED_END);
                if (peek(p) == '<') {
                    ++depth;
                } else if (peek(p) == '>' && --depth == 0) {
                    skip(p);
                    return true;
                }
                if (!read_char(p))
                    return false;
            }
        }
        // Any other "<!" markup. parse_element passes over it silently, while parse_document
        // rejects it before the document element.
        p->token_kind = TOKEN_DECLARATION;
        return read_until_text(p, ">");
    }
    p->token_kind = TOKEN_START_TAG;
    for (;;) {
        if (at_end(p))
            return fail(p, XML_ERR_UNEXPECTED_END);
        const int c = peek(p);
        if (c <= ' ' || c == '/' || c == '>')
            break;
        if (!read_char(p))
            return false;
    }
    // Leaves the read position on the non-blank byte where read_tag_token expects to start.
    return skip_whitespace(p);
}

// Reads one token inside a start tag: "/>" as TOKEN_END, '>' as TOKEN_TAG_CLOSE, else an
// attribute, with its name in attribute_name and its value in the value buffer. The '>' must
// follow the '/' directly.
bool read_tag_token(XmlParser* p) {
    if (at_end(p))
        return fail(p, XML_ERR_UNEXPECTED_END);
    if (peek(p) == '/') {
        skip(p);
        const int c = read_input(p);
        if (p->error_code != XML_ERR_NONE)
            return false;
        if (c != '>')
            return fail(p, XML_ERR_GT_EXPECTED);
        p->token_kind = TOKEN_END;
        return true;
    }
    if (peek(p) == '>') {
        skip(p);
        p->token_kind = TOKEN_TAG_CLOSE;
        return true;
    }
    p->token_kind = TOKEN_ATTRIBUTE;
    for (;;) {
        if (at_end(p))
            return fail(p, XML_ERR_UNEXPECTED_END);
        // Only '=' or a blank ends the name, so "<a b >" reads "b" and then fails with
        // XML_ERR_EQUALS_EXPECTED at the '>'.
        if (peek(p) == '=' || peek(p) <= ' ')
            break;
        if (!read_char(p))
            return false;
    }
    if (!skip_whitespace(p))
        return false;
    if (peek(p) != '=')
        return fail(p, XML_ERR_EQUALS_EXPECTED);
    skip(p);
    // The name moves to its own array because the value is about to use the value buffer. The
    // array is kept between attributes and replaced only when too small, at exactly the needed
    // size; its capacity is part of the trace.
    const int32_t needed = p->value_buffer->length + 1;
    if (p->attribute_name_capacity < needed) {
        std::free(p->attribute_name);
        p->attribute_name = static_cast<char*>(std::malloc(static_cast<size_t>(needed)));
        p->attribute_name_capacity = p->attribute_name != nullptr ? needed : 0;
        if (p->attribute_name == nullptr)
            return fail(p, XML_ERR_OUT_OF_MEMORY);
    }
    std::memcpy(p->attribute_name, p->value_buffer->storage,
                static_cast<size_t>(p->value_buffer->length));
    p->attribute_name[p->value_buffer->length] = '\0';
    clear(p);
    if (!skip_whitespace(p))
        return false;
    const int quote = read_input(p);
    if (p->error_code != XML_ERR_NONE)
        return false;
    if (quote != '\'' && quote != '"')
        return fail(p, XML_ERR_QUOTE_EXPECTED);
    for (;;) {
        if (at_end(p))
            return fail(p, XML_ERR_UNEXPECTED_END);
        // Only the quote that opened the value closes it, so "it's" in double quotes keeps its
        // apostrophe.
        if (peek(p) == quote)
            break;
        if (!read_char(p))
            return false;
    }
    skip(p);
    // Blanks between attributes are optional here: a="1"b="2" reads as two attributes.
    return skip_whitespace(p);
}

// --- elements ------------------------------------------------------------------------------

bool parse_element(XmlParser* p, XmlTagHandler handler, int depth) {
    if (depth > XML_MAX_DEPTH)
        return fail(p, XML_ERR_TOO_DEEP);
    // The copy outlives the value buffer's reuse by attributes and texts. It goes to every event
    // of this element and is compared with the end tag.
    const int32_t length = p->value_buffer->length;
    char* name = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (name == nullptr)
        return fail(p, XML_ERR_OUT_OF_MEMORY);
    std::memcpy(name, p->value_buffer->storage, static_cast<size_t>(length));
    name[length] = '\0';
    clear(p);

    bool ok = false;
    // The surrounding handler gets the child event and returns the handler for everything inside
    // the child. The error code is tested after each callback because a handler may abort the
    // parse.
    XmlTagHandler element = handler.fn(p, XML_EVT_CHILD_TAG, name, nullptr, nullptr);
    if (!element)
        element = simpleXmlNopHandler;
    if (p->error_code != XML_ERR_NONE)
        goto done;
    for (;;) {
        if (!read_tag_token(p))
            goto done;
        if (p->token_kind == TOKEN_TAG_CLOSE || p->token_kind == TOKEN_END)
            break;
        if (p->token_kind != TOKEN_ATTRIBUTE) {
            fail(p, XML_ERR_ATTRIBUTE_EXPECTED);
            goto done;
        }
        const char* value = terminated(p);
        if (value == nullptr)
            goto done;
        element.fn(p, XML_EVT_ATTRIBUTE, name, p->attribute_name, value);
        if (p->error_code != XML_ERR_NONE)
            goto done;
        clear(p);
    }
    {
        // Must be saved now, since the content tokens overwrite token_kind. The enclosing braces
        // end its scope before the done label, which the earlier gotos could not otherwise jump
        // to.
        const bool empty = p->token_kind == TOKEN_END;
        element.fn(p, XML_EVT_ATTRIBUTES_END, name, nullptr, nullptr);
        if (p->error_code != XML_ERR_NONE)
            goto done;
        while (!empty) {
            if (!read_content_token(p))
                goto done;
            if (p->token_kind == TOKEN_TEXT) {
                const char* text = terminated(p);
                if (text == nullptr)
                    goto done;
                element.fn(p, XML_EVT_CONTENT, name, nullptr, text);
                if (p->error_code != XML_ERR_NONE)
                    goto done;
            } else if (p->token_kind == TOKEN_START_TAG) {
                // This element's handler becomes the surrounding one for the child.
                if (!parse_element(p, element, depth + 1))
                    goto done;
            } else if (p->token_kind == TOKEN_END) {
                // Length comes first, so "ab" does not match "abc" and memcmp stays within what
                // the buffer holds.
                if (p->value_buffer->length != length ||
                    std::memcmp(p->value_buffer->storage, name, static_cast<size_t>(length)) != 0) {
                    fail(p, XML_ERR_END_TAG_MISMATCH);
                    goto done;
                }
                break;
            }
            // Comments, instructions and declarations reach this point without an event. They
            // still split text: "a<!--x-->b" gives two content events, "a" and "b".
            clear(p);
        }
    }
    clear(p);
    element.fn(p, XML_EVT_TAG_END, name, nullptr, nullptr);
    ok = p->error_code == XML_ERR_NONE;
done:
    std::free(name);
    return ok;
}

bool parse_document(XmlParser* p, XmlTagHandler handler) {
    if (!handler)
        return fail(p, XML_ERR_BAD_HANDLER);
    // A parser runs once per initialisation. A second call replaces the earlier outcome with
    // XML_ERR_NOT_INITIALIZED.
    if (p->error_code != XML_ERR_NOT_STARTED)
        return fail(p, XML_ERR_NOT_INITIALIZED);
    p->error_code = XML_ERR_NONE;
    for (;;) {
        if (!skip_whitespace(p))
            return fail(p, XML_ERR_NO_DOCUMENT_TAG);
        clear(p);
        if (!read_content_token(p)) {
            // Input that ends inside the first tag name or a leading comment counts as having no
            // document tag; other errors keep their code.
            if (p->error_code == XML_ERR_UNEXPECTED_END)
                p->error_code = XML_ERR_NO_DOCUMENT_TAG;
            return false;
        }
        if (p->token_kind == TOKEN_PI || p->token_kind == TOKEN_DOCTYPE ||
            p->token_kind == TOKEN_COMMENT)
            continue;
        // Parsing stops with the document element, so bytes after its end are never looked at.
        if (p->token_kind == TOKEN_START_TAG)
            return parse_element(p, handler, 1);
        return fail(p, XML_ERR_NO_DOCUMENT_TAG);
    }
}

} // namespace

int reference_xml_parse(XmlParser* parser, XmlTagHandler handler) {
    if (parser == nullptr)
        return XML_ERR_NOT_INITIALIZED;
    return parse_document(parser, handler) ? XML_ERR_NONE : parser->error_code;
}
