// Tests of the event-driven XML parser: events and their order, tokens, references, errors with
// their line numbers, aborts, the user-data stack and the parser's life cycle.
#include "common/simplexml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every parse in these tests runs over an exact-size heap copy of the text without terminator,
// so that the address sanitizer reports any read past the end.
class ExactText {
public:
    // The copy is made for any length: an empty string still asks for 1 byte, because malloc(0)
    // may return null and memcpy must be given a valid pointer even for zero bytes. The recorded
    // size stays 0 in that case, so the extra byte is not part of the text.
    explicit ExactText(const std::string& text) : size_(static_cast<int32_t>(text.size())) {
        data_ = static_cast<char*>(std::malloc(text.empty() ? 1 : text.size()));
        std::memcpy(data_, text.data(), text.size());
    }
    ~ExactText() { std::free(data_); }
    // The object owns its block and frees it in the destructor, so a copy would free the same
    // block twice.
    ExactText(const ExactText&) = delete;
    ExactText& operator=(const ExactText&) = delete;
    const char* data() const { return data_; }
    int32_t size() const { return size_; }

private:
    char* data_;
    int32_t size_;
};

// Shared log that the handlers append to and the tests compare. parse_with empties it before each
// parse; a test that calls simpleXmlParse directly and looks at the events has to clear it itself.
std::vector<std::string> events;

// Turns one event into one comparable line. Event 1 with tag "a", attribute "x" and value "1"
// gives "attr a x='1'"; a text event has a null attribute, so its value follows the tag directly,
// as in "text a='t'". An empty but non-null attribute name still adds its space, which keeps "attr
// a ='v'" distinct from a text line.
std::string describe(const char* who, int32_t event, const char* tag, const char* attr,
                     const char* value) {
    // Indexed by the event number without a range check, so the order must match the XML_EVT_
    // values, and a new event needs an entry here before any handler may pass it on.
    static const char* const names[] = {"end", "attr", "attrs_end", "text", "child"};
    std::string line = std::string(who) + names[event] + " " + (tag ? tag : "(null)");
    if (attr != nullptr)
        line += std::string(" ") + attr;
    if (value != nullptr)
        line += std::string("='") + value + "'";
    return line;
}

// Records every event and keeps every element for itself.
XmlTagHandler recorder(XmlParser*, int32_t event, const char* tag, const char* attr,
                       const char* value) {
    events.push_back(describe("", event, tag, attr, value));
    // The value returned for a child event selects the handler of that child, so returning itself
    // makes this one function see the whole document.
    return recorder;
}

// Result of one parse, taken while the parser still exists. The description is a std::string of
// its own, so it stays valid after the parser is destroyed.
struct Outcome {
    int rc;
    int line;
    std::string description;
};

// Runs a complete create, parse, query, destroy cycle on one text. The parser keeps the pointer it
// is given, so the exact copy has to outlive it; here the parser is destroyed before the copy goes
// out of scope.
Outcome parse_with(const std::string& text, XmlTagHandler handler) {
    events.clear();
    ExactText exact(text);
    XmlParser* parser = simpleXmlCreateParser(exact.data(), exact.size());
    // Creation is refused for an empty text, for instance. The code -1 makes a test that expects 0
    // or one of the parser's own codes fail instead of crashing on a null parser.
    if (parser == nullptr)
        return {-1, -1, "no parser"};
    Outcome outcome;
    outcome.rc = simpleXmlParse(parser, handler);
    outcome.line = simpleXmlGetLineNumber(parser);
    const char* description = simpleXmlGetErrorDescription(parser);
    // A null description is the normal result after success, and building a std::string from a
    // null pointer is undefined, so it is replaced by a visible marker.
    outcome.description = description != nullptr ? description : "(null)";
    simpleXmlDestroyParser(parser);
    return outcome;
}

// --- event order -------------------------------------------------------------------------

XmlTagHandler handler_b(XmlParser*, int32_t event, const char* tag, const char* attr,
                        const char* value) {
    events.push_back(describe("B:", event, tag, attr, value));
    // Null is harmless for events other than a child: the element keeps its handler and goes on
    // receiving events. For a child it hands the whole subtree to the no-op handler.
    return nullptr;
}

XmlTagHandler handler_a(XmlParser*, int32_t event, const char* tag, const char* attr,
                        const char* value) {
    events.push_back(describe("A:", event, tag, attr, value));
    // The event is tested first because the other events carry the current element's own tag; only
    // a child event names the element whose handler is being chosen.
    if (event == XML_EVT_CHILD_TAG && std::strcmp(tag, "b") == 0)
        return handler_b;
    return nullptr;
}

XmlTagHandler handler_h(XmlParser*, int32_t event, const char* tag, const char* attr,
                        const char* value) {
    events.push_back(describe("H:", event, tag, attr, value));
    if (event == XML_EVT_CHILD_TAG && std::strcmp(tag, "a") == 0)
        return handler_a;
    return nullptr;
}

// Shows who receives what: the child event goes to the parent's handler, while attributes, text
// and end go to the handler the parent returned. Hence "A:child b" is followed by "B:attrs_end b",
// and no "H:end a" appears, since the end of "a" belongs to handler_a.
TEST(SimpleXmlEvents, ParentChoosesTheHandlerOfEachElement) {
    const Outcome outcome = parse_with("<a x=\"1\">t<b/></a>", handler_h);
    EXPECT_EQ(outcome.rc, 0);
    const std::vector<std::string> expected = {
        "H:child a", "A:attr a x='1'", "A:attrs_end a", "A:text a='t'",
        "A:child b", "B:attrs_end b",  "B:end b",       "A:end a",
    };
    EXPECT_EQ(events, expected);
}

TEST(SimpleXmlEvents, NullReturnMeansNopHandlerForTheWholeSubtree) {
    // handler_b returns null for "c", so nothing inside "c" reaches any recorder.
    const Outcome outcome = parse_with("<a><b><c k='v'>x<d/></c>y</b></a>", handler_h);
    EXPECT_EQ(outcome.rc, 0);
    // The null returned for "c" affects that child alone: the text "y" after it reaches handler_b
    // again, and "b" and "a" still report their ends.
    const std::vector<std::string> expected = {
        "H:child a", "A:attrs_end a", "A:child b", "B:attrs_end b",
        "B:child c", "B:text b='y'",  "B:end b",   "A:end a",
    };
    EXPECT_EQ(events, expected);
}

// One document that must parse without error, with the full list of lines recorder produces for
// it. The name only labels failures.
struct EventCase {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
};

TEST(SimpleXmlEvents, TokensAndSkippedConstructs) {
    // Expected lists are complete, so a superfluous event fails a case just as a missing one does.
    // In the last case the references are resolved before names are compared: 98 is "b" and hex 64
    // is "d", so the start tag reads "ab", its attribute "cd", and the plain end tag "</ab>"
    // matches. The cases with rubbish after the root succeed because parsing stops at the root's
    // end, even in front of "&bad;".
    const std::vector<EventCase> cases = {
        {"declaration, doctype with subset, comment",
         "<?xml version=\"1.0\"?>\r\n<!DOCTYPE a [<!ELEMENT a EMPTY><!ATTLIST a x CDATA "
         "#IMPLIED>]>\r\n<!-- note -->\r\n<a/>",
         {"child a", "attrs_end a", "end a"}},
        {"whitespace between children is text",
         "<a>\n <b/>\n</a>",
         {"child a", "attrs_end a", "text a='\n '", "child b", "attrs_end b", "end b",
          "text a='\n'", "end a"}},
        {"comment splits text in two runs",
         "<a>x<!-- c -->y</a>",
         {"child a", "attrs_end a", "text a='x'", "text a='y'", "end a"}},
        {"processing instruction and declaration inside an element are dropped",
         "<a><?pi data?><!ELEMENT x>z</a>",
         {"child a", "attrs_end a", "text a='z'", "end a"}},
        {"a declaration ends at its first >, so CDATA is not supported",
         "<a><![CDATA[p>q]]></a>",
         {"child a", "attrs_end a", "text a='q]]>'", "end a"}},
        {"attributes in both quotes, spaces around =",
         "<a one = \"1\"\ttwo='2'\r\n three=\"\"/>",
         {"child a", "attr a one='1'", "attr a two='2'", "attr a three=''", "attrs_end a",
          "end a"}},
        {"the other quote and markup characters inside a value",
         "<a x='say \"hi\"' y=\"it's\" z=\"a>b<c/\"/>",
         {"child a", "attr a x='say \"hi\"'", "attr a y='it's'", "attr a z='a>b<c/'", "attrs_end a",
          "end a"}},
        {"names are taken as written, prefixes and colons included",
         "<soap:Env xmlns:soap=\"u\"><m:x/></soap:Env>",
         {"child soap:Env", "attr soap:Env xmlns:soap='u'", "attrs_end soap:Env", "child m:x",
          "attrs_end m:x", "end m:x", "end soap:Env"}},
        {"empty attribute name", "<a =\"v\"/>", {"child a", "attr a ='v'", "attrs_end a", "end a"}},
        {"attribute name runs up to = even over > and /",
         "<a b/>c=\"1\"/>",
         {"child a", "attr a b/>c='1'", "attrs_end a", "end a"}},
        {"end tag with junk before its >",
         "<a>x</a  junk>",
         {"child a", "attrs_end a", "text a='x'", "end a"}},
        {"text after the root element is never read",
         "<a/>garbage<",
         {"child a", "attrs_end a", "end a"}},
        {"malformed markup after the root",
         "<a></a>&bad;<</b>",
         {"child a", "attrs_end a", "end a"}},
        {"bytes above 127 pass unchanged",
         "<a v=\"\xc3\xa9\">\xff\x80</a>",
         {"child a", "attr a v='\xc3\xa9'", "attrs_end a", "text a='\xff\x80'", "end a"}},
        {"references in tag, end tag and attribute names",
         "<a&#98; c&#x64;='1'></ab>",
         {"child ab", "attr ab cd='1'", "attrs_end ab", "end ab"}},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = parse_with(c.text, recorder);
        // The description is added to the failure message, since the bare code says little about
        // why a valid document was rejected.
        EXPECT_EQ(outcome.rc, 0) << outcome.description;
        EXPECT_EQ(events, c.expected);
    }
}

// The value buffer starts at 512 bytes and the attribute name buffer at none, so 100000 and 3000
// characters force both to grow. The short attributes around the long name check that the content
// survives growth and that the name "t", read after the long one, shows no remains of it.
TEST(SimpleXmlEvents, LongValuesGrowTheBuffers) {
    const std::string text(100000, 'x');
    const std::string name(3000, 'n');
    const Outcome outcome =
        parse_with("<a s='1' " + name + "='2' t='3'>" + text + "</a>", recorder);
    ASSERT_EQ(outcome.rc, 0);
    const std::vector<std::string> expected = {
        "child a",      "attr a s='1'", "attr a " + name + "='2'",
        "attr a t='3'", "attrs_end a",  "text a='" + text + "'",
        "end a"};
    EXPECT_EQ(events, expected);
}

// --- references --------------------------------------------------------------------------

struct ReferenceCase {
    const char* encoded; // text of an element
    const char* decoded; // as the handler sees it (zero-terminated)
};

// Each case decodes to one text event. References are resolved once only, so "&amp;lt;" yields the
// four characters "&lt;" and not "<". Leading zeros do not count against the range, and 255 is the
// highest value accepted. "&#x;" without digits yields character 0, whereas the decimal form "&#;"
// is an error, as the error table shows.
TEST(SimpleXmlReferences, DecodedInText) {
    const ReferenceCase cases[] = {
        {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
        {"&#65;", "A"},
        {"&#x41;", "A"},
        {"&#x4a;&#x4A;", "JJ"},
        {"&#0000000000000000000065;", "A"},
        {"&#255;&#xff;", "\xff\xff"},
        {"&#32;x&#9;", " x\t"},
        {"a&#x;b", "a"}, // the character 0: a reader of zero-terminated text stops there
        {"&amp;lt;", "&lt;"},
    };
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.encoded);
        const Outcome outcome = parse_with(std::string("<r>") + c.encoded + "</r>", recorder);
        ASSERT_EQ(outcome.rc, 0) << outcome.description;
        // The four events are child, attributes end, text and end. This has to be an ASSERT
        // because the next line indexes the list; it also shows that several references in a row
        // do not split the text.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[2], std::string("text r='") + c.decoded + "'");
    }
    // A quote written as a reference does not close the value, even inside the same kind of
    // quotes. The attribute event directly follows the child event, hence index 1.
    const Outcome outcome = parse_with("<r a=\"&quot;&#60;&#x3e;\"/>", recorder);
    ASSERT_EQ(outcome.rc, 0);
    EXPECT_EQ(events[1], "attr r a='\"<>'");
}

// --- errors ------------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    std::string text;
    int code;
    int line;
};

TEST(SimpleXmlErrors, CodeAndLine) {
    const std::vector<ErrorCase> cases = {
        // 3: the text ends inside an element or a token
        {"open element at the end", "<a>", 3, 1},
        {"text runs to the end", "<a>\nabc", 3, 2},
        {"attribute name runs to the end", "<a b></a>", 3, 1},
        {"end tag cut off", "<a></a", 3, 1},
        {"start tag cut off after /", "<a/", 3, 1},
        {"unterminated attribute value", "<a b='x></a>", 3, 1},
        {"unterminated comment inside element", "<a><!-- x", 3, 1},
        {"unterminated doctype inside element", "<a><!DOCTYPE [<x>", 3, 1},
        {"lone < in content", "<a>\n\n<", 3, 3},
        // 4: "&" starting no valid reference
        {"upper-case X", "<a>&#X41;</a>", 4, 1},
        {"no digits", "<a>&#;</a>", 4, 1},
        {"unknown entity", "<a>&nbsp;</a>", 4, 1},
        {"bare ampersand", "<a>fish & chips</a>", 4, 1},
        {"ampersand at the very end", "<a>&", 4, 1},
        {"numeric reference cut off", "<a>&#6", 4, 1},
        {"hex reference cut off", "<a>&#x", 4, 1},
        {"bad decimal digit", "<a>&#6a;</a>", 4, 1},
        {"bad hex digit", "<a>&#x4g;</a>", 4, 1},
        {"entity without semicolon", "<a>&lt</a>", 4, 1},
        {"ampersand inside a comment before the root", "\n<!-- a & b -->\n<a/>", 4, 2},
        {"ampersand inside a comment in the root", "<a>\n<!-- a & b --></a>", 4, 2},
        {"ampersand in an attribute value", "<a x='&'/>", 4, 1},
        // 5: numeric reference above 255
        {"decimal 256", "<a>&#256;</a>", 5, 1},
        {"hex 100", "<a>&#x100;</a>", 5, 1},
        {"many digits", "<a>&#99999999999999999999999999;</a>", 5, 1},
        {"many hex digits", "<a>&#xffffffffffffffffffffffff;</a>", 5, 1},
        // 6, 7, 13: start tags
        {"slash not followed by >", "<a/ >", 6, 1},
        {"unquoted value", "<a b=c></a>", 7, 1},
        {"value cut off after =", "<a b=", 3, 1},
        {"name without =", "<a b ></a>", 13, 1},
        // 10: no document tag
        {"empty of elements", " \r\n\t ", 10, 2},
        {"declaration and comments only", "<?xml version=\"1.0\"?>\n<!-- x -->\n", 10, 3},
        {"text before the root", "hello<a/>", 10, 1},
        {"end tag first", "</a><a/>", 10, 1},
        {"other declaration first", "<!ELEMENT a EMPTY><a/>", 10, 1},
        {"unterminated comment before the root", "<!-- x", 10, 1},
        // 11: end tag mismatch
        {"different name", "<a></b>", 11, 1},
        {"prefix of the name", "<ab></a>", 11, 1},
        {"longer name", "<a></ab>", 11, 1},
        {"nested mismatch", "<a>\n<b>\n</a></b>", 11, 3},
        // line counting: CR LF, LF and a lone CR each count one line
        {"CR LF lines", "<a>\r\n<b>\r\n</c></b></a>", 11, 3},
        {"lone CR lines", "<a>\r<b>\r</c></b></a>", 11, 3},
        {"mixed line ends", "<a>\r\n\n\r<b>\r\n\r</c>", 11, 6},
        {"line ends inside an attribute value", "<a x='1\n2\r\n3'>\n</b>", 11, 4},
        {"line ends inside a comment", "<a><!--\r\n\r\n-->\n</b>", 11, 4},
        {"CR as the last byte counts nothing", "<a>\r", 3, 1},
        {"line ends inside an end tag", "<a>\n<b></b\n\n junk \r>\n</c></a>", 11, 6},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = parse_with(c.text, recorder);
        EXPECT_EQ(outcome.rc, c.code);
        EXPECT_EQ(outcome.line, c.line);
    }
}

// The error sits in the content of "a" after a complete "b". The list therefore ends with "end b":
// there is no text event for the bad reference, nothing for "c", and no closing event for the
// still open "a".
TEST(SimpleXmlErrors, NoEventAfterTheError) {
    const Outcome outcome = parse_with("<a><b x='1'/>&bogus;<c/></a>", recorder);
    EXPECT_EQ(outcome.rc, XML_ERR_AMPERSAND);
    const std::vector<std::string> expected = {"child a",      "attrs_end a", "child b",
                                               "attr b x='1'", "attrs_end b", "end b"};
    EXPECT_EQ(events, expected);
}

TEST(SimpleXmlErrors, EveryPrefixOfAValidDocumentFails) {
    const std::string document =
        "<?xml version=\"1.0\"?>\r\n<!-- c -->\r\n<a x=\"1\" y='&amp;'>\r\n\t<b>t&#65;</b>"
        "<c/>\r\n</a>";
    // The whole document must pass first; otherwise the prefixes could fail for a reason that has
    // nothing to do with being cut.
    ASSERT_EQ(parse_with(document, recorder).rc, 0);
    // Starts at 1 because a parser cannot be created for 0 bytes, and stops before the full size,
    // which is the valid document. Each prefix gets its own exact copy, so a cut at any byte, such
    // as inside a reference or between CR and LF, also checks for reads past the end.
    for (size_t n = 1; n < document.size(); ++n) {
        const Outcome outcome = parse_with(document.substr(0, n), recorder);
        EXPECT_NE(outcome.rc, 0) << "prefix of " << n << " bytes";
    }
}

// Maps codes to texts without parsing. Code 0 has no text, codes from 1000 upwards count as
// aborts, and values outside the known ones, negative included, share "unknown error".
TEST(SimpleXmlErrors, Descriptions) {
    const struct {
        int32_t code;
        const char* description;
    } cases[] = {
        {0, "(null)"},
        {1, "parsing has not yet started"},
        {2, "out of memory"},
        {3, "unexpected end of xml data"},
        {4, "illegal use of ampersand (&)"},
        {5, "unicode characters are not supported"},
        {6, "greater than sign (>) expected"},
        {7, "quote (either ' or \") expected"},
        {8, "illegal xml handler specified"},
        {9, "xml parser not initialized"},
        {10, "no document tag found"},
        {11, "mismatched end tag"},
        {12, "attribute expected"},
        {13, "equal sign (=) expected"},
        {14, "elements nested too deeply"},
        {15, "unknown error"},
        {999, "unknown error"},
        {-1, "unknown error"},
        {1000, "parsing aborted"},
        {123456, "parsing aborted"},
    };
    const char text[] = "<a/>";
    XmlParser* parser = simpleXmlCreateParser(text, 4);
    ASSERT_NE(parser, nullptr);
    for (const auto& c : cases) {
        // Setting the field directly reaches codes that no document could easily provoke, such as
        // running out of memory.
        parser->error_code = c.code;
        const char* description = simpleXmlGetErrorDescription(parser);
        EXPECT_STREQ(description != nullptr ? description : "(null)", c.description) << c.code;
    }
    simpleXmlDestroyParser(parser);
    EXPECT_EQ(simpleXmlGetErrorDescription(nullptr), nullptr);
}

// --- nesting depth -----------------------------------------------------------------------

std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<e>";
    for (int i = 0; i < depth; ++i)
        text += "</e>";
    return text;
}

TEST(SimpleXmlDepth, DeepNestingFailsCleanly) {
    // The limit is inclusive: exactly XML_MAX_DEPTH open elements are accepted, and one more is
    // refused. The no-op handler keeps the event log from filling up.
    EXPECT_EQ(parse_with(nested(XML_MAX_DEPTH), simpleXmlNopHandler).rc, 0);
    Outcome outcome = parse_with(nested(XML_MAX_DEPTH + 1), simpleXmlNopHandler);
    EXPECT_EQ(outcome.rc, XML_ERR_TOO_DEEP);
    EXPECT_EQ(outcome.description, "elements nested too deeply");
    // Far deeper than any stack could take by recursion.
    std::string deep;
    // One start tag per line puts element n on line n. The line checked below then proves that the
    // parser stopped at the first element beyond the limit and did not read on through the
    // million.
    for (int i = 0; i < 1000000; ++i)
        deep += "<e>\n";
    outcome = parse_with(deep, simpleXmlNopHandler);
    EXPECT_EQ(outcome.rc, XML_ERR_TOO_DEEP);
    EXPECT_EQ(outcome.line, XML_MAX_DEPTH + 1);
}

// --- aborts ------------------------------------------------------------------------------

int abort_on_event = -1;
int abort_code = 0;

XmlTagHandler aborter(XmlParser* parser, int32_t event, const char* tag, const char* attr,
                      const char* value) {
    // Logged before the abort, so the event that triggers it is included in the counts the tests
    // expect.
    events.push_back(describe("", event, tag, attr, value));
    // Aborting does not leave the handler: the call returns, and the handler still has to return
    // normally.
    if (event == abort_on_event)
        simpleXmlParseAbort(parser, abort_code);
    return aborter;
}

TEST(SimpleXmlAbort, StopsAtOnceFromEveryEvent) {
    const std::string text = "<a>\n<b x='1'>t</b></a>";
    // The full sequence is child a, attributes end, text, child b, attribute, attributes end,
    // text, end b, end a. The expected counts are the position of the first event of each kind,
    // for example 5 for the attribute and 8 for the end. The first text is the line break itself,
    // so the line is already 2 when it is reported.
    const struct {
        int32_t event;
        size_t events_seen;
        int line;
    } cases[] = {
        {XML_EVT_CHILD_TAG, 1, 1}, {XML_EVT_ATTRIBUTE, 5, 2}, {XML_EVT_ATTRIBUTES_END, 2, 1},
        {XML_EVT_CONTENT, 3, 2},   {XML_EVT_TAG_END, 8, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        abort_on_event = c.event;
        abort_code = 1000;
        const Outcome outcome = parse_with(text, aborter);
        EXPECT_EQ(outcome.rc, 1000);
        EXPECT_EQ(outcome.description, "parsing aborted");
        EXPECT_EQ(events.size(), c.events_seen);
        EXPECT_EQ(outcome.line, c.line);
    }
}

// Codes under 1000 belong to the parser's own errors, so an abort with one has no effect. The
// handler asks for it at both child events, yet all six events arrive and the result is 0. A code
// of 1000 or more is returned unchanged, as 4711 shows.
TEST(SimpleXmlAbort, CodesBelow1000AreIgnored) {
    abort_on_event = XML_EVT_CHILD_TAG;
    for (const int code : {999, 1, 0, -1000}) {
        abort_code = code;
        const Outcome outcome = parse_with("<a><b/></a>", aborter);
        EXPECT_EQ(outcome.rc, 0) << code;
        EXPECT_EQ(events.size(), 6u) << code;
    }
    abort_code = 4711;
    EXPECT_EQ(parse_with("<a><b/></a>", aborter).rc, 4711);
    simpleXmlParseAbort(nullptr, 1000); // ignored
}

// --- user-data stack ---------------------------------------------------------------------

TEST(SimpleXmlUserData, StackOperations) {
    const char text[] = "<a/>";
    XmlParser* parser = simpleXmlCreateParser(text, 4);
    ASSERT_NE(parser, nullptr);
    // Only the addresses matter. They point to local variables, so the parser must not free the
    // data itself when it is destroyed with two entries left.
    int one = 1, two = 2, three = 3;
    EXPECT_EQ(simpleXmlGetUserData(parser), nullptr);
    EXPECT_EQ(simpleXmlPopUserData(parser), nullptr);
    // A push reports 1 for success and 0 for refusal. Null data is refused, so a null from the
    // getter can be read as "nothing there".
    EXPECT_EQ(simpleXmlPushUserData(parser, nullptr), 0);
    EXPECT_EQ(simpleXmlPushUserData(nullptr, &one), 0);
    EXPECT_EQ(simpleXmlPushUserData(parser, &one), 1);
    EXPECT_EQ(simpleXmlPushUserData(parser, &two), 1);
    EXPECT_EQ(simpleXmlPushUserData(parser, &three), 1);
    EXPECT_EQ(simpleXmlGetUserData(parser), &three);
    // Depth 0 is the newest entry and higher depths go towards the oldest, so with three entries
    // the valid range is 0 to 2.
    EXPECT_EQ(simpleXmlGetUserDataAt(parser, 0), simpleXmlGetUserData(parser));
    EXPECT_EQ(simpleXmlGetUserDataAt(parser, 1), &two);
    EXPECT_EQ(simpleXmlGetUserDataAt(parser, 2), &one);
    EXPECT_EQ(simpleXmlGetUserDataAt(parser, 3), nullptr); // depth equal to the size
    EXPECT_EQ(simpleXmlGetUserDataAt(parser, -1), nullptr);
    EXPECT_EQ(simpleXmlGetUserDataAt(nullptr, 0), nullptr);
    EXPECT_EQ(simpleXmlPopUserData(parser), &three);
    EXPECT_EQ(simpleXmlGetUserData(parser), &two);
    EXPECT_EQ(simpleXmlPopUserData(nullptr), nullptr);
    // The parse leaves the stack alone; destroying releases the nodes left on it.
    EXPECT_EQ(simpleXmlParse(parser, simpleXmlNopHandler), 0);
    EXPECT_EQ(simpleXmlGetUserData(parser), &two);
    simpleXmlDestroyParser(parser);
}

// Pushes the depth of each element at its start and checks it at its end.
XmlTagHandler depth_keeper(XmlParser* parser, int32_t event, const char* tag, const char*,
                           const char*) {
    // Static because the stack holds pointers into it after the handler has returned. Sixteen
    // slots allow depths 0 to 15, and siblings can share a slot since the first has ended before
    // the next one starts.
    static int depths[16];
    if (event == XML_EVT_CHILD_TAG) {
        // At a child event the new element has pushed nothing yet, so the top entry is its
        // parent's depth, or null for the root. In "<a><b><c/>" this gives 0, 1 and 2.
        int* below = static_cast<int*>(simpleXmlGetUserData(parser));
        int* mine = &depths[below == nullptr ? 0 : *below + 1];
        *mine = below == nullptr ? 0 : *below + 1;
        simpleXmlPushUserData(parser, mine);
    } else if (event == XML_EVT_TAG_END) {
        // Each end removes what the matching child event pushed, which brings the parent's entry
        // back to the top. Without this pairing "d" would see the entry of "b" and be counted as
        // its child. The value -1 would reveal an empty stack.
        int* mine = static_cast<int*>(simpleXmlPopUserData(parser));
        events.push_back(std::string(tag) + "@" + std::to_string(mine ? *mine : -1));
    }
    return depth_keeper;
}

TEST(SimpleXmlUserData, HandlersKeepTheirContextOnTheStack) {
    const Outcome outcome = parse_with("<a><b><c/></b><d/></a>", depth_keeper);
    EXPECT_EQ(outcome.rc, 0);
    // Lines are written at the end of elements, so inner ones come first. "d" has depth 1 again,
    // which shows that the stack returned to the entry of "a".
    const std::vector<std::string> expected = {"c@2", "b@1", "d@1", "a@0"};
    EXPECT_EQ(events, expected);
}

// --- life cycle --------------------------------------------------------------------------

TEST(SimpleXmlLifeCycle, CreateRefusesBadArguments) {
    const char text[] = "<a/>";
    EXPECT_EQ(simpleXmlCreateParser(nullptr, 4), nullptr);
    EXPECT_EQ(simpleXmlCreateParser(text, 0), nullptr);
    EXPECT_EQ(simpleXmlCreateParser(text, -1), nullptr);
    XmlParser* parser = simpleXmlCreateParser(text, 4);
    ASSERT_NE(parser, nullptr);
    // A new parser already carries a nonzero code, so one that was never run cannot be mistaken
    // for a successful parse.
    EXPECT_EQ(parser->error_code, XML_ERR_NOT_STARTED);
    EXPECT_STREQ(simpleXmlGetErrorDescription(parser), "parsing has not yet started");
    EXPECT_EQ(parser->value_buffer->capacity, 512);
    EXPECT_EQ(parser->value_buffer->length, 0);
    // The attribute name buffer is not allocated at creation; the parser starts with a null
    // pointer and capacity 0.
    EXPECT_EQ(parser->attribute_name, nullptr);
    EXPECT_EQ(parser->attribute_name_capacity, 0);
    EXPECT_EQ(simpleXmlGetLineNumber(parser), 1);
    simpleXmlDestroyParser(parser);
    simpleXmlDestroyParser(nullptr);
}

TEST(SimpleXmlLifeCycle, ParsedOnceUntilReinitialised) {
    const char first[] = "<a x='1'/>";
    const char second[] = "\n<b>\n</c>";
    // The array size includes the terminator, which is not part of the document, so one is
    // subtracted.
    XmlParser* parser = simpleXmlCreateParser(first, sizeof first - 1);
    ASSERT_NE(parser, nullptr);
    events.clear();
    EXPECT_EQ(simpleXmlParse(parser, recorder), 0);
    EXPECT_EQ(simpleXmlGetErrorDescription(parser), nullptr);
    // The second call finds the input used up. It is repeated to show that the failed call does
    // not make the parser usable again.
    EXPECT_EQ(simpleXmlParse(parser, recorder), XML_ERR_NOT_INITIALIZED);
    EXPECT_EQ(simpleXmlParse(parser, recorder), XML_ERR_NOT_INITIALIZED);

    // Bad arguments change nothing.
    int data = 0;
    ASSERT_EQ(simpleXmlPushUserData(parser, &data), 1);
    // Initialising returns 1 for success and 0 for failure, the opposite sense of simpleXmlParse,
    // where 0 is success.
    EXPECT_EQ(simpleXmlInitializeParser(parser, nullptr, 3), 0);
    EXPECT_EQ(simpleXmlInitializeParser(parser, second, 0), 0);
    EXPECT_EQ(simpleXmlInitializeParser(nullptr, second, 3), 0);
    EXPECT_EQ(parser->error_code, XML_ERR_NOT_INITIALIZED);
    // Compares pointers, not contents: the parser refers to the caller's memory, which must
    // therefore stay valid for as long as it is parsed.
    EXPECT_EQ(parser->input, first);
    EXPECT_EQ(simpleXmlGetUserData(parser), &data);

    // A successful call takes the new text and resets the code, the line number and the user-data
    // stack. The entry pushed above is dropped from the stack, while the variable it points to
    // remains the caller's.
    EXPECT_EQ(simpleXmlInitializeParser(parser, second, sizeof second - 1), 1);
    EXPECT_EQ(parser->error_code, XML_ERR_NOT_STARTED);
    EXPECT_EQ(simpleXmlGetUserData(parser), nullptr);
    EXPECT_EQ(simpleXmlGetLineNumber(parser), 1);
    EXPECT_NE(parser->attribute_name, nullptr); // kept for reuse
    EXPECT_EQ(simpleXmlParse(parser, recorder), XML_ERR_END_TAG_MISMATCH);
    EXPECT_EQ(simpleXmlGetLineNumber(parser), 3);
    simpleXmlDestroyParser(parser);
}

TEST(SimpleXmlLifeCycle, BadHandlerAndNullParser) {
    const char text[] = "<a/>";
    XmlParser* parser = simpleXmlCreateParser(text, 4);
    ASSERT_NE(parser, nullptr);
    // A null handler is refused with its own code, which is also stored in the parser so that the
    // description can be queried.
    EXPECT_EQ(simpleXmlParse(parser, nullptr), XML_ERR_BAD_HANDLER);
    EXPECT_STREQ(simpleXmlGetErrorDescription(parser), "illegal xml handler specified");
    simpleXmlDestroyParser(parser);

    // With no parser there is nowhere to store an error, so the return value alone has to signal
    // failure; the line query answers -1, which is no valid line.
    EXPECT_NE(simpleXmlParse(nullptr, recorder), 0);
    EXPECT_EQ(simpleXmlGetLineNumber(nullptr), -1);
}

TEST(SimpleXmlLifeCycle, TextNeedNotBeZeroTerminated) {
    // Only the first 8 bytes are the document; what follows in memory is never looked at.
    const char text[] = "<a>x</a>&<broken";
    XmlParser* parser = simpleXmlCreateParser(text, 8);
    ASSERT_NE(parser, nullptr);
    events.clear();
    EXPECT_EQ(simpleXmlParse(parser, recorder), 0);
    // The events are child, attributes end, text and end, the same as for a text that really ends
    // after 8 bytes.
    EXPECT_EQ(events.size(), 4u);
    simpleXmlDestroyParser(parser);
}

} // namespace
