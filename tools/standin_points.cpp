/*
 * Answers property reads and writes on an in-memory table of points built from a gateway
 * configuration. standin_load fills the table and must run before requests can find objects. Each
 * request then goes through standin_answer, which picks the object with find_target and hands over
 * to answer_read or answer_write. The same struct mex brings the request in and takes the response
 * out, while the log line grows step by step beside it. Refusals all leave through exception.
 * Between requests only StandinPoints keeps state, and a write changes nothing in it but
 * present_value.
 */
#include "tools/standin_points.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/data_server.h"
#include "common/text_field.h"
#include "config/bas_chk.h"

namespace {

constexpr std::size_t DATA_SIZE = sizeof(mex::data);
// Strings of a read answer: the message is 512 bytes, of which the MBAP prefix with the unit,
// the function code and the count byte take 9.
constexpr std::size_t ANSWER_ROOM = 512 - 9;

std::string number_text(long n) {
    return std::to_string(n);
}

// Appends texts to a log line, one after the other.
template <typename... Parts> void append(std::string& line, const Parts&... parts) {
    (line.append(parts), ...);
}

// The enumeration number of a member name as decimal text ("-1" when the name is unknown).
std::string enum_text(const chk_entry* table, const char* name) {
    return number_text(str_to_enum(table, name));
}

// A leading number is enough, since strtod only has to consume something: "21.5 C" passes, while
// "" and "abc" leave end at the start and fail.
bool is_number(const char* text) {
    char* end = nullptr;
    std::strtod(text, &end);
    return end != text;
}

// What find_target resolved for one request. object points into points->objects, so that vector
// must not grow or shrink while a Target is in use. An object index out of range leaves object
// null and index at -1.
struct Target {
    StandinPoints* points;
    StandinObject* object; // null for the device properties of an empty configuration
    int index;
};

// The text of one property, or false when the property is unknown.
bool property_text(const Target& t, std::uint16_t property, std::string& out) {
    const StandinPoints& p = *t.points;
    switch (property) {
    case PROP_OBJ_QTY:
        out = number_text(static_cast<long>(p.objects.size()));
        return true;
    case PROP_DEV_NAME:
        out = p.device_name;
        return true;
    case PROP_DEV_INSTANCE:
        out = p.device_instance;
        return true;
    case PROP_UDP_PORT:
        out = p.udp_port;
        return true;
    case PROP_BBMD_IP:
        out = p.bbmd_ip;
        return true;
    case PROP_TTL:
        out = p.ttl;
        return true;
    default:
        break;
    }
    // The properties above belong to the device and need no object; those below read from it, so a
    // null object has to stop here.
    if (t.object == nullptr) {
        return false;
    }
    const StandinObject& o = *t.object;
    switch (property) {
    case PROP_COV_INCREMENT:
        out = o.cov_increment;
        return true;
    case PROP_DESCRIPTION:
        out = o.description;
        return true;
    case PROP_HIGH_LIMIT:
        out = o.high_limit;
        return true;
    case PROP_LOW_LIMIT:
        out = o.low_limit;
        return true;
    case PROP_OBJECT_IDENTIFIER:
        out = number_text(o.channel);
        return true;
    case PROP_OBJECT_NAME:
        out = o.name;
        return true;
    case PROP_OBJECT_TYPE:
        out = o.bac_type;
        return true;
    case PROP_PRESENT_VALUE:
        out = o.present_value;
        return true;
    case PROP_RELINQUISH_DEFAULT:
        out = o.relinquish_default;
        return true;
    case PROP_STATUS_FLAGS:
        out = "0";
        return true;
    case PROP_UNITS:
        out = o.bac_units;
        return true;
    // The position in the object list, so a client that addressed a channel learns its object
    // index; PROP_OBJECT_IDENTIFIER gives the channel number in return.
    case PROP_OBJ_INDEX:
        out = number_text(t.index);
        return true;
    default:
        return false;
    }
}

// Turns m into an exception response in place and returns the code, so callers can refuse and
// return in one statement. Bit 7 marks the exception: function 106 (0x6A) becomes 0xEA. data[0] is
// overwritten, so nothing may be read from the request afterwards.
int exception(struct mex& m, std::uint8_t code, std::string& line) {
    m.fcn |= 0x80;
    m.data[0] = code;
    append(line, ": exception ", number_text(code));
    return code;
}

// Keeps the log at one line per request whatever bytes a client writes: a line feed comes out as
// \x0A.
std::string quoted(std::string_view text) {
    std::string s = "\"";
    for (char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            s += c;
        } else {
            char hex[8];
            // Without the cast a negative char would be sign-extended, and 0xE9 would print as
            // FFFFFFE9.
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            s += hex;
        }
    }
    return s + "\"";
}

// Finds the object of a request: by position in the object space, by instance number in the
// channel space. Device properties need no object, so a missing one is left to the property.
bool find_target(StandinPoints& points, bool by_object, std::int32_t index, Target& t) {
    t = {&points, nullptr, -1};
    if (by_object) {
        if (index >= 0 && static_cast<std::size_t>(index) < points.objects.size()) {
            t.object = &points.objects[index];
            t.index = index;
        }
        return true; // device properties are answered for any object index
    }
    // If channels share an instance number, the first in list order is the one found.
    for (std::size_t i = 0; i < points.objects.size(); ++i) {
        if (points.objects[i].channel == index) {
            t.object = &points.objects[i];
            t.index = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

// Collects the texts in a separate string because m.data still holds the identifiers yet to be
// read; it is overwritten only once every property has been answered. One refused property
// therefore refuses the whole read.
int answer_read(const Target& t, struct mex& m, int count, std::string& line) {
    // count comes from the client and can reach 32767, so the identifiers must be shown to lie
    // inside m.data before the loop copies them.
    if (DATA_SERVER_PROPERTY_AT + 2 * static_cast<std::size_t>(count) > DATA_SIZE) {
        return exception(m, STANDIN_NO_PROPERTY, line);
    }
    std::string answer; // the strings, each with its NUL
    for (int i = 0; i < count; ++i) {
        std::uint16_t property;
        std::memcpy(&property, &m.data[DATA_SERVER_PROPERTY_AT + 2 * i], sizeof property);
        append(line, " ", number_text(property));
        std::string text;
        // Tells a missing object (code 2) from an unknown property (code 3), which property_text
        // would report alike as false.
        if (t.object == nullptr && property < PROP_OBJ_QTY) {
            return exception(m, STANDIN_NO_INDEX, line);
        }
        if (!property_text(t, property, text)) {
            return exception(m, STANDIN_NO_PROPERTY, line);
        }
        append(line, "=", quoted(text));
        answer.append(text.c_str(), text.size() + 1);
    }
    // Terminators count too: five texts of 100 characters take 505 bytes and are refused, four
    // take 404 and fit in the 503.
    if (answer.size() > ANSWER_ROOM) {
        return exception(m, STANDIN_TOO_LONG, line);
    }
    m.qty = static_cast<std::uint16_t>(count);
    std::memcpy(m.data, answer.data(), answer.size());
    return 0;
}

int answer_write(const Target& t, struct mex& m, int count, std::string& line) {
    // Items: a native 16-bit identifier, the value text and its NUL, each right after the
    // other; every item must end inside the data area.
    std::size_t at = DATA_SERVER_PROPERTY_AT;
    for (int i = 0; i < count; ++i) {
        std::uint16_t property;
        // Equality is refused as well, because the value needs at least one byte after the
        // identifier for its NUL.
        if (at + sizeof property >= DATA_SIZE) {
            return exception(m, STANDIN_NO_PROPERTY, line);
        }
        std::memcpy(&property, &m.data[at], sizeof property);
        at += sizeof property;
        const char* text = reinterpret_cast<const char*>(&m.data[at]);
        const std::size_t len = strnlen(text, DATA_SIZE - at);
        // strnlen stops at the end of the data area, so reaching it means that no NUL was found
        // and the item is cut off.
        if (at + len >= DATA_SIZE) {
            return exception(m, STANDIN_NO_PROPERTY, line);
        }
        at += len + 1;
        append(line, " ", number_text(property), "=", quoted({text, len}));
        if (t.object == nullptr) {
            return exception(m, STANDIN_NO_INDEX, line);
        }
        if (property != PROP_PRESENT_VALUE) {
            return exception(m, STANDIN_NO_PROPERTY, line); // the only writable property
        }
        // Takes effect at once: if a later item is refused, the values written before it stay. The
        // text is copied because m is reused for the answer.
        t.object->present_value.assign(text, len);
    }
    m.qty = static_cast<std::uint16_t>(count);
    return 0;
}

} // namespace

void standin_load(StandinPoints& points, const bas_cfg& cfg) {
    points = {};
    points.device_name = cfg.name;
    points.device_instance = cfg.instance;
    points.udp_port = cfg.bac_udp_port;
    points.bbmd_ip = cfg.bac_bbmd_ip;
    points.ttl = cfg.bac_ttl;
    // The order of this walk defines the object index: after a first unit with 8 channels, the
    // second unit's first channel is object 8.
    for (const unit_cfg* u = cfg.units; u != nullptr; u = u->next) {
        for (const chn_cfg* c = u->channels; c != nullptr; c = c->next) {
            StandinObject o;
            o.channel = static_cast<std::int32_t>(text_to_number(c->instance));
            o.name = c->name;
            o.description = c->bac_desc;
            o.bac_type = enum_text(chk_bac_type, c->bac_type);
            o.bac_units = enum_text(chk_bac_units, c->bac_units);
            o.cov_increment = c->bac_cov_inc;
            o.low_limit = c->limit_lo;
            o.high_limit = c->limit_hi;
            o.relinquish_default = is_number(c->initial_val) ? c->initial_val : "0.000000";
            o.present_value = o.relinquish_default;
            points.objects.push_back(std::move(o));
        }
    }
}

// Builds the log line before dispatching, and the helpers append to it. For example, function 3
// gives "function 3: exception 1"; its number is appended before exception sets bit 7 in fcn.
int standin_answer(StandinPoints& points, struct mex& m, std::string& line) {
    const bool read = m.fcn == MOD_FCN_READ_PROPERTY;
    if (!read && m.fcn != MOD_FCN_WRITE_PROPERTY) {
        line = "function ";
        append(line, number_text(m.fcn));
        return exception(m, STANDIN_NO_FUNCTION, line);
    }
    const bool by_object = (m.addr & MOD_BY_OBJECT) != 0;
    // The address word carries no address here: its low 15 bits count the properties, and the
    // MOD_BY_OBJECT flag selects the index space.
    const int count = m.addr & 0x7FFF;
    std::int32_t index;
    // The index sits at the start of the data in native byte order; memcpy avoids any demand on
    // alignment.
    std::memcpy(&index, m.data, sizeof index);
    line = read ? "read " : "write ";
    append(line, by_object ? "object " : "channel ", number_text(index), " property");
    Target t;
    if (!find_target(points, by_object, index, t)) {
        return exception(m, STANDIN_NO_INDEX, line);
    }
    const int rc = read ? answer_read(t, m, count, line) : answer_write(t, m, count, line);
    if (rc == 0) {
        line += ": ok";
    }
    return rc;
}
