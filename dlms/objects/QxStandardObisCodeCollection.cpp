#include "dlms/objects/QxStandardObisCodeCollection.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace dlms {

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) text += separator;
        text += parts[i];
    }
    return text;
}

// A decimal integer (optional sign, blanks around allowed); anything else raises.
int64_t ToInteger(const std::string& text) {
    std::size_t i = 0, end = text.size();
    while (i < end && text[i] == ' ') ++i;
    while (end > i && text[end - 1] == ' ') --end;
    bool negative = false;
    if (i < end && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == end) throw std::invalid_argument("'" + text + "' is not a valid integer value");
    int64_t value = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9' || value > 214748364)
            throw std::invalid_argument("'" + text + "' is not a valid integer value");
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

uint8_t Low8(int64_t value) { return static_cast<uint8_t>(value & 0xFF); }

void AddRange(std::bitset<256>& set, const std::string& element, std::size_t dash) {
    const uint8_t low = Low8(ToInteger(element.substr(0, dash)));
    const uint8_t high = Low8(ToInteger(element.substr(dash + 1)));
    for (unsigned v = low; v <= high; ++v) set.set(v);
}

std::bitset<256> CompileGroup(const std::string& mask) {
    std::bitset<256> set;
    if (mask.find(',') != std::string::npos) {
        for (const std::string& element : Split(mask, ',')) {
            const std::size_t dash = element.find('-');
            if (dash != std::string::npos) AddRange(set, element, dash);
            else set.set(Low8(ToInteger(element)));
        }
    } else if (const std::size_t dash = mask.find('-'); dash != std::string::npos) {
        AddRange(set, mask, dash);
    } else if (mask == "&") {
        set.set(0).set(1).set(7);
    } else {
        set.set(Low8(ToInteger(mask)));
    }
    return set;
}

std::array<std::bitset<256>, 6> CompileMask(const std::array<std::string, 6>& groups) {
    std::array<std::bitset<256>, 6> sets;
    for (std::size_t i = 0; i < 6; ++i) sets[i] = CompileGroup(groups[i]);
    return sets;
}

std::array<std::string, 6> SixParts(const std::string& text, const char* error) {
    const std::vector<std::string> parts = Split(text, '.');
    if (parts.size() != 6) throw std::runtime_error(error);
    std::array<std::string, 6> six;
    for (std::size_t i = 0; i < 6; ++i) six[i] = parts[i];
    return six;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

bool EqualsNoCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == 0;
}

std::string TrimBlanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "#$(X+n)": the value of group X (0 for a letter outside A..F) plus n. Everything from the
// item on is dropped.
void ExpandComputed(std::string& d, const TQxStandardObisCodeCollection::TBytes6& b) {
    const std::size_t p = d.find("#$");
    if (p == std::string::npos) return;
    const std::size_t from = p == 0 ? 0 : p - 1;
    int64_t number = 0;
    const std::size_t open = d.find('(', from);
    if (open != std::string::npos) {
        const std::size_t close = d.find(')', open);
        if (open + 1 < d.size() && d[open + 1] >= 'A' && d[open + 1] <= 'F') number = b[d[open + 1] - 'A'];
        const std::size_t plus = d.find('+', from);
        if (plus != std::string::npos && close != std::string::npos && plus < close) {
            try {
                number += ToInteger(d.substr(plus + 1, close - plus - 1));
            } catch (const std::invalid_argument&) {
                // an addend that is not a number adds nothing
            }
        }
    }
    d = d.substr(0, p) + std::to_string(number);
}

// ";" to blanks, each pair of blanks to one in a single pass, control characters and blanks
// trimmed from both ends.
std::string Tidy(std::string d) {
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
    std::vector<std::string> parts = Split(d, ';');
    if (parts.size() >= 2 && EqualsNoCase(TrimBlanks(parts[1]), "$1")) {
        const std::string name = TQxStandardObisCodeCollection::QuantityName(b[0], b[2]);
        if (!name.empty()) {
            parts[1] = name;
            d = Join(parts, ";");
        }
    }
    for (int g = 0; g < 6; ++g)
        ReplaceAll(d, std::string("$") + static_cast<char>('A' + g), std::to_string(b[g]));
    ExpandComputed(d, b);
    return Tidy(d);
}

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
        const int n = (c - 1) % 20 + 1;
        const int column = (c - 1) / 20;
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
    const std::array<std::string, 6> parts = SixParts(logicalName, "Invalid OBIS Code.");
    TBytes6 bytes;
    for (std::size_t i = 0; i < 6; ++i) bytes[i] = Low8(ToInteger(parts[i]));
    return bytes;
}

bool TQxStandardObisCodeCollection::EqualsMask(const std::string& mask, const std::string& logicalName) {
    const std::array<std::string, 6> groups = SixParts(mask, "Invalid OBIS mask.");
    const TBytes6 bytes = GetBytes(logicalName);
    for (std::size_t i = 0; i < 6; ++i)
        if (!CompileGroup(groups[i]).test(bytes[i])) return false;
    return true;
}

std::string TQxStandardObisCodeCollection::QuantityName(uint8_t a, uint8_t c) {
    return a == 7 ? GasName(c) : ElectricityName(c);
}

void TQxStandardObisCodeCollection::Add(const TQxStandardObisCode& code) {
    TLine line;
    line.Code = code;
    line.Groups = CompileMask(code.FOBIS);
    line.AnyClass = code.FInterfaces == "*";
    if (!line.AnyClass && !code.FInterfaces.empty()) line.Classes = Split(code.FInterfaces, ',');
    FLines.push_back(std::move(line));
}

void TQxStandardObisCodeCollection::Clear() { FLines.clear(); }

void TQxStandardObisCodeCollection::LoadFromText(const std::string& text) {
    for (std::string line : Split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> fields = Split(line, ';');
        if (fields.size() < 8) fields.resize(8);
        TQxStandardObisCode code;
        code.FOBIS = SixParts(fields[0], "Invalid OBIS mask.");
        code.FInterfaces = fields[1];
        code.FDataType = fields[2];
        code.FDescription = Join(std::vector<std::string>(fields.begin() + 3, fields.end()), "; ");
        Add(code);
    }
}

std::vector<TQxStandardObisCode> TQxStandardObisCodeCollection::Find(const std::string& logicalName,
                                                                     uint16_t classId) const {
    return Find(GetBytes(logicalName), classId);
}

std::vector<TQxStandardObisCode> TQxStandardObisCodeCollection::Find(const TBytes6& bytes,
                                                                     uint16_t classId) const {
    std::vector<TQxStandardObisCode> results;
    const std::string classText = std::to_string(classId);
    for (const TLine& line : FLines) {
        if (classId != 0 && !line.AnyClass) {
            bool found = false;
            for (const std::string& c : line.Classes) found = found || c == classText;
            if (!found) continue;
        }
        bool match = true;
        for (std::size_t i = 0; i < 6 && match; ++i) match = line.Groups[i].test(bytes[i]);
        if (!match) continue;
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
        result.FInterfaces = classText;
        result.FDescription = "Manufacturer specific";
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace dlms
