/*
 * Loads the OBIS description table from text and answers lookups of a logical name and class id
 * with expanded descriptions. LoadFromText cuts each line into mask, interfaces, data types and
 * description. Add compiles the six group masks into bitsets, parses the class list and files the
 * line number under every group C value its mask admits. Find walks only the lines filed under the
 * C value it is given, tests the other groups and the class, and fills the description's
 * placeholders from the looked-up bytes. Add and Clear update FLines and FByC together, so the
 * numbers in FByC stay valid indexes into FLines.
 */
#include "dlms/objects/QxStandardObisCodeCollection.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace dlms {

namespace {

// Parts of text between separators (views into text).
std::vector<std::string_view> Split(std::string_view text, char separator) {
    // Returns at least one part: "" gives one empty part, and "a,,b" gives "a", "" and "b". The
    // views point into text, so its storage must outlive them.
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

// Takes the part of rest up to the next separator (all of it when there is none).
std::string_view NextPart(std::string_view& rest, char separator) {
    const std::size_t end = rest.find(separator);
    const std::string_view part = rest.substr(0, end);
    // When no separator is left, rest is emptied, so a further call returns an empty part.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return part;
}

template <typename T>
std::string Join(const std::vector<T>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) text += separator;
        text += parts[i];
    }
    return text;
}

// A decimal integer (optional sign, blanks around allowed); anything else raises.
int64_t ToInteger(std::string_view text) {
    // Only spaces count as blanks; a tab or any other character makes the text invalid.
    std::size_t i = 0, end = text.size();
    while (i < end && text[i] == ' ') ++i;
    while (end > i && text[end - 1] == ' ') --end;
    bool negative = false;
    if (i < end && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // Empty or blank text, or a lone sign, raises here.
    if (i == end) throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
    int64_t value = 0;
    for (; i < end; ++i) {
        // The bound stops further digits once the value exceeds 214748364, so "2147483649" is
        // accepted while "2147483650" raises.
        if (text[i] < '0' || text[i] > '9' || value > 214748364)
            throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// Keeps the value modulo 256, negatives included: -1 gives 255 and 257 gives 1.
uint8_t Low8(int64_t value) { return static_cast<uint8_t>(value & 0xFF); }

void AddRange(std::bitset<256>& set, std::string_view element, std::size_t dash) {
    // Both ends are reduced modulo 256 before they are compared.
    const unsigned low = Low8(ToInteger(element.substr(0, dash)));
    const unsigned high = Low8(ToInteger(element.substr(dash + 1)));
    // A reversed range such as "80-1" adds nothing.
    if (low > high) return;
    std::bitset<256> range;
    range.set();
    // After the shift exactly high-low+1 low bits stay set. For "1-80" the shift is 176, which
    // leaves bits 0..79, and shifting by low=1 then sets bits 1..80.
    range >>= 255 - (high - low);
    set |= range << low;
}

std::bitset<256> CompileGroup(std::string_view mask) {
    std::bitset<256> set;
    // Commas are checked before dashes, so "1,3-5" is a list whose elements may be ranges, giving
    // 1, 3, 4 and 5.
    if (mask.find(',') != std::string_view::npos) {
        std::string_view rest = mask;
        bool more = true;
        while (more) {
            // more is read before NextPart consumes the comma, so the element after the last comma
            // is still handled; a trailing comma gives an empty element, which raises in
            // ToInteger.
            more = rest.find(',') != std::string_view::npos;
            const std::string_view element = NextPart(rest, ',');
            const std::size_t dash = element.find('-');
            if (dash != std::string_view::npos) AddRange(set, element, dash);
            else set.set(Low8(ToInteger(element)));
        }
    } else if (const std::size_t dash = mask.find('-'); dash != std::string_view::npos) {
        AddRange(set, mask, dash);
    } else if (mask == "&") {
        set.set(0).set(1).set(7);
    } else {
        // A lone number such as "255" sets one bit; any other text raises std::invalid_argument.
        set.set(Low8(ToInteger(mask)));
    }
    return set;
}

std::array<std::bitset<256>, 6> CompileMask(const std::array<std::string, 6>& groups) {
    std::array<std::bitset<256>, 6> sets;
    for (std::size_t i = 0; i < 6; ++i) sets[i] = CompileGroup(groups[i]);
    return sets;
}

std::array<std::string, 6> SixParts(std::string_view text, const char* error) {
    // Only the count of dots is checked here, so an empty group as in "1..0.1.8.0" passes and
    // raises only when it is parsed as a number.
    if (std::count(text.begin(), text.end(), '.') != 5) throw std::runtime_error(error);
    std::array<std::string, 6> six;
    for (auto& part : six) part = NextPart(text, '.');
    return six;
}

// The class ids of an interface field that can equal a class id written in decimal.
std::vector<uint16_t> ClassNumbers(std::string_view field) {
    // Keeps only plain decimal elements of up to five digits with no leading zero or blank, and
    // only values up to 65535. " 4", "07" and "70000" are skipped, so "3, 4" yields just 3.
    std::vector<uint16_t> numbers;
    for (const std::string_view element : Split(field, ',')) {
        const bool canonical = !element.empty() && element.size() <= 5 &&
                               element.find_first_not_of("0123456789") == std::string_view::npos &&
                               (element[0] != '0' || element.size() == 1);
        if (!canonical) continue;
        const int64_t n = ToInteger(element);
        if (n <= 65535) numbers.push_back(static_cast<uint16_t>(n));
    }
    return numbers;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // The search resumes after the inserted text, so each pass handles non-overlapping
        // occurrences once.
        pos += to.size();
    }
}

bool EqualsNoCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    // True only when both texts end together, so "$1" does not match "$10".
    return i == a.size() && b[i] == 0;
}

std::string TrimBlanks(const std::string& text) {
    // Only spaces are trimmed.
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "#$(X+n)": the value of group X (0 for a letter outside A..F) plus n. Everything from the
// item on is dropped.
void ExpandComputed(std::string& d, const TQxStandardObisCodeCollection::TBytes6& b) {
    // Only the first "#$" is expanded.
    const std::size_t p = d.find("#$");
    if (p == std::string::npos) return;
    // The searches for '(' and '+' start one character before "#$", or at 0.
    const std::size_t from = p == 0 ? 0 : p - 1;
    int64_t number = 0;
    const std::size_t open = d.find('(', from);
    if (open != std::string::npos) {
        const std::size_t close = d.find(')', open);
        // The letter after '(' picks b[letter - 'A']: "#$(E+1)" for 1.0.99.1.0.255 takes E=0 and
        // adds 1, giving "1".
        if (open + 1 < d.size() && d[open + 1] >= 'A' && d[open + 1] <= 'F') number = b[d[open + 1] - 'A'];
        const std::size_t plus = d.find('+', from);
        // The addend counts only when '+' comes before ')', so "#$(E)" yields E alone.
        if (plus != std::string::npos && close != std::string::npos && plus < close) {
            try {
                number += ToInteger(d.substr(plus + 1, close - plus - 1));
            } catch (const std::invalid_argument&) {
                // an addend that is not a number adds nothing
            }
        }
    }
    // Everything from "#$" on is replaced by the number.
    d = d.substr(0, p) + std::to_string(number);
}

// ";" to blanks, each pair of blanks to one in a single pass, control characters and blanks
// trimmed from both ends.
std::string Tidy(std::string d) {
    // Example: "x; ; y" becomes "x    y" with four blanks, and the pass below leaves "x  y" with
    // two.
    for (char& c : d)
        if (c == ';') c = ' ';
    ReplaceAll(d, "  ", " ");
    std::size_t first = 0, last = d.size();
    while (first < last && static_cast<unsigned char>(d[first]) < 33) ++first;
    while (last > first && static_cast<unsigned char>(d[last - 1]) < 33) --last;
    return d.substr(first, last - first);
}

std::string Expand(const std::string& description, const TQxStandardObisCodeCollection::TBytes6& b) {
    std::string d = description;
    // parts are views into description, which outlives them; d is a separate copy that the later
    // steps edit.
    std::vector<std::string_view> parts = Split(description, ';');
    // Only the second field counts, compared after trimming and ignoring case; loaded descriptions
    // carry a blank after each "; ", hence the trim.
    if (parts.size() >= 2 && EqualsNoCase(TrimBlanks(std::string(parts[1])), "$1")) {
        const std::string name = TQxStandardObisCodeCollection::QuantityName(b[0], b[2]);
        if (!name.empty()) {
            parts[1] = name;
            // Join runs while name, which parts[1] now views, is still alive.
            d = Join(parts, ";");
        }
    }
    // Each $A..$F becomes the decimal group value, so "Ch. $B" with B=0 gives "Ch. 0".
    for (int g = 0; g < 6; ++g)
        ReplaceAll(d, std::string("$") + static_cast<char>('A' + g), std::to_string(b[g]));
    ExpandComputed(d, b);
    return Tidy(d);
}

// Indexed by (C-1)%20, so C values 1, 21, 41 and 61 share "Active power+ (QI+QIV)".
const char* const kQuantities[20] = {
    "Active power+ (QI+QIV)", "Active power- (QII+QIII)", "Reactive power+ (QI+QII)",
    "Reactive power- (QIII+QIV)", "Reactive power QI", "Reactive power QII", "Reactive power QIII",
    "Reactive power QIV", "Apparent power+ (QI+QIV)", "Apparent power- (QII+QIII)", "Current",
    "Voltage", "Power factor", "Supply frequency", "Active power (abs(QI+QIV)+abs(QII+QIII))",
    "Active power (abs(QI+QIV)-abs(QII+QIII))", "Active power QI", "Active power QII",
    "Active power QIII", "Active power QIV",
};

std::string ElectricityName(uint8_t c) {
    if (c >= 1 && c <= 80) {
        // C=21 gives n=1 and column 1, "L1 Active power+ (QI+QIV)"; C=1 gives column 0, "Sum Li
        // Active power+ (QI+QIV)".
        const int n = (c - 1) % 20 + 1;
        const int column = (c - 1) / 20;
        // Column 0 is the sum over phases, where some values have a text of their own.
        if (column == 0) {
            switch (n) {
            case 11: return "Current: any phase";
            case 12: return "Voltage: any phase";
            case 14: return "Supply frequency";
            case 15: return "Sum LI Active power (abs(QI+QIV)+abs(QII+QIII))";
            case 16: return "Sum LI Active power        (abs(QI+QIV)-abs(QII+QIII))";
            default: return std::string("Sum Li ") + kQuantities[n - 1];
            }
        }
        const std::string phase = "L" + std::to_string(column) + " ";
        // C=56 (column 2, n=16) and C=76 take this text; C=36 takes the table entry.
        if (n == 16 && column > 1) return phase + "Active power (abs(QI+QIV)-abs(QI+QIII))";
        return phase + kQuantities[n - 1];
    }
    switch (c) {
    case 82: return "Unitless quantities (pulses or pieces)";
    case 84: return "Sum Li Power factor-";
    case 85: return "L1 Power factor-";
    case 86: return "L2 Power factor-";
    case 87: return "L3 Power factor-";
    case 88: return "Sum Li A2h QI+QII+QIII+QIV";
    case 89: return "Sum Li V2h QI+QII+QIII+QIV";
    case 90:
        return "SLi current (algebraic sum of the \xEF\xBF\xBD unsigned \xEF\xBF\xBD value of the "
               "currents in all phases)";
    case 91: return "Lo Current (neutral)";
    case 92: return "Lo Voltage (neutral)";
    // C values 0, 81, 83 and those above 92 have no name.
    default: return "";
    }
}

std::string GasName(uint8_t c) {
    switch (c) {
    case 41: return "Absolute temperature";
    case 42: return "Absolute pressure";
    case 44: return "Velocity of sound";
    case 45: return "Density(of gas)";
    case 46: return "Relative density";
    case 47: return "Gauge pressure";
    case 48: return "Differential pressure";
    case 49: return "Density of air";
    default: return "";
    }
}

std::array<std::string, 6> DecimalGroups(const TQxStandardObisCodeCollection::TBytes6& bytes) {
    std::array<std::string, 6> groups;
    for (std::size_t i = 0; i < 6; ++i) groups[i] = std::to_string(bytes[i]);
    return groups;
}

}  // namespace

TQxStandardObisCodeCollection::TBytes6 TQxStandardObisCodeCollection::GetBytes(
    const std::string& logicalName) {
    std::string_view rest = logicalName;
    // Each group is reduced modulo 256, so "1.0.257.8.0.255" gives C=1; an empty or non-numeric
    // group raises std::invalid_argument.
    if (std::count(rest.begin(), rest.end(), '.') != 5) throw std::runtime_error("Invalid OBIS Code.");
    TBytes6 bytes;
    for (auto& b : bytes) b = Low8(ToInteger(NextPart(rest, '.')));
    return bytes;
}

bool TQxStandardObisCodeCollection::EqualsMask(const std::string& mask, const std::string& logicalName) {
    // The mask is compiled anew on each call and checked before the logical name.
    const std::array<std::string, 6> groups = SixParts(mask, "Invalid OBIS mask.");
    const TBytes6 bytes = GetBytes(logicalName);
    for (std::size_t i = 0; i < 6; ++i)
        if (!CompileGroup(groups[i]).test(bytes[i])) return false;
    return true;
}

std::string TQxStandardObisCodeCollection::QuantityName(uint8_t a, uint8_t c) {
    return a == 7 ? GasName(c) : ElectricityName(c);
}

void TQxStandardObisCodeCollection::Add(TQxStandardObisCode code) {
    TLine line;
    line.Code = std::move(code);
    line.Groups = CompileMask(line.Code.FOBIS);
    line.AnyClass = line.Code.FInterfaces == "*";
    // An empty interface field leaves Classes empty, so such a line matches only lookups with
    // class id 0.
    if (!line.AnyClass && !line.Code.FInterfaces.empty()) line.Classes = ClassNumbers(line.Code.FInterfaces);
    // The index the line gets from the push_back below.
    const uint32_t number = static_cast<uint32_t>(FLines.size());
    // _Find_first and _Find_next are libstdc++ bitset extensions that walk the set bits. Line
    // numbers only grow, so every FByC list stays ascending, which is what keeps Find in table
    // order.
    for (std::size_t c = line.Groups[2]._Find_first(); c < 256; c = line.Groups[2]._Find_next(c))
        FByC[c].push_back(number);
    FLines.push_back(std::move(line));
}

void TQxStandardObisCodeCollection::Clear() {
    FLines.clear();
    // Emptied together with FLines so that no stale number can point past FLines.
    for (auto& lines : FByC) lines.clear();
}

void TQxStandardObisCodeCollection::LoadFromText(const std::string& text) {
    // Views into the text, and one allocation per description: the table has thousands of lines.
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Dropping CR lets CR LF text load like LF text.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        std::array<std::string_view, 3> head;
        // A line with fewer than three separators leaves the later head fields empty.
        for (auto& field : head) {
            const std::size_t semicolon = line.find(';');
            field = line.substr(0, semicolon);
            line.remove_prefix(semicolon == std::string_view::npos ? line.size() : semicolon + 1);
        }
        TQxStandardObisCode code;
        code.FOBIS = SixParts(head[0], "Invalid OBIS mask.");
        code.FInterfaces = head[1];
        code.FDataType = head[2];
        // Fields 4 to 8 (and any beyond) joined with "; "; missing ones count as empty.
        const std::size_t separators = static_cast<std::size_t>(std::count(line.begin(), line.end(), ';'));
        // Room for the text, its separators grown to "; ", and at least four padding separators.
        code.FDescription.reserve(line.size() + std::max<std::size_t>(separators, 4) + 4);
        std::size_t fields = 0;
        while (true) {
            const std::size_t semicolon = line.find(';');
            code.FDescription += line.substr(0, semicolon);
            ++fields;
            if (semicolon == std::string_view::npos) break;
            code.FDescription += "; ";
            line.remove_prefix(semicolon + 1);
        }
        // Pads to five description fields: "Ch. $B;$1" gives "Ch. $B; $1; ; ; ".
        for (; fields < 5; ++fields) code.FDescription += "; ";
        // A mask group that is not a number raises inside Add; lines loaded before it stay in the
        // collection.
        Add(std::move(code));
    }
}

std::vector<TQxStandardObisCode> TQxStandardObisCodeCollection::Find(const std::string& logicalName,
                                                                     uint16_t classId) const {
    return Find(GetBytes(logicalName), classId);
}

std::vector<TQxStandardObisCode> TQxStandardObisCodeCollection::Find(const TBytes6& bytes,
                                                                     uint16_t classId) const {
    std::vector<TQxStandardObisCode> results;
    // Only lines admitting this C value are candidates, so the group C bit test below always
    // passes for them.
    for (const uint32_t number : FByC[bytes[2]]) {
        const TLine& line = FLines[number];
        bool match = true;
        for (std::size_t i = 0; i < 6 && match; ++i) match = line.Groups[i][bytes[i]];
        if (!match) continue;
        // A class id of 0 or an interface field of "*" skips the class test.
        if (classId != 0 && !line.AnyClass) {
            bool found = false;
            for (const uint16_t c : line.Classes) found = found || c == classId;
            if (!found) continue;
        }
        // FUIDataType is left empty.
        TQxStandardObisCode result;
        result.FDataType = line.Code.FDataType;
        result.FInterfaces = line.Code.FInterfaces;
        result.FOBIS = DecimalGroups(bytes);
        result.FDescription = Expand(line.Code.FDescription, bytes);
        results.push_back(std::move(result));
    }
    if (results.empty()) {
        TQxStandardObisCode result;
        result.FOBIS = DecimalGroups(bytes);
        // The fallback reports the requested class id, "0" for a lookup with 0, and leaves
        // FDataType empty.
        result.FInterfaces = std::to_string(classId);
        result.FDescription = "Manufacturer specific";
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace dlms
