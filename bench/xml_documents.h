// The documents the XML parser benchmarks read, shared with the parser's equivalence test so
// that the benchmarked bytes are also the checked ones.
//
// make_config_document builds a document with the layout of the whole-configuration form: a
// declaration, a bas_cfg root with its settings, then units of 100 channels with 31 field
// elements each, indented with tabs and ended with CR LF. Some values hold references, as stored
// texts with "&" or "<" would. It grows by whole units until it holds at least target_bytes.
#pragma once

#include <cstddef>
#include <string>

inline std::string make_config_document(size_t target_bytes) {
    static const char* const channel_fields[][2] = {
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
    std::string doc = "<?xml version=\"1.0\"?>\r\n\t<bas_cfg name=\"Bench\" instance=\"2749\">\r\n"
                      "\t\t<boot_protocol>NONE</boot_protocol>\r\n"
                      "\t\t<ip_addr>192.168.92.68</ip_addr>\r\n";
    doc.reserve(target_bytes + (64u << 10));
    long instance = 1;
    for (int unit = 0; doc.size() < target_bytes; ++unit) {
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
