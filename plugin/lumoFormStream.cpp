/*
 * Reads and writes the binary form format: a four-byte signature and then one object record. A
 * record holds optional flags, a class name, a name, a property list ended by an empty name, and
 * child objects ended by a terminator byte. Each value is a one-byte type tag followed by a
 * little-endian payload. TFormReader moves a position forward through the bytes and throws
 * EFormReadError on truncation, unknown tags or nesting deeper than kMaxDepth. TFormWriter appends
 * the same layout to a string, choosing the smallest integer tag and keeping the stored string and
 * float forms where it can.
 */
#include "plugin/lumoFormStream.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/CodePage.h"

namespace lumo {
namespace {

// Bounds the recursion in ReadValue and ReadObject, so deeply nested input ends in an error
// instead of deeper and deeper calls.
constexpr int kMaxDepth = 64;
constexpr char kSignature[4] = {'T', 'P', 'F', '0'};

// Only pure ASCII text is stored as vaString or vaLString with Raw equal to the text.
bool IsAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// 80-bit extended <-> double.
double ExtendedToDouble(const uint8_t* b) {
    // Bytes 0 to 7 are the 64-bit mantissa, little-endian, with its integer bit explicit at the
    // top; bytes 8 and 9 hold the sign bit and a 15-bit exponent.
    uint64_t mant = 0;
    for (int i = 7; i >= 0; --i) mant = (mant << 8) | b[i];
    const uint16_t se = static_cast<uint16_t>(b[8] | (b[9] << 8));
    const bool neg = (se & 0x8000) != 0;
    const int exp = se & 0x7FFF;
    double v;
    if (exp == 0 && mant == 0) {
        v = 0;
    } else if (exp == 0x7FFF) {
        // With the exponent all ones, a mantissa that is zero apart from its top bit is infinity;
        // anything else is NaN.
        v = (mant << 1) == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    } else {
        // The value is mant times 2 to the power exp minus 16383 minus 63: 1.0 is stored as exp
        // 16383 and mant 2^63, giving 2^63 times 2^-63, which is 1. The cast to double rounds the
        // mantissa to 53 bits.
        v = std::ldexp(static_cast<double>(mant), exp - 16383 - 63);
    }
    return neg ? -v : v;
}

void DoubleToExtended(double v, uint8_t* b) {
    std::memset(b, 0, 10);
    uint16_t se = std::signbit(v) ? 0x8000 : 0;
    uint64_t mant = 0;
    if (std::isnan(v)) {
        se |= 0x7FFF;
        // NaN is written with the integer bit and the top fraction bit set, which makes it a quiet
        // NaN; the sign bit is kept.
        mant = 0xC000000000000000ull;
    } else if (std::isinf(v)) {
        se |= 0x7FFF;
        mant = 0x8000000000000000ull;
    } else if (v != 0) {
        int e = 0;
        // frexp gives v = m times 2^e. Scaling m by 2^64 sets the mantissa's top bit, and the
        // stored exponent is e minus 1 because the binary point sits after that bit. For 1.0: m is
        // 0.5 and e is 1, so mant is 2^63 and the exponent is 16383.
        const double m = std::frexp(std::fabs(v), &e);  // m in [0.5, 1)
        mant = static_cast<uint64_t>(std::ldexp(m, 64));
        se |= static_cast<uint16_t>((e - 1 + 16383) & 0x7FFF);
    }
    // The mantissa goes out low byte first, then the exponent word, also low byte first.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(mant >> (8 * i));
    b[8] = static_cast<uint8_t>(se & 0xFF);
    b[9] = static_cast<uint8_t>(se >> 8);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Values

TFormValue TFormValue::Integer(int64_t v) {
    TFormValue r;
    r.Kind = kInteger;
    r.Int = v;
    // Picks the smallest tag that holds v: 100 gives vaInt8, 200 gives vaInt16, 40000 gives
    // vaInt32, and 2^31 gives vaInt64.
    r.Type = (v >= -128 && v <= 127) ? vaInt8 : (v >= -32768 && v <= 32767) ? vaInt16
             : (v >= INT32_MIN && v <= INT32_MAX)                           ? vaInt32
                                                                            : vaInt64;
    return r;
}

TFormValue TFormValue::Float(double v, uint8_t type) {
    TFormValue r;
    r.Kind = kFloat;
    r.Real = v;
    // The given type is kept so the writer can reproduce a single, double, date or currency value;
    // any other type is written as extended.
    r.Type = type;
    return r;
}

TFormValue TFormValue::String(const std::string& utf8) {
    TFormValue r;
    r.Kind = kString;
    r.Text = utf8;
    // ASCII text up to 255 bytes gets vaString and longer ASCII gets vaLString, with Raw set to
    // the text so the writer can emit it directly; other text gets vaUTF8String and an empty Raw.
    if (IsAscii(utf8)) {
        r.Type = utf8.size() <= 255 ? vaString : vaLString;
        r.Raw = utf8;
    } else {
        r.Type = vaUTF8String;
    }
    return r;
}

TFormValue TFormValue::Ident(const std::string& name) {
    TFormValue r;
    r.Kind = kIdent;
    r.Type = vaIdent;
    r.Text = name;
    return r;
}

TFormValue TFormValue::Boolean(bool v) {
    TFormValue r;
    r.Kind = kBoolean;
    r.Type = v ? vaTrue : vaFalse;
    r.Int = v ? 1 : 0;
    return r;
}

TFormValue TFormValue::List(std::vector<TFormValue> items) {
    TFormValue r;
    r.Kind = kList;
    r.Type = vaList;
    r.Items = std::move(items);
    return r;
}

bool TFormValue::operator==(const TFormValue& o) const {
    // Type and Raw are not compared, so values that differ only in their stored tag or raw bytes
    // count as equal; Real matters only for floats.
    if (Kind != o.Kind || Int != o.Int || Text != o.Text || SetItems != o.SetItems || Items != o.Items) return false;
    // Two NaNs count as equal here, unlike with the plain == operator.
    if (Kind == kFloat && !(Real == o.Real || (std::isnan(Real) && std::isnan(o.Real)))) return false;
    if (Collection.size() != o.Collection.size()) return false;
    for (size_t i = 0; i < Collection.size(); ++i) {
        const auto &a = Collection[i], &b = o.Collection[i];
        if (a.HasIndex != b.HasIndex || a.Index != b.Index || a.Props != b.Props) return false;
    }
    return true;
}

const TFormValue* TFormObject::Find(const std::string& propName) const {
    // Exact, case-sensitive match on the name; the first property of that name wins.
    for (const TFormProperty& p : Props)
        if (p.Name == propName) return &p.Value;
    return nullptr;
}

const TFormObject* TFormObject::FindChild(const std::string& name) const {
    for (const TFormObject& c : Children) {
        // Searches depth first: a child is checked before its own descendants, and the whole
        // subtree of an earlier child is searched before a later sibling.
        if (c.Name == name) return &c;
        if (const TFormObject* d = c.FindChild(name)) return d;
    }
    return nullptr;
}

bool TFormObject::operator==(const TFormObject& o) const {
    return Flags == o.Flags && ChildPos == o.ChildPos && ClassName == o.ClassName && Name == o.Name &&
           Props == o.Props && Children == o.Children;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

std::string_view TFormReader::Take(size_t n) {
    // Comparing n with the remaining count, rather than adding n to FPos, cannot overflow for a
    // huge length read from the stream, and it keeps FPos within the data.
    if (n > FData.size() - FPos) throw EFormReadError("stream ends inside a value");
    std::string_view s = FData.substr(FPos, n);
    FPos += n;
    return s;
}

uint8_t TFormReader::ReadByte() { return static_cast<uint8_t>(Take(1)[0]); }

uint8_t TFormReader::PeekByte() const {
    // Running out of data while looking for a terminator throws, so a truncated list or object
    // ends in an error.
    if (FPos >= FData.size()) throw EFormReadError("stream ends inside a list");
    return static_cast<uint8_t>(FData[FPos]);
}

uint32_t TFormReader::ReadU32() {
    std::string_view b = Take(4);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
    return v;
}

std::string TFormReader::ReadShortString() {
    const uint8_t n = ReadByte();
    return std::string(Take(n));
}

TFormValue TFormReader::ReadValue(int depth) {
    // The depth check runs before any byte is taken.
    if (depth > kMaxDepth) throw EFormReadError("values nested too deeply");
    const uint8_t type = ReadByte();
    TFormValue v;
    v.Type = type;
    auto readInt = [&](size_t n) {
        std::string_view b = Take(n);
        uint64_t u = 0;
        for (size_t i = n; i-- > 0;) u = (u << 8) | static_cast<uint8_t>(b[i]);
        // For n below 8, a set top bit is copied into the upper bytes: a one-byte 0xFF becomes all
        // ones, which is -1. An eight-byte value needs no extension, and shifting by 64 bits would
        // be undefined.
        if (n < 8 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t(0) << (8 * n);  // sign extension
        int64_t s;
        // memcpy reinterprets the bits as signed without a narrowing conversion.
        std::memcpy(&s, &u, 8);
        return s;
    };
    switch (type) {
        case vaInt8: v.Kind = TFormValue::kInteger; v.Int = readInt(1); break;
        case vaInt16: v.Kind = TFormValue::kInteger; v.Int = readInt(2); break;
        case vaInt32: v.Kind = TFormValue::kInteger; v.Int = readInt(4); break;
        case vaInt64: v.Kind = TFormValue::kInteger; v.Int = readInt(8); break;
        case vaExtended: {
            std::string_view b = Take(10);
            v.Kind = TFormValue::kFloat;
            v.Real = ExtendedToDouble(reinterpret_cast<const uint8_t*>(b.data()));
            break;
        }
        case vaSingle: {
            std::string_view b = Take(4);
            float f;
            std::memcpy(&f, b.data(), 4);
            v.Kind = TFormValue::kFloat;
            v.Real = f;
            break;
        }
        case vaDouble:
        case vaDate: {
            std::string_view b = Take(8);
            std::memcpy(&v.Real, b.data(), 8);
            v.Kind = TFormValue::kFloat;
            break;
        }
        case vaCurrency: {
            v.Kind = TFormValue::kFloat;
            // Currency is a 64-bit integer in units of 1/10000, so a stored 12345 reads as 1.2345.
            v.Real = static_cast<double>(readInt(8)) / 10000.0;
            break;
        }
        case vaString: {
            const uint8_t n = ReadByte();
            v.Kind = TFormValue::kString;
            v.Raw = std::string(Take(n));
            // The stored bytes stay in Raw, and Text gets their conversion from the code page to
            // UTF-8, so the writer can emit the bytes unchanged if Text is not edited.
            v.Text = plat::AnsiToUtf8(v.Raw);
            break;
        }
        case vaLString: {
            const uint32_t n = ReadU32();
            v.Kind = TFormValue::kString;
            v.Raw = std::string(Take(n));
            v.Text = plat::AnsiToUtf8(v.Raw);
            break;
        }
        case vaUTF8String: {
            const uint32_t n = ReadU32();
            v.Kind = TFormValue::kString;
            v.Text = std::string(Take(n));
            if (!plat::IsValidUtf8(v.Text)) v.Text = plat::Utf16ToUtf8(plat::Utf8ToUtf16(v.Text));
            break;
        }
        case vaWString: {
            const uint32_t n = ReadU32();
            // Checked before the u16string of n units is allocated, so a bogus count fails instead
            // of reserving up to about four billion characters.
            if (n > (FData.size() - FPos) / 2) throw EFormReadError("stream ends inside a value");
            std::string_view b = Take(size_t(n) * 2);
            std::u16string w(n, u'\0');
            for (uint32_t i = 0; i < n; ++i)
                w[i] = static_cast<char16_t>(static_cast<uint8_t>(b[2 * i]) | (static_cast<uint8_t>(b[2 * i + 1]) << 8));
            v.Kind = TFormValue::kString;
            v.Text = plat::Utf16ToUtf8(w);
            break;
        }
        case vaIdent:
            v.Kind = TFormValue::kIdent;
            v.Text = ReadShortString();
            break;
        case vaFalse:
        case vaTrue:
            v.Kind = TFormValue::kBoolean;
            v.Int = type == vaTrue;
            break;
        case vaNil:
            v.Kind = TFormValue::kNil;
            break;
        case vaBinary: {
            const uint32_t n = ReadU32();
            v.Kind = TFormValue::kBinary;
            v.Text = std::string(Take(n));
            break;
        }
        case vaSet:
            v.Kind = TFormValue::kSet;
            for (;;) {
                std::string s = ReadShortString();
                // An empty name ends the set, so a set member is never empty.
                if (s.empty()) break;
                v.SetItems.push_back(std::move(s));
            }
            break;
        case vaList:
            v.Kind = TFormValue::kList;
            while (PeekByte() != vaNull) v.Items.push_back(ReadValue(depth + 1));
            ReadByte();
            break;
        case vaCollection:
            v.Kind = TFormValue::kCollection;
            while (PeekByte() != vaNull) {
                TFormCollectionItem item;
                const uint8_t t = PeekByte();
                // An optional integer index may come before an item; only the 8-, 16- and 32-bit
                // tags count as an index, and whatever follows must be vaList.
                if (t == vaInt8 || t == vaInt16 || t == vaInt32) {
                    TFormValue idx = ReadValue(depth + 1);
                    item.HasIndex = true;
                    item.Index = idx.Int;
                }
                if (ReadByte() != vaList) throw EFormReadError("collection item without a property list");
                item.Props = ReadProperties(depth + 1);
                v.Collection.push_back(std::move(item));
            }
            ReadByte();
            break;
        default:
            throw EFormReadError("unknown value type " + std::to_string(type));
    }
    return v;
}

std::vector<TFormProperty> TFormReader::ReadProperties(int depth) {
    std::vector<TFormProperty> props;
    for (;;) {
        std::string name = ReadShortString();
        // A zero-length name is the end of the property list.
        if (name.empty()) break;
        TFormProperty p;
        p.Name = std::move(name);
        p.Value = ReadValue(depth + 1);
        props.push_back(std::move(p));
    }
    return props;
}

TFormObject TFormReader::ReadObject(int depth) {
    if (depth > kMaxDepth) throw EFormReadError("components nested too deeply");
    TFormObject o;
    // A byte whose high nibble is all ones is a flags byte; its low nibble holds the flags, and
    // flag value 2 means a child position integer follows.
    if ((PeekByte() & 0xF0) == 0xF0) {
        o.Flags = ReadByte() & 0x0F;
        if (o.Flags & 2) {
            TFormValue pos = ReadValue(depth + 1);
            if (pos.Kind != TFormValue::kInteger) throw EFormReadError("child position is not an integer");
            o.ChildPos = pos.Int;
        }
    }
    o.ClassName = ReadShortString();
    o.Name = ReadShortString();
    // The class name is checked only after the name has also been read.
    if (o.ClassName.empty()) throw EFormReadError("component without a class name");
    o.Props = ReadProperties(depth);
    while (PeekByte() != vaNull) o.Children.push_back(ReadObject(depth + 1));
    ReadByte();
    return o;
}

TFormObject ReadForm(std::string_view bytes) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kSignature, 4) != 0)
        throw EFormReadError("no form signature");
    TFormReader r(bytes.substr(4));
    // Only the root object is read; any bytes after its terminator are ignored.
    return r.ReadObject();
}

// ---------------------------------------------------------------------------------------------------------
// Writing

void TFormWriter::WriteU32(uint32_t v) {
    for (int i = 0; i < 4; ++i) FOut += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void TFormWriter::WriteShortString(const std::string& s) {
    // A length over 255 cannot fit the one-byte prefix, so it throws, quoting the first 40 bytes
    // of the name.
    if (s.size() > 255) throw std::length_error("Name longer than 255 bytes in a form: " + s.substr(0, 40));
    FOut += static_cast<char>(s.size());
    FOut += s;
}

void TFormWriter::WriteValue(const TFormValue& v) {
    auto putInt = [&](int64_t x, size_t n) {
        for (size_t i = 0; i < n; ++i) FOut += static_cast<char>((static_cast<uint64_t>(x) >> (8 * i)) & 0xFF);
    };
    switch (v.Kind) {
        case TFormValue::kInteger: {
            // The tag is chosen again from the value, so a vaInt32 value holding 5 is written as
            // vaInt8 with one payload byte.
            TFormValue fit = TFormValue::Integer(v.Int);
            FOut += static_cast<char>(fit.Type);
            putInt(v.Int, fit.Type == vaInt8 ? 1 : fit.Type == vaInt16 ? 2 : fit.Type == vaInt32 ? 4 : 8);
            break;
        }
        case TFormValue::kFloat: {
            uint8_t t = vaExtended;
            // Single, double, date and currency keep their stored type; anything else is written
            // as a 10-byte extended.
            if (v.Type == vaSingle || v.Type == vaDouble || v.Type == vaDate || v.Type == vaCurrency) t = v.Type;
            FOut += static_cast<char>(t);
            if (t == vaSingle) {
                float f = static_cast<float>(v.Real);
                char b[4];
                std::memcpy(b, &f, 4);
                FOut.append(b, 4);
            } else if (t == vaDouble || t == vaDate) {
                char b[8];
                std::memcpy(b, &v.Real, 8);
                FOut.append(b, 8);
            } else if (t == vaCurrency) {
                // Rounded to the nearest 1/10000: 1.23456 is written as 12346.
                putInt(static_cast<int64_t>(std::llround(v.Real * 10000.0)), 8);
            } else {
                uint8_t b[10];
                DoubleToExtended(v.Real, b);
                FOut.append(reinterpret_cast<const char*>(b), 10);
            }
            break;
        }
        case TFormValue::kString:
            // The raw bytes are reused only while they still convert to the current Text; a text
            // changed after reading, for example by translation, falls through to the later
            // branches.
            if ((v.Type == vaString || v.Type == vaLString) && plat::AnsiToUtf8(v.Raw) == v.Text) {
                // The vaString tag is kept only when the raw bytes fit 255; a value read as
                // vaLString stays vaLString even when it is short.
                if (v.Raw.size() <= 255 && v.Type == vaString) {
                    FOut += static_cast<char>(vaString);
                    FOut += static_cast<char>(v.Raw.size());
                } else {
                    FOut += static_cast<char>(vaLString);
                    WriteU32(static_cast<uint32_t>(v.Raw.size()));
                }
                FOut += v.Raw;
            } else if (v.Type == vaWString) {
                // Wide strings are written again as UTF-16 units, low byte first, prefixed with
                // the unit count.
                std::u16string w = plat::Utf8ToUtf16(v.Text);
                FOut += static_cast<char>(vaWString);
                WriteU32(static_cast<uint32_t>(w.size()));
                for (char16_t c : w) {
                    FOut += static_cast<char>(c & 0xFF);
                    FOut += static_cast<char>(c >> 8);
                }
            } else {
                // Otherwise the form follows the content: non-ASCII text is written as
                // vaUTF8String with its byte length, and ASCII text goes back through WriteValue
                // as the vaString or vaLString value built by TFormValue::String.
                TFormValue fit = TFormValue::String(v.Text);
                if (fit.Type == vaUTF8String) {
                    FOut += static_cast<char>(vaUTF8String);
                    WriteU32(static_cast<uint32_t>(v.Text.size()));
                    FOut += v.Text;
                } else {
                    WriteValue(fit);
                }
            }
            break;
        case TFormValue::kIdent:
            FOut += static_cast<char>(vaIdent);
            WriteShortString(v.Text);
            break;
        case TFormValue::kBoolean:
            FOut += static_cast<char>(v.Int ? vaTrue : vaFalse);
            break;
        case TFormValue::kNil:
            FOut += static_cast<char>(vaNil);
            break;
        case TFormValue::kBinary:
            FOut += static_cast<char>(vaBinary);
            WriteU32(static_cast<uint32_t>(v.Text.size()));
            FOut += v.Text;
            break;
        case TFormValue::kSet:
            FOut += static_cast<char>(vaSet);
            // Each member is a short string, followed by an empty one that ends the set as the
            // reader expects.
            for (const std::string& s : v.SetItems) WriteShortString(s);
            FOut += '\0';
            break;
        case TFormValue::kList:
            FOut += static_cast<char>(vaList);
            for (const TFormValue& i : v.Items) WriteValue(i);
            FOut += '\0';
            break;
        case TFormValue::kCollection:
            FOut += static_cast<char>(vaCollection);
            for (const TFormCollectionItem& item : v.Collection) {
                // An index is written only when the item had one, using the smallest integer tag.
                if (item.HasIndex) WriteValue(TFormValue::Integer(item.Index));
                FOut += static_cast<char>(vaList);
                WriteProperties(item.Props);
            }
            FOut += '\0';
            break;
    }
}

void TFormWriter::WriteProperties(const std::vector<TFormProperty>& props) {
    for (const TFormProperty& p : props) {
        WriteShortString(p.Name);
        WriteValue(p.Value);
    }
    // The zero byte reads back as an empty name, which ends the property list in ReadProperties.
    FOut += '\0';
}

void TFormWriter::WriteObject(const TFormObject& o) {
    // A flags byte is written only for nonzero flags, with the high nibble set so the reader
    // recognises it; ChildPos is written only when flag value 2 is set.
    if (o.Flags) {
        FOut += static_cast<char>(0xF0 | (o.Flags & 0x0F));
        if (o.Flags & 2) WriteValue(TFormValue::Integer(o.ChildPos));
    }
    WriteShortString(o.ClassName);
    WriteShortString(o.Name);
    WriteProperties(o.Props);
    for (const TFormObject& c : o.Children) WriteObject(c);
    FOut += '\0';
}

std::string WriteForm(const TFormObject& root) {
    TFormWriter w;
    w.WriteObject(root);
    // The signature is placed in front of the object bytes, matching the check in ReadForm.
    return std::string(kSignature, 4) + w.Bytes();
}

}  // namespace lumo
