// Parses one large generated configuration document with our parser and with expat, both with
// handlers that only count events, and reports the throughput of each and their ratio.
//
// The document has the layout of the whole-configuration form: a declaration, a bas_cfg root
// with its settings, then units of channels with 31 field elements each, indented with tabs and
// ended with CR LF. Some values hold references, as stored texts with "&" or "<" would.
#include "common/simplexml.h"

#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t TARGET_BYTES = 48u << 20;
constexpr int ROUNDS = 5;

const char* const channel_fields[][2] = {
    {"chn_type", "INPUT_MCD_HREG"},
    {"bac_type", "ANALOG_INPUT"},
    {"bac_units", "NO_UNITS"},
    {"bac_cov_inc", "0"},
    {"bac_desc", "Supply &amp; return &lt;air&gt;"},
    {"scl_dev_lo", "0"},
    {"scl_dev_hi", "1"},
    {"scl_usr_lo", "0"},
    {"scl_usr_hi", "1"},
    {"inp_filter", "0"},
    {"inp_level_lo", "0"},
    {"inp_level_hi", "1"},
    {"pulse_period", "1"},
    {"temp_offset", "0"},
    {"temp_units", "FAHRENHEIT"},
    {"reg_group_en", "0"},
    {"reg_mask", "0"},
    {"reg_restart", "0"},
    {"reg_num", "40001"},
    {"reg_size", "1"},
    {"reg_endian", "BIG"},
    {"reg_format", "UNSIGNED"},
    {"reg_fcn", "6"},
    {"initial_val", "OFF"},
    {"alarm_lo", "OFF"},
    {"alarm_hi", "OFF"},
    {"hoa_switch", "AUTO"},
    {"override_val", "0"},
    {"limit_lo", "0"},
    {"limit_hi", "65535"},
    {"persistent", "0"},
};

std::string make_document() {
    std::string doc = "<?xml version=\"1.0\"?>\r\n\t<bas_cfg name=\"Bench\" instance=\"2749\">\r\n"
                      "\t\t<boot_protocol>NONE</boot_protocol>\r\n"
                      "\t\t<ip_addr>192.168.92.68</ip_addr>\r\n";
    doc.reserve(TARGET_BYTES + (64u << 10));
    long instance = 1;
    for (int unit = 0; doc.size() < TARGET_BYTES; ++unit) {
        doc += "\t\t<unit_cfg name=\"Unit " + std::to_string(unit) +
               "\" type=\"VIRTUAL\" address=\"" + std::to_string(unit % 247 + 1) +
               "\" poll_delay=\"0\">\r\n";
        for (int chn = 0; chn < 100; ++chn, ++instance) {
            doc += "\t\t\t<chn_cfg name=\"Channel " + std::to_string(instance) + "\" instance=\"" +
                   std::to_string(instance) + "\">\r\n";
            for (const auto& field : channel_fields) {
                doc += "\t\t\t\t<";
                doc += field[0];
                doc += '>';
                doc += field[1];
                doc += "</";
                doc += field[0];
                doc += ">\r\n";
            }
            doc += "\t\t\t</chn_cfg>\r\n";
        }
        doc += "\t\t</unit_cfg>\r\n";
    }
    doc += "</bas_cfg>\r\n";
    return doc;
}

// --- our parser --------------------------------------------------------------------------

long our_events = 0;

XmlTagHandler count_events(XmlParser*, int32_t, const char*, const char*, const char*) {
    ++our_events;
    return count_events;
}

bool run_ours(const std::string& doc) {
    our_events = 0;
    XmlParser* parser = simpleXmlCreateParser(doc.data(), static_cast<int32_t>(doc.size()));
    if (parser == nullptr)
        return false;
    const int rc = simpleXmlParse(parser, count_events);
    if (rc != 0)
        std::fprintf(stderr, "our parser: \"%s\" on line %d\n",
                     simpleXmlGetErrorDescription(parser), simpleXmlGetLineNumber(parser));
    simpleXmlDestroyParser(parser);
    return rc == 0;
}

// --- expat -------------------------------------------------------------------------------

long expat_events = 0;

void expat_start(void*, const XML_Char*, const XML_Char** attributes) {
    ++expat_events;
    for (; *attributes != nullptr; attributes += 2)
        ++expat_events;
}
void expat_end(void*, const XML_Char*) {
    ++expat_events;
}
void expat_text(void*, const XML_Char*, int) {
    ++expat_events;
}

bool run_expat(const std::string& doc) {
    expat_events = 0;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    XML_SetElementHandler(parser, expat_start, expat_end);
    XML_SetCharacterDataHandler(parser, expat_text);
    const bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    if (!ok)
        std::fprintf(stderr, "expat: %s on line %lu\n", XML_ErrorString(XML_GetErrorCode(parser)),
                     static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
    XML_ParserFree(parser);
    return ok;
}

// Best of several rounds, in MB/s (10^6 bytes per second).
template <typename Run> double best_rate(const std::string& doc, Run run) {
    double best = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (!run(doc))
            return 0;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(doc.size()) / took.count() / 1e6);
    }
    return best;
}

} // namespace

int main() {
    const std::string doc = make_document();
    std::printf("document: %.1f MB of configuration XML\n", static_cast<double>(doc.size()) / 1e6);
    // Alternate the two so that neither profits from a warmer machine.
    double ours = 0, expat = 0;
    for (int pass = 0; pass < 2; ++pass) {
        ours = std::max(ours, best_rate(doc, run_ours));
        expat = std::max(expat, best_rate(doc, run_expat));
    }
    if (ours == 0 || expat == 0) {
        std::fprintf(stderr, "a parser failed on the document\n");
        return 1;
    }
    std::printf("simplexml: %8.1f MB/s (%ld events)\n", ours, our_events);
    std::printf("expat:     %8.1f MB/s (%ld events)\n", expat, expat_events);
    std::printf("ratio simplexml/expat: %.2f\n", ours / expat);
    std::printf("BENCH xml_parse_throughput %.1f MB/s expat %.1f %.2f >=1\n", ours, expat,
                ours / expat);
    return 0;
}
