// The binary form format: how a form (a tree of components with their published properties) is
// stored in a module resource, for the options dialog's forms and for the module's own components.
//
//   "TPF0"                                 signature
//   object := [F0|flags [child pos]]       optional prefix: 1 inherited, 2 child position, 4 inline
//             class (short string) name (short string)
//             property* 00                 each: name (short string) value
//             object* 00                   owned components
//   short string := length byte, bytes
//
// Values start with a type byte:
//   00 end of list        01 list: value* 00      02 int8       03 int16      04 int32      13 int64
//   05 extended (10 bytes, 80-bit)  0F single (4)  10 currency (8, x10000)  11 date (8)  15 double (8)
//   06 string: len byte, ANSI bytes   0C long string: u32 len, ANSI bytes   14 UTF-8: u32 len, bytes
//   12 wide string: u32 chars, UTF-16LE   07 identifier (short string)   08 false   09 true   0D nil
//   0A binary: u32 len, bytes   0B set: short string* then an empty one
//   0E collection: { [int value] 01 property* 00 }* 00
//
// Worked example, a form TfrmX named frmX with Caption = 'Hi' and Tag = 9999:
//
//   54 50 46 30 | 05 54 66 72 6D 58 | 04 66 72 6D 58 | 07 43 61 70 74 69 6F 6E 06 02 48 69 |
//   "TPF0"        class "TfrmX"       name "frmX"      Caption: string(2) "Hi"
//   03 54 61 67 03 0F 27 | 00 | 00
//   Tag: int16 9999        end of properties, end of owned components
//
// Reading checks every length against the bytes left and limits nesting; a malformed resource raises
// EFormReadError and never reads past its end.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

class EFormReadError : public std::runtime_error {
public:
    explicit EFormReadError(const std::string& what) : std::runtime_error("Invalid form data: " + what) {}
};

enum TFormValueType : uint8_t {
    vaNull = 0, vaList = 1, vaInt8 = 2, vaInt16 = 3, vaInt32 = 4, vaExtended = 5, vaString = 6, vaIdent = 7,
    vaFalse = 8, vaTrue = 9, vaBinary = 10, vaSet = 11, vaLString = 12, vaNil = 13, vaCollection = 14,
    vaSingle = 15, vaCurrency = 16, vaDate = 17, vaWString = 18, vaInt64 = 19, vaUTF8String = 20, vaDouble = 21,
};

struct TFormProperty;

// One collection item: an optional order value and its properties.
struct TFormCollectionItem {
    bool HasIndex = false;
    int64_t Index = 0;
    std::vector<TFormProperty> Props;
};

struct TFormValue {
    enum TKind { kInteger, kFloat, kString, kIdent, kBoolean, kBinary, kSet, kNil, kList, kCollection };
    TKind Kind = kNil;
    uint8_t Type = vaNil;    // the stored type byte (kept so that a read form writes back the same)
    int64_t Int = 0;          // kInteger; kBoolean 0/1
    double Real = 0;          // kFloat
    std::string Text;         // kString (UTF-8), kIdent, kBinary (bytes)
    std::string Raw;          // kString stored as ANSI (vaString, vaLString): the bytes as stored
    std::vector<std::string> SetItems;            // kSet
    std::vector<TFormValue> Items;                // kList
    std::vector<TFormCollectionItem> Collection;  // kCollection

    static TFormValue Integer(int64_t v);
    static TFormValue Float(double v, uint8_t type = vaExtended);
    static TFormValue String(const std::string& utf8);
    static TFormValue Ident(const std::string& name);
    static TFormValue Boolean(bool v);
    static TFormValue List(std::vector<TFormValue> items);

    bool IsString() const { return Kind == kString; }
    bool operator==(const TFormValue& o) const;
};

struct TFormProperty {
    std::string Name;
    TFormValue Value;
    bool operator==(const TFormProperty& o) const { return Name == o.Name && Value == o.Value; }
};

struct TFormObject {
    uint8_t Flags = 0;  // 1 inherited, 2 child position, 4 inline
    int64_t ChildPos = 0;
    std::string ClassName;
    std::string Name;
    std::vector<TFormProperty> Props;
    std::vector<TFormObject> Children;

    const TFormValue* Find(const std::string& propName) const;  // exact name, null when absent
    const TFormObject* FindChild(const std::string& name) const;  // depth first, any level
    bool operator==(const TFormObject& o) const;
};

// Parses a whole form resource ("TPF0" and one root object).
TFormObject ReadForm(std::string_view bytes);
std::string WriteForm(const TFormObject& root);

// Single values, for properties a component streams itself (DefineProperties).
class TFormReader {
public:
    explicit TFormReader(std::string_view bytes) : FData(bytes) {}
    TFormObject ReadObject(int depth = 0);
    TFormValue ReadValue(int depth = 0);
    uint8_t ReadByte();
    uint8_t PeekByte() const;
    std::string ReadShortString();
    size_t Position() const { return FPos; }
    bool AtEnd() const { return FPos >= FData.size(); }

private:
    std::string_view Take(size_t n);
    uint32_t ReadU32();
    std::vector<TFormProperty> ReadProperties(int depth);
    std::string_view FData;
    size_t FPos = 0;
};

class TFormWriter {
public:
    void WriteObject(const TFormObject& o);
    void WriteValue(const TFormValue& v);
    void WriteShortString(const std::string& s);
    const std::string& Bytes() const { return FOut; }

private:
    void WriteU32(uint32_t v);
    void WriteProperties(const std::vector<TFormProperty>& props);
    std::string FOut;
};

}  // namespace lumo
