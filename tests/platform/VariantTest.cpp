// BSTR allocation, the binary VARIANT and its round trips through plat::Variant, and conversions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/Variant.h"

using namespace plat;

namespace {

// Upper-case hex dump of n bytes in memory order, two digits per byte, used to compare binary
// layouts byte for byte.
std::string Hex(const void* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = static_cast<const unsigned char*>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// A reference-counted object for interface variants.
struct CountedObject : IUnknown {
    // Starts at 1 for the creator's own reference. Tests read it directly to check that variants
    // add and release references exactly as often as they should.
    int refs = 1;
    // Answers only IID_IUnknown and adds a reference as QueryInterface must. Any other interface
    // gets a null out pointer and E_NOINTERFACE.
    HRESULT PLAT_STDCALL QueryInterface(const GUID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t PLAT_STDCALL AddRef() override { return static_cast<uint32_t>(++refs); }
    // Release only decrements and deletes nothing at zero, because these objects live on the
    // stack.
    uint32_t PLAT_STDCALL Release() override { return static_cast<uint32_t>(--refs); }
};

// ---- BSTR ----

TEST(Bstr, LayoutIsByteLengthThenUnitsThenZero) {
    BSTR s = SysAllocString(u"AB");
    ASSERT_NE(s, nullptr);
    // A BSTR points just past a four-byte length prefix, so the dump starts four bytes before s.
    // It shows the byte length 4 (two UTF-16 units) in little-endian order, then the units 'A' and
    // 'B', then a two-byte zero terminator.
    EXPECT_EQ(Hex(reinterpret_cast<char*>(s) - 4, 10), "04000000410042000000");
    SysFreeString(s);
}

TEST(Bstr, RoundTripsKeepLengthAndEmbeddedZeros) {
    struct Case {
        const char* name;
        std::u16string text;
    };
    // Lengths are passed explicitly, so embedded zeros count as text. The surrogate pair takes two
    // UTF-16 units, which makes that case's length 3.
    const Case cases[] = {
        {"empty", u""},
        {"plain", u"meter"},
        {"embedded zeros", std::u16string(u"a\0b\0", 4)},
        {"only a zero", std::u16string(1, u'\0')},
        {"surrogate pair", u"\U0001F600x"},
    };
    for (const Case& c : cases) {
        BSTR s = SysAllocStringLen(c.text.data(), static_cast<uint32_t>(c.text.size()));
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(SysStringLen(s), c.text.size()) << c.name;
        EXPECT_EQ(SysStringByteLen(s), c.text.size() * 2) << c.name;
        EXPECT_EQ(U16FromBstr(s), c.text) << c.name;
        // A zero unit follows the counted text even when the text itself ends in zero.
        EXPECT_EQ(s[c.text.size()], 0) << c.name;
        SysFreeString(s);
    }
}

TEST(Bstr, NullAndOddAndOversizedRequests) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_EQ(Utf8FromBstr(nullptr), "");

    // An odd byte length is kept as given. Three bytes report as 1 unit because the unit count is
    // the byte count halved and rounded down, and a zero byte still follows the data.
    BSTR odd = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(SysStringByteLen(odd), 3u);
    EXPECT_EQ(SysStringLen(odd), 1u);
    EXPECT_EQ(reinterpret_cast<char*>(odd)[3], 0);
    SysFreeString(odd);

    // A null source with a length gives that many zero units instead of failing.
    BSTR zeroed = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(U16FromBstr(zeroed), std::u16string(3, u'\0'));
    SysFreeString(zeroed);

    // 0x40000000 units would be 2^31 bytes. Both this request and a byte length of 0xFFFFFFFF are
    // refused with null.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x40000000u), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Bstr, Utf8HelpersConvertBothWays) {
    // The UTF-8 constructor converts to UTF-16. Each character here fits in one unit, giving 8
    // units, though the UTF-8 form is longer because two characters take several bytes.
    Bstr s("Zähler €");
    EXPECT_EQ(SysStringLen(s.get()), 8u);
    EXPECT_EQ(s.Utf8(), "Zähler €");
    // Moving transfers the string and leaves the source holding null.
    Bstr moved = std::move(s);
    EXPECT_EQ(s.get(), nullptr);
    EXPECT_EQ(moved.Utf8(), "Zähler €");
}

// ---- VARIANT layout and round trips ----

TEST(VariantBinary, LayoutMatchesTheOleVariant) {
    // Sixteen bytes matches the OLE VARIANT on this build.
    EXPECT_EQ(sizeof(VARIANT), 16u);
    VARIANT v = Variant(int32_t{1000}).ToVARIANT();
    // The type tag VT_I4 fills the first two bytes and the next six are reserved. The value 1000
    // (0x3E8) is stored little-endian at offset 8.
    EXPECT_EQ(Hex(&v, 16), "0300000000000000E803000000000000");
    DECIMAL d{};
    d.scale = 2;
    d.sign = DECIMAL_NEG;
    d.Lo64 = 12345;
    // A DECIMAL fills all 16 bytes, and its first word is shared with the type tag. After
    // VT_DECIMAL come scale 2 and sign byte 0x80, then a zero high part, then 12345 (0x3039)
    // little-endian as the low 64 bits.
    VARIANT dv = Variant::Decimal(d).ToVARIANT();
    EXPECT_EQ(Hex(&dv, 16), "0E00028000000000" "3930000000000000");
}

// Three unsigned bytes. The element type is given explicitly, so the result is VT_ARRAY | VT_UI1
// rather than an array of variants.
Variant MakeArrayOfBytes() { return Variant::Array({uint8_t{1}, uint8_t{2}, uint8_t{255}}, VT_UI1); }

TEST(VariantBinary, EveryTypeRoundTripsThroughVariantAndCopy) {
    CountedObject obj;
    DECIMAL dec{};
    dec.scale = 3;
    dec.Hi32 = 1;
    dec.Lo64 = 5;
    struct Case {
        const char* name;
        Variant value;
        VARTYPE vt;
    };
    // Each case is checked four ways: its Type, the tag after ToVARIANT, the value read back by
    // FromVARIANT and the value read from a VariantCopy. The copy must therefore deep-copy
    // strings, arrays and interface references.
    const Case cases[] = {
        {"empty", Variant(), VT_EMPTY},
        {"null", Variant::Null(), VT_NULL},
        {"i1 min", Variant(int8_t{-128}), VT_I1},
        {"ui1 max", Variant(uint8_t{255}), VT_UI1},
        {"i2 min", Variant(int16_t{-32768}), VT_I2},
        {"ui2 max", Variant(uint16_t{65535}), VT_UI2},
        {"i4 min", Variant(std::numeric_limits<int32_t>::min()), VT_I4},
        {"ui4 max", Variant(std::numeric_limits<uint32_t>::max()), VT_UI4},
        {"int", Variant::Int(-5), VT_INT},
        {"uint", Variant::UInt(5), VT_UINT},
        {"i8 min", Variant(std::numeric_limits<long long>::min()), VT_I8},
        {"ui8 max", Variant(std::numeric_limits<unsigned long long>::max()), VT_UI8},
        {"r4", Variant(1.5f), VT_R4},
        {"r8", Variant(-0.1), VT_R8},
        {"r8 infinity", Variant(std::numeric_limits<double>::infinity()), VT_R8},
        {"currency", Variant::Currency(-123456789), VT_CY},
        {"date", Variant::Date(45000.25), VT_DATE},
        {"true", Variant(true), VT_BOOL},
        {"false", Variant(false), VT_BOOL},
        {"error", Variant::Error(static_cast<SCODE>(0x80020004)), VT_ERROR},
        {"decimal", Variant::Decimal(dec), VT_DECIMAL},
        {"text", Variant("Wh \xE2\x82\xAC"), VT_BSTR},
        {"text with zero", Variant(std::string("a\0b", 3)), VT_BSTR},
        {"empty text", Variant(""), VT_BSTR},
        {"interface", Variant(&obj), VT_UNKNOWN},
        {"dispatch", Variant(&obj, VT_DISPATCH), VT_DISPATCH},
        {"byte array", MakeArrayOfBytes(), VT_ARRAY | VT_UI1},
        {"text array from 1", Variant::Array({Variant("a"), Variant("")}, VT_BSTR, 1), VT_ARRAY | VT_BSTR},
        {"empty array", Variant::Array({}), VT_ARRAY | VT_VARIANT},
        {"nested variant array",
         Variant::Array({Variant(int32_t{1}), Variant::Null(), Variant("x"), MakeArrayOfBytes(),
                         Variant::Array({Variant(2.5)})}),
         VT_ARRAY | VT_VARIANT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.Type(), c.vt) << c.name;
        VARIANT v = c.value.ToVARIANT();
        EXPECT_EQ(v.vt, c.vt) << c.name;
        EXPECT_EQ(Variant::FromVARIANT(v), c.value) << c.name;
        VARIANT copy;
        VariantInit(&copy);
        ASSERT_EQ(VariantCopy(&copy, &v), S_OK) << c.name;
        EXPECT_EQ(Variant::FromVARIANT(copy), c.value) << c.name;
        // Clearing sets the tag to VT_EMPTY and releases what the VARIANT owns, so the references
        // taken by ToVARIANT and by VariantCopy are both given back.
        EXPECT_EQ(VariantClear(&v), S_OK) << c.name;
        EXPECT_EQ(v.vt, VT_EMPTY) << c.name;
        EXPECT_EQ(VariantClear(&copy), S_OK) << c.name;
    }
    EXPECT_EQ(obj.refs, 3);  // only the two interface cases still hold one each
}

TEST(VariantBinary, InterfaceReferencesStayBalanced) {
    CountedObject obj;
    {
        // Constructing from an interface pointer takes a reference, from 1 to 2. Copying adds one
        // (3), moving hands over the reference without adding one (still 3), and ToVARIANT adds
        // another (4).
        Variant a(&obj);
        EXPECT_EQ(obj.refs, 2);
        Variant b = a;
        EXPECT_EQ(obj.refs, 3);
        Variant c = std::move(b);
        EXPECT_EQ(obj.refs, 3);
        EXPECT_EQ(c.AsUnknown(), &obj);
        VARIANT v = c.ToVARIANT();
        EXPECT_EQ(obj.refs, 4);
        // VariantClear gives back the VARIANT's reference (3), and reassigning a releases a's
        // reference (2). The reference held by c goes when the scope ends, back to 1.
        VariantClear(&v);
        a = Variant(int32_t{1});
        EXPECT_EQ(obj.refs, 2);
    }
    EXPECT_EQ(obj.refs, 1);
}

TEST(VariantBinary, ReferencesAndHostStringsAreRead) {
    int32_t i = -7;
    // A by-reference VARIANT points at the caller's storage. Reading it copies the pointed-to
    // value into an owned Variant of the base type.
    VARIANT byref{};
    byref.vt = VT_BYREF | VT_I4;
    byref.plVal = &i;
    EXPECT_EQ(Variant::FromVARIANT(byref), Variant(int32_t{-7}));

    VARIANT inner = Variant("deep").ToVARIANT();
    VARIANT refToVariant{};
    refToVariant.vt = VT_BYREF | VT_VARIANT;
    refToVariant.pvarVal = &inner;
    EXPECT_EQ(Variant::FromVARIANT(refToVariant), Variant("deep"));
    VariantClear(&refToVariant);  // a reference owns nothing
    // inner owns its BSTR, so it must be cleared on its own.
    VariantClear(&inner);

    // An ANSI string is read as single-byte characters and converted to UTF-8, so the one byte
    // \xE9 becomes the two bytes expected. A null pointer reads as empty text.
    VARIANT ansi{};
    ansi.vt = VT_ANSI_STRING;
    ansi.pszVal = "caf\xE9";
    EXPECT_EQ(Variant::FromVARIANT(ansi), Variant("caf\xC3\xA9"));
    ansi.pszVal = nullptr;
    EXPECT_EQ(Variant::FromVARIANT(ansi), Variant(""));

    VARIANT wide{};
    wide.vt = VT_WIDE_STRING;
    // Wide strings are converted from UTF-16 to UTF-8.
    wide.pwszVal = u"\u00B5s";
    EXPECT_EQ(Variant::FromVARIANT(wide), Variant("\xC2\xB5s"));
}

TEST(VariantBinary, HostileVariantsAreRefusedWithAnError) {
    // A by-reference tag whose pointer is left null.
    VARIANT nullRef{};
    nullRef.vt = VT_BYREF | VT_I4;

    VARIANT selfRef{};
    selfRef.vt = VT_BYREF | VT_VARIANT;
    selfRef.pvarVal = &selfRef;  // would recurse without end

    // A one-dimensional vector whose dimension count is then changed to claim a second bound it
    // does not have.
    SAFEARRAY* twoDims = SafeArrayCreateVector(VT_I4, 0, 2);
    twoDims->cDims = 2;
    VARIANT twoDimArray{};
    twoDimArray.vt = VT_ARRAY | VT_I4;
    twoDimArray.parray = twoDims;

    SAFEARRAY* wrongSize = SafeArrayCreateVector(VT_I2, 0, 2);
    VARIANT sizeMismatch{};
    sizeMismatch.vt = VT_ARRAY | VT_I4;  // elements are two bytes, not four
    sizeMismatch.parray = wrongSize;

    // Claims 0xFFFFFFFF one-byte elements over storage made for one.
    SAFEARRAY* huge = SafeArrayCreateVector(VT_UI1, 0, 1);
    huge->rgsabound[0].cElements = 0xFFFFFFFFu;
    VARIANT hugeArray{};
    hugeArray.vt = VT_ARRAY | VT_UI1;
    hugeArray.parray = huge;

    VARIANT unknownType{};
    // A tag outside every known type.
    unknownType.vt = 0x0FFF;

    const std::pair<const char*, const VARIANT*> cases[] = {
        {"null reference", &nullRef},       {"self reference", &selfRef},    {"two dimensions", &twoDimArray},
        {"element size mismatch", &sizeMismatch}, {"huge element count", &hugeArray}, {"unknown type", &unknownType},
    };
    // Every case must throw VariantError rather than read through the bad pointers and counts or
    // recurse.
    for (auto& [name, v] : cases) EXPECT_THROW(Variant::FromVARIANT(*v), VariantError) << name;

    // Restores the dimension count and element count each array was created with before destroying
    // it.
    twoDims->cDims = 1;
    huge->rgsabound[0].cElements = 1;
    SafeArrayDestroy(twoDims);
    SafeArrayDestroy(wrongSize);
    SafeArrayDestroy(huge);
}

TEST(SafeArray, ElementsAreCopiedAndBoundsChecked) {
    // A lower bound of -1 with two elements makes the valid indices -1 and 0. The upper bound is
    // therefore 0, and indices -2 and 1 are out of range.
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, -1, 2);
    ASSERT_NE(a, nullptr);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
    EXPECT_EQ(vt, VT_BSTR);
    int32_t lo = 0, hi = 0;
    SafeArrayGetLBound(a, 1, &lo);
    SafeArrayGetUBound(a, 1, &hi);
    EXPECT_EQ(lo, -1);
    EXPECT_EQ(hi, 0);
    Bstr text("x");
    int32_t idx = 0;
    // Put stores its own copy, so text keeps ownership of its string.
    EXPECT_EQ(SafeArrayPutElement(a, &idx, text.get()), S_OK);
    BSTR out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(a, &idx, &out), S_OK);
    // Get returns a fresh copy that the caller must free, hence a different pointer and the
    // SysFreeString below.
    EXPECT_NE(out, text.get());
    EXPECT_EQ(Utf8FromBstr(out), "x");
    SysFreeString(out);
    for (int32_t bad : {-2, 1}) EXPECT_EQ(SafeArrayPutElement(a, &bad, text.get()), DISP_E_BADINDEX) << bad;
    void* data = nullptr;
    // AccessData locks the array, and a locked array cannot be destroyed until UnaccessData
    // unlocks it.
    EXPECT_EQ(SafeArrayAccessData(a, &data), S_OK);
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
    // VT_EMPTY is not an element type, and 0x10000000 doubles would need 2^31 bytes. Both requests
    // give null.
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_R8, 0, 0x10000000u), nullptr);
}

// ---- conversions ----

enum class Outcome { Value, Mismatch, Overflow };

// One conversion row: converting input to target must give expected when the outcome is Value.
// Otherwise it must throw the overflow error or the plain conversion error.
struct ConvCase {
    const char* name;
    Variant input;
    VARTYPE target;
    Outcome outcome;
    Variant expected;
};

// Builds a VT_DECIMAL variant from decimal text through the text-to-decimal conversion.
Variant Dec(const char* text) {
    DECIMAL d{};
    d = Variant(text).AsDecimal();
    return Variant::Decimal(d);
}

// Text parses with surrounding spaces and with a $ or 0x hex prefix. Real, currency and decimal
// values round half to even on the way to integers: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
// Empty converts to 0 or empty text, while Null is a mismatch.
TEST(VariantConversion, TableOfConversions) {
    // The object serves only the interface-to-text case, which must be a mismatch.
    CountedObject obj;
    // NaN converted to an integer counts as overflow, not a mismatch. Dates count days from day 0,
    // with the fraction as time of day: 0.25 is 06:00 and 1.5 / 86400 is one and a half seconds.
    // For negative values the fraction still counts forward, so -1.25 is one day back at 06:00.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Currency is a count of ten-thousandths, so 125000 reads as 12.5 and -5 as -0.0005. The text
    // "12.34565" becomes 123456.5 units and rounds to the even 123456. A decimal holds at most
    // 2^96 - 1, so one more overflows.
    const ConvCase cases[] = {
        {"text to int", Variant(" 12 "), VT_I4, Outcome::Value, Variant(int32_t{12})},
        {"hex text to int", Variant("$FF"), VT_I4, Outcome::Value, Variant(int32_t{255})},
        {"0x text to int", Variant("0x10"), VT_I2, Outcome::Value, Variant(int16_t{16})},
        {"real text rounds half even down", Variant("2.5"), VT_I4, Outcome::Value, Variant(int32_t{2})},
        {"real text rounds half even up", Variant("3.5"), VT_I4, Outcome::Value, Variant(int32_t{4})},
        {"negative half rounds to even", Variant(-2.5), VT_I4, Outcome::Value, Variant(int32_t{-2})},
        {"not a number", Variant("12abc"), VT_I4, Outcome::Mismatch, {}},
        {"empty text to int", Variant(""), VT_I4, Outcome::Mismatch, {}},
        {"null to int", Variant::Null(), VT_I4, Outcome::Mismatch, {}},
        {"null to text", Variant::Null(), VT_BSTR, Outcome::Mismatch, {}},
        {"empty to int", Variant(), VT_I4, Outcome::Value, Variant(int32_t{0})},
        {"empty to text", Variant(), VT_BSTR, Outcome::Value, Variant("")},
        {"byte overflow", Variant(int32_t{256}), VT_UI1, Outcome::Overflow, {}},
        {"negative to unsigned", Variant(int32_t{-1}), VT_UI4, Outcome::Overflow, {}},
        {"i1 lower limit", Variant(int32_t{-128}), VT_I1, Outcome::Value, Variant(int8_t{-128})},
        {"i1 below limit", Variant(int32_t{-129}), VT_I1, Outcome::Overflow, {}},
        {"ui8 max to i8", Variant(std::numeric_limits<unsigned long long>::max()), VT_I8, Outcome::Overflow, {}},
        {"ui8 max to text", Variant(std::numeric_limits<unsigned long long>::max()), VT_BSTR, Outcome::Value,
         Variant("18446744073709551615")},
        {"text to ui8 max", Variant("18446744073709551615"), VT_UI8, Outcome::Value,
         Variant(std::numeric_limits<unsigned long long>::max())},
        {"text to i8 min", Variant("-9223372036854775808"), VT_I8, Outcome::Value,
         Variant(std::numeric_limits<long long>::min())},
        {"text above i8", Variant("9223372036854775808"), VT_I8, Outcome::Overflow, {}},
        {"nan to int", Variant(nan), VT_I4, Outcome::Overflow, {}},
        {"huge real to single", Variant(1e300), VT_R4, Outcome::Overflow, {}},
        {"huge text to double", Variant("1e999"), VT_R8, Outcome::Overflow, {}},
        {"true to int", Variant(true), VT_I4, Outcome::Value, Variant(int32_t{-1})},
        {"true to text", Variant(true), VT_BSTR, Outcome::Value, Variant("True")},
        {"text TRUE to bool", Variant("TRUE"), VT_BOOL, Outcome::Value, Variant(true)},
        {"text 0 to bool", Variant("0"), VT_BOOL, Outcome::Value, Variant(false)},
        {"text yes to bool", Variant("yes"), VT_BOOL, Outcome::Mismatch, {}},
        {"tenth to text", Variant(0.1), VT_BSTR, Outcome::Value, Variant("0.1")},
        {"third to text", Variant(1.0 / 3), VT_BSTR, Outcome::Value, Variant("0.333333333333333")},
        {"large to text", Variant(1e20), VT_BSTR, Outcome::Value, Variant("1E20")},
        {"small to text", Variant(1e-5), VT_BSTR, Outcome::Value, Variant("1E-5")},
        {"negative zero to text", Variant(-0.0), VT_BSTR, Outcome::Value, Variant("0")},
        {"single tenth to text", Variant(0.1f), VT_BSTR, Outcome::Value, Variant("0.1")},
        {"currency to text", Variant::Currency(125000), VT_BSTR, Outcome::Value, Variant("12.5")},
        {"negative currency to text", Variant::Currency(-5), VT_BSTR, Outcome::Value, Variant("-0.0005")},
        {"currency half to even", Variant::Currency(25000), VT_I4, Outcome::Value, Variant(int32_t{2})},
        {"currency half up to even", Variant::Currency(35000), VT_I4, Outcome::Value, Variant(int32_t{4})},
        {"text to currency", Variant("12.34565"), VT_CY, Outcome::Value, Variant::Currency(123456)},
        {"int to currency overflow", Variant(std::numeric_limits<long long>::max()), VT_CY, Outcome::Overflow, {}},
        {"date to text", Variant::Date(45000.5), VT_BSTR, Outcome::Value, Variant("2023-03-15 12:00:00")},
        {"date zero to text", Variant::Date(0), VT_BSTR, Outcome::Value, Variant("1899-12-30")},
        {"date with ms", Variant::Date(1.0 + 1.5 / 86400), VT_BSTR, Outcome::Value,
         Variant("1899-12-31 00:00:01.500")},
        {"date before 1900", Variant::Date(-1.25), VT_BSTR, Outcome::Value, Variant("1899-12-29 06:00:00")},
        {"text to date", Variant("2024-02-29 13:45:30"), VT_DATE, Outcome::Value,
         Variant::Date(45351 + (13 * 3600 + 45 * 60 + 30) / 86400.0)},
        {"iso text to date", Variant("2023-03-15T12:00"), VT_DATE, Outcome::Value, Variant::Date(45000.5)},
        {"time text to date", Variant("06:00"), VT_DATE, Outcome::Value, Variant::Date(0.25)},
        {"no such day", Variant("2023-02-29"), VT_DATE, Outcome::Mismatch, {}},
        {"date out of range", Variant(1e9), VT_DATE, Outcome::Overflow, {}},
        {"decimal to text", Dec("-123.4500"), VT_BSTR, Outcome::Value, Variant("-123.45")},
        {"decimal to double", Dec("0.5"), VT_R8, Outcome::Value, Variant(0.5)},
        {"decimal half to even", Dec("2.5"), VT_I4, Outcome::Value, Variant(int32_t{2})},
        {"decimal 96-bit to text", Dec("79228162514264337593543950335"), VT_BSTR, Outcome::Value,
         Variant("79228162514264337593543950335")},
        {"decimal above 96 bits", Variant("79228162514264337593543950336"), VT_DECIMAL, Outcome::Overflow, {}},
        {"interface to text", Variant(&obj), VT_BSTR, Outcome::Mismatch, {}},
        {"array to int", MakeArrayOfBytes(), VT_I4, Outcome::Mismatch, {}},
        {"array element-wise", MakeArrayOfBytes(), VT_ARRAY | VT_I4, Outcome::Value,
         Variant::Array({int32_t{1}, int32_t{2}, int32_t{255}}, VT_I4)},
        {"int to error", Variant(int32_t{1}), VT_ERROR, Outcome::Mismatch, {}},
    };
    // Value cases compare the result with expected, and Overflow cases need VariantOverflowError.
    // Mismatch cases catch the overflow error first, so an overflow is told apart from a plain
    // conversion error.
    for (const ConvCase& c : cases) {
        switch (c.outcome) {
            case Outcome::Value: {
                Variant got;
                EXPECT_NO_THROW(got = c.input.ConvertTo(c.target)) << c.name;
                EXPECT_EQ(got, c.expected) << c.name << ": got " << got.AsStringOrEmpty();
                break;
            }
            case Outcome::Overflow:
                EXPECT_THROW(c.input.ConvertTo(c.target), VariantOverflowError) << c.name;
                break;
            case Outcome::Mismatch:
                try {
                    c.input.ConvertTo(c.target);
                    ADD_FAILURE() << c.name << ": no error";
                } catch (const VariantOverflowError&) {
                    ADD_FAILURE() << c.name << ": overflow instead of mismatch";
                } catch (const VariantError&) {
                }
                break;
        }
    }
}

TEST(VariantConversion, ErrorsNameBothTypes) {
    try {
        Variant::Null().AsString();
        FAIL();
    } catch (const VariantError& e) {
        // Messages name both the source type and the target type, shown here as Int64 and Integer
        // for the 32-bit target.
        EXPECT_STREQ(e.what(), "Could not convert variant of type (Null) into type (String)");
    }
    try {
        Variant(int64_t{1} << 40).AsInt32();
        FAIL();
    } catch (const VariantOverflowError& e) {
        EXPECT_STREQ(e.what(), "Overflow while converting variant of type (Int64) into type (Integer)");
    }
    // AsStringOrEmpty gives empty text for Null instead of throwing.
    EXPECT_EQ(Variant::Null().AsStringOrEmpty(), "");
}

TEST(VariantConversion, EqualityComparesTypeAndValue) {
    // Equality needs the same type as well as the same value, so int32 1 differs from int64 1 and
    // from "1". NaN is unequal to itself as in floating point, and arrays with different lower
    // bounds differ.
    EXPECT_EQ(Variant(int32_t{1}), Variant(int32_t{1}));
    EXPECT_NE(Variant(int32_t{1}), Variant(int64_t{1}));
    EXPECT_NE(Variant(int32_t{1}), Variant("1"));
    EXPECT_NE(Variant(), Variant::Null());
    EXPECT_NE(Variant(std::numeric_limits<double>::quiet_NaN()), Variant(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_NE(Variant::Array({int32_t{1}}, VT_I4, 0), Variant::Array({int32_t{1}}, VT_I4, 1));
}

TEST(VariantChangeTypeC, ConvertsInPlaceAndReportsFailures) {
    VARIANT v = Variant("42").ToVARIANT();
    // Source and destination may be the same VARIANT, in which case the string is converted and
    // replaced in place.
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 42);

    VARIANT b = Variant(true).ToVARIANT();
    VARIANT text;
    VariantInit(&text);
    // Without VARIANT_ALPHABOOL, true converts to "-1"; with it, true converts to "True".
    EXPECT_EQ(VariantChangeType(&text, &b, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Utf8FromBstr(text.bstrVal), "-1");
    EXPECT_EQ(VariantChangeType(&text, &b, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(Utf8FromBstr(text.bstrVal), "True");
    VariantClear(&text);

    VARIANT big = Variant(int32_t{70000}).ToVARIANT();
    VARIANT out;
    VariantInit(&out);
    // Failures return DISP_E_OVERFLOW or DISP_E_TYPEMISMATCH and leave the destination at
    // VT_EMPTY. A null destination gives E_INVALIDARG.
    EXPECT_EQ(VariantChangeType(&out, &big, 0, VT_I2), DISP_E_OVERFLOW);
    VARIANT word = Variant("word").ToVARIANT();
    EXPECT_EQ(VariantChangeType(&out, &word, 0, VT_R8), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(out.vt, VT_EMPTY);
    VariantClear(&word);
    EXPECT_EQ(VariantChangeType(nullptr, &word, 0, VT_R8), E_INVALIDARG);
}

}  // namespace
