// The points of the data-server stand-in: the channels of a gateway configuration presented as
// data-server objects, and the answer to one decoded property request (function code 106 or 107)
// on them. The stand-in program puts this behind the local socket "/var/tmp/server".
//
// Index spaces: object i is the i-th channel of the configuration, counted from 0 over the units
// in list order; a channel is addressed by its BACnet instance number (the board channels of the
// default configuration are channels 1 to 8). Device properties (0xFF00 to 0xFF05) are answered
// for any object index. Present values start from the channel's initial value when it is a
// number, else "0.000000", and keep what clients write.
//
// Ownership: StandinPoints holds copies of the texts it needs; the configuration may be freed
// after standin_load. Concurrency: none; one request at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/mod_rxtx.h"
#include "config/bas_xml.h"

struct StandinObject {
    std::int32_t channel; // the channel's instance number
    std::string name, description, bac_type, bac_units, cov_increment, low_limit, high_limit;
    std::string relinquish_default, present_value;
};

struct StandinPoints {
    std::string device_name, device_instance, udp_port, bbmd_ip, ttl;
    std::vector<StandinObject> objects;
};

// Exception codes of the answers (Modbus exception codes).
inline constexpr std::uint8_t STANDIN_NO_FUNCTION = 1; // neither 106 nor 107
inline constexpr std::uint8_t STANDIN_NO_INDEX = 2;    // no such object or channel
inline constexpr std::uint8_t STANDIN_NO_PROPERTY = 3; // unknown property, read-only, bad item
inline constexpr std::uint8_t STANDIN_TOO_LONG = 4;    // the answer would not fit the message

// Copies the device settings and every channel of cfg into points (replacing what it held).
void standin_load(StandinPoints& points, const bas_cfg& cfg);

// Answers the request decoded into m (as the slave decoder leaves it) in place: a response
// ready for the slave encoder, or an exception (bit 7 of fcn, the code in data[0]). Returns 0
// or the exception code. line receives one line (without line end) describing the request and
// its outcome, for the log.
int standin_answer(StandinPoints& points, struct mex& m, std::string& line);
