// The production XML parser against the plain reference reading of its rules
// (tests/support/simplexml_reference.h): their event traces must be identical, byte for byte,
// on the benchmark document, the repository's XML files, the fuzz corpora and random documents.
// The production parser scans in bulk and takes shortcuts; the reference reads one byte at a
// time exactly as the rules are stated, so any shortcut that changes an event, a decoded text,
// a line number, a buffer size or an error shows up here.
#include "bench/xml_documents.h"
#include "tests/support/process_harness.h"
#include "tests/support/simplexml_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares both parsers on one text under several steerings of the handler (plain, aborts at a
// few events, elements without handler). The text is parsed from an exact-size heap copy, so
// that the address sanitizer sees any read past its end.
void expect_same_traces(const std::string& text, const std::string& what) {
    if (text.empty())
        return;
    char* exact = static_cast<char*>(std::malloc(text.size()));
    ASSERT_NE(exact, nullptr);
    std::memcpy(exact, text.data(), text.size());
    const auto length = static_cast<int32_t>(text.size());
    const XmlTraceSteering steerings[] = {
        {}, {0, 0}, {1, 0}, {5, 0}, {17, 0}, {-1, 2}, {-1, 3},
    };
    for (const XmlTraceSteering& steering : steerings) {
        const std::string expected = xml_trace(exact, length, true, steering);
        const std::string actual = xml_trace(exact, length, false, steering);
        if (expected != actual) {
            ADD_FAILURE() << what << " (abort at " << steering.abort_at << ", no handler every "
                          << steering.nop_every << "): " << xml_trace_difference(expected, actual);
            break;
        }
    }
    std::free(exact);
}

TEST(SimpleXmlEquivalence, BenchmarkDocument) {
    const std::string doc = make_config_document(256u << 10);
    // The document is valid: a reference failure here would hide a production fault.
    ASSERT_NE(xml_trace(doc.data(), static_cast<int32_t>(doc.size()), true, {}).find("rc|0|"),
              std::string::npos);
    expect_same_traces(doc, "benchmark document");
    // Cut at arbitrary points: every way a token can be interrupted by the end of the text.
    for (size_t cut = 1; cut < 4000; cut += 7)
        expect_same_traces(doc.substr(0, cut), "benchmark document cut at " + std::to_string(cut));
}

// Every XML file of the repository's test data and examples, and every input of every fuzz
// corpus, taken whole and from its first "<" (the fuzz inputs of the parser's own targets start
// with a byte that steers the handler; the fuzz target itself covers that reading).
TEST(SimpleXmlEquivalence, TestDataAndFuzzCorpora) {
    const std::filesystem::path root = BAS_SOURCE_DIR;
    int files = 0;
    for (const char* dir : {"tests/data", "examples", "fuzz/corpus"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / dir)) {
            if (!entry.is_regular_file())
                continue;
            const std::string ext = entry.path().extension().string();
            if (std::string(dir) != "fuzz/corpus" && ext != ".xml" && ext != ".out")
                continue;
            const std::string text = harness::read_file(entry.path());
            const std::string name = entry.path().lexically_relative(root).string();
            expect_same_traces(text, name);
            const size_t first = text.find('<');
            if (first != std::string::npos && first > 0)
                expect_same_traces(text.substr(first), name + " from its first <");
            ++files;
        }
    }
    EXPECT_GT(files, 100); // the corpora are there
}

// Documents put together from the pieces the token rules turn on, well-formed ones with random
// mutations and loose soups of pieces.
class DocumentMaker {
public:
    explicit DocumentMaker(unsigned seed) : random_(seed) {}

    std::string element(int depth) {
        const std::string name = pick(names);
        std::string out = "<" + name;
        for (int i = pick_count(4); i > 0; --i) {
            const char quote = pick_count(2) != 0 ? '"' : '\'';
            out += pick(spaces) + pick(names) + (pick_count(4) == 0 ? " = " : "=") + quote +
                   text() + quote;
        }
        out += pick(spaces);
        if (depth > 4 || pick_count(4) == 0)
            return out + "/>";
        out += ">";
        for (int i = pick_count(5); i > 0; --i) {
            switch (pick_count(6)) {
            case 0:
                out += "<!--" + text() + "-->";
                break;
            case 1:
                out += "<?pi " + text() + "?>";
                break;
            default:
                out += text();
                out += element(depth + 1);
            }
        }
        return out + text() + "</" + name + pick(spaces) + ">";
    }

    std::string document() {
        std::string out;
        if (pick_count(2) != 0)
            out += "<?xml version=\"1.0\"?>" + pick(line_ends);
        if (pick_count(4) == 0)
            out += "<!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST r a CDATA #IMPLIED>]>" + pick(line_ends);
        if (pick_count(4) == 0)
            out += "<!-- " + text() + " -->";
        out += pick(spaces) + element(0);
        if (pick_count(4) == 0)
            out += pick(pieces);
        return out;
    }

    std::string mutated(std::string doc) {
        for (int i = pick_count(4); i > 0 && !doc.empty(); --i) {
            const size_t at = random_() % doc.size();
            switch (pick_count(4)) {
            case 0:
                doc.erase(at, 1 + random_() % 3);
                break;
            case 1:
                doc.insert(at, pick(pieces));
                break;
            case 2:
                doc[at] = static_cast<char>(random_());
                break;
            default:
                doc.resize(at);
            }
        }
        return doc;
    }

    std::string soup() {
        std::string out;
        for (int i = 1 + pick_count(30); i > 0; --i)
            out += pick(pieces);
        return out;
    }

private:
    std::string text() {
        std::string out;
        for (int i = pick_count(4); i > 0; --i)
            out += pick(texts);
        return out;
    }

    int pick_count(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    template <size_t N> std::string pick(const char* const (&list)[N]) {
        return list[random_() % N];
    }

    static constexpr const char* names[] = {
        "a",        "chn_cfg", "soap:Body", "x-y.z",
        "n&#97;me", "",        "reg_num",   "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
    static constexpr const char* spaces[] = {"", "", " ", "\t", "\r\n", "\n ", "\r", " \r\n\t"};
    static constexpr const char* line_ends[] = {"\n", "\r\n", "\r", ""};
    static constexpr const char* texts[] = {
        "0",     "40001",  "Supply", " ",      "\r\n\t\t", "\r",    "\n",
        "&amp;", "&lt;",   "&gt;",   "&quot;", "&apos;",   "&#65;", "&#x4a;",
        "&#x;",  "&#255;", "é",      "\xff",   "?",        "-",     "--",
        ">",     "'",      "\"",     "]]",     "&#0010;",  "a b c", "\t"};
    static constexpr const char* pieces[] = {
        "<",     ">",    "</",     "/>",         "<a",        "</a>", "<b>",    "=",
        "'",     "\"",   " ",      "\r\n",       "\r",        "\n",   "&",      "&amp;",
        "&#",    "&#x",  "&#256;", "&#x100;",    "&#X41;",    "&am",  "&nbsp;", ";",
        "<!--",  "-->",  "<?",     "?>",         "<!DOCTYPE", "[",    "]",      "<!",
        "text",  "-",    "?",      "\xff",       "<a x='1'>", "x=\"", "/",      "<![CDATA[",
        "&#65;", "&lt;", "<c/>",   "</b  junk>", "\t",        "&#x;", "&quot",  "&#9999999999;"};

    std::mt19937 random_;
};

TEST(SimpleXmlEquivalence, RandomDocuments) {
    DocumentMaker maker(20261216);
    for (int i = 0; i < 3000; ++i) {
        const std::string doc = maker.document();
        expect_same_traces(doc, "document " + std::to_string(i));
        expect_same_traces(maker.mutated(doc), "mutated document " + std::to_string(i));
        expect_same_traces(maker.soup(), "soup " + std::to_string(i));
        if (HasFailure())
            return; // the first difference says enough
    }
}

TEST(SimpleXmlEquivalence, EveryPrefixOfRandomDocuments) {
    DocumentMaker maker(4711);
    for (int i = 0; i < 25; ++i) {
        const std::string doc = maker.document();
        for (size_t n = 1; n <= doc.size(); ++n)
            expect_same_traces(doc.substr(0, n), "prefix " + std::to_string(n) + " of " + doc);
        if (HasFailure())
            return;
    }
}

// Long tokens: the value buffer doubles from 512 bytes at the same moments, attribute names
// longer than any before replace the name buffer, and the text around a reference that falls
// on a doubling is kept whole.
TEST(SimpleXmlEquivalence, LongTokens) {
    for (const size_t n : {510u, 511u, 512u, 513u, 1023u, 1024u, 1025u, 5000u}) {
        const std::string run(n, 'v');
        const std::string cases[] = {
            "<a>" + run + "</a>",
            "<a>" + run + "&amp;</a>",
            "<a>" + run.substr(1) + "&#x;x</a>",
            "<a " + run + "='1' b='" + run + "' c='2'/>",
            "<" + run + "></" + run + ">",
            "<" + run + "></" + run + "x>",
            "<a><" + run + "/><" + run + ">x</" + run + "></a>",
            "<a><!--" + run + "-->x<?" + run + "?></a>",
            "<a>" + run,
        };
        for (const std::string& doc : cases)
            expect_same_traces(doc, "long token of " + std::to_string(n));
    }
}

} // namespace
