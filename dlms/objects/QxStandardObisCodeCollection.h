// TQxStandardObisCodeCollection: the OBIS description table and its lookups.
//
// A group mask is a number, a range "low-high" (both ends included), a comma-separated list of
// numbers and ranges, or "&" (the values 0, 1 and 7); numbers are taken modulo 256. Masks are
// compiled once, when a line is added, into one 256-bit set per group, and lines are indexed by
// the values of group C they admit: a lookup tests only the lines of its C value, in table
// order, with six bit tests each.
//
// Description placeholders, expanded for the logical name looked up:
//   $A .. $F       the value of that group          $1 (a whole field)  the quantity of group C
//   #$(X+n), #$(X) the value of group X plus n; the item ends the description
// e.g. "Ch. $B; Load profile with recording period 1; ; #$(E+1)" for 1.0.99.1.0.255 gives
// "Ch. 0 Load profile with recording period 1  1".
//
// Errors: a logical name without six groups raises std::runtime_error "Invalid OBIS Code.", a
// mask without six groups "Invalid OBIS mask."; a group that is not a number raises
// std::invalid_argument "'x' is not a valid integer value".
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "dlms/objects/QxStandardObisCode.h"

namespace dlms {

class TQxStandardObisCodeCollection {
public:
    using TBytes6 = std::array<uint8_t, 6>;

    // Six groups of a logical name text, each the low 8 bits of its decimal value.
    static TBytes6 GetBytes(const std::string& logicalName);
    // Whether a logical name text matches an OBIS mask text.
    static bool EqualsMask(const std::string& mask, const std::string& logicalName);
    // Quantity name of group C used for "$1": the gas table when A is 7, else the electricity
    // table; "" when the value has no name.
    static std::string QuantityName(uint8_t a, uint8_t c);

    // Appends the lines of a table text: lines separated by CR LF (or LF), empty lines skipped,
    // eight fields per line separated by ";" (fields 4 to 8 are the description, joined with
    // "; "). A line whose mask has not six groups or a group that is not a number raises.
    void LoadFromText(const std::string& text);
    // Appends one table line.
    void Add(TQxStandardObisCode code);
    void Clear();
    std::size_t Count() const { return FLines.size(); }
    bool Empty() const { return FLines.empty(); }
    const TQxStandardObisCode& operator[](std::size_t i) const { return FLines[i].Code; }

    // Lookup results of the lines that match, in table order; a class id of 0 means any class.
    // Never empty: without a match the one result is "Manufacturer specific".
    std::vector<TQxStandardObisCode> Find(const std::string& logicalName, uint16_t classId) const;
    std::vector<TQxStandardObisCode> Find(const TBytes6& bytes, uint16_t classId) const;

private:
    struct TLine {
        TQxStandardObisCode Code;
        std::array<std::bitset<256>, 6> Groups;
        bool AnyClass = false;
        std::vector<uint16_t> Classes;  // the interface field's class ids
    };

    std::vector<TLine> FLines;
    // Line numbers by the value of group C, ascending.
    std::array<std::vector<uint32_t>, 256> FByC;
};

}  // namespace dlms
