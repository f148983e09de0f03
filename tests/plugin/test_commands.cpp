// The command dispatcher: built-in commands, module parameters, custom parameters and commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/Module.h"
#include "tests/plugin/test_module_host.h"

using namespace testhost;

// ---- load and unload ----------------------------------------------------------------------------------

TEST_F(ModuleTest, LoadAndUnloadNest) {
    // The two counters track how often the load and unload events run, which is separate from the
    // nesting count the plugin keeps.
    int loads = 0, unloads = 0;
    Plugin->OnLoad = [&](TlumoPlugin&, lumo::TPluginCallRec*, int32_t&) { ++loads; };
    Plugin->OnUnload = [&](TlumoPlugin&, lumo::TPluginCallRec*, int32_t&) { ++unloads; };
    auto c = Call();
    // Each row is one command and the state after it: the nesting count, whether the instance
    // reports itself unloaded, and the running totals of events. The load event runs only when the
    // count goes from 0 to 1, and the unload event only when it comes back to 0. An extra UNLOAD
    // at 0 leaves the count at 0 and raises nothing. The next LOAD runs the load event again, so
    // loads goes to 2.
    const struct {
        const char* cmd;
        int32_t count;
        bool unloaded;
        int loads, unloads;
    } steps[] = {
        {"LOAD", 1, false, 1, 0},   {"LOAD", 2, false, 1, 0},   {"UNLOAD", 1, false, 1, 0},
        {"UNLOAD", 0, true, 1, 1},  {"UNLOAD", 0, true, 1, 1},  {"LOAD", 1, false, 2, 1},
    };
    for (const auto& s : steps) {
        // The same command name repeats in the table, so a failure names the command of the step
        // it came from.
        SCOPED_TRACE(s.cmd);
        EXPECT_EQ(c->Command(s.cmd), 0);
        EXPECT_EQ(Plugin->LoadCount(), s.count);
        EXPECT_EQ(Plugin->Unloaded(), s.unloaded);
        EXPECT_EQ(loads, s.loads);
        EXPECT_EQ(unloads, s.unloads);
    }
}

TEST_F(ModuleTest, LoadTakesHostValuesAndUnloadSavesOnlyForANewIniFile) {
    int saves = 0;
    Plugin->OnSaveSettingsNow = [&](TlumoPlugin&) { ++saves; };
    Plugin->FOptions = 0x04;
    auto c = Call();
    // The host ID is written into the call record itself, not set as a named value; it comes back
    // below as ModuleIndex 17.
    RecSet<uint32_t>(&c->Rec, rec::HostID, 17);
    c->Set("REGISTRY-PATH", plat::Variant("Software\\Maker\\Host\\Meters"));
    // The config ID is the text inside the braces after "cfg:", so "{cfg:Main}" yields "Main".
    c->Set("INI-SECTION-PREFIX", plat::Variant("{cfg:Main}"));
    // Only the low 32 bits of the config ID survive: 0x100000007 becomes ModuleLoadForConfig 7.
    c->Set("CONFIG-ID", plat::Variant(static_cast<long long>(0x100000007LL)));
    c->Set("INI-FILE", plat::Variant("a.ini"));
    ASSERT_EQ(c->Command("LOAD"), 0);
    EXPECT_EQ(Plugin->HostID(), 17u);
    const struct {
        const char* param;
        plat::Variant expected;
    } cases[] = {
        {"ModuleRegistryPath", plat::Variant("Software\\Maker\\Host\\Meters")},
        {"ModuleConfigId", plat::Variant("Main")},
        {"ModuleLoadForConfig", plat::Variant(7)},
        {"INIFile", plat::Variant("a.ini")},
        {"ModuleIndex", plat::Variant(17)},
    };
    for (const auto& tc : cases) EXPECT_EQ(Plugin->GetModuleParameter(tc.param), tc.expected) << tc.param;

    // A second LOAD with the same INI file only nests. The two UNLOADs bring the count back to 0
    // and save nothing, because the INI file did not change.
    c->Set("INI-FILE", plat::Variant("a.ini"));
    ASSERT_EQ(c->Command("LOAD"), 0);
    ASSERT_EQ(c->Command("UNLOAD"), 0);
    ASSERT_EQ(c->Command("UNLOAD"), 0);
    EXPECT_EQ(saves, 0) << "same INI file: nothing saved";
    // Here the INI file given to the UNLOAD differs from the stored one. That triggers exactly one
    // save, and the new name becomes the module's INIFile.
    ASSERT_EQ(c->Command("LOAD"), 0);
    c->Set("INI-FILE", plat::Variant("b.ini"));
    ASSERT_EQ(c->Command("UNLOAD"), 0);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(Plugin->GetModuleParameter("INIFile"), plat::Variant("b.ini"));
}

// "HANDLE" is a number from the host: only a handle of a loaded module is used to look up the host's
// functions; any other number counts as no host module.
// "LOAD" reports an error of its event with -3 and a log line; "UNLOAD" swallows the errors of its events
// and reports one of its own with -3 without a log line.
TEST_F(ModuleTest, LoadAndUnloadWhenAnEventRaises) {
    // The load event raises on every LOAD, so the first LOAD below must still count even though it
    // reports -3.
    Plugin->OnLoad = [](TlumoPlugin&, lumo::TPluginCallRec*, int32_t&) { throw std::runtime_error("load failed"); };
    int unloadRuns = 0;
    Plugin->OnUnload = [&](TlumoPlugin&, lumo::TPluginCallRec*, int32_t&) {
        ++unloadRuns;
        throw std::runtime_error("unload failed");
    };
    // The save raises as well. It only runs from the UNLOAD below, whose INI file differs from the
    // stored one.
    Plugin->OnSaveSettingsNow = [](TlumoPlugin&) { throw std::runtime_error("save failed"); };
    auto c = Call();
    EXPECT_EQ(c->Command("LOAD"), -3);
    EXPECT_NE(LogText().find("{LOAD} load failed"), std::string::npos) << LogText();
    EXPECT_EQ(Plugin->LoadCount(), 1) << "the load counts: one UNLOAD balances it";
    // Every later log check compares against this text, so any new line written by the unload path
    // would show up as a difference.
    const std::string logAfterLoad = LogText();

    c->Set("INI-FILE", plat::Variant("new.ini"));  // a new INI file: the save runs and raises
    // The unload event and the save both raise, yet UNLOAD returns 0. The count still drops and
    // the new INI file name is still stored.
    EXPECT_EQ(c->Command("UNLOAD"), 0);
    EXPECT_EQ(unloadRuns, 1);
    EXPECT_TRUE(Plugin->Unloaded());
    EXPECT_EQ(Plugin->GetModuleParameter("INIFile"), plat::Variant("new.ini"));
    EXPECT_EQ(LogText(), logAfterLoad) << "errors of the unload events are not logged";

    // An error of "UNLOAD" itself (an "INI-FILE" that is no text): -3, not logged.
    Plugin->OnLoad = nullptr;
    EXPECT_EQ(c->Command("LOAD"), 0);
    // An array is not text, so UNLOAD fails on reading INI-FILE itself. It returns -3 but still
    // leaves the count at 0, as the last check shows.
    c->Set("INI-FILE", plat::Variant::Array({plat::Variant(1), plat::Variant(2)}));
    EXPECT_EQ(c->Command("UNLOAD"), -3);
    EXPECT_EQ(LogText(), logAfterLoad);
    EXPECT_EQ(Plugin->LoadCount(), 0);
}

TEST_F(ModuleTest, LoadUsesOnlyAHandleOfALoadedModule) {
    // The empty name gives the handle of the running program, the one number in the table that
    // belongs to a loaded module.
    const uint32_t self = Addr(plat::GetModuleHandleByName(""));
    ASSERT_NE(self, 0u);
    const struct {
        const char* name;
        uint32_t handle;
        uint32_t parentApp;
    } cases[] = {
        {"unmapped", 0x1000u, 0},
        {"high garbage", 0xDEADBEE0u, 0},
        {"heap address", Addr(Plugin), 0},
        {"main program", self, self},
    };
    // Only the main program's handle is taken as the parent application. Unmapped, out-of-range
    // and heap addresses all leave ParentApp at 0.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = Call();
        // The variant holds a signed 32-bit value, so handles above 0x7FFFFFFF travel as negative
        // numbers and are cast back when read.
        c->Set("HANDLE", plat::Variant(static_cast<int32_t>(tc.handle)));
        ASSERT_EQ(c->Command("LOAD"), 0);
        EXPECT_EQ(static_cast<uint32_t>(Plugin->GetModuleParameter("ParentApp").AsInt64()), tc.parentApp);
        char byte = 0;
        EXPECT_EQ(Plugin->SendData(1, 2, 1, &byte, 3), -1) << "this program offers no send function";
        // UNLOAD balances the LOAD, so every case starts from a count of 0.
        ASSERT_EQ(c->Command("UNLOAD"), 0);
    }
}

TEST_F(ModuleTest, LoadWithANewLanguageAppliesIt) {
    int changed = 0;
    Plugin->OnLanguageChanged = [&](TlumoPlugin&) { ++changed; };
    auto c = Call();
    // "EN" matches the language the instance already has, so this LOAD must not raise the change
    // event.
    c->Set("LANGUAGE", plat::Variant("EN"));
    ASSERT_EQ(c->Command("LOAD"), 0);
    EXPECT_EQ(changed, 0) << "the current language again";
    c->Set("LANGUAGE", plat::Variant("DE"));
    ASSERT_EQ(c->Command("LOAD"), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Plugin->Language(), "DE");
}

// ---- dispatch -----------------------------------------------------------------------------------------

TEST_F(ModuleTest, CommandNamesAreCaseSensitive) {
    auto c = Call();
    // Command names must match exactly: "load" is no built-in, and with no OnCommand handler an
    // unknown name returns -2 without loading.
    EXPECT_EQ(c->Command("load"), -2);
    EXPECT_EQ(Plugin->LoadCount(), 0);
    std::string seen;
    // Once a handler is set, an unknown name such as "Items" reaches it unchanged, and the value
    // it writes to r becomes the command's result.
    Plugin->OnCommand = [&](TlumoPlugin&, const std::string& cmd, int32_t& r, lumo::TPluginCallRec*) {
        seen = cmd;
        r = 5;
    };
    EXPECT_EQ(c->Command("Items"), 5);
    EXPECT_EQ(seen, "Items");
}

TEST_F(ModuleTest, NestedCommandFailsAndTheInstanceStaysUsable) {
    int32_t inner = 0;
    // The handler runs a second command on a new call while the outer EVENT is still in progress.
    // That inner command is refused, while the outer one keeps the handler's 9.
    Plugin->OnEvent = [&](TlumoPlugin&, const std::string&, int32_t& r, lumo::TPluginCallRec*) {
        auto again = Call();
        inner = again->Command("ITEMS");
        r = 9;
    };
    auto c = Call();
    c->Set("EVENT-TYPE", plat::Variant("PORT-OPEN"));
    EXPECT_EQ(c->Command("EVENT"), 9);
    EXPECT_EQ(inner, -3);
    EXPECT_NE(LogText().find("{ITEMS} Nested plugin commands are not allowed"), std::string::npos);
    // After the nested refusal the guard is released, so the same command succeeds once the outer
    // call has returned.
    EXPECT_EQ(c->Command("ITEMS"), 0);
}

TEST_F(ModuleTest, EventCommand) {
    auto c = Call();
    // EVENT needs an EVENT-TYPE and returns -1 without one. With a type but no handler it succeeds
    // with 0.
    EXPECT_EQ(c->Command("EVENT"), -1) << "without EVENT-TYPE";
    c->Set("EVENT-TYPE", plat::Variant("PORT-OPEN"));
    EXPECT_EQ(c->Command("EVENT"), 0) << "without a handler";
    Plugin->OnEvent = [&](TlumoPlugin&, const std::string& type, int32_t&, lumo::TPluginCallRec*) {
        throw std::runtime_error("failed on\r\n" + type);
    };
    // A handler that raises gives -3. In the log, the CR and the LF of its message each become one
    // blank, hence the two blanks before PORT-OPEN.
    EXPECT_EQ(c->Command("EVENT"), -3);
    EXPECT_EQ(LogText(), "\x01{EVENT} failed on  PORT-OPEN\r\n") << "one line, breaks become blanks";
}

TEST_F(ModuleTest, MessageWindowAndOwnerFormAreTakenFromAnyCommand) {
    auto c = Call();
    // OWNER-FORM is picked up even by a command unrelated to it, and is then readable as a module
    // parameter under the same name.
    c->Set("OWNER-FORM", plat::Variant(1234));
    EXPECT_EQ(c->Command("EVENTS-SUPPORT"), 0);
    EXPECT_EQ(Plugin->GetModuleParameter("OWNER-FORM"), plat::Variant(1234));
}

// ---- SET-STATE ----------------------------------------------------------------------------------------

TEST_F(ModuleTest, SetState) {
    // The variable starts at a value no call in the test sends, so each check below shows that the
    // handler really ran and what it got.
    uint8_t changedSeen = 0xEE;
    Plugin->OnChangeState = [&](TlumoPlugin&, uint8_t changed) { changedSeen = changed; };
    auto c = Call();
    // Each line reads "id;name;full name". "x;bad" has no numeric id and is dropped, and empty
    // lines are skipped. The last line ends with a bare LF and is still read, so the sources are 3
    // and 12. ConfigLine keeps the whole original line.
    c->Set("DATA-SOURCES-IN-CFG", plat::Variant("3;COM1;Serial port 1\r\nx;bad\r\n\r\n12;TCP\n"));
    c->Set("DATA-SOURCE-LOAD", plat::Variant("3"));
    // RESULT 1 enables the states flagged in DataFlags: 0x06 turns on both bits, and the handler
    // receives the same 0x06.
    c->Set("RESULT", plat::Variant(1));
    RecSet<uint8_t>(&c->Rec, rec::DataFlags, 0x06);
    EXPECT_EQ(c->Command("SET-STATE"), 0);
    EXPECT_EQ(changedSeen, 0x06);
    EXPECT_EQ(Plugin->GetEnabledStates(), 0x06);
    ASSERT_EQ(Plugin->DataSources().size(), 2u) << "the line without a number is skipped";
    EXPECT_EQ(Plugin->DataSources()[0].DataSourceID, 3u);
    EXPECT_EQ(Plugin->DataSources()[0].DataSourceName, "COM1");
    EXPECT_EQ(Plugin->DataSources()[0].DataSourceFullName, "Serial port 1");
    EXPECT_EQ(Plugin->DataSources()[0].ConfigLine, "3;COM1;Serial port 1");
    EXPECT_EQ(Plugin->DataSources()[1].DataSourceID, 12u);
    EXPECT_EQ(Plugin->GetModuleParameter("DataSourceLoadFor"), plat::Variant("3"));

    // DataFlags 0: no state changes, the handler still runs.
    RecSet<uint8_t>(&c->Rec, rec::DataFlags, 0);
    // With no flagged bits nothing changes, but the handler still runs and sees 0.
    c->Set("RESULT", plat::Variant(0));
    EXPECT_EQ(c->Command("SET-STATE"), 0);
    EXPECT_EQ(changedSeen, 0);
    EXPECT_EQ(Plugin->GetEnabledStates(), 0x06);
    // Value other than 1 clears the flagged states.
    RecSet<uint8_t>(&c->Rec, rec::DataFlags, 0x02);
    EXPECT_EQ(c->Command("SET-STATE"), 0);
    EXPECT_EQ(Plugin->GetEnabledStates(), 0x04);

    auto noResult = Call();
    // Called without a RESULT item, SET-STATE fails with -1 before doing anything.
    EXPECT_EQ(noResult->Command("SET-STATE", false), -1);
}

// ---- items --------------------------------------------------------------------------------------------

TEST_F(ModuleTest, ItemsAndSetItems) {
    auto c = Call();
    EXPECT_EQ(c->Command("ITEMS", false), -1) << "without a RESULT item";
    int before = 0;
    // The hook runs before the list is written out, so the item it adds is already part of this
    // RESULT.
    Plugin->OnBeforeGetParserItems = [&](TlumoPlugin& p) {
        ++before;
        p.AddParserItem("V", "Value", 5, "x");
    };
    EXPECT_EQ(c->Command("ITEMS"), 0);
    EXPECT_EQ(before, 1);
    // Type 5 prints as "Float", and the caption comes before the name: the item added as ("V",
    // "Value", 5, "x") reads "Value|V|Float|x".
    EXPECT_EQ(c->Get("RESULT"), plat::Variant("Value|V|Float|x"));

    int changed = 0;
    Plugin->OnItemsChanged = [&](TlumoPlugin&) { ++changed; };
    c->Set("ITEMS", plat::Variant(5));
    EXPECT_EQ(c->Command("SET-ITEMS"), -1) << "ITEMS must be a text";
    // The second line has only two fields. The text read back pads it with an empty type and an
    // empty extra field, and no CRLF follows the last line.
    c->Set("ITEMS", plat::Variant("A|B|Integer\r\nC|D"));
    EXPECT_EQ(c->Command("SET-ITEMS"), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Plugin->ParserItemsToText(), "A|B|Integer|\r\nC|D||");
}

TEST(ParserItems, FromTextAndToText) {
    // An unknown or wrongly cased type name leaves the type field empty. A line without any bar
    // ends the parse, so the lines after it are lost. Blank lines are skipped.
    const struct {
        const char* name;
        const char* text;
        const char* back;
    } cases[] = {
        {"all four fields", "A|B|Float|x", "A|B|Float|x"},
        {"unlisted type name", "A|B|Number|x", "A|B||x"},
        {"line without a bar stops the parse", "A|B|Word\r\nnobar\r\nC|D|Byte", "A|B|Word|"},
        {"blank lines skipped", "\r\nA|B|Int64\r\n\r\nC|D|Date", "A|B|Int64|\r\nC|D|Date|"},
        {"type names are exact", "A|B|float", "A|B||"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TlumoPlugin p(nullptr);
        p.ParserItemsFromText(tc.text, true);
        EXPECT_EQ(p.ParserItemsToText(), tc.back);
    }
    TlumoPlugin p(nullptr);
    p.ParserItemsFromText("A|B|Float|x", true);
    EXPECT_EQ(p.ParserItems()[0].DataType, 5);
    // With false the text is appended: the new item lands at index 1, behind the one read before.
    p.ParserItemsFromText("A|B|Number", false);
    EXPECT_EQ(p.ParserItems()[1].DataType, kParserItemTypeUnknown);
    p.ClearParserItems();
    // The call with false adds 6 standard items. After the call with true the count is 13, and the
    // last item is CLIENTID.
    p.AddStandardParserItems(false);
    EXPECT_EQ(p.ParserItemCount(), 6);
    p.AddStandardParserItems(true);
    EXPECT_EQ(p.ParserItemCount(), 13);
    EXPECT_EQ(p.ParserItems().back().Name, "CLIENTID");
}

// ---- module parameters --------------------------------------------------------------------------------

TEST_F(ModuleTest, GetModuleParameter) {
    // One item of type 8 makes the ParserItem parameters answer for index 0. Any other index, a
    // negative one or a non-number returns an empty variant.
    Plugin->AddParserItem("N0", "Caption 0", 8, "");
    auto c = Call();
    ASSERT_EQ(c->Command("LOAD"), 0);
    const struct {
        const char* name;
        plat::Variant expected;
    } cases[] = {
        {"ModuleLoadCount", plat::Variant(1)},
        {"MODULELOADCOUNT", plat::Variant(1)},
        {"moduleloadcount", plat::Variant(1)},
        {"Description", plat::Variant("Test module")},
        {"ParserItemsCount", plat::Variant(1)},
        {"ParserItemName0", plat::Variant("N0")},
        {"ParserItemDesc0", plat::Variant("Caption 0")},
        {"ParserItemType0", plat::Variant(8)},
        {"ParserItemName1", plat::Variant()},
        {"ParserItemName999", plat::Variant()},
        {"ParserItemName-1", plat::Variant()},
        {"ParserItemNamex", plat::Variant()},
        {"parseritemname0", plat::Variant()},
        {"TerminateNow", plat::Variant(false)},
        {"IsTemporaryLoad", plat::Variant(false)},
        {"ModuleRegistryRoot1", plat::Variant(2)},
        {"ModuleRegistryRoot2", plat::Variant(1)},
        {"DisplayFullVersion", plat::Variant("1.0.0.0")},
        {"ModulePluginHandle", plat::Variant(static_cast<int32_t>(Handle))},
        {"NoSuchParameter", plat::Variant()},
        {"Custom", plat::Variant()},
    };
    // RESULT is preset to a text, so each case also checks that an unknown or out-of-range name
    // overwrites it with an empty variant. Ordinary names match in any case, while the ParserItem
    // names match only exactly.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        c->Set("PARAM", plat::Variant(tc.name));
        c->Set("RESULT", plat::Variant("untouched"));
        EXPECT_EQ(c->Command("GET-MODULE-PARAMETER"), 0);
        EXPECT_EQ(c->Get("RESULT"), tc.expected);
    }
    auto noParam = Call();
    // Without a PARAM both parameter commands return -2.
    EXPECT_EQ(noParam->Command("GET-MODULE-PARAMETER"), -2);
    EXPECT_EQ(noParam->Command("SET-MODULE-PARAMETER"), -2);
}

TEST_F(ModuleTest, SetModuleParameter) {
    // RESULT holds true when the parameter was accepted and false when it was refused.
    auto set = [&](const char* name, const plat::Variant& v) {
        auto c = Call();
        c->Set("PARAM", plat::Variant(name));
        c->Set("VALUE", v);
        EXPECT_EQ(c->Command("SET-MODULE-PARAMETER"), 0);
        return c->Get("RESULT");
    };
    EXPECT_EQ(set("LogTitle", plat::Variant("Meter")), plat::Variant(true));
    EXPECT_EQ(Plugin->FCaption, "Meter");
    // Only the low byte of the type becomes the capabilities: 0x103 gives 3.
    EXPECT_EQ(set("ModuleType", plat::Variant(0x103)), plat::Variant(true));
    EXPECT_EQ(Plugin->FCapabilities, 3);
    EXPECT_EQ(set("ModuleType", plat::Variant("three")), plat::Variant(false));
    EXPECT_EQ(set("ModuleLoadCount", plat::Variant(5)), plat::Variant(false)) << "read-only";
    EXPECT_EQ(set("NoSuchParameter", plat::Variant(5)), plat::Variant(false));
    // The new names are split at ';' and '|' and appended behind the defaults already in the list.
    // The getter writes each entry followed by CRLF.
    EXPECT_EQ(set("TranslatorComponentProperties", plat::Variant("Caption;Hint|Text")), plat::Variant(true));
    EXPECT_EQ(Plugin->GetModuleParameter("TranslatorComponentProperties"),
              plat::Variant("CAPTION\r\nHINT\r\nTEXT\r\nTITLE\r\nCAPTIONS\r\nMsgNoData\r\nMsgWriteComplete\r\nMsgWriteCompleteError\r\nCaption\r\nHint\r\nText\r\n"));
    EXPECT_EQ(set("SUBSCRIBE-FOR-DATA", plat::Variant(0x1FF)), plat::Variant(true));
}

TEST_F(ModuleTest, CustomParameters) {
    // Both helpers call the instance directly, without a command.
    auto set = [&](const char* name, const plat::Variant& v) { return Plugin->SetModuleParameter(name, v); };
    auto get = [&](const char* name) { return Plugin->GetModuleParameter(name); };
    // After "Custom", a ':', '_' or blank is dropped and the rest is lower-cased into the key. So
    // "Custom:Alpha" is also found as "CustomAlpha", and "Custom_Beta" as "CustomBeta".
    EXPECT_TRUE(set("Custom:Alpha", plat::Variant(1)));
    EXPECT_TRUE(set("Custom_Beta", plat::Variant("b")));
    EXPECT_TRUE(set("Custom Gamma", plat::Variant(3.5)));
    const struct {
        const char* name;
        plat::Variant expected;
    } cases[] = {
        {"CustomCOUNT", plat::Variant(3)},
        {"Custom:alpha", plat::Variant(1)},  // values are found by their lower-cased key
        {"CustomBeta", plat::Variant("b")},
        {"Custom_1", plat::Variant("b")},
        {"Custom_7", plat::Variant::Null()},
        {"Custom_Missing", plat::Variant::Null()},
        {"customBeta", plat::Variant()},  // the prefix is case-sensitive
    };
    for (const auto& tc : cases) EXPECT_EQ(get(tc.name), tc.expected) << tc.name;

    EXPECT_TRUE(set("Custom_7", plat::Variant(70))) << "an index beyond the list changes nothing";
    EXPECT_EQ(get("CustomCOUNT"), plat::Variant(3));
    // Index 0 is the first value set, Alpha, so 10 replaces its 1.
    EXPECT_TRUE(set("Custom_0", plat::Variant(10)));
    EXPECT_EQ(get("CustomAlpha"), plat::Variant(10));
    // Setting the count, whatever the value, empties the list.
    EXPECT_TRUE(set("CustomCOUNT", plat::Variant()));
    EXPECT_EQ(get("CustomCOUNT"), plat::Variant(0));
}

TEST_F(ModuleTest, CustomCommandsAreAppendedFromTheirDescription) {
    // A line needs five fields: "A|a2|a3|1" has four and is dropped. The empty line is skipped,
    // and the sixth field of the C line is cut off.
    EXPECT_TRUE(Plugin->SetModuleParameter("CustomCommands", plat::Variant("A|a2|a3|1\r\nB|b2|b3|0|1\r\n\r\nC|c2|c3|1|1|extra")));
    EXPECT_EQ(Plugin->GetModuleParameter("CustomCommands"), plat::Variant("B|b2|b3|0|1\r\nC|c2|c3|1|1\r\n"));
    // The parameter name matches in any case, and the new command is appended, giving 3 in all.
    EXPECT_TRUE(Plugin->SetModuleParameter("customcommands", plat::Variant("D|||0|0")));
    EXPECT_EQ(Plugin->CustomCommands().Count(), 3u) << "existing commands stay";
}

// ---- settings now -------------------------------------------------------------------------------------

TEST_F(ModuleTest, SaveAndLoadSettingsNow) {
    std::vector<std::string> seen;
    // The handlers record which INI file the instance reports while they run, so each case shows
    // which file a load or save went to.
    Plugin->OnSaveSettingsNow = [&](TlumoPlugin& p) { seen.push_back("save:" + p.GetModuleParameter("INIFile").AsString()); };
    Plugin->OnLoadSettingsNow = [&](TlumoPlugin& p) { seen.push_back("load:" + p.GetModuleParameter("INIFile").AsString()); };
    auto c = Call();
    c->Set("INI-FILE", plat::Variant("kept.ini"));
    ASSERT_EQ(c->Command("LOAD"), 0);
    // A missing or zero NO-SAVE lets SAVE-SETTINGS-NOW save to the call's file, and 1 skips the
    // save. LOAD-SETTINGS-NOW loads from the call's file and then saves to the kept one, unless
    // NO-SAVE is 1.
    const struct {
        const char* cmd;
        plat::Variant noSave;
        std::vector<std::string> expected;
    } cases[] = {
        {"SAVE-SETTINGS-NOW", plat::Variant(), {"save:call.ini"}},
        {"SAVE-SETTINGS-NOW", plat::Variant(0), {"save:call.ini"}},
        {"SAVE-SETTINGS-NOW", plat::Variant(1), {}},
        {"LOAD-SETTINGS-NOW", plat::Variant(), {"load:call.ini", "save:kept.ini"}},
        {"LOAD-SETTINGS-NOW", plat::Variant(1), {"load:call.ini"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.cmd);
        seen.clear();
        c->Set("INI-FILE", plat::Variant("call.ini"));
        c->Set("NO-SAVE", tc.noSave);
        EXPECT_EQ(c->Command(tc.cmd), -2);
        EXPECT_EQ(seen, tc.expected);
        // After each command the stored INI file is the kept one again, whatever the call named.
        EXPECT_EQ(Plugin->GetModuleParameter("INIFile"), plat::Variant("kept.ini"));
    }
}

// ---- stores and paths ---------------------------------------------------------------------------------

TEST_F(ModuleTest, FindInstanceWithSameStorePrefersAnotherInstance) {
    auto c = Call();
    c->Set("REGISTRY-PATH", plat::Variant("Software\\M\\H\\Shared"));
    ASSERT_EQ(c->Command("LOAD"), 0);
    // With no other instance on the same registry path, the search falls back to the instance
    // itself.
    EXPECT_EQ(Plugin->FindInstanceWithSameStore(), Plugin) << "alone: itself";

    TCall other;
    ASSERT_EQ(CreatePluginInstance(&other.Rec), 0);
    // The instance just created is the one TTestPlugin::Last points to.
    TTestPlugin* second = TTestPlugin::Last;
    other.Set("REGISTRY-PATH", plat::Variant("Software\\M\\H\\Shared"));
    ASSERT_EQ(other.Command("LOAD"), 0);
    EXPECT_EQ(Plugin->FindInstanceWithSameStore(), second);
    EXPECT_EQ(second->FindInstanceWithSameStore(), Plugin);
    EXPECT_EQ(FreePluginInstance(&other.Rec), 0);
}

// The store location of other instances and the host functions are read under the lock that guards
// their writes: a reader waits while a writer holds it.
TEST_F(ModuleTest, StoreLocationsAndHostFunctionsAreReadUnderTheInstanceLock) {
    auto c = Call();
    c->Set("REGISTRY-PATH", plat::Variant("Software\\M\\H\\Shared"));
    ASSERT_EQ(c->Command("LOAD"), 0);
    TCall other;
    ASSERT_EQ(CreatePluginInstance(&other.Rec), 0);
    TTestPlugin* second = TTestPlugin::Last;
    other.Set("REGISTRY-PATH", plat::Variant("Software\\M\\H\\Shared"));
    ASSERT_EQ(other.Command("LOAD"), 0);
    const struct {
        const char* name;
        TlumoPlugin* locked;
        std::function<void()> read;
    } cases[] = {
        {"another instance's registry path", second, [&] { EXPECT_EQ(Plugin->FindInstanceWithSameStore(), second); }},
        {"the host's send function", Plugin, [&] {
             char byte = 0;
             EXPECT_EQ(Plugin->SendData(1, 2, 1, &byte, 3), -1);
         }},
        {"the store location", Plugin, [&] { EXPECT_EQ(Plugin->StoreLocation().RegistryPath, "Software\\M\\H\\Shared"); }},
        {"whether the host can send", Plugin, [&] { EXPECT_FALSE(Plugin->HasHostSend()); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::atomic<bool> done{false};
        // The write lock is taken before the reader starts, so the reader cannot get in first.
        tc.locked->InstanceLock().BeginWrite();
        std::thread reader([&] {
            tc.read();
            done = true;
        });
        // The reader must still be blocked after the pause, and it must finish once the lock is
        // released.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done) << "read while the writer held the lock";
        tc.locked->InstanceLock().EndWrite();
        reader.join();
        EXPECT_TRUE(done);
    }
    EXPECT_EQ(FreePluginInstance(&other.Rec), 0);
}

namespace {
std::atomic<int> gHostSends{0};
// Returns its count argument, so the send below gets 1 back, the count it passed.
int32_t PLAT_STDCALL CountingSend(uint32_t, uint32_t, uint32_t count, uint32_t, uint32_t, const void*, uint32_t) {
    ++gHostSends;
    return static_cast<int32_t>(count);
}
}  // namespace

// After "UNLOAD" the host may unload the module behind its functions: none of them is called any more, and
// the application sees no host to send through; the next "LOAD" looks them up again.
TEST_F(ModuleTest, UnloadForgetsTheHostFunctions) {
    auto c = Call();
    ASSERT_EQ(c->Command("LOAD"), 0);
    Plugin->Vantor_SendDataEx = &CountingSend;  // as "LOAD" finds it in a host that offers it
    // These pointers only need to be non-null, so that the checks at the end show "UNLOAD" reset
    // them.
    Plugin->Vantor_SendNotify = Plugin->Vantor_DataSourceData = Plugin->Vantor_DataSourceState =
        Plugin->Vantor_ManageDynForm = reinterpret_cast<void*>(&CountingSend);
    gHostSends = 0;
    char byte = 0;
    EXPECT_TRUE(Plugin->HasHostSend());
    EXPECT_EQ(Plugin->SendData(1, 2, 1, &byte, 3), 1);
    ASSERT_EQ(c->Command("UNLOAD"), 0);
    EXPECT_FALSE(Plugin->HasHostSend());
    EXPECT_EQ(Plugin->SendData(1, 2, 1, &byte, 3), -1);
    // Only the send made before UNLOAD reached the function.
    EXPECT_EQ(gHostSends, 1);
    for (void* f : {Plugin->Vantor_SendNotify, Plugin->Vantor_DataSourceData, Plugin->Vantor_DataSourceState,
                    Plugin->Vantor_ManageDynForm})
        EXPECT_EQ(f, nullptr);
}

// Folder names made from host values never lead out of the data folder.
TEST_F(ModuleTest, DataFolderNamesFromHostValuesStayInside) {
    // The data folder root comes from this variable, and the test removes it again at the end.
    setenv("DLMS_COMMON_APPDATA", "/var/data", 1);
    const struct {
        const char* registryPath;
        const char* prefix;
        const char* sub;
        const char* expected;
    } cases[] = {
        {"Software\\M\\H\\..", "{..}", "..", "/var/data/--/--/--/Test module/"},
        {"Software\\M\\H\\.", "{cfg:.}", ".", "/var/data/-/-/-/Test module/"},
        {"Software\\M\\H\\a/../b", "{../x}", "s/..", "/var/data/a-..-b/..-x/s-../Test module/"},
        {"Software\\M\\H\\c\x01" "d\x7F", "{\n}", "...", "/var/data/c-d-/-/---/Test module/"},
        {"Software\\M\\H\\..\\..", "", "", "/var/data/--/Test module/"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.registryPath);
        auto c = Call();
        c->Set("REGISTRY-PATH", plat::Variant(tc.registryPath));
        c->Set("INI-SECTION-PREFIX", plat::Variant(tc.prefix));
        ASSERT_EQ(c->Command("LOAD"), 0);
        EXPECT_EQ(Plugin->ModuleDataPath(tc.sub, false), tc.expected);
        // UNLOAD balances the LOAD, so each case loads afresh with its own values.
        ASSERT_EQ(c->Command("UNLOAD"), 0);
    }
    unsetenv("DLMS_COMMON_APPDATA");
}

// The settings go where the host says: the registry path and roots, or the INI file of the call.
TEST_F(ModuleTest, SettingsAreSavedAndLoadedWhereTheHostSays) {
    char tmpl[] = "/tmp/plugin-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Both variables point into the temporary folder, which is removed at the end.
    setenv("DLMS_REGISTRY_DIR", (dir + "/reg").c_str(), 1);
    setenv("DLMS_LOCK_DIR", dir.c_str(), 1);
    // Each entry is "property,key": the settings store the value under the key after the comma, as
    // the INI text below shows with "Parser config".
    const std::vector<std::string> list = {"Left,Left", "lblParams.Caption,Parser config"};
    auto c = Call();
    c->Set("REGISTRY-PATH", plat::Variant("Software\\Maker\\Host\\Meters"));
    c->Set("INI-SECTION-PREFIX", plat::Variant("{cfg:Main}"));
    ASSERT_EQ(c->Command("LOAD"), 0);

    common::TProxyCodeObject saved;
    saved.Left = 5;
    saved.lblParams_Caption = "a b";
    // With no INI file given, the save goes to the registry path from LOAD. It is written to the
    // file under DLMS_REGISTRY_DIR, with a section per path and a "dword" line per integer.
    EXPECT_TRUE(Plugin->SaveSettings(list, saved));
    EXPECT_FALSE(Plugin->SettingsBusy());
    common::TProxyCodeObject loaded;
    EXPECT_TRUE(Plugin->LoadSettings(list, loaded));
    EXPECT_EQ(loaded.Left, 5);
    EXPECT_EQ(loaded.lblParams_Caption, "a b");
    std::ifstream reg(dir + "/reg/HKEY_LOCAL_MACHINE.reg");
    std::string regText((std::istreambuf_iterator<char>(reg)), std::istreambuf_iterator<char>());
    EXPECT_NE(regText.find("[Software\\Maker\\Host\\Meters]\ndword Left 5\n"), std::string::npos) << regText;

    // "SAVE-SETTINGS-NOW" with an INI file: the handler's save goes there.
    saved.Left = 6;
    bool busyInside = false;
    // Inside the SAVE-SETTINGS-NOW handler the save goes to the call's INI file, and SettingsBusy
    // is false there as well.
    Plugin->OnSaveSettingsNow = [&](TlumoPlugin& p) { EXPECT_TRUE(p.SaveSettings(list, saved)); busyInside = p.SettingsBusy(); };
    c->Set("INI-FILE", plat::Variant(dir + "/site.ini"));
    EXPECT_EQ(c->Command("SAVE-SETTINGS-NOW"), -2);
    std::ifstream ini(dir + "/site.ini");
    std::string iniText((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
    // The section name is the INI section prefix followed by ".Common", and each entry is
    // key=value ending in CRLF.
    EXPECT_EQ(iniText, "[{cfg:Main}.Common]\r\nLeft=6\r\nParser config=a b\r\n");
    EXPECT_FALSE(busyInside);
    common::TProxyCodeObject fromIni;
    // Here the INI file is named explicitly, so the value saved there, 6, is what comes back.
    EXPECT_TRUE(Plugin->LoadSettings(list, fromIni, dir + "/site.ini"));
    EXPECT_EQ(fromIni.Left, 6);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    unsetenv("DLMS_REGISTRY_DIR");
    unsetenv("DLMS_LOCK_DIR");
}

TEST_F(ModuleTest, DataPaths) {
    setenv("DLMS_COMMON_APPDATA", "/var/data", 1);
    auto c = Call();
    // ':' in the registry name becomes '-', giving the folder "Meter-s".
    c->Set("REGISTRY-PATH", plat::Variant("Software\\Maker\\Host\\Meter:s"));
    // Text before the brace is ignored and '/' becomes '-': "x{cfg:Main/1}" gives "Main-1".
    c->Set("INI-SECTION-PREFIX", plat::Variant("x{cfg:Main/1}"));
    ASSERT_EQ(c->Command("LOAD"), 0);
    EXPECT_EQ(Plugin->AppDataPath(), "/var/data/Meter-s/");
    EXPECT_EQ(Plugin->ModuleDataPath("maps", false), "/var/data/Meter-s/Main-1/maps/Test module/");
    // The sub name "*" leaves out both the config folder and the sub folder.
    EXPECT_EQ(Plugin->ModuleDataPath("*", false), "/var/data/Meter-s/Test module/");
    // With an empty module name, the path from the parameter ends in "test_plugin/" instead of
    // "Test module/".
    Plugin->FModuleName = "";
    EXPECT_EQ(Plugin->GetModuleParameter("ModuleDataPath"),
              plat::Variant("/var/data/Meter-s/Main-1/" + std::string("test_plugin/")));
    unsetenv("DLMS_COMMON_APPDATA");
}
