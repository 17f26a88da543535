// Event-driven XML parser over a text held in memory, with no document tree.
//
// The caller hands the parser a text and one tag handler. The parser reads the text once, front
// to back, without copying it, and reports each element's start, attributes, end of attributes,
// runs of text and end. The handler that receives the start of an element (XML_EVT_CHILD_TAG)
// returns the handler for everything inside that element. The five predefined entity references
// and numeric character references up to 255 are decoded; the XML declaration, processing
// instructions, comments and document type declarations are skipped. The parse stops at the
// first error with a numeric code, a fixed English description and the line number.
//
// Ownership: simpleXmlCreateParser returns a parser owned by the caller and released with
// simpleXmlDestroyParser. The text is the caller's: it is neither copied nor released, need not
// be zero-terminated, and must stay valid and unchanged until the parser is destroyed or
// re-initialised. The texts passed to a handler are valid only during that call. Pointers pushed
// on the user-data stack stay the caller's.
//
// Concurrency: no module-wide state. A parser is used by one thread at a time; separate parsers
// are independent.
//
// A tag handler is a plain function that returns the next handler, wrapped in XmlTagHandler:
//
//     XmlTagHandler on_value(XmlParser* p, int32_t event, const char* tag, const char* attr,
//                            const char* value) {
//         if (event == XML_EVT_CONTENT) keep_text(value);
//         return nullptr;                  // only matters for XML_EVT_CHILD_TAG
//     }
//     XmlTagHandler on_document(XmlParser* p, int32_t event, const char* tag, const char* attr,
//                               const char* value) {
//         if (event == XML_EVT_CHILD_TAG && std::strcmp(tag, "value") == 0)
//             return on_value;             // on_value receives everything inside <value>
//         return on_document;              // every other element stays with this handler
//     }
//     ...
//     int rc = simpleXmlParse(parser, on_document);
#pragma once

#include <cstdint>

struct XmlParser;

// A tag handler. C++ cannot name "a function returning its own type", so the function pointer
// is held in this one-member record; a handler function converts to it implicitly, so a handler
// simply returns another handler function by name (or nullptr for simpleXmlNopHandler).
struct XmlTagHandler {
    using Function = XmlTagHandler (*)(XmlParser* parser, int32_t event, const char* tag_name,
                                       const char* attribute_name, const char* value);
    Function fn = nullptr;

    constexpr XmlTagHandler() = default;
    constexpr XmlTagHandler(Function function) : fn(function) {}
    constexpr explicit operator bool() const { return fn != nullptr; }
};

// Event codes: what a handler is told, and which handler is told (see simpleXmlParse).
constexpr int32_t XML_EVT_TAG_END = 0;        // element's handler: the element ends
constexpr int32_t XML_EVT_ATTRIBUTE = 1;      // element's handler: one attribute, decoded value
constexpr int32_t XML_EVT_ATTRIBUTES_END = 2; // element's handler: the start tag is complete
constexpr int32_t XML_EVT_CONTENT = 3;        // element's handler: one decoded run of text
constexpr int32_t XML_EVT_CHILD_TAG = 4;      // parent's handler: a new element starts

// Error codes, as returned by simpleXmlParse and kept in the parser.
constexpr int32_t XML_ERR_NONE = 0;                // no error
constexpr int32_t XML_ERR_NOT_STARTED = 1;         // created or re-initialised, not yet parsed
constexpr int32_t XML_ERR_OUT_OF_MEMORY = 2;       // a buffer or tag-name copy cannot be allocated
constexpr int32_t XML_ERR_UNEXPECTED_END = 3;      // the text ends inside an element or token
constexpr int32_t XML_ERR_AMPERSAND = 4;           // "&" starting no valid reference
constexpr int32_t XML_ERR_UNICODE = 5;             // numeric reference above 255
constexpr int32_t XML_ERR_GT_EXPECTED = 6;         // "/" in a start tag not followed by ">"
constexpr int32_t XML_ERR_QUOTE_EXPECTED = 7;      // attribute value not starting with a quote
constexpr int32_t XML_ERR_BAD_HANDLER = 8;         // null handler given to simpleXmlParse
constexpr int32_t XML_ERR_NOT_INITIALIZED = 9;     // parse of a parser not (re-)initialised
constexpr int32_t XML_ERR_NO_DOCUMENT_TAG = 10;    // no root element
constexpr int32_t XML_ERR_END_TAG_MISMATCH = 11;   // end-tag name differs from the start tag
constexpr int32_t XML_ERR_ATTRIBUTE_EXPECTED = 12; // start tag holds other than attributes
constexpr int32_t XML_ERR_EQUALS_EXPECTED = 13;    // attribute name not followed by "="
constexpr int32_t XML_ERR_TOO_DEEP = 14;           // elements nested deeper than XML_MAX_DEPTH
constexpr int32_t XML_ABORT_BASE = 1000;           // first code a handler may abort with

// Elements nest by recursion, one level per open element. Deeper documents fail with
// XML_ERR_TOO_DEEP instead of exhausting the stack; 4096 levels take well under 1 MB of stack
// (also with sanitizers) and are far beyond any document this system reads.
constexpr int32_t XML_MAX_DEPTH = 4096;

// Collects the decoded characters of the token being read. Starts at 512 bytes, doubles when
// full, never shrinks.
struct XmlValueBuffer {
    char* storage;    // owned
    int32_t capacity; // bytes
    int32_t length;   // characters held, not counting any terminator
};

// One node of the user-data stack.
struct XmlUserDataNode {
    void* data;            // caller's pointer, not owned
    XmlUserDataNode* next; // node below, or null
};

// One parse. Created zero-filled by simpleXmlCreateParser.
struct XmlParser {
    int32_t error_code;              // 1 not started, 0 parsing/success, else error or abort code
    XmlValueBuffer* value_buffer;    // owned
    int32_t token_kind;              // kind of the last token read
    char* attribute_name;            // owned, zero-terminated name of the current attribute
    int32_t attribute_name_capacity; // bytes of attribute_name, 0 when there is none
    const char* input;               // caller's text, not owned
    int32_t input_length;            // bytes of input, > 0
    int32_t read_position;           // index of the next byte to read
    int32_t line_counter;            // line ends passed so far
    XmlUserDataNode* user_data;      // top of the user-data stack, owned nodes
};

// Parser life cycle.
// A new parser over text[0..length), or null when text is null, length <= 0 or memory is short.
XmlParser* simpleXmlCreateParser(const char* text, int32_t length);
// Releases the parser and everything it owns (never the text or the user-data pointers).
void simpleXmlDestroyParser(XmlParser* parser);
// Readies the parser for another text; 1, or 0 (nothing changed) on a bad argument.
int simpleXmlInitializeParser(XmlParser* parser, const char* text, int32_t length);

// Parses the whole document. 0 on success, else the error code (1 to 14) or a handler's abort
// code (1000 or more). A null parser gives XML_ERR_NOT_INITIALIZED without touching memory.
int simpleXmlParse(XmlParser* parser, XmlTagHandler handler);

// Outcome of a parse.
// Description of the parser's error code; null for code 0 and for a null parser.
const char* simpleXmlGetErrorDescription(XmlParser* parser);
// 1-based line of the read position (after a failed parse: where reading stopped); -1 for null.
int simpleXmlGetLineNumber(XmlParser* parser);

// From a handler: stop the parse with code (1000 or more; smaller codes are ignored).
void simpleXmlParseAbort(XmlParser* parser, int code);

// User-data stack, for handlers to keep their context; the parse itself never touches it.
// Pushes a non-null pointer: 1, or 0 for a null parser or pointer, or when memory is short.
int simpleXmlPushUserData(XmlParser* parser, void* data);
// Removes and returns the top pointer; null when there is none.
void* simpleXmlPopUserData(XmlParser* parser);
// The top pointer; null when there is none.
void* simpleXmlGetUserData(XmlParser* parser);
// The pointer depth nodes below the top (0 is the top); null when there is no such node.
void* simpleXmlGetUserDataAt(XmlParser* parser, int depth);

// A handler that ignores every event and returns itself.
XmlTagHandler simpleXmlNopHandler(XmlParser* parser, int32_t event, const char* tag_name,
                                  const char* attribute_name, const char* value);
