// Parses one large generated configuration document (bench/xml_documents.h) with our parser and
// with the peers, on the same bytes in memory, and reports the throughput of each and the ratios:
//
//   simplexml         our event parser, handlers counting events
//   pugixml_minimal   pugixml load_buffer_inplace with parse_minimal (builds its tree)
//   pugixml_default   pugixml load_buffer_inplace with its default options
//   expat             expat, handlers counting events
//   libxml2_sax       libxml2's SAX interface, handlers counting events
//
// The machine is shared, so the parsers run in interleaved rounds: each round runs every parser
// once, the order rotating from round to round. A parser's figure is its best round; the spread
// of the per-round ratios is printed beside it. pugixml parses in place, so each of its rounds
// gets a fresh copy of the document, made before the clock starts; the tree is released after
// the clock stops. Freed memory stays in the process (see main), so no round pays for the page
// faults of the one before.
#include "bench/expat_events.h"
#include "bench/xml_documents.h"
#include "common/simplexml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

constexpr size_t TARGET_BYTES = 48u << 20;
constexpr int ROUNDS = 9;

using Clock = std::chrono::steady_clock;

} // namespace

// bench/simplexml_libxml2_peer.cpp
long libxml2_sax_count_events(const char* text, int length);
void libxml2_release();

namespace {

// --- our parser --------------------------------------------------------------------------

long our_events = 0;

XmlTagHandler count_events(XmlParser*, int32_t, const char*, const char*, const char*) {
    ++our_events;
    return count_events;
}

// Each run returns its parse time in seconds, or a negative value when the parse failed.
double run_ours(const std::string& doc, std::string&) {
    our_events = 0;
    const auto start = Clock::now();
    XmlParser* parser = simpleXmlCreateParser(doc.data(), static_cast<int32_t>(doc.size()));
    if (parser == nullptr)
        return -1;
    const int rc = simpleXmlParse(parser, count_events);
    if (rc != 0)
        std::fprintf(stderr, "our parser: \"%s\" on line %d\n",
                     simpleXmlGetErrorDescription(parser), simpleXmlGetLineNumber(parser));
    simpleXmlDestroyParser(parser);
    const std::chrono::duration<double> took = Clock::now() - start;
    return rc == 0 ? took.count() : -1;
}

// --- pugixml -----------------------------------------------------------------------------

double run_pugixml(const std::string& doc, std::string& scratch, unsigned options) {
    std::memcpy(scratch.data(), doc.data(), doc.size());
    pugi::xml_document tree;
    const auto start = Clock::now();
    const pugi::xml_parse_result result =
        tree.load_buffer_inplace(scratch.data(), doc.size(), options, pugi::encoding_utf8);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!result) {
        std::fprintf(stderr, "pugixml: %s at offset %td\n", result.description(), result.offset);
        return -1;
    }
    return took.count();
}

double run_pugixml_minimal(const std::string& doc, std::string& scratch) {
    return run_pugixml(doc, scratch, pugi::parse_minimal);
}

double run_pugixml_default(const std::string& doc, std::string& scratch) {
    return run_pugixml(doc, scratch, pugi::parse_default);
}

// --- expat -------------------------------------------------------------------------------

long expat_events = 0;

double run_expat(const std::string& doc, std::string&) {
    const auto start = Clock::now();
    expat_events = expat_count_events(doc);
    const std::chrono::duration<double> took = Clock::now() - start;
    return expat_events >= 0 ? took.count() : -1;
}

// --- libxml2 SAX -------------------------------------------------------------------------

long libxml2_events = 0;

double run_libxml2(const std::string& doc, std::string&) {
    const auto start = Clock::now();
    libxml2_events = libxml2_sax_count_events(doc.data(), static_cast<int>(doc.size()));
    const std::chrono::duration<double> took = Clock::now() - start;
    if (libxml2_events < 0) {
        std::fprintf(stderr, "libxml2: SAX parse failed\n");
        return -1;
    }
    return took.count();
}

// --- rounds ------------------------------------------------------------------------------

struct Contender {
    const char* name;
    double (*run)(const std::string& doc, std::string& scratch);
    std::vector<double> seconds; // one per round
};

double best(const std::vector<double>& seconds) {
    return *std::min_element(seconds.begin(), seconds.end());
}

// Speed of ours relative to a peer in each round (peer's time / our time): min, median, max.
std::array<double, 3> round_ratios(const Contender& ours, const Contender& peer) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.seconds.size(); ++i)
        ratios.push_back(peer.seconds[i] / ours.seconds[i]);
    std::sort(ratios.begin(), ratios.end());
    return {ratios.front(), ratios[ratios.size() / 2], ratios.back()};
}

// The round whose ratio (peer's time / ours) is the median of all rounds.
size_t median_round(const Contender& ours, const Contender& peer) {
    std::vector<size_t> rounds(ours.seconds.size());
    for (size_t i = 0; i < rounds.size(); ++i)
        rounds[i] = i;
    const auto ratio = [&](size_t i) { return peer.seconds[i] / ours.seconds[i]; };
    std::sort(rounds.begin(), rounds.end(),
              [&](size_t a, size_t b) { return ratio(a) < ratio(b); });
    return rounds[rounds.size() / 2];
}

} // namespace

int main() {
    // pugixml's tree takes some hundred megabytes in blocks that malloc gives back to the system
    // when the tree is released, and first touching them again costs a page fault each (dear on
    // this virtual machine). Kept in the process, every round of every parser reuses warm memory,
    // which is pugixml's best case and what a long-running reader would see.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    const std::string doc = make_config_document(TARGET_BYTES);
    std::string scratch(doc.size(), '\0');
    const double mb = static_cast<double>(doc.size()) / 1e6;
    std::printf("document: %.1f MB of configuration XML, %d interleaved rounds after one warm-up\n",
                mb, ROUNDS);

    std::array<Contender, 5> contenders = {{
        {"simplexml", run_ours, {}},
        {"pugixml_minimal", run_pugixml_minimal, {}},
        {"pugixml_default", run_pugixml_default, {}},
        {"expat", run_expat, {}},
        {"libxml2_sax", run_libxml2, {}},
    }};
    // Round 0 only warms up (the first pugixml tree takes its memory from the system).
    for (int round = 0; round <= ROUNDS; ++round) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[(k + static_cast<size_t>(round)) % contenders.size()];
            const double seconds = c.run(doc, scratch);
            if (seconds <= 0) {
                std::fprintf(stderr, "%s failed on the document\n", c.name);
                return 1;
            }
            if (round > 0)
                c.seconds.push_back(seconds);
        }
    }
    libxml2_release();

    const Contender& ours = contenders[0];
    std::printf("%-16s %8s %8s   %s\n", "parser", "best", "median", "events");
    for (Contender& c : contenders) {
        std::vector<double> sorted = c.seconds;
        std::sort(sorted.begin(), sorted.end());
        const long events = &c == &contenders[0]   ? our_events
                            : &c == &contenders[3] ? expat_events
                            : &c == &contenders[4] ? libxml2_events
                                                   : 0;
        std::printf("%-16s %8.1f %8.1f MB/s", c.name, mb / sorted.front(),
                    mb / sorted[sorted.size() / 2]);
        if (events > 0)
            std::printf("   %ld", events);
        std::printf("\n");
    }
    std::printf("simplexml's speed relative to each peer, per round (min / median / max):\n");
    for (size_t k = 1; k < contenders.size(); ++k) {
        const auto r = round_ratios(ours, contenders[k]);
        std::printf("  %-16s %.2f / %.2f / %.2f\n", contenders[k].name, r[0], r[1], r[2]);
    }

    // Figures: best rounds, and the goals the parser keeps against each peer.
    const struct {
        const char* figure;
        size_t peer;
        const char* goal;
    } figures[] = {
        {"xml_parse_throughput", 3, ">=1"},
        {"xml_parse_vs_pugixml_minimal", 1, "-"},
        {"xml_parse_vs_pugixml_default", 2, "-"},
        {"xml_parse_vs_libxml2_sax", 4, ">=1"},
    };
    for (const auto& f : figures) {
        const Contender& peer = contenders[f.peer];
        const double our_rate = mb / best(ours.seconds);
        const double peer_rate = mb / best(peer.seconds);
        std::printf("BENCH %s %.1f MB/s %s %.1f %.2f %s\n", f.figure, our_rate, peer.name,
                    peer_rate, our_rate / peer_rate, f.goal);
    }
    // The goal against pugixml's parse_minimal is held in the median round: the round whose
    // ratio is the median, with both parsers' rates in it.
    const Contender& minimal = contenders[1];
    const size_t median = median_round(ours, minimal);
    const double our_rate = mb / ours.seconds[median];
    const double peer_rate = mb / minimal.seconds[median];
    std::printf("BENCH xml_parse_median_round_vs_pugixml_minimal %.1f MB/s %s %.1f %.2f >=1\n",
                our_rate, minimal.name, peer_rate, our_rate / peer_rate);
    return 0;
}
