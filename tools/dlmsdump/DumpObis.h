// OBIS descriptions for the decoder tool: the text shown beside a logical name.
//
//   {"class_id":3,"logical_name":"1.0.1.8.0.255","description":"Ch. 0 Sum Li Active power+ (QI+QIV)
//    Time integral 1 Rate 0 (0 is total)","attribute_id":2}
//
// The embedded OBIS table is read once per run, on the first logical name shown.
#pragma once

#include <cstdint>
#include <string>

namespace dlmsdump {

// Description of six logical-name bytes for a class id (0: any class); "Manufacturer specific"
// when the table has no line for them.
std::string ObisDescription(const uint8_t* logicalName, uint16_t classId);

}  // namespace dlmsdump
