// A small JSON value for the decoder tool: what one frame or APDU decodes to. The same tree is
// written as one line of JSON (--json) or as an indented text tree for people.
//
//   {"kind":"hdlc","control":147,"frame":"SNRM","dest":1,"src":16,"hcs_ok":true}
//
// Objects keep their keys in insertion order so that output is stable. Strings are UTF-8; bytes
// that are not valid UTF-8 are written as \u00XX (their Latin-1 reading), control characters
// as \n, \t, ... or \u00XX, so every line is valid JSON whatever the meter sent.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dlmsdump {

class TJson {
public:
    enum class Kind { Null, Bool, Int, UInt, Real, String, Array, Object };

    TJson() = default;
    static TJson Bool(bool v);
    static TJson Int(int64_t v);
    static TJson UInt(uint64_t v);
    static TJson Real(double v);
    static TJson Str(std::string v);
    static TJson Array();
    static TJson Object();

    Kind GetKind() const { return FKind; }
    bool IsNull() const { return FKind == Kind::Null; }

    // Objects: sets key (replacing an earlier value of the same key); returns *this.
    TJson& Set(const std::string& key, TJson value);
    // nullptr when absent or not an object.
    const TJson* Find(const std::string& key) const;
    // Arrays: appends.
    TJson& Push(TJson value);

    const std::vector<std::pair<std::string, TJson>>& Members() const { return FMembers; }
    const std::vector<TJson>& Items() const { return FItems; }
    const std::string& Text() const { return FText; }
    bool BoolValue() const { return FBool; }
    int64_t IntValue() const { return FInt; }
    uint64_t UIntValue() const { return FUInt; }
    double RealValue() const { return FReal; }

    // One line of JSON.
    std::string Dump() const;

private:
    void DumpTo(std::string& out) const;

    Kind FKind = Kind::Null;
    bool FBool = false;
    int64_t FInt = 0;
    uint64_t FUInt = 0;
    double FReal = 0;
    std::string FText;
    std::vector<TJson> FItems;
    std::vector<std::pair<std::string, TJson>> FMembers;
};

// text as a quoted JSON string (see above for escaping).
std::string JsonQuote(const std::string& text);

// The indented text form of a decoded record (frame or APDU), for people.
std::string RenderTree(const TJson& record);

}  // namespace dlmsdump
