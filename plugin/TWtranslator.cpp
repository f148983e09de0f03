/*
 * Translates component properties and standalone texts using dictionaries read from one or more
 * language files listed in LanguageFile, separated by '|'. Translate creates the dictionary on
 * first use and reloads it whenever the source|target language pair changes. It then walks a
 * component and the components it owns, sending text, string-list, collection and object
 * properties through TranslateText. TranslateText tries exact, escaped, accelerator-stripped and
 * lower-cased keys, and records texts according to CollectionMode; the destructor writes those
 * records to a ".new" or ".unused" file. After each successful translation a timer frees the
 * dictionary once it has been idle for kReleaseMs, and a recursive mutex guards all dictionary
 * state so that handlers can re-enter.
 */
#include "plugin/TWtranslator.h"

#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/lumoTimerEx.h"
#include "platform/CodePage.h"
#include "plugin/TWtranslatorCustoms.h"
#include "plugin/lumoPluginText.h"

namespace lumo {
namespace {

// 64 << 20 is 67,108,864 bytes.
constexpr size_t kMaxFileBytes = 64u << 20;  // a larger language file counts as unreadable
// Directives are looked for only in the first 19 lines of a file. Each line is compared using only
// its first 50 characters, lower-cased.
constexpr int kDirectiveLines = 19;
constexpr size_t kDirectiveChars = 50;

// An empty prefix always matches. A string shorter than the prefix never does.
bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

bool FileExists(const std::string& path) {
    struct stat st;
    // Only regular files count, so a directory path reads as absent. An empty path is rejected
    // without calling stat.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole file; false when it cannot be read (or is beyond any sensible size).
bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg yields -1 when the size cannot be determined, and that also counts as unreadable.
    if (size < 0 || static_cast<uint64_t>(size) > kMaxFileBytes) return false;
    in.seekg(0);
    out.assign(static_cast<size_t>(size), '\0');
    in.read(out.data(), size);
    return static_cast<bool>(in) || in.gcount() == size;
}

// Lines at LF or CR LF, each trimmed.
std::vector<std::string> FileLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            // A trailing '\n' adds no empty last line, and empty text gives no lines. "a\n\nb"
            // gives "a", "" and "b"; "a\nb\n" gives only "a" and "b".
            if (i == text.size() && start == i) break;
            lines.push_back(TrimBlanks(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    return lines;
}

// Bytes in a Windows code page to UTF-8; undecodable bytes become U+FFFD. Code page 0 or one that
// iconv does not know: the system code page.
std::string FromCodePage(const std::string& bytes, int codePage) {
    // Code page 0 means the system ANSI code page.
    if (codePage == 0) return plat::AnsiToUtf8(bytes);
    // Code page 1251 becomes the iconv name "CP1251". Only 1361 uses a different name.
    const std::string name = codePage == 1361 ? "JOHAB" : "CP" + std::to_string(codePage);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return plat::AnsiToUtf8(bytes);
    std::string out;
    // The input is copied because iconv advances a non-const char pointer through it.
    std::string in = bytes;
    char* ip = in.data();
    size_t il = in.size();
    char buf[1024];
    // Each pass fills at most 1024 bytes of output. E2BIG only means the buffer is full, so the
    // loop simply continues with the rest.
    while (il > 0) {
        char* op = buf;
        size_t ol = sizeof(buf);
        const size_t r = iconv(cd, &ip, &il, &op, &ol);
        out.append(buf, static_cast<size_t>(op - buf));
        // Any other failure, an invalid or incomplete sequence, emits U+FFFD and skips one input
        // byte. The conversion state is then reset so decoding can resume at the next byte.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";  // skip one byte that has no meaning here
            ++ip;
            --il;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

struct TCharsetEntry {
    const char* Name;
    int Charset;
    int CodePage;
};
// Maps a lower-cased "charset=" value to the font Charset that TranslateObject assigns and the
// code page FromCodePage uses for target texts. A name must match exactly.
const TCharsetEntry kCharsets[] = {
    {"windows-1250", 238, 1250}, {"windows-1251", 204, 1251}, {"windows-1252", 0, 1252},
    {"windows-1253", 161, 1253}, {"windows-1254", 162, 1254}, {"windows-1255", 177, 1255},
    {"windows-1256", 178, 1256}, {"windows-1257", 186, 1257}, {"windows-1258", 163, 1258},
    {"windows-874", 222, 874},   {"shift-jis", 128, 932},     {"hangeul", 129, 949},
    {"johab", 130, 1361},        {"gb2312", 134, 936},        {"chinesebig5", 136, 950},
};

bool HasControlChars(const std::string& s) {
    // Bytes are read unsigned, so UTF-8 bytes (128 and above) are never counted as control
    // characters.
    for (unsigned char c : s)
        if (c < 32) return true;
    return false;
}

// "%" and two hex digits of a control character become that character again.
std::string UnescapeControlChars(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
            // Only values below 32 are decoded, which mirrors EscapeControlChars. "%0D%0A" becomes
            // CR LF, while "%41" stays literal text.
            if (hi >= 0 && lo >= 0 && hi * 16 + lo < 32) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Every single "&" removed; "&&" stays as it is.
std::string RemoveSingleAmpersands(const std::string& s) {
    std::string out;
    // "&Save && Exit" gives "Save && Exit". In "a&&&b" the first pair is kept and the lone third
    // '&' is dropped, giving "a&&b".
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            if (i + 1 < s.size() && s[i + 1] == '&') {
                out += "&&";
                ++i;
            }
            continue;
        }
        out += s[i];
    }
    return out;
}

// A text worth collecting has a letter (or any character beyond ASCII).
bool Qualifies(const std::string& s) {
    for (unsigned char c : s)
        if (!(c < 65 || (c >= 91 && c <= 96) || (c >= 123 && c <= 127))) return true;
    return false;
}

// Lists the owner chain from the root down, for example "[TForm1]Form1 -> [TButton]Button1". A
// non-component gives its class name, and null gives an empty string.
std::string ObjectPath(TPersistent* obj) {
    auto* c = dynamic_cast<TComponent*>(obj);
    if (!c) return obj ? obj->ClassName() : std::string();
    std::vector<std::string> parts;
    for (; c; c = c->Owner()) parts.push_back("[" + c->ClassName() + "]" + c->Name);
    std::string path;
    for (size_t i = parts.size(); i-- > 0;) {
        path += parts[i];
        if (i) path += " -> ";
    }
    return path;
}

}  // namespace

std::string EscapeControlChars(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Each byte below 32 becomes '%' plus two uppercase hex digits, so a tab becomes "%09".
        // '%' itself is left as it is.
        if (c < 32) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string StripAccelerators(const std::string& text) {
    const size_t dbl = text.find("&&");
    // Every '&' before the first "&&" is removed, and everything from that "&&" on is kept
    // unchanged. "&File && &Edit" gives "File && &Edit".
    std::string head = text.substr(0, dbl == std::string::npos ? text.size() : dbl);
    std::string out;
    for (char c : head)
        if (c != '&') out += c;
    if (dbl != std::string::npos) out += text.substr(dbl);
    return out;
}

// ---------------------------------------------------------------------------------------------------------

TWtransl::TWtransl(TComponent* owner) : TComponent(owner) {}

TWtransl::~TWtransl() {
    // The timer first, outside the lock: its handler takes the lock.
    common::TlumoTimerEx::FreeTimer(FReleaseTimer);
    try {
        // Collected texts are saved when the translator is destroyed. Exceptions are swallowed so
        // that the destructor never throws.
        if (CollectionMode != 0) WriteCollectedStrings();
    } catch (...) {
    }
}

std::string TWtransl::CurrentLanguage() {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    return FCurrentLanguage;
}

void TWtransl::SetCurrentLanguage(const std::string& lang) {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    FCurrentLanguage = lang;
}

int TWtransl::PairCount() {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    return FPairCount;
}

bool TWtransl::DictionaryLoaded() {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    return FDictionary != nullptr;
}

// Reads the timer without taking FLock.
bool TWtransl::ReleaseTimerActive() { return FReleaseTimer && FReleaseTimer->Enabled(); }

std::vector<std::string> TWtransl::CollectedStrings() {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    // Returns a copy, in the container's iteration order, so the caller can use it after the lock
    // is released.
    return {FCollected.begin(), FCollected.end()};
}

void TWtransl::ReleaseDictionary() {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    FDictionary.reset();
    // Clearing the key makes the next Translate miss its comparison and reload. Translate also
    // recreates the now-null dictionary.
    FLoadedKey.clear();
}

// Returns the "Default" value from the [Languages] section and appends each "$code = name" entry
// to list as "code,name", so "$en = English" gives "en,English". A later file's Default replaces
// an earlier one. Scanning stops after the first file that had at least one '$' entry, and
// unreadable files are skipped.
std::string TWtransl::DefaultLanguage(std::vector<std::string>* list) {
    std::string def;
    for (const std::string& file : SplitFields(LanguageFile, '|')) {
        if (!FileExists(file)) continue;
        std::string text;
        if (!ReadWhole(file, text)) continue;
        bool inSection = false, hadEntry = false;
        for (const std::string& line : FileLines(text)) {
            if (!line.empty() && line[0] == '[') {
                // Any other section header ends the [Languages] section.
                inSection = plat::SameText(line, "[Languages]");
                continue;
            }
            if (!inSection || line.empty()) {
                // An empty line also ends the section. A line outside the section keeps inSection
                // false.
                inSection = inSection && !line.empty();
                continue;
            }
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = TrimBlanks(line.substr(0, eq)), value = TrimBlanks(line.substr(eq + 1));
            if (plat::SameText(key, "Default")) {
                def = value;
            } else if (key.size() > 1 && key[0] == '$' && !value.empty()) {
                if (list) list->push_back(key.substr(1) + "," + value);
                hadEntry = true;
            }
        }
        if (hadEntry) break;
    }
    return def;
}

void TWtransl::Load(const std::string& source, const std::string& target) {
    // FDictionary must already exist; Translate creates it before calling Load.
    FDictionary->Clear();
    // Per-file settings are reset only here, before the first file. Later files inherit earlier
    // directives unless they set their own, and FileMode and CollectionMode are not reset at all.
    Encoding = 0;
    Charset = 1;
    CodePage = 0;
    BiDiMode = 0;
    Locale = FThreadLocale;
    // -1 means no file was read. It becomes 0 once any file is read and then counts the stored
    // pairs.
    FPairCount = -1;
    for (const std::string& file : SplitFields(LanguageFile, '|')) {
        if (!FileExists(file)) continue;
        std::string text;
        // An unreadable file stops the loading, although files that do not exist are just skipped.
        if (!ReadWhole(file, text)) break;  // a file that cannot be read ends the loading
        if (FPairCount < 0) FPairCount = 0;
        LoadFile(text, source, target);
    }
}

// A block is a "source:>text" line and a "target:>text" line, ended by an empty line. "en:>Open"
// and "de:>Oeffnen" followed by a blank line store Exact["Open"] = "Oeffnen".
void TWtransl::LoadFile(const std::string& text, const std::string& source, const std::string& target) {
    const std::string srcPrefix = source + ":>", tgtPrefix = target + ":>";
    std::string srcText, tgtText;
    const std::vector<std::string> lines = FileLines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (static_cast<int>(n) < kDirectiveLines && !line.empty()) {
            // Flag directives such as "//saveuntr" must equal the whole lower-cased prefix.
            // "encoding=" and the other keys may appear anywhere within it.
            const std::string d = plat::LowerCase(line.substr(0, kDirectiveChars));
            const size_t eq = line.find('=');
            // The value is taken from the full line after its first '=', trimmed and lower-cased.
            const std::string value = eq == std::string::npos ? std::string() : plat::LowerCase(TrimBlanks(line.substr(eq + 1)));
            if (d == "//filenew") FileMode = 0;
            else if (d == "//filerewrite") FileMode = 1;
            else if (d == "//fileappend") FileMode = 2;
            else if (d == "//saveuntr") CollectionMode = 1;
            else if (d == "//saveall") CollectionMode = 2;
            else if (d == "//saveunused") CollectionMode = 3;
            else if (d == "//saveuntrobj") CollectionMode = 4;
            else if (d.find("encoding=") != std::string::npos) {
                // 1 for utf-8, 2 for utf-16, 3 for unicode, otherwise 0. Only 1 changes how target
                // texts are decoded below.
                Encoding = value == "utf-8" ? 1 : value == "utf-16" ? 2 : value == "unicode" ? 3 : 0;
            } else if (d.find("bidimode=") != std::string::npos) {
                BiDiMode = value == "righttoleft" ? 1 : value == "righttoleftnoalign" ? 2
                           : value == "righttoleftreadingonly"                      ? 3
                                                                                    : 0;
            } else if (d.find("locale=") != std::string::npos) {
                const bool hex = StartsWith(value, "0x");
                char* end = nullptr;
                // The value is read as decimal, or as hex after "0x", so "0x0407" gives 1031. It
                // is kept only if it parses completely and lies between 1 and INT32_MAX; otherwise
                // Locale keeps its value.
                const long v = std::strtol(value.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
                if (end && *end == '\0' && v >= 1 && v <= INT32_MAX) Locale = static_cast<int>(v);
            } else if (d.find("charset=") != std::string::npos) {
                // An unknown name leaves Charset and CodePage unchanged.
                for (const TCharsetEntry& c : kCharsets)
                    if (value == c.Name) {
                        Charset = c.Charset;
                        CodePage = c.CodePage;
                    }
            }
        }
        // Directive lines and all other "//" lines never count as text lines.
        if (StartsWith(line, "//")) continue;
        if (!line.empty()) {
            // Without a language code there is nothing to match (":>" alone names no language).
            if (!source.empty() && StartsWith(line, srcPrefix)) srcText = line.substr(srcPrefix.size());
            if (!target.empty() && StartsWith(line, tgtPrefix)) tgtText = line.substr(tgtPrefix.size());
            continue;
        }
        // An empty line ends the block.
        if (!srcText.empty() && !tgtText.empty()) {
            // Source texts are decoded from the system ANSI code page. Targets stay as they are
            // when the file declares UTF-8 and the bytes are valid UTF-8; otherwise they are
            // decoded through CodePage.
            const std::string src = plat::AnsiToUtf8(srcText);
            const std::string tgt = Encoding == 1 && plat::IsValidUtf8(tgtText) ? tgtText : FromCodePage(tgtText, CodePage);
            FDictionary->Exact.PutValue(src, tgt);
            const std::string folded = plat::LowerCase(src);
            // Only keys that change when lower-cased go into Folded, the fallback that
            // TranslateText uses after exact misses.
            if (folded != src) FDictionary->Folded.PutValue(folded, tgt);
            ++FPairCount;
            // Mode 3 starts with every loaded source. TranslateText erases the ones it uses, so
            // only unused sources are left to write.
            if (CollectionMode == 3) FCollected.insert(src);
        }
        // Both sides are cleared at every empty line, so a block with only one side stores
        // nothing.
        srcText.clear();
        tgtText.clear();
    }
}

// The timer is created once and owned by this translator. Toggling it off and on restarts the
// countdown, so the dictionary is freed kReleaseMs after the last translation.
void TWtransl::StartReleaseTimer() {
    try {
        if (!FReleaseTimer) {
            FReleaseTimer = new common::TlumoTimerEx(this);
            FReleaseTimer->SetEnabled(false);
            FReleaseTimer->SetInterval(kReleaseMs);
            FReleaseTimer->SetOnTimer([this](common::TObject*) {
                ReleaseDictionary();
                // The handler disables the timer after releasing, so each start fires at most
                // once.
                if (FReleaseTimer) FReleaseTimer->SetEnabled(false);
            });
        }
        FReleaseTimer->SetEnabled(false);
        FReleaseTimer->SetEnabled(true);
    } catch (...) {
        // Without a timer the dictionary simply stays loaded.
    }
}

bool TWtransl::Translate(const std::string& target, TPersistent* component, std::string* text,
                         const std::string& source) {
    // An empty source falls back to CurrentLanguage and an empty target to DefaultLanguage. Both
    // are resolved before FLock is taken, and DefaultLanguage reads the language files.
    const std::string src = source.empty() ? CurrentLanguage() : source;
    const std::string tgt = target.empty() ? DefaultLanguage() : target;
    bool done = false;
    {
        std::lock_guard<std::recursive_mutex> lk(FLock);
        if (!FDictionary) FDictionary = std::make_unique<TWtranslLanguagesList>();
        // For example "en|de". The files are reloaded only when this pair changes.
        const std::string key = src + "|" + tgt;
        if (key != FLoadedKey) {
            FLoadedKey = key;
            FSource = src;
            FTarget = tgt;
            Load(src, tgt);
        }
        // Stops a pending release while translation runs.
        if (FReleaseTimer) FReleaseTimer->SetEnabled(false);
        if (OnBeforeTranslate) OnBeforeTranslate(*this);
        // With collection off and no pairs loaded, nothing is done. Translate then returns false
        // and does not restart the timer.
        if (CollectionMode != 0 || FPairCount > 0) {
            if (component) {
                auto* comp = dynamic_cast<TComponent*>(component);
                // A component tagged kTagNoProperties keeps its own properties, but the components
                // it owns are still walked. A non-component object only gets its own properties
                // translated.
                if (!comp || comp->Tag != kTagNoProperties) TranslateObject(component);
                if (comp) WalkOwned(comp);
            } else if (text) {
                *text = TranslateText(*text);
            } else {
                // With neither a component nor a text, the call only switches FCurrentLanguage to
                // the target.
                FCurrentLanguage = tgt;
            }
            done = true;
            if (OnAfterTranslate) OnAfterTranslate(*this);
        }
    }
    // Started after FLock is released.
    if (done) StartReleaseTimer();
    return done;
}

void TWtransl::WalkOwned(TComponent* c) {
    // A copy: a handler may create or free components while the walk runs.
    const std::vector<TComponent*> owned = c->Components();
    for (TComponent* child : owned) {
        // kTagSkip and names beginning "__" exclude the child and all of its owned components.
        if (child->Tag == kTagSkip || StartsWith(child->Name, "__")) continue;
        if (child->Tag == kTagCustomOnly) {
            if (OnCustomTranslate) OnCustomTranslate(*this, child);
        } else if (child->Tag != kTagNoProperties) {
            TranslateObject(child);
        }
        // A name beginning with a single '_' has its own properties translated, but its children
        // are not walked.
        if (!StartsWith(child->Name, "_") && !child->Components().empty()) WalkOwned(child);
    }
}

void TWtransl::TranslateObject(TPersistent* obj) {
    if (!obj) return;
    if (OnBeforeTranslateComponent) {
        bool allow = true;
        // The handler can veto the object by clearing allow. This also applies to collection
        // items, which come back through here.
        OnBeforeTranslateComponent(*this, obj, allow);
        if (!allow) return;
    }
    TPropInfo p;
    // BiDiMode is applied only when a file set it and the property is an integer.
    if (BiDiMode != 0 && obj->FindProperty("BiDiMode", p) && p.Kind == TPropInfo::kInteger) *p.Int = BiDiMode;
    for (const char* fontProp : {"Font", "FocusFont"}) {
        if (obj->FindProperty(fontProp, p) && p.Kind == TPropInfo::kObject) {
            // A font whose Charset is 2 is left alone. Every other font gets the file's charset,
            // which is 1 unless a "charset=" directive set it.
            if (auto* font = dynamic_cast<TFont*>(p.Object); font && font->Charset != 2) font->Charset = Charset;
        }
    }
    int skip = 0;
    // Tags 10000 to 10047 carry a bit mask in Tag - 10000 that selects property names to skip. Tag
    // 10005 gives mask 5, bits 0 and 2, so "hint" and "items" are skipped.
    if (auto* comp = dynamic_cast<TComponent*>(obj); comp && comp->Tag >= 10000 && comp->Tag <= 10047)
        skip = comp->Tag - 10000;
    static const char* const kSkipNames[6] = {"hint", "caption", "items", "strings", "text", "pages"};
    // Only names in ComponentProperties are tried, and they are compared case-insensitively with
    // the skip names.
    for (const std::string& name : ComponentProperties) {
        bool skipped = false;
        for (int bit = 0; bit < 6; ++bit)
            if ((skip & (1 << bit)) && plat::SameText(name, kSkipNames[bit])) skipped = true;
        if (skipped) continue;
        try {
            TPropInfo prop;
            if (!obj->FindProperty(name, prop)) continue;
            switch (prop.Kind) {
                case TPropInfo::kText: {
                    std::string t = TranslateText(*prop.Text, obj, prop.Name);
                    if (t != *prop.Text) *prop.Text = t;
                    break;
                }
                case TPropInfo::kStrings:
                    // Each line of a string list is translated on its own.
                    for (std::string& line : *prop.Strings) line = TranslateText(line, obj, prop.Name);
                    break;
                case TPropInfo::kCollection:
                    for (TPersistent* item : prop.Items) TranslateObject(item);
                    break;
                case TPropInfo::kObject:
                    // The object-property event runs only when RunTranslatorCustom returns false
                    // for that property.
                    if (prop.Object &&
                        !RunTranslatorCustom(false, *this, prop.Object, *FDictionary, prop.Name, nullptr) &&
                        OnCustomObjectPropertyTranslate)
                        OnCustomObjectPropertyTranslate(*this, obj, prop.Name, prop.Object);
                    break;
                case TPropInfo::kInteger:
                    break;
            }
        } catch (...) {
            // One property that fails does not stop the others.
        }
    }
    // After its properties, the whole object is passed to RunTranslatorCustom and then to
    // OnCustomTranslate.
    RunTranslatorCustom(true, *this, obj, *FDictionary, {}, nullptr);
    if (OnCustomTranslate) OnCustomTranslate(*this, obj);
}

void TWtransl::Collect(const std::string& text, const std::string& escaped, bool translated, TPersistent* obj,
                       const std::string& prop) {
    // Texts without a letter or non-ASCII byte are never recorded. Modes 2 and 3 add nothing here.
    if (CollectionMode == 0 || !Qualifies(text)) return;
    if (CollectionMode == 1 && !translated) FCollected.insert(escaped);
    // Mode 4 entries look like "[TForm1]Form1 -> [TButton]Button1.Caption=Open".
    if (CollectionMode == 4 && !translated) FCollected.insert(ObjectPath(obj) + "." + prop + "=" + escaped);
}

std::string TWtransl::TranslateText(const std::string& text, TPersistent* obj, const std::string& prop) {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    // Lookups use the trimmed text. On a miss the untrimmed original is returned unchanged.
    const std::string t = TrimBlanks(text);
    if (t.empty() || !FDictionary) return text;
    const std::string escaped = EscapeControlChars(t);
    const std::string stripped = StripAccelerators(escaped);
    std::string hit;
    std::string hitKey;
    bool found = false, viaStripped = false;
    // Keys are tried in this order, and the first exact hit wins. The lower-cased form is tried
    // only after all three miss.
    for (const std::string* key : {&t, &escaped, &stripped}) {
        if (FDictionary->Exact.Find(*key, hit)) {
            found = true;
            // A hit counts as accelerator-stripped only when stripping actually changed the key.
            viaStripped = key == &stripped && stripped != escaped;
            hitKey = *key;
            break;
        }
    }
    if (!found && FDictionary->Folded.Find(plat::LowerCase(t), hit)) {
        found = true;
        hitKey = plat::LowerCase(t);
    }
    // On a hit, the result is the translation alone, without the original's surrounding blanks.
    std::string result = text;
    if (found) {
        std::string tr = hit;
        // When the original contains control characters, the "%XX" escapes stored in the
        // translation are turned back into them.
        if (HasControlChars(t)) tr = UnescapeControlChars(tr);
        const bool hadAccel = StripAccelerators(t) != t;
        // An original without accelerators gets none. "Open" mapped to "&Oeffnen" yields
        // "Oeffnen", while "&&" pairs stay.
        if (!hadAccel && !viaStripped) tr = RemoveSingleAmpersands(tr);
        bool accept = true;
        // The handler may change the translation or reject it. A rejected hit counts as
        // untranslated for collection.
        if (OnPropertyTranslate) OnPropertyTranslate(*this, obj, prop, text, tr, accept);
        if (accept) result = tr;
        else found = false;
    }
    if (CollectionMode == 3 && found && Qualifies(t)) {
        // Both the matched key and the trimmed text are erased, so neither is reported as unused.
        FCollected.erase(hitKey);
        FCollected.erase(t);
    }
    Collect(t, escaped, found, obj, prop);
    return result;
}

void TWtransl::WriteCollectedStrings() {
    // The entries are copied under the lock.
    std::vector<std::string> entries = CollectedStrings();
    if (CollectionMode == 0 || entries.empty() || LanguageFile.empty()) return;
    // Mode 3 writes unused sources to ".unused"; every other mode writes to ".new".
    std::string name = LanguageFile + (CollectionMode == 3 ? ".unused" : ".new");
    // Mode 0 never overwrites a file. "lang.lng.new" becomes "lang.lng.1.new", then
    // "lang.lng.2.new", and so on. After 99,999 attempts the last candidate is used.
    if (FileMode == 0 && FileExists(name)) {
        const size_t slash = name.find_last_of('/');
        const size_t dot = name.find_last_of('.');
        const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                     ? name.substr(0, dot)
                                     : name;
        const std::string ext = name.substr(stem.size());
        for (int n = 1; n < 100000 && FileExists(name); ++n) name = stem + "." + std::to_string(n) + ext;
    }
    // Only mode 2 appends, and only when the file exists. Otherwise the file is truncated.
    const bool append = FileMode == 2 && FileExists(name);
    std::ofstream out(name, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) return;
    std::string text;
    if (!append) {
        // A new file starts with a [Languages] section that names both languages and makes the
        // target the default.
        text += "[Languages]\r\n$" + FSource + " = #1\r\n$" + FTarget + " = #2 (Default)\r\nDefault = " + FTarget +
                "\r\n\r\n";
    }
    for (const std::string& e : entries) {
        if (e.empty()) continue;
        // Each entry becomes a block in the format LoadFile reads, with an empty target line. It
        // stores no pair until a target text is filled in.
        text += FSource + ":>" + e + "\r\n" + FTarget + ":>\r\n\r\n";
    }
    text += "\r\n";
    // The text is written with CR LF line ends in the system ANSI code page.
    const std::string ansi = plat::Utf8ToAnsi(text);
    out.write(ansi.data(), static_cast<std::streamsize>(ansi.size()));
}

}  // namespace lumo
