/*
 * Keeps one process-wide list of custom translators and picks one of them for each request.
 * RegisterTranslatorCustom appends an entry with its name lowered. RunTranslatorCustom scans the
 * list in registration order under the list's mutex, then calls the chosen entry's Translate after
 * releasing the mutex. The text resources translator is created together with the list on first
 * use, so it comes before every registered entry and is the one chosen for whole objects deriving
 * from TCustomTextResources.
 */
#include "plugin/TWtranslatorCustoms.h"
#include "platform/CodePage.h"

#include <mutex>
#include <vector>

#include "plugin/CustomTextResources.h"
#include "plugin/TWtranslator.h"
#include "plugin/lumoPluginText.h"

namespace lumo {
namespace {

struct TCustomList {
    std::mutex Lock;
    std::vector<std::unique_ptr<TWtranslatorCustom>> Items;
};

TCustomList& Customs() {
    // The list is allocated on the heap and never deleted, so entries stay valid for the life of
    // the process; initialising the function-local static is thread-safe.
    static TCustomList* list = [] {
        auto* l = new TCustomList;
        auto t = std::make_unique<TWtranslatorCustomTextResources>();
        t->Name = "*";
        t->TargetClass = "TCustomTextResources";
        l->Items.push_back(std::move(t));
        return l;
    }();
    return *list;
}

}  // namespace

void RegisterTranslatorCustom(std::unique_ptr<TWtranslatorCustom> translator, const std::string& name,
                              const std::string& targetClass) {
    if (!translator) return;
    // An empty name stays empty, which makes the entry serve object-valued properties rather than
    // whole objects.
    translator->Name = plat::LowerCase(name);
    translator->TargetClass = targetClass;
    TCustomList& l = Customs();
    std::lock_guard<std::mutex> lk(l.Lock);
    l.Items.push_back(std::move(translator));
}

bool RunTranslatorCustom(bool named, TWtransl& translator, TPersistent* obj, TWtranslLanguagesList& dictionary,
                         const std::string& prop, TPersistent* strings) {
    if (!obj) return false;
    TWtranslatorCustom* found = nullptr;
    {
        TCustomList& l = Customs();
        std::lock_guard<std::mutex> lk(l.Lock);
        for (const auto& t : l.Items) {
            // A named lookup skips entries without a name, and an unnamed lookup skips entries
            // with one.
            if (named != !t->Name.empty()) continue;
            // An empty TargetClass matches any object, but only in a named lookup, so an unnamed
            // entry with no class never matches.
            if (t->TargetClass.empty() ? named : obj->InheritsFrom(t->TargetClass)) {
                found = t.get();
                break;
            }
        }
    }
    // Entries are never removed, so the one found outlives the call made outside the list's lock.
    return found && found->Translate(translator, obj, dictionary, prop, strings);
}

bool TWtranslatorCustomTextResources::Translate(TWtransl& translator, TPersistent* obj, TWtranslLanguagesList&,
                                                const std::string&, TPersistent*) {
    auto* res = dynamic_cast<TCustomTextResources*>(obj);
    if (!res) return false;
    // A second call leaves the texts alone but still reports the object as handled.
    if (res->Translated()) return true;
    // TranslateText expects the caller to hold the translator's lock; obj and "Texts" are passed
    // on as the origin of each text for events and collection.
    for (std::string* t : res->Texts()) *t = translator.TranslateText(*t, obj, "Texts");
    res->SetTranslated(true);
    return true;
}

}  // namespace lumo
