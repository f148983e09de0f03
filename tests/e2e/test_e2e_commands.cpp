// Commands and module parameters through ExecutePluginCommand, with Params as a native list and as
// an interface variable.
#include "e2e_Fixture.h"

namespace {

using host::CallRec;
using host::ParamsMode;

// Each test runs on a fresh instance loaded once by the fixture, with Params travelling in the
// mode the suite is instantiated with.
class Commands : public e2e::LoadedPlugin {
 protected:
  // ExecutePluginCommand with exactly the given values (no "RESULT" added).
  int32_t Raw(const host::NamedValues& values, host::HostParams& p) {
    // Only the given values go into the caller's list, so a case can leave out COMMAND's
    // companions such as RESULT. The list stays with the caller so its item count can be checked
    // after the call.
    for (const auto& [n, v] : values) p.Set(n, v);
    CallRec r = Host->NewRecord();
    r.SetParams(p.RecordValue());
    // The entry point's own return code is returned unchanged, with no outcome parsing.
    return Host->Entry().ExecutePluginCommand(r.Raw());
  }
  // A ProcessData record for the parser with an empty Params list. Return 0 means the instance
  // still takes data, which serves as the probe for whether it is still loaded.
  bool DataAccepted() {
    host::HostParams p(Mode());
    CallRec r = DataRecord(host::kDfForParser, p);
    return Host->ProcessData(r) == 0;
  }
};

// Only the exact upper-case spelling is recognised; every other spelling returns -2, the same as
// an unknown command.
TEST_P(Commands, NamesAreCaseSensitive) {
  struct Case {
    const char* Command;
    int32_t Code;
  };
  const Case kCases[] = {
      {"ITEMS", 0}, {"items", -2}, {"Items", -2}, {"load", -2}, {"unload", -2}, {"EVENTS-SUPPORT", 0},
      {"events-support", -2}, {"NO-SUCH-COMMAND", -2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Command);
    EXPECT_EQ(Cmd(c.Command).Code, c.Code);
  }
  // A lower-case "unload" did not unload.
  EXPECT_TRUE(DataAccepted());
  EXPECT_TRUE(Host->CollectLog().empty());
}

TEST_P(Commands, MissingInputs) {
  struct Case {
    const char* Name;
    host::NamedValues Values;
    int32_t Code;
  };
  // The codes separate two failures: a missing RESULT, a null RESULT or a missing EVENT-TYPE gives
  // -1, while a missing PARAM gives -2. SAVE-SETTINGS-NOW also gives -2 when no RESULT is
  // supplied.
  const Case kCases[] = {
      {"ITEMS without a RESULT item", {{"COMMAND", plat::Variant("ITEMS")}}, -1},
      {"SET-STATE without RESULT", {{"COMMAND", plat::Variant("SET-STATE")}}, -1},
      {"SET-STATE with a null RESULT", {{"COMMAND", plat::Variant("SET-STATE")}, {"RESULT", plat::Variant::Null()}}, -1},
      {"EVENT without EVENT-TYPE", {{"COMMAND", plat::Variant("EVENT")}}, -1},
      {"GET-MODULE-PARAMETER without PARAM", {{"COMMAND", plat::Variant("GET-MODULE-PARAMETER")}}, -2},
      {"SET-MODULE-PARAMETER without PARAM", {{"COMMAND", plat::Variant("SET-MODULE-PARAMETER")}}, -2},
      {"SAVE-SETTINGS-NOW sets no result", {{"COMMAND", plat::Variant("SAVE-SETTINGS-NOW")}}, -2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    host::HostParams p(Mode());
    EXPECT_EQ(Raw(c.Values, p), c.Code);
    // Failing commands add nothing to the host's list; its count still equals the number of values
    // supplied.
    EXPECT_EQ(p.Count(), static_cast<int32_t>(c.Values.size())) << "the host's list is left unchanged";
  }
  ExpectUsable();
}

TEST_P(Commands, ModuleParameterNamesIgnoreCase) {
  // Module parameter names match in any letter case, unlike command names.
  for (const char* name : {"ModuleLoadCount", "moduleloadcount", "MODULELOADCOUNT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModuleParam(name).AsInt64(), 1);
  }
  const host::CommandOutcome unknown =
      Cmd("GET-MODULE-PARAMETER", {{"PARAM", plat::Variant("NoSuchParameter")}});
  // An unknown name is not an error on either path: get returns code 0 with an empty result, and
  // set returns code 0 with a false result.
  EXPECT_EQ(unknown.Code, 0);
  EXPECT_TRUE(unknown.Result.IsEmptyOrNull());
  const host::CommandOutcome setUnknown =
      Cmd("SET-MODULE-PARAMETER", {{"PARAM", plat::Variant("NoSuchParameter")}, {"VALUE", plat::Variant("x")}});
  EXPECT_EQ(setUnknown.Code, 0);
  EXPECT_FALSE(setUnknown.Result.AsBool());
}

// SetUp loaded once, so a second Load makes the count 2. ModuleIndex reports the host's ID.
TEST_P(Commands, LoadIsCountedAndUnloadStopsData) {
  EXPECT_EQ(ModuleParam("ModuleIndex").AsInt64(), Host->HostID());
  ASSERT_EQ(Host->Load(Mode()).Code, 0);
  EXPECT_EQ(ModuleParam("ModuleLoadCount").AsInt64(), 2);
  EXPECT_EQ(Cmd("UNLOAD").Code, 0);
  // After one UNLOAD the count is still 1, so data is accepted and TerminateNow stays false.
  EXPECT_TRUE(DataAccepted()) << "still loaded once";
  EXPECT_FALSE(ModuleParam("TerminateNow").AsBool());
  EXPECT_EQ(Cmd("UNLOAD").Code, 0);
  EXPECT_FALSE(DataAccepted());
  EXPECT_TRUE(ModuleParam("TerminateNow").AsBool());
  // An UNLOAD beyond the last load still returns 0, and the count stops at 0.
  EXPECT_EQ(Cmd("UNLOAD").Code, 0);
  EXPECT_EQ(ModuleParam("ModuleLoadCount").AsInt64(), 0);
}

// The flags choose which state bits change; value 1 sets them and any other value clears them.
// Traced: 0x05 set gives 0x05, 0x02 set gives 0x07, 0x04 cleared gives 0x03, 0xFF with value 2
// gives 0x00.
TEST_P(Commands, SetStateChangesOnlyTheFlaggedStates) {
  struct Step {
    uint8_t Flags;
    int32_t Value;
    int64_t Enabled;  // ModuleEnabled afterwards
  };
  const Step kSteps[] = {
      {0x00, 1, 0x00},  // no state named: nothing changes, still done
      {0x05, 1, 0x05},
      {0x02, 1, 0x07},
      {0x04, 0, 0x03},
      {0xFF, 2, 0x00},  // any value other than 1 clears
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(int(s.Flags));
    EXPECT_EQ(Cmd("SET-STATE", {{"RESULT", plat::Variant(s.Value)}}, s.Flags).Code, 0);
    EXPECT_EQ(ModuleParam("ModuleEnabled").AsInt64(), s.Enabled);
  }
}

TEST_P(Commands, SetStateDataSourceLines) {
  // The configuration holds a line whose id is not a number and an empty line. Since nothing is
  // logged, both are passed over silently.
  const char* cfg = "7;Port 7;COM7 at 9600\r\nnot-a-number;x;y\r\n\r\n9;Port 9;TCP 10.0.0.9\r\n";
  const host::CommandOutcome r = Cmd(
      "SET-STATE", {{"DATA-SOURCES-IN-CFG", plat::Variant(cfg)}, {"DATA-SOURCE-LOAD", plat::Variant("9;Port 9")},
                    {"RESULT", plat::Variant(int32_t{1})}},
      0x02);
  EXPECT_EQ(r.Code, 0);
  // DATA-SOURCE-LOAD is kept as given, with its whole text.
  EXPECT_EQ(ModuleParam("DataSourceLoadFor").AsString(), "9;Port 9");
  EXPECT_TRUE(Host->CollectLog().empty());
}

// Custom names accept "_", ":", a blank or no separator after "Custom", so "Custom_Port" and
// "CustomPort" name the same entry. "Custom_<n>" addresses entries by zero-based position.
TEST_P(Commands, CustomParameters) {
  struct Step {
    const char* Op;  // "set" or "get"
    const char* Name;
    plat::Variant Value;     // for set: the value; for get: the expected result
  };
  const Step kSteps[] = {
      {"get", "CustomCOUNT", plat::Variant(int32_t{0})},
      {"set", "Custom_Port", plat::Variant("COM1")},
      {"set", "Custom:Rate", plat::Variant(int32_t{9600})},
      {"get", "CustomPort", plat::Variant("COM1")},       // separator optional
      {"get", "Custom Rate", plat::Variant(int32_t{9600})},
      {"get", "CustomCOUNT", plat::Variant(int32_t{2})},
      {"get", "Custom_0", plat::Variant("COM1")},         // by position
      {"set", "Custom_7", plat::Variant("lost")},         // index beyond the list: nothing changes
      {"get", "CustomCOUNT", plat::Variant(int32_t{2})},
      {"set", "Custom_1", plat::Variant(int32_t{19200})},
      {"get", "Custom_Rate", plat::Variant(int32_t{19200})},
      {"set", "CustomCOUNT", plat::Variant()},            // empties
      {"get", "CustomCOUNT", plat::Variant(int32_t{0})},
      {"get", "CustomPort", plat::Variant::Null()},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::string(s.Op) + " " + s.Name);
    if (std::string(s.Op) == "set") {
      const host::CommandOutcome r = Cmd("SET-MODULE-PARAMETER", {{"PARAM", plat::Variant(s.Name)}, {"VALUE", s.Value}});
      EXPECT_EQ(r.Code, 0);
      // Every set reports true, even the one whose index is beyond the list and changes nothing.
      EXPECT_TRUE(r.Result.AsBool());
    } else {
      const plat::Variant got = ModuleParam(s.Name);
      // A null expectation accepts an empty or null result; anything else is compared as text, so
      // numbers compare by their string form.
      if (s.Value.IsNull()) {
        EXPECT_TRUE(got.IsEmptyOrNull());
      } else {
        EXPECT_EQ(got.AsString(), s.Value.AsString());
      }
    }
  }
}

TEST_P(Commands, CustomCommandsNeedFiveFieldsAndAppend) {
  // A line with four fields is refused and nothing is stored.
  ASSERT_EQ(SetModuleParam("CustomCommands", plat::Variant("A|b|c|1\r\n")), 0);
  EXPECT_EQ(ModuleParam("CustomCommands").AsStringOrEmpty(), "");
  // Set calls append valid lines to the stored text, and "short|line" is dropped. In the expected
  // text the fourth field "yes" is stored as 0, and the last line gains a trailing CR LF.
  ASSERT_EQ(SetModuleParam("CustomCommands", plat::Variant("A|b|c|1|0\r\nshort|line\r\nB|||0|1")), 0);
  ASSERT_EQ(SetModuleParam("CustomCommands", plat::Variant("C|x|y|yes|1")), 0);
  const std::string expected = "A|b|c|1|0\r\nB|||0|1\r\nC|x|y|0|1\r\n";
  EXPECT_EQ(ModuleParam("CustomCommands").AsString(), expected);
  const auto mi = Host->GetModuleInfo();
  ASSERT_TRUE(mi.has_value());
  // The module information reports the same command text as the parameter.
  EXPECT_EQ(mi->Commands, expected);
}

TEST_P(Commands, TextsWithLineBreaks) {
  // A module name with a line break travels unchanged.
  const std::string name = "Meter\r\nreader";
  // A description containing CR LF reads back unchanged and becomes the module name.
  ASSERT_EQ(SetModuleParam("Description", plat::Variant(name)), 0);
  EXPECT_EQ(ModuleParam("Description").AsString(), name);
  const auto mi = Host->GetModuleInfo();
  ASSERT_TRUE(mi.has_value());
  EXPECT_EQ(mi->Name, name);

  // A caption with a line break must not split a log line in two.
  ASSERT_EQ(SetModuleParam("LogTitle", plat::Variant("Port\r\nOne")), 0);
  host::HostParams p(Mode());
  // A report-no-data record with an empty list must give exactly one level-1 line with no CR or LF
  // in it, even though the caption containing them is part of the log output.
  CallRec r = DataRecord(host::kDfReportNoData, p);
  EXPECT_EQ(Host->ProcessData(r), 0);
  const auto lines = Host->CollectLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level, 1);
  EXPECT_EQ(lines[0].Text.find_first_of("\r\n"), std::string::npos) << lines[0].Text;
  EXPECT_NE(lines[0].Text.find("No data for processing"), std::string::npos);
}

TEST_P(Commands, ItemsAndEventsSupportAnswerInResult) {
  const host::CommandOutcome items = Cmd("ITEMS");
  EXPECT_EQ(items.Code, 0);
  EXPECT_TRUE(items.Result.IsString());
  ASSERT_EQ(SetModuleParam("EventsSupported", plat::Variant("PORT-OPEN;PORT-CLOSE")), 0);
  const host::CommandOutcome ev = Cmd("EVENTS-SUPPORT");
  EXPECT_EQ(ev.Code, 0);
  EXPECT_EQ(ev.Result.AsString(), "PORT-OPEN;PORT-CLOSE");
  const std::string declared = "Energy|ENERGY|Float|0\r\nMeter|METER|String|x";
  ASSERT_EQ(SetModuleParam("ParserItems", plat::Variant(declared)), 0);
  EXPECT_EQ(Cmd("ITEMS").Result.AsString(), declared);
  // With two declared lines the item count is 2. Names are zero-based, so ParserItemName1 is the
  // second line's METER, and index 2 lies past the end.
  EXPECT_EQ(ModuleParam("ParserItemsCount").AsInt64(), 2);
  EXPECT_EQ(ModuleParam("ParserItemName1").AsString(), "METER");
  EXPECT_TRUE(ModuleParam("ParserItemName2").IsEmptyOrNull()) << "beyond the declared items";
}

// Every test runs twice, once with Params as a native list and once as an interface variable,
// labelled by ModeLabel.
INSTANTIATE_TEST_SUITE_P(Params, Commands, testing::Values(ParamsMode::Native, ParamsMode::Interface),
                         e2e::ModeLabel);

}  // namespace
