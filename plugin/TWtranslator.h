// TWtransl: translates the texts of a component tree (or one text) from language files.
//
// Language file (text; lines end at LF or CR LF; blanks at both ends of a line are ignored):
//
//   //Encoding=utf-8            directives, honoured among the first 19 lines (see below)
//   [Languages]
//   Default=DE                  the default target language
//   $EN=English                 "$" + code = the language's name
//   $DE=Deutsch
//
//   EN:>&Open                   a block: consecutive non-empty lines, ended by an empty line;
//   DE:>Ö&ffnen                 "<code>:>" gives the text in that language (prefix case-sensitive)
//
//   EN:>First line%0D%0ASecond  characters below 32 are written as "%" and two hex digits
//   DE:>Erste Zeile%0D%0AZweite
//                               (a block with no empty line after it at the end of the file is ignored)
//
// Directives (the first 50 characters of a trimmed line, any letter case): "//filenew", "//filerewrite",
// "//fileappend" (file mode 0, 1, 2); "//saveuntr", "//saveall", "//saveunused", "//saveuntrobj"
// (collection mode 1..4); lines containing "Encoding=" (utf-8 1, utf-16 2, unicode 3; anything else
// keeps 0, the code page), "BiDiMode=" (righttoleft 1, righttoleftnoalign 2, righttoleftreadingonly 3),
// "Locale=" (decimal or 0x hex) and "Charset=" (windows-1250 ... chinesebig5: character set and code
// page). Other lines beginning with "//" are comments.
//
// Lookup of one text t (trimmed): t, then t with control characters escaped, then that without its
// accelerator marks ("&" before the first "&&"), in the exact list; then t in lower case in the folded
// list. A hit through the stripped key keeps the translation's own "&"; a text without accelerator mark
// loses the translation's single "&" ("&&" stays).
//
// Loading and translating run under the translator's lock. The dictionary stays loaded until 20 s after
// the last translation (release timer on the thread that first translated; freed under the same lock).
// The pair count is the total over every file read; -1 when no file could be read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/lumoHashList.h"
#include "plugin/lumoComponent.h"

namespace common {
class TlumoTimerEx;
}

namespace lumo {

// The dictionary: source text -> translated text, exact and with lower-case keys.
class TWtranslLanguagesList {
public:
    common::TlumoStringWideStringHashList Exact{true};
    common::TlumoStringWideStringHashList Folded{true};
    void Clear() {
        Exact.Clear();
        Folded.Clear();
    }
};

class TWtransl : public TComponent {
public:
    static constexpr uint32_t kReleaseMs = 20000;
    static constexpr int32_t kTagNoProperties = 9998;  // its properties are not translated
    static constexpr int32_t kTagSkip = 9999;           // skipped with all it owns
    static constexpr int32_t kTagCustomOnly = 9997;     // only OnCustomTranslate runs for it

    explicit TWtransl(TComponent* owner = nullptr);
    ~TWtransl() override;

    std::string ClassName() const override { return "TWtransl"; }
    bool InheritsFrom(const std::string& cls) const override { return cls == "TWtransl" || TComponent::InheritsFrom(cls); }

    // ---- published ----
    std::vector<std::string> ComponentProperties{"CAPTION", "HINT", "TEXT", "TITLE", "CAPTIONS"};
    std::string LanguageFile = "app.lng";  // several files separated by "|"
    std::function<void(TWtransl&, TPersistent* obj, const std::string& prop, const std::string& from,
                       std::string& to, bool& accept)>
        OnPropertyTranslate;
    std::function<void(TWtransl&, TPersistent* obj)> OnCustomTranslate;
    std::function<void(TWtransl&)> OnBeforeTranslate;
    std::function<void(TWtransl&)> OnAfterTranslate;
    std::function<void(TWtransl&, TPersistent* obj, const std::string& prop, TPersistent* value)>
        OnCustomObjectPropertyTranslate;
    std::function<void(TWtransl&, TPersistent* obj, bool& allow)> OnBeforeTranslateComponent;

    // ---- operations ----
    // Translates a component tree or one text in place, or with neither makes the target the current
    // language. Empty target: the language files' default; empty source: the current language. True when
    // something was done (pairs were loaded or a collection mode is set).
    bool Translate(const std::string& target, TPersistent* component, std::string* text,
                   const std::string& source = {});
    // Reads the language files in order; from each existing one takes "Default" and adds "code,name"
    // per "$" entry to list; stops after the first file that has such an entry. Returns the default.
    std::string DefaultLanguage(std::vector<std::string>* list = nullptr);
    // One text, against the loaded dictionary (translator lock held by the caller, or no dictionary:
    // unchanged). obj and prop name where the text came from (for events and collection).
    std::string TranslateText(const std::string& text, TPersistent* obj = nullptr, const std::string& prop = {});
    // What the release timer does: frees the dictionary and forgets what was loaded, under the lock.
    void ReleaseDictionary();

    std::string CurrentLanguage();
    void SetCurrentLanguage(const std::string& lang);

    // ---- state, for the module and tests ----
    int PairCount();                 // -1 when no file could be read
    bool DictionaryLoaded();
    bool ReleaseTimerActive();
    std::vector<std::string> CollectedStrings();
    int CollectionMode = 0;  // 0 none, 1 untranslated, 2 all, 3 pairs never met, 4 untranslated with path
    int FileMode = 0;        // 0 new numbered file, 1 overwrite, 2 append
    int Encoding = 0;        // 0 code page, 1 UTF-8, 2 "utf-16", 3 "unicode"
    int Charset = 1;
    int CodePage = 0;        // 0: the system code page
    int BiDiMode = 0;
    int Locale = 0;
    const std::string& SourceLanguage() const { return FSource; }
    const std::string& TargetLanguage() const { return FTarget; }
    // Writes the collected strings now (done at destruction when a collection mode is set).
    void WriteCollectedStrings();

private:
    void Load(const std::string& source, const std::string& target);
    void LoadFile(const std::string& text, const std::string& source, const std::string& target);
    void TranslateObject(TPersistent* obj);
    void WalkOwned(TComponent* c);
    void Collect(const std::string& text, const std::string& escaped, bool translated, TPersistent* obj,
                 const std::string& prop);
    void StartReleaseTimer();

    std::recursive_mutex FLock;
    std::unique_ptr<TWtranslLanguagesList> FDictionary;
    std::string FLoadedKey;
    int FPairCount = -1;
    std::string FCurrentLanguage;
    std::string FSource, FTarget;
    std::set<std::string> FCollected;
    int FThreadLocale = 0;
    common::TlumoTimerEx* FReleaseTimer = nullptr;
};

// Escape form used in language files: characters below 32 as "%" and two upper-case hex digits.
std::string EscapeControlChars(const std::string& text);
// "&" accelerator marks removed up to the first "&&" (that and everything after it stay).
std::string StripAccelerators(const std::string& text);

}  // namespace lumo
