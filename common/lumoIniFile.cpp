/*
 * Parses INI text into a list of sections, each keeping its raw lines, and answers reads, writes
 * and deletions by scanning those lines; Text joins them back with CRLF endings. After Parse the
 * first section is a headerless one holding the lines before any header. Every lookup goes through
 * FindSection and then FindKey, and both take the first case-insensitive match. WriteString and
 * DeleteKey set FChanged, and Parse clears it.
 */
#include "common/lumoIniFile.h"

#include "platform/CodePage.h"

namespace common {

namespace {

std::string TrimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Each CR and LF becomes one blank, so "a\r\nb" turns into "a  b" with its length kept.
std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

// The section name of a header line, or nothing when the line is no (complete) header.
std::optional<std::string> HeaderName(const std::string& line) {
    std::string t = TrimBlanks(line);
    // "[ Common ]" yields "Common"; "[]" yields a header with an empty name; "[abc" yields
    // nothing.
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
    return TrimBlanks(t.substr(1, t.size() - 2));
}

}  // namespace

void TlumoIniFile::Parse(const std::string& text) {
    FSections.clear();
    FSections.push_back(TSection{});
    FChanged = false;
    size_t pos = 0;
    while (pos < text.size()) {
        // A last line without '\n' ends at the text's end; a trailing '\n' adds no empty line,
        // because pos then equals the size and the loop stops.
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Dropping the CR lets CRLF and LF files parse alike.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto name = HeaderName(line)) {
            FSections.push_back(TSection{*name, true, {}});
            continue;
        }
        // A line such as "[abc" opens a headerless section; FindSection skips those, so the keys
        // below it can't be read or written, yet the line and its keys are written back unchanged.
        if (!TrimBlanks(line).empty() && TrimBlanks(line).front() == '[') {
            // A cut or broken header: what follows belongs to no section that can be named.
            FSections.push_back(TSection{"", false, {line}});
            continue;
        }
        FSections.back().Lines.push_back(std::move(line));
    }
}

std::string TlumoIniFile::Text() const {
    std::string out;
    for (const TSection& s : FSections) {
        if (s.Header) out += "[" + s.Name + "]\r\n";
        for (const std::string& l : s.Lines) out += l + "\r\n";
    }
    return out;
}

TlumoIniFile::TSection* TlumoIniFile::FindSection(const std::string& name) {
    for (TSection& s : FSections)
        if (s.Header && plat::SameText(s.Name, name)) return &s;
    return nullptr;
}

const TlumoIniFile::TSection* TlumoIniFile::FindSection(const std::string& name) const {
    for (const TSection& s : FSections)
        if (s.Header && plat::SameText(s.Name, name)) return &s;
    return nullptr;
}

int TlumoIniFile::FindKey(const TSection& s, const std::string& key) {
    for (size_t i = 0; i < s.Lines.size(); ++i) {
        const std::string& l = s.Lines[i];
        size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        std::string k = TrimBlanks(l.substr(0, eq));
        // Commented entries like ";Left=3" and lines such as "=x" are never matched.
        if (k.empty() || k[0] == ';') continue;
        if (plat::SameText(k, key)) return static_cast<int>(i);
    }
    return -1;
}

std::optional<std::string> TlumoIniFile::ReadString(const std::string& section, const std::string& key) const {
    const TSection* s = FindSection(OneLine(section));
    if (!s) return std::nullopt;
    int i = FindKey(*s, OneLine(key));
    if (i < 0) return std::nullopt;
    const std::string& l = s->Lines[static_cast<size_t>(i)];
    // FindKey only returns lines that contain '=', so find can't give npos here; trailing blanks
    // stay in the value.
    size_t v = l.find('=') + 1;
    while (v < l.size() && (l[v] == ' ' || l[v] == '\t')) ++v;
    return l.substr(v);
}

void TlumoIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    // The key is trimmed to match FindKey's trimming, so " Left " writes and finds "Left".
    const std::string sec = OneLine(section), k = TrimBlanks(OneLine(key));
    const std::string line = k + "=" + OneLine(value);
    TSection* s = FindSection(sec);
    if (!s) {
        if (FSections.empty()) FSections.push_back(TSection{});
        // A blank line before a new section, unless the file ends with one already.
        TSection& last = FSections.back();
        // A headerless, empty last section (an empty file) gets no blank line; an empty headed
        // section or a non-blank last line does.
        const bool needBlank = last.Lines.empty() ? last.Header : !TrimBlanks(last.Lines.back()).empty();
        if (needBlank) last.Lines.push_back("");
        FSections.push_back(TSection{sec, true, {}});
        s = &FSections.back();
    }
    // Set even when the stored value is the same.
    FChanged = true;
    int i = FindKey(*s, k);
    if (i >= 0) {
        s->Lines[static_cast<size_t>(i)] = line;
        return;
    }
    // After the last non-blank line of the section.
    size_t at = s->Lines.size();
    while (at > 0 && TrimBlanks(s->Lines[at - 1]).empty()) --at;
    s->Lines.insert(s->Lines.begin() + static_cast<std::ptrdiff_t>(at), line);
}

bool TlumoIniFile::DeleteKey(const std::string& section, const std::string& key) {
    TSection* s = FindSection(OneLine(section));
    if (!s) return false;
    int i = FindKey(*s, OneLine(key));
    if (i < 0) return false;
    // Only the first matching line goes; a duplicate key further down becomes the one read.
    s->Lines.erase(s->Lines.begin() + i);
    FChanged = true;
    return true;
}

}  // namespace common
