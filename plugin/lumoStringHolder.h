// TlumoStrHolder: a component that owns a string list and keeps it in a form resource, lightly
// scrambled with a key. Used for the module's property list (the lines "path,setting name" handed to
// the settings store).
//
// In the form it writes two properties of its own:
//   InternalVer  integer, always 2 (absent in old resources, meaning 0)
//   StrData      list of strings: first the key as plain text, then one string per line, encoded by
//                InternalVer:
//                  2  the line's UTF-8 bytes, each XOR-ed with the key's UTF-8 byte at the same position
//                     modulo the key length (none when the key is empty), as lower-case hex pairs
//                     (either case is read)
//                  1  one hex pair per UTF-16 character: its low byte XOR-ed with the low byte of the key
//                     character at the same position modulo the key length
//                  0  a short string (at most 255 bytes) whose bytes are XOR-ed with the key's bytes
//
// Example (version 2, key "K" = 4B): the line "Left" = 4C 65 66 74 is stored as "072e2d3f"
// (4C^4B=07, 65^4B=2E, 66^4B=2D, 74^4B=3F).
//
// A stored line with an odd number of hex digits or a character that is not a hex digit is refused:
// reading the form fails with EFormReadError rather than yielding a line with a byte missing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plugin/lumoComponent.h"

namespace lumo {

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TlumoStrHolder : public TComponent {
public:
    explicit TlumoStrHolder(TComponent* owner = nullptr) : TComponent(owner) {}

    std::string ClassName() const override { return "TlumoStrHolder"; }
    bool InheritsFrom(const std::string& cls) const override {
        return cls == "TlumoStrHolder" || TComponent::InheritsFrom(cls);
    }

    // ---- the list ----
    const std::vector<std::string>& Strings() const { return FLines; }
    void SetStrings(const std::vector<std::string>& lines);
    // Adds a line (in order when Sorted, honouring Duplicates); returns its index, or -1 when ignored.
    int Add(const std::string& line);
    void Clear();
    int Count() const { return static_cast<int>(FLines.size()); }
    const std::string& KeyString() const { return FKey; }
    void SetKeyString(const std::string& key) { FKey = key; }
    bool Sorted() const { return FSorted; }
    void SetSorted(bool v);
    TDuplicates Duplicates = dupIgnore;
    int32_t Capacity = 0;
    // Forwarded from the list, except while the component is being read from its form.
    std::function<void(TlumoStrHolder&)> OnChange;
    std::function<void(TlumoStrHolder&)> OnChanging;

    // ---- streaming ----
    void ReadProperty(const std::string& name, const TFormValue& value) override;
    void Loaded() override;
    // Writes this holder as a form object; StrData only when the list or key differ from the ancestor's
    // (or there is no ancestor).
    TFormObject WriteToForm(const TlumoStrHolder* ancestor = nullptr) const;

    static std::string EncodeLine(const std::string& line, const std::string& key);  // version 2
    // Decodes one stored line of the given version; raises EFormReadError for bad hex.
    static std::string DecodeLine(const TFormValue& stored, const std::string& key, int version);

private:
    void Changing();
    void Changed();
    std::vector<std::string> FLines;
    std::string FKey;
    bool FSorted = false;
    int FReadVersion = 0;
    bool FHasStrData = false;
    std::vector<TFormValue> FStrData;  // as read, decoded in Loaded once the version is known
};

}  // namespace lumo
