// The meter reader end to end: plugin-host loads dlmscosem.so and reads simulated meters over the TCP wrapper,
// over HDLC, and over a serial line opened with IEC 62056-21; every poll becomes one JSON row with the
// configured names and the registers' scaled values.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/e2e_Meter.h"

namespace {

using e2e::Child;
using e2e::ChannelOf;
using e2e::RowsOf;

// refType 1: short names, the items still named by their OBIS codes (the meter's list gives the short names).
std::string ConfigFile(const std::string& name, int mode, int addrSize, int refType = 0) {
    return e2e::TempFile(
        "meter_" + name,
        "<CONFIG><Request caption=\"" + name + "\"><Enabled check=\"2\"/>"
        "<ClientAddr>16</ClientAddr><ServerAddr1>17</ServerAddr1><ServerAddr2>1</ServerAddr2>"
        "<DlmsAddressSize>" + std::to_string(addrSize) + "</DlmsAddressSize><DlmsMode>" + std::to_string(mode) +
            "</DlmsMode><DlmsRefType>" + std::to_string(refType) + "</DlmsRefType><Timeout>5000</Timeout><RequestMethod><MethodPoll check=\"2\"><PollInterval>1</PollInterval>"
            "<PollUnits>S</PollUnits></MethodPoll></RequestMethod><Response>"
            "<Item><Name>CLOCK</Name><OBIS>0.0.1.0.0.255:2</OBIS><ObjType>8</ObjType></Item>"
            "<Item><Name>ENERGY_IMPORT</Name><OBIS>1.0.1.8.0.255:2</OBIS><ObjType>3</ObjType></Item>"
            "<Item><Name>VOLTAGE_L1</Name><OBIS>1.0.32.7.0.255:2</OBIS><ObjType>3</ObjType></Item>"
            "</Response></Request></CONFIG>");
}

TEST(MeterReading, WrapperAndHdlcMetersGiveOneRowOfScaledValuesPerPoll) {
    Child wrapperSim(METER_SIM, {});
    Child hdlcSim(METER_SIM, {"--hdlc"});
    const std::string wrapper = ChannelOf(wrapperSim), hdlc = ChannelOf(hdlcSim);
    ASSERT_FALSE(wrapper.empty()) << wrapperSim.StdOut << wrapperSim.StdErr;
    ASSERT_FALSE(hdlc.empty()) << hdlcSim.StdOut << hdlcSim.StdErr;
    // Over the wrapper the server address is the logical device; over HDLC it is 17/1 in two bytes.
    // A second connection to the wrapper meter reads it by short names.
    const std::string wrapperCfg = ConfigFile("w.xml", 2, 1), hdlcCfg = ConfigFile("h.xml", 0, 2),
                      shortCfg = ConfigFile("s.xml", 2, 1, 1);

    Child host({READER_PLUGIN, "--source", "w=" + wrapper, "--config", "w=" + wrapperCfg, "--source", "h=" + hdlc,
                "--config", "h=" + hdlcCfg, "--source", "s=" + wrapper, "--config", "s=" + shortCfg});
    const bool rows = host.WaitFor(
        [&] {
            return RowsOf(host.StdOut, "w").size() >= 2 && RowsOf(host.StdOut, "h").size() >= 2 &&
                   RowsOf(host.StdOut, "s").size() >= 2;
        },
        90000);
    ::kill(host.Pid, SIGTERM);
    EXPECT_EQ(host.Wait(30000), 0) << host.StdErr;
    ASSERT_TRUE(rows) << host.StdOut << host.StdErr;

    for (const auto& [source, server] : {std::pair<std::string, std::string>{"w", "1"}, {"h", "145"}, {"s", "1"}}) {
        for (const std::string& row : RowsOf(host.StdOut, source)) {
            EXPECT_NE(row.find("\"CLIENT_ADDRESS\":16,\"SERVER_ADDRESS\":" + server + ","), std::string::npos) << row;
            EXPECT_NE(row.find("\"ENERGY_IMPORT\":12345"), std::string::npos) << row;
            EXPECT_NE(row.find("\"VOLTAGE_L1\":230.1}"), std::string::npos) << "2301 with scaler -1: " << row;
            EXPECT_NE(row.find("\"CLOCK\":\"20"), std::string::npos) << row;
        }
    }
    EXPECT_EQ(host.StdErr.find("\nerror "), std::string::npos) << host.StdErr;
    EXPECT_EQ(host.StdOut.find("info"), std::string::npos) << "standard output carries rows only";

    for (Child* sim : {&wrapperSim, &hdlcSim}) {
        ::kill(sim->Pid, SIGTERM);
        EXPECT_EQ(sim->Wait(10000), 0);
    }
    std::remove(wrapperCfg.c_str());
    std::remove(hdlcCfg.c_str());
    std::remove(shortCfg.c_str());
}

TEST(MeterReading, SerialLineWithTheIecOpeningAndBaudChange) {
    Child sim(METER_SIM, {"--serial", "--iec", "--baud", "9600"});
    const std::string channel = ChannelOf(sim);
    ASSERT_EQ(channel.rfind("pty:", 0), 0u) << sim.StdOut << sim.StdErr;
    const std::string cfg = ConfigFile("iec.xml", 1, 2);

    // The opening runs at 300 baud; the plug-in asks for the meter's rate after the option select.
    Child host({READER_PLUGIN, "--source", "o=serial:" + channel.substr(4) + ":300", "--config", "o=" + cfg});
    const bool rows = host.WaitFor([&] { return RowsOf(host.StdOut, "o").size() >= 2; }, 90000);
    ::kill(host.Pid, SIGTERM);
    EXPECT_EQ(host.Wait(30000), 0) << host.StdErr;
    ASSERT_TRUE(rows) << host.StdOut << host.StdErr;
    for (const std::string& row : RowsOf(host.StdOut, "o")) {
        EXPECT_NE(row.find("\"SERVER_ADDRESS\":145,"), std::string::npos) << row;
        EXPECT_NE(row.find("\"VOLTAGE_L1\":230.1}"), std::string::npos) << row;
    }
    EXPECT_EQ(host.StdErr.find("\nerror "), std::string::npos) << host.StdErr;

    ::kill(sim.Pid, SIGTERM);
    EXPECT_EQ(sim.Wait(10000), 0);
    std::remove(cfg.c_str());
}

}  // namespace
