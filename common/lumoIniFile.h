// INI file held in memory for one settings operation: read whole, changed, written back whole.
//
//   ; comment lines and unknown lines are kept as they stand
//   [{abc}.Common]
//   Parser config=++two+%20words
//   Left=326
//
// Sections and keys compare without regard to case (plat::SameText). A value is the rest of its line after
// the first "=", with the blanks before it dropped (values written here never start with a blank). A file
// cut short still yields every complete entry; a section header without its "]" starts no section, so the
// keys after it are not mistaken for another section's. Lines keep their place when the file is written
// back; new keys go after the last entry of their section, new sections at the end.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace common {

class TlumoIniFile {
public:
    // Replaces the content by what text holds.
    void Parse(const std::string& text);
    std::string Text() const;
    bool Changed() const { return FChanged; }

    std::optional<std::string> ReadString(const std::string& section, const std::string& key) const;
    bool ValueExists(const std::string& section, const std::string& key) const {
        return ReadString(section, key).has_value();
    }
    // Line breaks in the section, key or value become blanks: one entry stays one line.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool DeleteKey(const std::string& section, const std::string& key);

private:
    struct TSection {
        std::string Name;  // empty for the lines before the first header
        bool Header = false;
        std::vector<std::string> Lines;  // without the header line
    };
    TSection* FindSection(const std::string& name);
    const TSection* FindSection(const std::string& name) const;
    // Index of the line holding key, or -1.
    static int FindKey(const TSection& s, const std::string& key);

    std::vector<TSection> FSections;
    bool FChanged = false;
};

}  // namespace common
