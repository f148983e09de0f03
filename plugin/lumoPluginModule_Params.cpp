// Module parameters readable and writable by name ("GET-MODULE-PARAMETER", "SET-MODULE-PARAMETER"),
// including the custom parameters kept in the instance's parameter holder.
#include <fstream>
#include <iterator>

#include "platform/CodePage.h"
#include "plugin/lumoPluginModule.h"
#include "plugin/lumoPluginText.h"

namespace {

// Keeps only the low 32 bits of v and reads them as a signed value, so 0xFFFFFFFF comes out as -1
// and 0x100000005 as 5.
plat::Variant Int(uint64_t v) { return plat::Variant(static_cast<int32_t>(static_cast<uint32_t>(v))); }

// True when one of the process's command-line arguments is exactly arg.
bool HasCommandLineArg(const std::string& arg) {
    // The Linux proc file holds the arguments separated by NUL bytes; when it cannot be read the
    // string stays empty and the loop finds nothing.
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t start = 0;
    bool first = true;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        // The first entry is the program itself and is never matched; compare over exactly end -
        // start characters is 0 only for an argument equal to arg, so "/TESTTRANSLX" does not
        // match "/TESTTRANSL".
        if (!first && all.compare(start, end - start, arg) == 0) return true;
        first = false;
        start = end + 1;
    }
    return false;
}

// "ParserItemName", "ParserItemDesc", "ParserItemType": the prefix is compared exactly and followed by up
// to three decimal digits.
constexpr size_t kItemPrefixLen = 14;

// The part of a custom parameter name after "Custom" with one leading ':', '_' or blank removed; empty
// when the name is not a custom parameter name.
std::string CustomRest(const std::string& name) {
    // The prefix test is case-sensitive, unlike the SameText tests on fixed names: "Custom_Port"
    // gives "Port", "Custom::x" gives ":x", and "Custom:" gives an empty rest, which reads as no
    // custom name.
    if (name.compare(0, 6, "Custom") != 0) return {};
    std::string rest = name.substr(6);
    if (!rest.empty() && (rest[0] == ':' || rest[0] == '_' || rest[0] == ' ')) rest.erase(0, 1);
    return rest;
}

// Holds the write side of the lock for one scope, so EndWrite runs even when the guarded
// assignment throws.
struct TWriteGuard {
    common::TMultiReadExclusiveWriteSync& Lock;
    explicit TWriteGuard(common::TMultiReadExclusiveWriteSync& l) : Lock(l) { Lock.BeginWrite(); }
    ~TWriteGuard() { Lock.EndWrite(); }
    TWriteGuard(const TWriteGuard&) = delete;
    TWriteGuard& operator=(const TWriteGuard&) = delete;
};

// Only rests of up to two characters can be indexes: "7" gives 7 and "42" gives 42, while "123" or
// "Port" give -1 and are looked up by name. Because -1 is the "by name" answer, a rest of "-1" is
// also looked up by name.
int32_t CustomIndex(const std::string& rest) {
    if (rest.size() >= 3) return -1;
    return lumo::ParseInt32(rest).value_or(-1);
}

}  // namespace

// Names are matched case-insensitively in this fixed order and the first match wins; any unknown
// name reads as an empty Variant.
plat::Variant TlumoPlugin::GetModuleParameter(const std::string& name) {
    auto is = [&](const char* n) { return plat::SameText(name, n); };
    if (is("LogTitle")) return plat::Variant(Caption());
    if (is("Description")) return plat::Variant(FModuleName);
    if (is("EventsSupported")) return plat::Variant(FEventsSupported);
    if (is("CustomCommands")) return plat::Variant(FCustomCommands.DescriptionText());
    if (is("TranslatorComponentProperties")) {
        std::string text;
        if (FTranslator)
            for (const auto& p : FTranslator->ComponentProperties) text += p + "\r\n";
        return plat::Variant(text);
    }
    if (is("ParserItems")) return plat::Variant(ParserItemsToText());
    if (is("ModuleType")) return Int(FCapabilities);
    if (is("ModuleEnabled")) return Int(GetEnabledStates());
    if (is("ModuleDllHandle")) return Int(FModuleHandle);
    if (is("ModuleLoadCount")) return plat::Variant(FLoadCount.load());
    if (is("ModuleIndex")) return Int(FHostID.load());
    if (is("ModulePluginHandle")) return Int(FHandle);
    if (is("ModulePath")) return plat::Variant(FModuleDir);
    if (is("ModuleDataPath")) return plat::Variant(ModuleDataPath("", false));
    if (is("AppDataPath")) return plat::Variant(AppDataPath());
    if (is("ModuleName")) return plat::Variant(FModuleFile);
    if (is("ModuleLoadForConfig")) return Int(FConfigID);
    if (is("ModuleConfigId")) return plat::Variant(ModuleConfigId());
    if (is("ApplicationFullName")) return plat::Variant(FApplicationName);
    if (is("INIFile")) return plat::Variant(StoreLocation().IniFile);
    if (is("ModuleRegistryRoot1")) return Int(FRegistryRoot1);
    if (is("ModuleRegistryRoot2")) return Int(FRegistryRoot2);
    if (is("ModuleRegistryPath")) return plat::Variant(RegistryPath());
    if (is("INISectionPrefix")) return plat::Variant(StoreLocation().IniSectionPrefix);
    if (is("DisplayFullVersion")) return plat::Variant(FVersionText);
    if (is("ParserItemsCount")) return Int(FParserItems.size());
    if (is("DataSourceLoadFor")) return plat::Variant(FDataSourceLoad);
    if (is("TerminateNow")) return plat::Variant(FUnloaded.load());
    if (is("IsTemporaryLoad")) return plat::Variant(FTemporaryLoad != 0);
    if (is("ParentApp")) return Int(FHostModule);
    if (is("OWNER-FORM")) return Int(FOwnerForm);
    // The command line is read again on each query of this name.
    if (is("TESTTRANSL")) return plat::Variant(HasCommandLineArg("/TESTTRANSL"));

    // Unlike the fixed names, these prefixes are compared case-sensitively; a name shorter than 14
    // characters yields the whole name here and matches none of them.
    const std::string prefix = name.substr(0, kItemPrefixLen);
    if (prefix == "ParserItemName" || prefix == "ParserItemDesc" || prefix == "ParserItemType") {
        // Up to three characters after the prefix are parsed: "ParserItemName12" reads item 12,
        // "ParserItemName1234" reads item 123, and a bare "ParserItemName" parses nothing and
        // reads as empty.
        std::optional<int32_t> n = lumo::ParseInt32(name.substr(kItemPrefixLen, 3));
        // An index outside the declared items reads as nothing, like a name that is not a number.
        if (!n || *n < 0 || *n >= ParserItemCount()) return {};
        const TParserItem& item = FParserItems[static_cast<size_t>(*n)];
        if (prefix == "ParserItemName") return plat::Variant(item.Name);
        if (prefix == "ParserItemDesc") return plat::Variant(item.Caption);
        // Only "ParserItemType" reaches this line.
        return Int(item.DataType);
    }
    // Custom names are tried last, so "CustomCommands" is always answered by its fixed entry above
    // and never as custom parameter "Commands".
    std::string rest = CustomRest(name);
    if (!rest.empty()) return GetCustomParameter(rest);
    return {};
}

// Returns true for every recognised name, even when nothing is stored
// (TranslatorComponentProperties without a translator); false for unknown names and for integer
// values that cannot be converted.
bool TlumoPlugin::SetModuleParameter(const std::string& name, const plat::Variant& value) {
    auto is = [&](const char* n) { return plat::SameText(name, n); };
    if (is("LogTitle")) {
        SetCaption(value.AsStringOrEmpty());
        return true;
    }
    // The module name and the command list are read by GetModuleInfo without the command lock.
    if (is("Description")) {
        // The text is converted before taking the write lock, so the lock is held only for the
        // assignment.
        std::string text = value.AsStringOrEmpty();
        TWriteGuard guard(FLock);
        FModuleName = std::move(text);
        return true;
    }
    if (is("EventsSupported")) {
        FEventsSupported = value.AsStringOrEmpty();
        return true;
    }
    if (is("CustomCommands")) {
        std::string text = value.AsStringOrEmpty();
        TWriteGuard guard(FLock);
        FCustomCommands.AddFromText(text);
        return true;
    }
    if (is("TranslatorComponentProperties")) {
        // Splits at ';' or '|' and skips empty pieces, adding to the existing properties:
        // "Caption;;Hint|Text" adds Caption, Hint and Text.
        if (FTranslator)
            for (const std::string& part : lumo::SplitFieldsAny(value.AsStringOrEmpty(), ";|"))
                if (!part.empty()) FTranslator->ComponentProperties.push_back(part);
        return true;
    }
    if (is("ParserItems")) {
        ParserItemsFromText(value.AsStringOrEmpty(), true);
        return true;
    }
    if (is("ModuleType")) {
        // Any exception from the conversion leaves FCapabilities unchanged and turns into false.
        try {
            FCapabilities = StatesFromMask(value.AsInt64(), false);
            return true;
        } catch (...) {
            return false;
        }
    }
    if (is("OWNER-FORM")) {
        try {
            // Only the low 32 bits of the value are kept.
            FOwnerForm = static_cast<uint32_t>(value.AsInt64());
            return true;
        } catch (...) {
            return false;
        }
    }
    if (is("SUBSCRIBE-FOR-DATA")) {
        try {
            // Only the low byte is kept: 0x1FF stores 0xFF and 256 stores 0.
            FSubscribeForData = static_cast<uint8_t>(value.AsInt64() & 0xFF);
            return true;
        } catch (...) {
            return false;
        }
    }
    std::string rest = CustomRest(name);
    // A custom write answers true whenever the name has a rest, since SetCustomParameter returns
    // true on each path that does not throw.
    if (!rest.empty()) return SetCustomParameter(rest, value);
    return false;
}

// Works under the holder's read lock; "COUNT" (case-sensitive) gives the item count, a short
// number gives the item at that position, anything else the item of that name. A missing item
// reads as Null, not empty.
plat::Variant TlumoPlugin::GetCustomParameter(const std::string& rest) {
    lumo::TlumoThreadParamsList& holder = ParamsHolder();
    lumo::TlumoParamsList* list = holder.LockListRead();
    plat::Variant result = plat::Variant::Null();
    try {
        if (rest == "COUNT") {
            result = plat::Variant(list->GetCount());
        } else {
            int32_t index = CustomIndex(rest);
            if (index == -1) {
                if (lumo::TlumoParamsListItem* item = list->Find(rest)) result = item->Value;
            } else if (lumo::TlumoParamsListItem* item = list->GetItem(index)) {
                result = item->Value;
            }
        }
    } catch (...) {
        // The read lock is released before the exception goes on, so a failing lookup does not
        // leave the holder locked.
        holder.UnlockListRead();
        throw;
    }
    holder.UnlockListRead();
    return result;
}

// Writing "COUNT" clears the whole list whatever the value. A name stores or creates its item; an
// index only updates an item that exists, marks it assigned, and an index with no item changes
// nothing yet still answers true.
bool TlumoPlugin::SetCustomParameter(const std::string& rest, const plat::Variant& value) {
    lumo::TlumoThreadParamsList& holder = ParamsHolder();
    lumo::TlumoParamsList* list = holder.LockList();
    try {
        if (rest == "COUNT") {
            list->Clear();
        } else {
            int32_t index = CustomIndex(rest);
            if (index == -1) {
                list->SetValue(rest, value, true);
            } else if (lumo::TlumoParamsListItem* item = list->GetItem(index)) {
                item->Value = value;
                item->State = lumo::kStateAssigned;
            }
        }
    } catch (...) {
        holder.UnlockList();
        throw;
    }
    holder.UnlockList();
    return true;
}
