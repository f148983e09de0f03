// The internal value type and its conversions.

#include "platform/Variant.h"
#include "platform/CivilDate.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/CodePage.h"

namespace plat {
namespace {

// This is the deepest chain of by-reference and nested VARIANT levels that FromVARIANTDepth
// follows before it throws; each level adds one to depth.
constexpr int kMaxNesting = 16;
// This caps the element count (about 16.7 million) accepted in both directions across the binary
// boundary. It is checked before any element is read or any vector is reserved.
constexpr uint32_t kMaxElements = 16u * 1024u * 1024u;
// 2^63 and 2^64 are exact doubles; a rounded real must lie strictly below them to fit int64 or
// uint64.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Failed conversions end in one of these two: VariantError when the kinds cannot convert at all,
// VariantOverflowError when the kind is allowed but the value does not fit.
[[noreturn]] void ThrowCast(VARTYPE from, VARTYPE to) {
    throw VariantError("Could not convert variant of type (" + Variant::TypeName(from) + ") into type (" +
                       Variant::TypeName(to) + ")");
}

[[noreturn]] void ThrowOverflow(VARTYPE from, VARTYPE to) {
    throw VariantOverflowError("Overflow while converting variant of type (" + Variant::TypeName(from) +
                               ") into type (" + Variant::TypeName(to) + ")");
}

bool IsSignedInt(VARTYPE vt) { return vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_I8 || vt == VT_INT; }
bool IsUnsignedInt(VARTYPE vt) {
    return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UI8 || vt == VT_UINT;
}
// VT_DATE counts as real because a date is held as a double of days plus time fraction.
bool IsReal(VARTYPE vt) { return vt == VT_R4 || vt == VT_R8 || vt == VT_DATE; }

// Real to integer, rounding half to even (the default rounding mode).
int64_t RealToInt64(double d, VARTYPE from, VARTYPE to) {
    if (!std::isfinite(d)) ThrowOverflow(from, to);
    // nearbyint follows the current rounding mode, which is half to even by default: 2.5 gives 2
    // and 3.5 gives 4. The range test runs after rounding, so a value that rounds up to 2^63 is
    // refused.
    double r = std::nearbyint(d);
    // -kTwo63 is exactly INT64_MIN and is accepted; the upper bound is exclusive.
    if (r < -kTwo63 || r >= kTwo63) ThrowOverflow(from, to);
    return static_cast<int64_t>(r);
}

uint64_t RealToUInt64(double d, VARTYPE from, VARTYPE to) {
    if (!std::isfinite(d)) ThrowOverflow(from, to);
    double r = std::nearbyint(d);
    // Small negatives that round to -0.0 pass, because -0.0 < 0 is false; -0.4 yields 0.
    if (r < 0 || r >= kTwo64) ThrowOverflow(from, to);
    return static_cast<uint64_t>(r);
}

// Currency (value * 10000) to integer, half to even.
int64_t CurrencyToInt64(int64_t c) {
    // C++ division truncates toward zero, so q and r share c's sign, and the fix-up moves q one
    // unit away from zero. Examples: c = 25000 (2.5) gives q 2, which is even, so the result stays
    // 2. c = -35000 gives q -3, which is odd, so the result is -4. c = 25001 gives 3.
    int64_t q = c / 10000, r = c % 10000;
    int64_t ar = r < 0 ? -r : r;
    if (ar > 5000 || (ar == 5000 && (q & 1))) q += (c < 0 ? -1 : 1);
    return q;
}

// Only ASCII space, tab, CR and LF are stripped; any other whitespace remains and makes the later
// parse fail.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Case folding is ASCII only; bytes outside A-Z, including UTF-8 sequences, must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Integer text: optional sign, decimal digits or hexadecimal after "$" or "0x". The magnitude is
// returned with the sign apart so that the whole unsigned 64-bit range fits.
bool ParseInteger(std::string_view s, bool& negative, uint64_t& magnitude) {
    s = Trim(s);
    negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // The sign is taken before the prefix, so "-$1F" and "-0x1F" are accepted, while "$-1F" fails
    // later in from_chars.
    int base = 10;
    if (!s.empty() && s.front() == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return false;
    // from_chars on an unsigned type accepts neither a sign nor a prefix. A magnitude above 2^64-1
    // reports out of range and returns false.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    return ec == std::errc() && ptr == s.data() + s.size();
}

bool ParseReal(std::string_view s, double& out) {
    s = Trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    // The general format accepts fixed and scientific notation and spellings of inf and nan, but
    // not hex. A leading '+' is stripped first because from_chars rejects it, while '-' is handled
    // by from_chars itself.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    // Trailing text fails the whole parse even when a prefix is a number, as in "1.5x".
    if (ptr != s.data() + s.size()) return false;
    if (ec == std::errc::result_out_of_range) {
        out = std::numeric_limits<double>::infinity();  // caller reports overflow on use
        return true;
    }
    return ec == std::errc();
}

// ---- dates: days since 1899-12-30, fraction = time of day ----

constexpr int64_t kOleEpochToUnixDays = 25569;  // 1970-01-01 as an OLE day number
constexpr double kMinOleDate = -657434.0;         // 0100-01-01
constexpr double kMaxOleDate = 2958466.0;         // 10000-01-01 (exclusive)

}  // namespace

// Returns days since 1970-01-01 of a proleptic Gregorian date, counted from a March-based year so
// the leap day falls at year end. Example 1970-03-01: era 4, yoe 370, doy 0, doe 135139, and
// 4*146097 + 135139 - 719468 = 59.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // This is floor division, so years before 0 fall into the previous 400-year era and yoe stays
    // between 0 and 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 and February month 11; (153*mp+2)/5 counts the days before month mp, so May
    // (mp 2) gives 61.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same March-based year. Day 0 traces through era 4, doe
// 135080, yoe 369, doy 306 and mp 10 to 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Floor division for negative day counts, so days before 0000-03-01 land in the previous era
    // with doe kept non-negative.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

namespace {

unsigned DaysInMonth(int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 1900 is not a leap year, 2000 is; m must be 1 to 12, since it indexes kDays
    // directly.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// "YYYY-MM-DD hh:mm:ss" (time left out at midnight, ".zzz" added when there are milliseconds).
std::string FormatDate(double date) {
    // Only finite days from year 100 up to but excluding 10000 can be printed; anything else is an
    // overflow to String.
    if (!std::isfinite(date) || date < kMinOleDate || date >= kMaxOleDate) ThrowOverflow(VT_DATE, VT_BSTR);
    double whole = std::trunc(date);
    int64_t day = static_cast<int64_t>(whole);
    // Milliseconds come from the fraction's absolute value because before the epoch the fraction
    // counts away from zero: -1.25 is 1899-12-29 06:00.
    int64_t ms = std::llround(std::fabs(date - whole) * 86400000.0);
    // Rounding can reach a whole day, as with a fraction of 0.9999999999. The carry then moves the
    // date to the next calendar day at midnight.
    if (ms >= 86400000) {
        ms -= 86400000;
        day += 1;
    }
    int64_t y;
    unsigned m, d;
    CivilFromDays(day - kOleEpochToUnixDays, y, m, d);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    // Midnight prints only the date, any other time adds seconds, and ".zzz" appears only when
    // milliseconds remain; 2.5 prints "1900-01-01 12:00:00".
    if (ms != 0) {
        int64_t s = ms / 1000;
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), " %02d:%02d:%02d",
                           static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
        if (ms % 1000) std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%03d", static_cast<int>(ms % 1000));
    }
    return buf;
}

// Reads up to `maxDigits` digits (at least one) as a number.
bool ReadNumber(std::string_view& s, int minDigits, int maxDigits, unsigned& out) {
    out = 0;
    int n = 0;
    while (n < maxDigits && !s.empty() && s.front() >= '0' && s.front() <= '9') {
        out = out * 10 + static_cast<unsigned>(s.front() - '0');
        s.remove_prefix(1);
        ++n;
    }
    return n >= minDigits;
}

bool ParseTime(std::string_view& s, double& fraction) {
    unsigned h, mi, sec = 0, ms = 0;
    // The hour takes one or two digits; minutes and seconds take exactly two.
    if (!ReadNumber(s, 1, 2, h) || s.empty() || s.front() != ':') return false;
    s.remove_prefix(1);
    if (!ReadNumber(s, 2, 2, mi)) return false;
    if (!s.empty() && s.front() == ':') {
        s.remove_prefix(1);
        if (!ReadNumber(s, 2, 2, sec)) return false;
        if (!s.empty() && s.front() == '.') {
            s.remove_prefix(1);
            std::string_view before = s;
            if (!ReadNumber(s, 1, 3, ms)) return false;
            // One to three fractional digits are scaled to milliseconds: ".5" gives 500 and ".05"
            // gives 50. Further digits are skipped without rounding.
            for (size_t k = before.size() - s.size(); k < 3; ++k) ms *= 10;
            while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
        }
    }
    // Ranges are checked after parsing, so "24:00" and "12:60" fail; the result is a share of a
    // day, so 06:00 gives 0.25.
    if (h > 23 || mi > 59 || sec > 59) return false;
    fraction = (h * 3600000.0 + mi * 60000.0 + sec * 1000.0 + ms) / 86400000.0;
    return true;
}

// "YYYY-MM-DD", "YYYY-MM-DD hh:mm[:ss[.zzz]]" (or 'T' between), "hh:mm[:ss[.zzz]]".
bool ParseDate(std::string_view text, double& out) {
    std::string_view s = Trim(text);
    std::string_view probe = s;
    unsigned first;
    // A probe copy checks for one or two digits followed by a colon. Only such text is read as a
    // bare time, which becomes a fraction of day 0 (1899-12-30).
    if (ReadNumber(probe, 1, 2, first) && !probe.empty() && probe.front() == ':') {
        double fraction;
        if (!ParseTime(s, fraction) || !s.empty()) return false;
        out = fraction;
        return true;
    }
    unsigned y, m, d;
    // The year needs exactly four digits, so "999-01-01" fails here and years below 100 fail in
    // the check further down.
    if (!ReadNumber(s, 4, 4, y) || s.empty() || s.front() != '-') return false;
    s.remove_prefix(1);
    if (!ReadNumber(s, 1, 2, m) || s.empty() || s.front() != '-') return false;
    s.remove_prefix(1);
    if (!ReadNumber(s, 1, 2, d)) return false;
    // Each field is validated against the calendar, so "2023-02-29" fails because DaysInMonth
    // gives 28.
    if (y < 100 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
    // DaysFromCivil counts from 1970, so adding 25569 turns the count into an OLE day number.
    double day = static_cast<double>(DaysFromCivil(y, m, d) + kOleEpochToUnixDays);
    double fraction = 0;
    if (!s.empty()) {
        if (s.front() != ' ' && s.front() != 'T') return false;
        s.remove_prefix(1);
        if (!ParseTime(s, fraction) || !s.empty()) return false;
    }
    // Before 1899-12-30 the fraction counts away from zero.
    out = day < 0 ? day - fraction : day + fraction;
    return true;
}

// ---- text of reals: 15 significant digits (7 for single), exponent as "1E20" / "1E-5" ----

std::string FormatReal(double d, int digits) {
    // Zero returns early, so -0.0 also prints "0".
    if (d == 0) return "0";
    char buf[64];
    // %G keeps at most `digits` significant digits, drops trailing zeros and switches to exponent
    // form for large or small magnitudes. The exponent part is then stripped of its '+' sign and
    // leading zeros.
    std::snprintf(buf, sizeof buf, "%.*G", digits, d);
    std::string s = buf;
    size_t e = s.find('E');
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
        s = mant + "E" + (neg ? "-" : "") + exp;
    }
    return s;
}

std::string FormatCurrency(int64_t c) {
    // The magnitude uses unsigned negation so INT64_MIN does not overflow. Four decimals are
    // printed and trailing zeros dropped: 12345000 gives "1234.5" and -5 gives "-0.0005".
    uint64_t mag = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
    std::string s = (c < 0 ? "-" : "") + std::to_string(mag / 10000);
    unsigned frac = static_cast<unsigned>(mag % 10000);
    if (frac) {
        char buf[8];
        std::snprintf(buf, sizeof buf, ".%04u", frac);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        s += f;
    }
    return s;
}

// ---- 96-bit decimals ----

struct U96 {
    // Holds an unsigned 96-bit integer in three 32-bit words, the mantissa layout of DECIMAL.
    uint32_t w[3] = {0, 0, 0};  // w[0] lowest
    bool IsZero() const { return !w[0] && !w[1] && !w[2]; }
    // Long division runs from the top word down, with the remainder carried into the next 64-bit
    // step. It divides in place and returns the remainder; div must not be zero.
    uint32_t DivMod(uint32_t div) {
        uint64_t rem = 0;
        for (int k = 2; k >= 0; --k) {
            uint64_t cur = (rem << 32) | w[k];
            w[k] = static_cast<uint32_t>(cur / div);
            rem = cur % div;
        }
        return static_cast<uint32_t>(rem);
    }
    // Computes w*mul + add in place and returns false when the result needs more than 96 bits; the
    // words then hold only the low 96 bits.
    bool MulAdd(uint32_t mul, uint32_t add) {
        uint64_t carry = add;
        for (int k = 0; k < 3; ++k) {
            uint64_t cur = uint64_t{w[k]} * mul + carry;
            w[k] = static_cast<uint32_t>(cur);
            carry = cur >> 32;
        }
        return carry == 0;
    }
};

U96 Mantissa(const DECIMAL& d) {
    U96 m;
    m.w[0] = static_cast<uint32_t>(d.Lo64);
    m.w[1] = static_cast<uint32_t>(d.Lo64 >> 32);
    m.w[2] = d.Hi32;
    return m;
}

// A zero mantissa never carries the negative sign, so a negative zero comes out as plain zero.
DECIMAL MakeDecimal(const U96& m, uint8_t scale, bool negative) {
    DECIMAL d{};
    d.scale = scale;
    d.sign = negative && !m.IsZero() ? DECIMAL_NEG : 0;
    d.Hi32 = m.w[2];
    d.Lo64 = (uint64_t{m.w[1]} << 32) | m.w[0];
    return d;
}

// Digits come from repeated division by 10, lowest first; the do-while makes zero print "0".
// Mantissa 12345 with scale 2 gives "123.45". Mantissa 5 with scale 3 is padded to "0005" and
// becomes "0.005". Mantissa 1200 with scale 2 gives "12.00", which trims to "12".
std::string DecimalToString(const DECIMAL& d) {
    U96 m = Mantissa(d);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + m.DivMod(10)));
    } while (!m.IsZero());
    unsigned scale = d.scale > 28 ? 28 : d.scale;
    if (scale > 0) {
        if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
        digits.insert(digits.size() - scale, ".");
        while (digits.back() == '0') digits.pop_back();
        if (digits.back() == '.') digits.pop_back();
    }
    // The sign is dropped when the value prints as "0".
    bool zero = digits == "0";
    return (d.sign & DECIMAL_NEG) && !zero ? "-" + digits : digits;
}

// Decimal text with optional sign, point and exponent; digits beyond 28 decimals are rounded
// half up. False when the text is not a number or does not fit 96 bits.
bool ParseDecimal(std::string_view text, DECIMAL& out) {
    std::string_view s = Trim(text);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    std::string digits;
    int pointPos = -1;
    // Only one point is taken; "1.2.3" stops at the second point and then fails the end-of-text
    // check.
    while (!s.empty() && ((s.front() >= '0' && s.front() <= '9') || (s.front() == '.' && pointPos < 0))) {
        if (s.front() == '.')
            pointPos = static_cast<int>(digits.size());
        else
            digits += s.front();
        s.remove_prefix(1);
    }
    if (digits.empty()) return false;
    int exponent = 0;
    if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
        s.remove_prefix(1);
        bool eneg = false;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            eneg = s.front() == '-';
            s.remove_prefix(1);
        }
        unsigned e;
        // The exponent takes one to four digits; a fifth digit stays in s and fails the end check.
        if (!ReadNumber(s, 1, 4, e)) return false;
        exponent = eneg ? -static_cast<int>(e) : static_cast<int>(e);
    }
    if (!s.empty()) return false;
    // The scale is the number of digits after the point minus the exponent: "1.25e1" gives
    // mantissa 125 with scale 1 (12.5). A negative scale is cleared by appending zeros, so "5e3"
    // becomes 5000 with scale 0.
    int scale = (pointPos < 0 ? 0 : static_cast<int>(digits.size()) - pointPos) - exponent;
    while (scale < 0) {
        digits += '0';
        ++scale;
    }
    bool roundUp = false;
    // Beyond 28 places, digits are dropped from the end one at a time. roundUp is reset by each
    // dropped digit, so only the last digit dropped, the one next to the kept digits, decides the
    // increment.
    while (scale > 28) {
        roundUp = digits.back() >= '5';
        digits.pop_back();
        --scale;
        if (digits.empty()) digits = "0";
    }
    U96 m;
    // The mantissa is built by multiplying by 10 and adding each digit. Overflow past 96 bits
    // returns false, and so does a rounding increment on the largest mantissa.
    for (char c : digits)
        if (!m.MulAdd(10, static_cast<uint32_t>(c - '0'))) return false;
    if (roundUp && !m.MulAdd(1, 1)) return false;
    out = MakeDecimal(m, static_cast<uint8_t>(scale), neg);
    return true;
}

// Converts through the decimal text and from_chars, which yields the double nearest to that text.
double DecimalToDouble(const DECIMAL& d) {
    std::string s = DecimalToString(d);
    double r = 0;
    std::from_chars(s.data(), s.data() + s.size(), r);
    return r;
}

// Integer part, rounded half to even, as sign and magnitude; false when above 64 bits.
bool DecimalToInteger(const DECIMAL& d, bool& negative, uint64_t& magnitude) {
    // One decimal digit is divided off per scale step. last holds the most recent remainder (the
    // first digit after the point), and below records whether any digit further right was nonzero.
    U96 m = Mantissa(d);
    uint32_t last = 0;
    bool below = false;
    for (unsigned k = 0; k < d.scale && k < 29; ++k) {
        below = below || last != 0;
        last = m.DivMod(10);
    }
    bool odd = m.w[0] & 1;
    // Half to even: 2.5 gives 2 and 3.5 gives 4, while 2.51 gives 3 because below is set.
    if (last > 5 || (last == 5 && (below || odd))) {
        if (!m.MulAdd(1, 1)) return false;
    }
    // After rounding, a nonzero high word means the value does not fit 64 bits.
    if (m.w[2]) return false;
    magnitude = (uint64_t{m.w[1]} << 32) | m.w[0];
    negative = (d.sign & DECIMAL_NEG) && magnitude != 0;
    return true;
}

DECIMAL DecimalFromInteger(bool negative, uint64_t magnitude) {
    U96 m;
    m.w[0] = static_cast<uint32_t>(magnitude);
    m.w[1] = static_cast<uint32_t>(magnitude >> 32);
    return MakeDecimal(m, 0, negative);
}

// A negative magnitude up to 2^63 is allowed because -2^63 is INT64_MIN; unsigned negation then
// yields its bit pattern.
int64_t SignedFrom(bool negative, uint64_t magnitude, VARTYPE from, VARTYPE to) {
    if (negative) {
        if (magnitude > uint64_t{1} << 63) ThrowOverflow(from, to);
        return static_cast<int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ThrowOverflow(from, to);
    return static_cast<int64_t>(magnitude);
}


// Declared ahead because FromScalarAt and FromVARIANTDepth call each other.
Variant FromVARIANTDepth(const VARIANT& v, int depth);

// Builds a VARIANT of scalar type vt whose value is read from p (a VT_BYREF target or an array
// element) and converts it.
Variant FromScalarAt(VARTYPE vt, const void* p, int depth) {
    // A VT_VARIANT slot holds a whole VARIANT, which is copied bytewise and converted one level
    // deeper.
    if (vt == VT_VARIANT) {
        VARIANT inner;
        std::memcpy(&inner, p, sizeof inner);
        return FromVARIANTDepth(inner, depth + 1);
    }
    VARIANT tmp;
    VariantInit(&tmp);
    tmp.vt = vt;
    // The DECIMAL copy overlays the storage of vt, so vt is written again afterwards.
    if (vt == VT_DECIMAL) {
        std::memcpy(&tmp.decVal, p, sizeof(DECIMAL));
        tmp.vt = VT_DECIMAL;
    } else {
        // Other scalars copy exactly VariantElementSize bytes to the start of the value union,
        // where every narrower member also starts. A type of size 0 is refused.
        uint32_t size = VariantElementSize(vt);
        if (size == 0) throw VariantError("Unsupported variant type (" + Variant::TypeName(vt) + ")");
        std::memcpy(&tmp.llVal, p, size);
    }
    return FromVARIANTDepth(tmp, depth + 1);
}

Variant FromVARIANTDepth(const VARIANT& v, int depth) {
    // The top level plus 16 nested levels are followed; the next level throws.
    if (depth > kMaxNesting) throw VariantError("Variant nested too deeply");
    VARTYPE vt = v.vt;
    // For VT_BYREF, byref points at the value. An array reference is dereferenced to its SAFEARRAY
    // pointer and re-entered as a plain array. Scalars, strings, interfaces and VARIANT slots are
    // read through FromScalarAt.
    if (vt & VT_BYREF) {
        VARTYPE base = static_cast<VARTYPE>(vt & ~VT_BYREF);
        if (!v.byref) throw VariantError("Variant reference is null");
        if (base & VT_ARRAY) {
            VARIANT tmp;
            VariantInit(&tmp);
            tmp.vt = base;
            tmp.parray = *v.pparray;
            return FromVARIANTDepth(tmp, depth + 1);
        }
        if (base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH || base == VT_VARIANT ||
            VariantElementSize(base) != 0)
            return FromScalarAt(base, v.byref, depth);
        throw VariantError("Unsupported variant type (" + Variant::TypeName(vt) + ")");
    }
    if (vt & VT_ARRAY) {
        // Only vectors of a supported element type are accepted, and any flag besides VT_ARRAY is
        // refused. A null SAFEARRAY yields an empty array. The recorded element size must match
        // before elements are read at data + i*size, computed in size_t.
        VARTYPE elem = vt & VT_TYPEMASK;
        uint32_t size = VariantElementSize(elem);
        if (size == 0 || (vt & ~(VT_ARRAY | VT_TYPEMASK)))
            throw VariantError("Unsupported variant type (" + Variant::TypeName(vt) + ")");
        SAFEARRAY* a = v.parray;
        if (!a) return Variant::Array({}, elem);
        if (a->cDims != 1) throw VariantError("Only one-dimensional variant arrays are supported");
        uint32_t n = a->rgsabound[0].cElements;
        if (n > kMaxElements) throw VariantError("Variant array too large");
        if (n > 0 && (!a->pvData || a->cbElements != size)) throw VariantError("Malformed variant array");
        std::vector<Variant> elements;
        elements.reserve(n);
        const char* data = static_cast<const char*>(a->pvData);
        for (uint32_t i = 0; i < n; ++i) elements.push_back(FromScalarAt(elem, data + size_t{i} * size, depth));
        // The SAFEARRAY's lower bound is kept, so an array based at 1 converts back to one based
        // at 1.
        return Variant::Array(std::move(elements), elem, a->rgsabound[0].lLbound);
    }
    switch (vt) {
        case VT_EMPTY: return Variant();
        case VT_NULL: return Variant::Null();
        case VT_I1: return Variant(v.cVal);
        case VT_UI1: return Variant(v.bVal);
        case VT_I2: return Variant(v.iVal);
        case VT_UI2: return Variant(v.uiVal);
        case VT_I4: return Variant(v.lVal);
        case VT_UI4: return Variant(v.ulVal);
        case VT_INT: return Variant::Int(v.intVal);
        case VT_UINT: return Variant::UInt(v.uintVal);
        // The explicit long long casts select the VT_I8 and VT_UI8 constructors on every platform.
        case VT_I8: return Variant(static_cast<long long>(v.llVal));
        case VT_UI8: return Variant(static_cast<unsigned long long>(v.ullVal));
        case VT_R4: return Variant(v.fltVal);
        case VT_R8: return Variant(v.dblVal);
        case VT_CY: return Variant::Currency(v.cyVal.int64);
        case VT_DATE: return Variant::Date(v.date);
        case VT_BOOL: return Variant(v.boolVal != 0);
        case VT_ERROR: return Variant::Error(v.scode);
        case VT_DECIMAL: {
            DECIMAL d;
            // The DECIMAL occupies the start of the VARIANT, so it is copied from v itself. Its
            // reserved word, which overlays vt, is then cleared.
            std::memcpy(&d, &v, sizeof d);
            d.wReserved = 0;
            return Variant::Decimal(d);
        }
        case VT_BSTR:
            // Bounded like the zero-terminated foreign texts; the length is known before a unit is read, so a
            // longer text (or a length prefix that lies) is refused rather than read.
            if (v.bstrVal && SysStringLen(v.bstrVal) > kMaxForeignText)
                throw VariantError("Text longer than " + std::to_string(kMaxForeignText) + " characters");
            return Variant(Utf8FromBstr(v.bstrVal));
        case VT_UNKNOWN:
        // A null interface becomes Empty rather than an interface variant holding null.
        case VT_DISPATCH: return v.punkVal ? Variant(v.punkVal, vt) : Variant();
        case VT_ANSI_STRING:
            // ANSI text is read up to its terminator or kMaxForeignText bytes, whichever comes
            // first, then converted; a null pointer gives an empty string.
            return Variant(v.pszVal ? AnsiToUtf8(std::string_view(v.pszVal, strnlen(v.pszVal, kMaxForeignText)))
                                    : std::string());
        case VT_WIDE_STRING: return Variant(Utf16ToUtf8(v.pwszVal, kMaxForeignText));
        default: throw VariantError("Unsupported variant type (" + Variant::TypeName(vt) + ")");
    }
}

}  // namespace

// ---- construction, copying ----

Variant::Variant(const Variant& other) { CopyFrom(other); }

// The move takes over the interface pointer without AddRef. Clearing the source's type and value
// keeps its destructor from releasing it.
Variant::Variant(Variant&& other) noexcept
    : vt_(other.vt_), n_(other.n_), dec_(other.dec_), str_(std::move(other.str_)), arr_(std::move(other.arr_)),
      lbound_(other.lbound_) {
    other.vt_ = VT_EMPTY;  // the interface reference moved with n_
    other.n_.i = 0;
}

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        // The copy is made first and then moved in, so a throwing string or array copy leaves this
        // object unchanged.
        Variant copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        // Reset releases any interface this object held before its fields are overwritten.
        Reset();
        vt_ = other.vt_;
        n_ = other.n_;
        dec_ = other.dec_;
        str_ = std::move(other.str_);
        arr_ = std::move(other.arr_);
        lbound_ = other.lbound_;
        other.vt_ = VT_EMPTY;
        other.n_.i = 0;
    }
    return *this;
}

Variant::~Variant() { Reset(); }

void Variant::Reset() noexcept {
    // The type is checked before Release because n_ is a union that holds numbers for other types.
    if (IsInterface() && n_.unk) n_.unk->Release();
    vt_ = VT_EMPTY;
    n_.i = 0;
    str_.clear();
    arr_.clear();
    lbound_ = 0;
}

void Variant::CopyFrom(const Variant& other) {
    vt_ = other.vt_;
    n_ = other.n_;
    dec_ = other.dec_;
    str_ = other.str_;
    arr_ = other.arr_;
    lbound_ = other.lbound_;
    // Every member is copied whatever the type, and an interface gets one extra reference so each
    // copy releases its own.
    if (IsInterface() && n_.unk) n_.unk->AddRef();
}

Variant::Variant(bool v) : vt_(VT_BOOL) { n_.i = v ? 1 : 0; }
Variant::Variant(int8_t v) : vt_(VT_I1) { n_.i = v; }
Variant::Variant(uint8_t v) : vt_(VT_UI1) { n_.u = v; }
Variant::Variant(int16_t v) : vt_(VT_I2) { n_.i = v; }
Variant::Variant(uint16_t v) : vt_(VT_UI2) { n_.u = v; }
Variant::Variant(int32_t v) : vt_(VT_I4) { n_.i = v; }
Variant::Variant(uint32_t v) : vt_(VT_UI4) { n_.u = v; }
// long is 32 or 64 bits depending on the platform, so it maps to VT_I4 or VT_I8 and keeps its full
// value.
Variant::Variant(long v) : vt_(sizeof(long) == 4 ? VT_I4 : VT_I8) { n_.i = v; }
Variant::Variant(unsigned long v) : vt_(sizeof(long) == 4 ? VT_UI4 : VT_UI8) { n_.u = v; }
Variant::Variant(long long v) : vt_(VT_I8) { n_.i = v; }
Variant::Variant(unsigned long long v) : vt_(VT_UI8) { n_.u = v; }
Variant::Variant(float v) : vt_(VT_R4) { n_.d = v; }
Variant::Variant(double v) : vt_(VT_R8) { n_.d = v; }
Variant::Variant(const char* utf8) : vt_(VT_BSTR), str_(utf8 ? utf8 : "") {}
Variant::Variant(std::string utf8) : vt_(VT_BSTR), str_(std::move(utf8)) {}
Variant::Variant(std::string_view utf8) : vt_(VT_BSTR), str_(utf8) {}
Variant::Variant(IUnknown* unknown, VARTYPE vt) {
    // A null pointer leaves the variant Empty. Any type other than VT_DISPATCH is stored as
    // VT_UNKNOWN, and the variant takes its own reference.
    if (!unknown) return;
    if (vt != VT_UNKNOWN && vt != VT_DISPATCH) vt = VT_UNKNOWN;
    unknown->AddRef();
    vt_ = vt;
    n_.unk = unknown;
}

Variant Variant::Null() {
    Variant v;
    v.vt_ = VT_NULL;
    return v;
}

Variant Variant::Date(double oleDate) {
    Variant v;
    v.vt_ = VT_DATE;
    v.n_.d = oleDate;
    return v;
}

Variant Variant::Currency(int64_t scaledBy10000) {
    Variant v;
    v.vt_ = VT_CY;
    v.n_.i = scaledBy10000;
    return v;
}

Variant Variant::CurrencyFromDouble(double value) { return Currency(Variant(value).AsCurrency()); }

Variant Variant::Error(SCODE code) {
    Variant v;
    v.vt_ = VT_ERROR;
    v.n_.i = code;
    return v;
}

Variant Variant::Decimal(const DECIMAL& value) {
    Variant v;
    v.vt_ = VT_DECIMAL;
    v.dec_ = value;
    v.dec_.wReserved = 0;
    // The scale is validated after the copy; the sign byte is reduced to exactly DECIMAL_NEG or 0,
    // dropping any other bits.
    if (v.dec_.scale > 28) throw VariantError("Decimal scale above 28");
    v.dec_.sign = (value.sign & DECIMAL_NEG) ? DECIMAL_NEG : 0;
    return v;
}

Variant Variant::Int(int32_t x) {
    // Int and UInt are built through the 32-bit constructors and then retagged, so VT_INT holds
    // the same value as VT_I4.
    Variant v(x);
    v.vt_ = VT_INT;
    return v;
}

Variant Variant::UInt(uint32_t x) {
    Variant v(x);
    v.vt_ = VT_UINT;
    return v;
}

Variant Variant::Array(std::vector<Variant> elements, VARTYPE elementType, int32_t lowerBound) {
    if (elementType != VT_VARIANT && VariantElementSize(elementType) == 0)
        throw VariantError("Unsupported array element type (" + TypeName(elementType) + ")");
    // Elements of another type are converted one by one and the first failure throws; a VT_VARIANT
    // array keeps mixed elements as given.
    if (elementType != VT_VARIANT)
        for (Variant& e : elements)
            if (e.Type() != elementType) e = e.ConvertTo(elementType);
    Variant v;
    v.vt_ = static_cast<VARTYPE>(VT_ARRAY | elementType);
    v.arr_ = std::move(elements);
    v.lbound_ = lowerBound;
    return v;
}

// ---- queries ----

bool Variant::IsInteger() const { return IsSignedInt(vt_) || IsUnsignedInt(vt_); }

bool Variant::IsNumeric() const {
    return IsInteger() || IsReal(vt_) || vt_ == VT_BOOL || vt_ == VT_CY || vt_ == VT_DECIMAL;
}

std::string Variant::TypeName(VARTYPE vt) {
    // Flags are peeled off first, so VT_ARRAY|VT_BYREF|VT_I4 reads "Array of Reference to
    // Integer"; an unlisted code prints in hex.
    if (vt & VT_ARRAY) return "Array of " + TypeName(vt & ~VT_ARRAY);
    if (vt & VT_BYREF) return "Reference to " + TypeName(vt & ~VT_BYREF);
    switch (vt) {
        case VT_EMPTY: return "Empty";
        case VT_NULL: return "Null";
        case VT_I2: return "Smallint";
        case VT_I4: return "Integer";
        case VT_R4: return "Single";
        case VT_R8: return "Double";
        case VT_CY: return "Currency";
        case VT_DATE: return "Date";
        case VT_BSTR: return "String";
        case VT_DISPATCH: return "Dispatch";
        case VT_ERROR: return "Error";
        case VT_BOOL: return "Boolean";
        case VT_VARIANT: return "Variant";
        case VT_UNKNOWN: return "Unknown";
        case VT_DECIMAL: return "Decimal";
        case VT_I1: return "ShortInt";
        case VT_UI1: return "Byte";
        case VT_UI2: return "Word";
        case VT_UI4: return "LongWord";
        case VT_I8: return "Int64";
        case VT_UI8: return "UInt64";
        case VT_INT: return "Int";
        case VT_UINT: return "UInt";
        case VT_ANSI_STRING: return "AnsiString";
        case VT_WIDE_STRING: return "UnicodeString";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "Unknown type (0x%04X)", static_cast<unsigned>(vt));
            return buf;
        }
    }
}

// ---- conversions ----

std::string Variant::AsString() const {
    // Integers print through to_string and reals through FormatReal with 7 or 15 significant
    // digits. Null, Error and interfaces throw.
    if (IsSignedInt(vt_)) return std::to_string(n_.i);
    if (IsUnsignedInt(vt_)) return std::to_string(n_.u);
    switch (vt_) {
        case VT_EMPTY: return {};
        case VT_BSTR: return str_;
        case VT_BOOL: return n_.i ? "True" : "False";
        case VT_R4: return FormatReal(n_.d, 7);
        case VT_R8: return FormatReal(n_.d, 15);
        case VT_CY: return FormatCurrency(n_.i);
        case VT_DATE: return FormatDate(n_.d);
        case VT_DECIMAL: return DecimalToString(dec_);
        default: ThrowCast(vt_, VT_BSTR);
    }
}

// Null maps to an empty string here, where AsString would throw.
std::string Variant::AsStringOrEmpty() const { return vt_ == VT_NULL ? std::string() : AsString(); }

int64_t Variant::AsInt64() const {
    if (IsSignedInt(vt_)) return n_.i;
    if (IsUnsignedInt(vt_)) {
        // Unsigned values above INT64_MAX cannot be represented and overflow.
        if (n_.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ThrowOverflow(vt_, VT_I8);
        return static_cast<int64_t>(n_.u);
    }
    switch (vt_) {
        case VT_EMPTY: return 0;
        // True converts to -1 (all bits set) and false to 0.
        case VT_BOOL: return n_.i ? -1 : 0;
        case VT_R4:
        case VT_R8:
        case VT_DATE: return RealToInt64(n_.d, vt_, VT_I8);
        case VT_CY: return CurrencyToInt64(n_.i);
        case VT_DECIMAL: {
            bool neg;
            uint64_t mag;
            if (!DecimalToInteger(dec_, neg, mag)) ThrowOverflow(vt_, VT_I8);
            return SignedFrom(neg, mag, vt_, VT_I8);
        }
        case VT_BSTR: {
            bool neg;
            uint64_t mag;
            // Text is tried as an integer first so large values keep full 64-bit precision.
            // Otherwise it is read as a real and rounded half to even, so "2.5" gives 2 and
            // "1e999" overflows.
            if (ParseInteger(str_, neg, mag)) return SignedFrom(neg, mag, vt_, VT_I8);
            double d;
            if (ParseReal(str_, d)) return RealToInt64(d, vt_, VT_I8);
            ThrowCast(vt_, VT_I8);
        }
        default: ThrowCast(vt_, VT_I8);
    }
}

uint64_t Variant::AsUInt64() const {
    if (IsUnsignedInt(vt_)) return n_.u;
    if (IsSignedInt(vt_)) {
        if (n_.i < 0) ThrowOverflow(vt_, VT_UI8);
        return static_cast<uint64_t>(n_.i);
    }
    switch (vt_) {
        case VT_EMPTY: return 0;
        // True (-1) has no unsigned value and overflows; false gives 0.
        case VT_BOOL: if (n_.i) ThrowOverflow(vt_, VT_UI8); return 0;
        case VT_R4:
        case VT_R8:
        case VT_DATE: return RealToUInt64(n_.d, vt_, VT_UI8);
        case VT_CY: {
            // Currency is rounded before the sign test, so -0.4 (-4000) rounds to 0 and succeeds.
            int64_t r = CurrencyToInt64(n_.i);
            if (r < 0) ThrowOverflow(vt_, VT_UI8);
            return static_cast<uint64_t>(r);
        }
        case VT_DECIMAL: {
            bool neg;
            uint64_t mag;
            if (!DecimalToInteger(dec_, neg, mag) || neg) ThrowOverflow(vt_, VT_UI8);
            return mag;
        }
        case VT_BSTR: {
            bool neg;
            uint64_t mag;
            if (ParseInteger(str_, neg, mag)) {
                if (neg && mag != 0) ThrowOverflow(vt_, VT_UI8);
                return mag;
            }
            double d;
            if (ParseReal(str_, d)) return RealToUInt64(d, vt_, VT_UI8);
            ThrowCast(vt_, VT_UI8);
        }
        default: ThrowCast(vt_, VT_UI8);
    }
}

int32_t Variant::AsInt32() const {
    int64_t v = AsInt64();
    // The value is range-checked through AsInt64, so text and reals get the same rounding before
    // the 32-bit test.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        ThrowOverflow(vt_, VT_I4);
    return static_cast<int32_t>(v);
}

double Variant::AsDouble() const {
    if (IsSignedInt(vt_)) return static_cast<double>(n_.i);
    if (IsUnsignedInt(vt_)) return static_cast<double>(n_.u);
    switch (vt_) {
        case VT_EMPTY: return 0;
        case VT_BOOL: return n_.i ? -1.0 : 0.0;
        case VT_R4:
        case VT_R8:
        case VT_DATE: return n_.d;
        case VT_CY: return static_cast<double>(n_.i) / 10000.0;
        case VT_DECIMAL: return DecimalToDouble(dec_);
        case VT_BSTR: {
            double d;
            if (ParseReal(str_, d)) {
                // Infinity from an overflowing literal such as "1e999" is an overflow, but text
                // that spells infinity (it contains an i) is returned as is.
                if (std::isinf(d) && Trim(str_).find_first_of("iI") == std::string_view::npos)
                    ThrowOverflow(vt_, VT_R8);
                return d;
            }
            bool neg;
            uint64_t mag;
            // Hex and "$" integers end up here because ParseReal rejects them, so "$FF" gives 255.
            if (ParseInteger(str_, neg, mag)) return neg ? -static_cast<double>(mag) : static_cast<double>(mag);
            ThrowCast(vt_, VT_R8);
        }
        default: ThrowCast(vt_, VT_R8);
    }
}

bool Variant::AsBool() const {
    if (IsSignedInt(vt_) || vt_ == VT_BOOL) return n_.i != 0;
    if (IsUnsignedInt(vt_)) return n_.u != 0;
    switch (vt_) {
        case VT_EMPTY: return false;
        case VT_R4:
        case VT_R8:
        case VT_DATE: return n_.d != 0;
        case VT_CY: return n_.i != 0;
        case VT_DECIMAL: return !Mantissa(dec_).IsZero();
        case VT_BSTR: {
            std::string_view s = Trim(str_);
            // Text is matched first against true and false ignoring ASCII case, then against any
            // number, so "0.0" is false and "$10" is true.
            if (EqualsNoCase(s, "true")) return true;
            if (EqualsNoCase(s, "false")) return false;
            double d;
            if (ParseReal(s, d)) return d != 0;
            bool neg;
            uint64_t mag;
            if (ParseInteger(s, neg, mag)) return mag != 0;
            ThrowCast(vt_, VT_BOOL);
        }
        default: ThrowCast(vt_, VT_BOOL);
    }
}

int64_t Variant::AsCurrency() const {
    // 922337203685477 whole units: inside ±kMaxUnits, multiplying by 10000 cannot overflow.
    constexpr int64_t kMaxUnits = std::numeric_limits<int64_t>::max() / 10000;
    if (vt_ == VT_CY) return n_.i;
    if (IsInteger() || vt_ == VT_BOOL || vt_ == VT_EMPTY) {
        // Large unsigned values are refused before AsInt64, so the error names Currency rather
        // than Int64.
        if (IsUnsignedInt(vt_) && n_.u > static_cast<uint64_t>(kMaxUnits)) ThrowOverflow(vt_, VT_CY);
        int64_t v = AsInt64();
        if (v > kMaxUnits || v < -kMaxUnits) ThrowOverflow(vt_, VT_CY);
        return v * 10000;
    }
    if (vt_ == VT_DECIMAL || vt_ == VT_BSTR) {
        DECIMAL d;
        // Decimals and text take the exact decimal path, with no double involved. A scale up to 4
        // is raised to 4 by multiplying the mantissa; a larger scale is lowered by 4 and
        // DecimalToInteger rounds the surplus. "1.23456" has scale 5, is treated as 12345.6, and
        // gives 12346.
        if (ParseDecimal(vt_ == VT_BSTR ? std::string_view(str_) : std::string_view(DecimalToString(dec_)), d)) {
            // Shift four places and round half to even through the decimal helpers.
            int scale = d.scale;
            if (scale <= 4) {
                U96 m = Mantissa(d);
                for (int k = scale; k < 4; ++k)
                    if (!m.MulAdd(10, 0)) ThrowOverflow(vt_, VT_CY);
                d = MakeDecimal(m, 0, d.sign & DECIMAL_NEG);
            } else {
                d.scale = static_cast<uint8_t>(scale - 4);
            }
            bool neg;
            uint64_t mag;
            if (!DecimalToInteger(d, neg, mag)) ThrowOverflow(vt_, VT_CY);
            return SignedFrom(neg, mag, vt_, VT_CY);
        }
        // Text that does not parse as a decimal falls through to AsDouble, which accepts "$" and
        // "0x" integers and throws for the rest.
        if (vt_ == VT_DECIMAL) ThrowOverflow(vt_, VT_CY);
    }
    double d = AsDouble();  // throws for the impossible kinds
    // Reals are scaled by 10000 before the half-to-even rounding of RealToInt64.
    return RealToInt64(d * 10000.0, vt_, VT_CY);
}

double Variant::AsDate() const {
    if (vt_ == VT_DATE) return n_.d;
    double d;
    // Text is tried as a date or time first, then as a plain number of days. Other kinds go
    // through AsDouble, so true becomes -1 (1899-12-29).
    if (vt_ == VT_BSTR) {
        if (ParseDate(str_, d)) return d;
        if (!ParseReal(str_, d)) ThrowCast(vt_, VT_DATE);
    } else {
        d = AsDouble();
    }
    // Numeric results must fall from year 100 up to but excluding 10000; ParseDate results already
    // do.
    if (!std::isfinite(d) || d < kMinOleDate || d >= kMaxOleDate) ThrowOverflow(vt_, VT_DATE);
    return d;
}

SCODE Variant::AsError() const {
    if (vt_ != VT_ERROR) ThrowCast(vt_, VT_ERROR);
    return static_cast<SCODE>(n_.i);
}

DECIMAL Variant::AsDecimal() const {
    if (vt_ == VT_DECIMAL) return dec_;
    if (IsSignedInt(vt_) || vt_ == VT_BOOL || vt_ == VT_EMPTY) {
        int64_t v = AsInt64();
        // The magnitude uses unsigned negation so INT64_MIN converts without overflow.
        return DecimalFromInteger(v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    }
    if (IsUnsignedInt(vt_)) return DecimalFromInteger(false, n_.u);
    if (vt_ == VT_CY) {
        DECIMAL d = DecimalFromInteger(n_.i < 0, n_.i < 0 ? 0 - static_cast<uint64_t>(n_.i) : static_cast<uint64_t>(n_.i));
        // The scaled integer becomes the mantissa with scale 4, so 12345 is 1.2345.
        d.scale = 4;
        return d;
    }
    std::string text;
    if (vt_ == VT_BSTR) {
        text = str_;
    } else if (IsReal(vt_)) {
        if (!std::isfinite(n_.d)) ThrowOverflow(vt_, VT_DECIMAL);
        // Reals are printed with 7 or 15 significant digits and parsed back, so 0.1 becomes
        // exactly 0.1 and not its binary expansion; exponent forms parse through the exponent
        // branch.
        text = FormatReal(n_.d, vt_ == VT_R4 ? 7 : 15);
    } else {
        ThrowCast(vt_, VT_DECIMAL);
    }
    DECIMAL d;
    if (!ParseDecimal(text, d)) {
        double probe;
        // A cast error is raised only for text that is not a number at all; numeric text that does
        // not fit 96 bits is an overflow.
        if (vt_ == VT_BSTR && !ParseReal(text, probe)) ThrowCast(vt_, VT_DECIMAL);
        ThrowOverflow(vt_, VT_DECIMAL);
    }
    return d;
}

IUnknown* Variant::AsUnknown() const {
    if (!IsInterface()) ThrowCast(vt_, VT_UNKNOWN);
    return n_.unk;
}

VARTYPE Variant::ElementType() const {
    if (!IsArray()) throw VariantError("Variant is not an array");
    return vt_ & VT_TYPEMASK;
}

int32_t Variant::LowerBound() const {
    if (!IsArray()) throw VariantError("Variant is not an array");
    return lbound_;
}

const std::vector<Variant>& Variant::Elements() const {
    if (!IsArray()) throw VariantError("Variant is not an array");
    return arr_;
}

std::vector<Variant>& Variant::Elements() {
    if (!IsArray()) throw VariantError("Variant is not an array");
    return arr_;
}

Variant Variant::ConvertTo(VARTYPE vt) const {
    // The same type returns a copy, which is also the only way VT_ERROR converts.
    if (vt == vt_) return *this;
    // An array target needs an array source and is converted element by element; a VT_VARIANT
    // target keeps elements unchanged.
    if (vt & VT_ARRAY) {
        if (!IsArray()) ThrowCast(vt_, vt);
        std::vector<Variant> elements;
        elements.reserve(arr_.size());
        VARTYPE elem = vt & VT_TYPEMASK;
        for (const Variant& e : arr_) elements.push_back(elem == VT_VARIANT ? e : e.ConvertTo(elem));
        return Array(std::move(elements), elem, lbound_);
    }
    // An array converts only to Empty or Null among scalar targets.
    if (IsArray() && vt != VT_EMPTY && vt != VT_NULL) ThrowCast(vt_, vt);
    // Narrow integer targets convert through the 64-bit accessors and then check their own range:
    // 300 to VT_UI1 overflows here, and -1 to VT_UI2 already fails in AsUInt64.
    auto checked = [&](int64_t lo, int64_t hi) {
        int64_t v = AsInt64();
        if (v < lo || v > hi) ThrowOverflow(vt_, vt);
        return v;
    };
    auto checkedU = [&](uint64_t hi) {
        uint64_t v = AsUInt64();
        if (v > hi) ThrowOverflow(vt_, vt);
        return v;
    };
    switch (vt) {
        case VT_EMPTY: return Variant();
        case VT_NULL: return Null();
        case VT_I1: return Variant(static_cast<int8_t>(checked(INT8_MIN, INT8_MAX)));
        case VT_UI1: return Variant(static_cast<uint8_t>(checkedU(UINT8_MAX)));
        case VT_I2: return Variant(static_cast<int16_t>(checked(INT16_MIN, INT16_MAX)));
        case VT_UI2: return Variant(static_cast<uint16_t>(checkedU(UINT16_MAX)));
        case VT_I4: return Variant(static_cast<int32_t>(checked(INT32_MIN, INT32_MAX)));
        case VT_INT: return Int(static_cast<int32_t>(checked(INT32_MIN, INT32_MAX)));
        case VT_UI4: return Variant(static_cast<uint32_t>(checkedU(UINT32_MAX)));
        case VT_UINT: return UInt(static_cast<uint32_t>(checkedU(UINT32_MAX)));
        case VT_I8: return Variant(static_cast<long long>(AsInt64()));
        case VT_UI8: return Variant(static_cast<unsigned long long>(AsUInt64()));
        case VT_R4: {
            double d = AsDouble();
            // Finite values beyond the float range overflow; infinities and NaN are passed through
            // to the float.
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) ThrowOverflow(vt_, vt);
            return Variant(static_cast<float>(d));
        }
        case VT_R8: return Variant(AsDouble());
        case VT_CY: return Currency(AsCurrency());
        case VT_DATE: return Date(AsDate());
        case VT_BSTR: return Variant(AsString());
        case VT_BOOL: return Variant(AsBool());
        case VT_DECIMAL: return Decimal(AsDecimal());
        case VT_ERROR: ThrowCast(vt_, vt);
        case VT_UNKNOWN:
        case VT_DISPATCH:
            // An interface can be retagged between VT_UNKNOWN and VT_DISPATCH without a query, and
            // the new variant takes its own reference.
            if (IsInterface()) return Variant(n_.unk, vt);
            ThrowCast(vt_, vt);
        default: ThrowCast(vt_, vt);
    }
}

bool Variant::operator==(const Variant& other) const {
    // The types must match exactly, so 1 as VT_I4 differs from 1 as VT_I8.
    if (vt_ != other.vt_) return false;
    if (IsArray()) return lbound_ == other.lbound_ && arr_ == other.arr_;
    if (IsSignedInt(vt_) || vt_ == VT_BOOL || vt_ == VT_CY || vt_ == VT_ERROR) return n_.i == other.n_.i;
    if (IsUnsignedInt(vt_)) return n_.u == other.n_.u;
    switch (vt_) {
        case VT_EMPTY:
        case VT_NULL: return true;
        case VT_R4:
        case VT_R8:
        // Reals compare with ==, so NaN never equals itself.
        case VT_DATE: return n_.d == other.n_.d;
        case VT_BSTR: return str_ == other.str_;
        case VT_UNKNOWN:
        case VT_DISPATCH: return n_.unk == other.n_.unk;
        case VT_DECIMAL:
            // Decimals compare by representation, so 1.0 (scale 1) differs from 1 (scale 0).
            return dec_.scale == other.dec_.scale && dec_.sign == other.dec_.sign && dec_.Hi32 == other.dec_.Hi32 &&
                   dec_.Lo64 == other.dec_.Lo64;
        default: return false;
    }
}

// ---- binary boundary ----

namespace {

// Writes the value of scalar v (whose type is elem) into an element slot of a SAFEARRAY.
void PutElement(SAFEARRAY* a, int32_t index, const Variant& v, VARTYPE elem) {
    HRESULT hr;
    VARIANT tmp;
    VariantInit(&tmp);
    // The value is first built as a temporary VARIANT. SafeArrayPutElement is then given the
    // VARIANT itself for VT_VARIANT arrays, the pointer for strings and interfaces, and otherwise
    // the start of the value union. The temporary is cleared whatever the result.
    v.ToVARIANT(&tmp);
    if (elem == VT_VARIANT) {
        hr = SafeArrayPutElement(a, &index, &tmp);
    } else if (elem == VT_BSTR || elem == VT_UNKNOWN || elem == VT_DISPATCH) {
        hr = SafeArrayPutElement(a, &index, tmp.byref);
    } else if (elem == VT_DECIMAL) {
        hr = SafeArrayPutElement(a, &index, &tmp.decVal);
    } else {
        hr = SafeArrayPutElement(a, &index, &tmp.llVal);
    }
    VariantClear(&tmp);
    if (hr != S_OK) throw VariantError("Could not store a variant array element");
}

}  // namespace

void Variant::ToVARIANT(VARIANT* out) const {
    if (!out) return;
    // out is cleared before anything is built, so a throw below leaves it empty rather than
    // holding its old value.
    VariantClear(out);
    VARIANT v;
    VariantInit(&v);
    if (IsArray()) {
        VARTYPE elem = vt_ & VT_TYPEMASK;
        if (arr_.size() > kMaxElements) throw VariantError("Variant array too large");
        // The vector keeps lbound_; each index is lbound_ + i, computed in 64 bits before
        // narrowing.
        SAFEARRAY* a = SafeArrayCreateVector(elem, lbound_, static_cast<uint32_t>(arr_.size()));
        if (!a) throw VariantError("Could not create a variant array of " + TypeName(elem));
        try {
            for (size_t i = 0; i < arr_.size(); ++i) {
                const Variant& e = arr_[i];
                int32_t index = static_cast<int32_t>(int64_t{lbound_} + static_cast<int64_t>(i));
                // Elements of another type are converted on the way out. Any throw destroys the
                // partly filled SAFEARRAY before rethrowing.
                PutElement(a, index, (elem == VT_VARIANT || e.vt_ == elem) ? e : e.ConvertTo(elem), elem);
            }
        } catch (...) {
            SafeArrayDestroy(a);
            throw;
        }
        v.vt = vt_;
        v.parray = a;
        // The VARIANT is built locally and copied into out only once it is complete.
        std::memcpy(out, &v, sizeof v);
        return;
    }
    switch (vt_) {
        case VT_EMPTY:
        case VT_NULL: break;
        case VT_I1: v.cVal = static_cast<int8_t>(n_.i); break;
        case VT_UI1: v.bVal = static_cast<uint8_t>(n_.u); break;
        case VT_I2: v.iVal = static_cast<int16_t>(n_.i); break;
        case VT_UI2: v.uiVal = static_cast<uint16_t>(n_.u); break;
        case VT_I4:
        case VT_INT: v.lVal = static_cast<int32_t>(n_.i); break;
        case VT_UI4:
        case VT_UINT: v.ulVal = static_cast<uint32_t>(n_.u); break;
        case VT_I8: v.llVal = n_.i; break;
        case VT_UI8: v.ullVal = n_.u; break;
        case VT_R4: v.fltVal = static_cast<float>(n_.d); break;
        case VT_R8: v.dblVal = n_.d; break;
        case VT_DATE: v.date = n_.d; break;
        case VT_CY: v.cyVal.int64 = n_.i; break;
        case VT_BOOL: v.boolVal = n_.i ? VARIANT_TRUE : VARIANT_FALSE; break;
        case VT_ERROR: v.scode = static_cast<SCODE>(n_.i); break;
        case VT_BSTR:
            // A null result from BstrFromUtf8 is treated as text too long to store.
            v.bstrVal = BstrFromUtf8(str_);
            if (!v.bstrVal) throw VariantError("Text too long for a variant string");
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            v.punkVal = n_.unk;
            // The VARIANT receives its own reference, which whoever clears it must release.
            if (n_.unk) n_.unk->AddRef();
            break;
        // The DECIMAL overlays the start of the VARIANT, including vt, so vt is written
        // afterwards.
        case VT_DECIMAL: std::memcpy(&v, &dec_, sizeof dec_); break;
        default: throw VariantError("Unsupported variant type (" + TypeName(vt_) + ")");
    }
    v.vt = vt_;
    std::memcpy(out, &v, sizeof v);
}

// The returned VARIANT owns any string, array or interface reference, and the caller must clear
// it.
VARIANT Variant::ToVARIANT() const {
    VARIANT v;
    VariantInit(&v);
    ToVARIANT(&v);
    return v;
}

// Recursion starts at depth 0, so the top level plus 16 nested levels are accepted.
Variant Variant::FromVARIANT(const VARIANT& v) { return FromVARIANTDepth(v, 0); }

}  // namespace plat
