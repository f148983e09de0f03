// A built-in register map end to end: the options dialog's commands list the maps beside dlmscosem.so, show
// the registers of the three-phase map and turn the load profile's selection into a configuration; plugin-host
// with that configuration reads the simulated meter's profile entry by entry, one row per entry.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/lumoPluginText.h"
#include "tests/e2e/e2e_Child.h"
#include "tests/e2e/e2e_Meter.h"
#include "tools/plugin-host/PluginHost.h"

namespace {

using e2e::Child;

// The map line "name||path" of the menu text whose name is given; empty when none.
std::string MapPath(const std::string& menu, const std::string& name) {
    for (const std::string& line : lumo::SplitLines(menu)) {
        const std::vector<std::string> f = lumo::SplitFields(lumo::TrimBlanks(line), '|');
        if (f.size() == 3 && f[0] == name) return f[2];
    }
    return {};
}

// The node index of the register list line whose caption is given; empty when none.
std::string NodeOf(const std::string& list, const std::string& caption) {
    for (const std::string& line : lumo::SplitLines(list)) {
        const std::vector<std::string> f = lumo::SplitFields(line, '|');
        if (f.size() >= 3 && f[2] == caption) return f[0];
    }
    return {};
}

TEST(MapFlow, BuiltInMapReadsTheSimulatedMetersProfileEntryByEntry) {
    e2e::TDataFolder data("mapflow");
    const std::string registry = (std::filesystem::temp_directory_path() /
                                  ("dlms_e2e_mapflow_reg_" + std::to_string(::getpid())))
                                     .string();
    ::setenv("DLMS_REGISTRY_DIR", registry.c_str(), 1);

    std::string config;
    {
        host::PluginHost h(READER_PLUGIN);
        host::HostParams temp(host::ParamsMode::Native);
        temp.Set("TEMPORARY-LOAD", plat::Variant(int32_t{1}));
        host::InstanceRef dialog;
        ASSERT_EQ(h.CreateInstanceFor(2, &temp, dialog), 0);
        ASSERT_EQ(h.Load(dialog, host::ParamsMode::Native, "EN",
                         {{"REGISTRY-PATH", plat::Variant("\\Software\\e2e\\mapflow")}})
                      .Code,
                  0);
        auto event = [&](const std::string& type, host::NamedValues in = {}) {
            in.insert(in.begin(), {"EVENT-TYPE", plat::Variant(type)});
            return h.Command(dialog, "EVENT", in, host::ParamsMode::Native).Result.AsStringOrEmpty();
        };
        const std::string menu = event("FillMapList");
        const std::string path = MapPath(menu, "Three-phase electricity meter");
        ASSERT_FALSE(path.empty()) << menu;
        EXPECT_FALSE(MapPath(menu, "Water meter").empty()) << "the packed map is listed too: " << menu;

        const std::string list = event("MapListFile", {{"P0", plat::Variant(path)}});
        const std::string profile = NodeOf(list, "ProfileGeneric/1.0.99.1.0.255");
        ASSERT_FALSE(profile.empty()) << list;
        config = event("MapListCreate", {{"P0", plat::Variant(path)},
                                         {"P1", plat::Variant(profile)},
                                         {"P2", plat::Variant(int32_t{1})},
                                         {"P3", plat::Variant(int32_t{1})}});
        h.FreeInstance(dialog);
    }
    // The profile and the clock it requires.
    ASSERT_NE(config.find("1.0.99.1.0.255"), std::string::npos) << config;
    ASSERT_NE(config.find("0.0.1.0.0.255"), std::string::npos) << config;
    const std::string cfg = e2e::TempFile("mapflow_config.xml", config);

    Child sim(METER_SIM, {"--hdlc"});
    const std::string channel = e2e::ChannelOf(sim);
    ASSERT_FALSE(channel.empty()) << sim.StdOut << sim.StdErr;
    const std::vector<std::string> args = {READER_PLUGIN, "--source", "m=" + channel, "--config", "m=" + cfg};
    Child reader(args);
    const bool done = reader.WaitFor([&] { return reader.ErrHas("There is no new data to read."); }, 120000);
    ::kill(reader.Pid, SIGTERM);
    EXPECT_EQ(reader.Wait(30000), 0) << reader.StdErr;
    ASSERT_TRUE(done) << config << "\n" << reader.StdOut << reader.StdErr;

    // One row per entry, entries 1, 2, 3, ... each once, each stamped with its own capture time.
    std::vector<std::string> entries;
    for (const std::string& row : e2e::RowsOf(reader.StdOut, "m")) {
        if (e2e::FieldOf(row, "ENTRY") != "<missing>") entries.push_back(row);
    }
    ASSERT_GE(entries.size(), 90u) << reader.StdOut;
    std::vector<std::string> stamps;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(e2e::FieldOf(entries[i], "ENTRY"), std::to_string(i + 1)) << entries[i];
        stamps.push_back(e2e::FieldOf(entries[i], "DATE_TIME_STAMP"));
        ASSERT_EQ(stamps.back().front(), '"') << entries[i];
        if (i > 0) {
            EXPECT_LT(stamps[i - 1], stamps[i]) << entries[i];
        }
    }

    ::kill(sim.Pid, SIGTERM);
    EXPECT_EQ(sim.Wait(10000), 0);
    std::remove(cfg.c_str());
    std::filesystem::remove_all(registry);
    ::unsetenv("DLMS_REGISTRY_DIR");
}

}  // namespace
