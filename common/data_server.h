// The gateway's data-server protocol as the client (soapgate/data_client) and the stand-in
// (tools/) speak it: where the server listens, the unit number of every request, where the
// items sit in a request's data, and the property identifiers. The function codes
// (MOD_FCN_READ_PROPERTY 106, MOD_FCN_WRITE_PROPERTY 107) and the object-space flag of the
// request's address (MOD_BY_OBJECT, 0x8000) are the Modbus message layer's (common/mod_rxtx.h).
//
// Request data of codes 106 and 107:
//
//   data[0..3]  the index of the object or channel (32 bits, host order)
//   data[4..5]  a property identifier (16 bits); a read may list more after it
//   data[6..]   a write's value text, terminated
//
// Header only; constants, nothing to own, nothing shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/mod_rxtx.h"

// Where the data server listens: an abstract local name.
inline constexpr const char* DATA_SERVER_NAME = "/var/tmp/server";
// The unit address of every request to the data server.
inline constexpr std::uint8_t DATA_SERVER_NODE = 255;

// Where the items of a request sit in its data.
inline constexpr std::size_t DATA_SERVER_INDEX_AT = 0;
inline constexpr std::size_t DATA_SERVER_PROPERTY_AT = 4;
inline constexpr std::size_t DATA_SERVER_VALUE_AT = 6;

// Property identifiers. Up to 117: BACnet property identifiers; from 0xFF00: the data server's.
enum : std::uint16_t {
    PROP_COV_INCREMENT = 22,
    PROP_DESCRIPTION = 28,
    PROP_HIGH_LIMIT = 45,
    PROP_LOW_LIMIT = 59,
    PROP_OBJECT_IDENTIFIER = 75,
    PROP_OBJECT_NAME = 77,
    PROP_OBJECT_TYPE = 79,
    PROP_PRESENT_VALUE = 85,
    PROP_RELINQUISH_DEFAULT = 104,
    PROP_STATUS_FLAGS = 111,
    PROP_UNITS = 117,
    PROP_OBJ_QTY = 0xFF00,      // number of objects (object 0)
    PROP_DEV_NAME = 0xFF01,     // device name (object 0)
    PROP_DEV_INSTANCE = 0xFF02, // device instance (object 0)
    PROP_UDP_PORT = 0xFF03,     // BACnet/IP UDP port (object 0)
    PROP_BBMD_IP = 0xFF04,      // BBMD IP address, dotted text (object 0)
    PROP_TTL = 0xFF05,          // TTL (object 0)
    PROP_OBJ_INDEX = 0xFF06,    // object index of a channel (channel space)
};
