// "ReadDlmsObjectList" end to end: dlmscosem.so loaded through the binary interface, a running instance that
// owns the data source of a simulated meter (HDLC over TCP), and the options dialog's temporary instance that
// issues the command. As in the host, the command thread also runs the plug-in's timers and dispatches them
// while the read waits; the meter's bytes arrive on a data thread of their own. The dialog polls the progress
// command from a timer of the same thread while the read runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/Messages.h"
#include "plugin/lumoParamLstAnsi.h"
#include "plugin/lumoPluginText.h"
#include "tests/e2e/e2e_Child.h"
#include "tools/plugin-host/HostServices.h"
#include "tools/plugin-host/PluginHost.h"

namespace {

using e2e::Child;

const char* const kMeter =
    "<meter name=\"ABB0123456789\" manufacturer=\"ABB\" physical=\"17\">"
    "<client address=\"16\" auth=\"none\"/>"
    "<device logical=\"1\">"
    "<data ln=\"0.0.42.0.0.255\" type=\"octet-string\" value=\"text:ABB0123456789\"/>"
    "<clock ln=\"0.0.1.0.0.255\"/>"
    "<register ln=\"1.0.1.8.0.255\" type=\"double-long-unsigned\" value=\"123456\" scaler=\"-2\" unit=\"30\"/>"
    "<register ln=\"1.0.32.7.0.255\" type=\"long-unsigned\" value=\"2301\" scaler=\"-1\" unit=\"35\"/>"
    "<register ln=\"1.0.1.7.0.255\" type=\"double-long\" value=\"1500\" scaler=\"0\" unit=\"27\"/>"
    "</device></meter>";

// Parses "tcp:HOST:PORT" at the last colon and tries only the first resolved address. It returns
// -1 on a wrong prefix, a failed lookup or a failed connect, and otherwise the connected socket.
int ConnectTo(const std::string& channel) {
    // "tcp:HOST:PORT"
    const std::size_t colon = channel.rfind(':');
    // Example: for "tcp::502" the last colon is at index 4, so the empty host is rejected. With no
    // port colon, the last colon found is the prefix's own at index 3, which is also rejected.
    if (channel.rfind("tcp:", 0) != 0 || colon <= 4) return -1;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* a = nullptr;
    if (::getaddrinfo(channel.substr(4, colon - 4).c_str(), channel.substr(colon + 1).c_str(), &hints, &a) != 0) return -1;
    const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd);
        ::freeaddrinfo(a);
        return -1;
    }
    ::freeaddrinfo(a);
    return fd;
}

// Returns the whole file as bytes, or an empty string when it cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class ObjectListRead : public ::testing::Test {
protected:
    // Each process gets its own folder, and the environment points appdata and the registry into
    // it; the test later requires the map's path to start with dir + "/appdata". The regmap
    // endpoint is unset so that SendRegMapInfo fails for lack of one.
    void SetUp() override {
        dir = (std::filesystem::temp_directory_path() / ("dlms_e2e_objlist_" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        ::setenv("DLMS_COMMON_APPDATA", (dir + "/appdata").c_str(), 1);
        ::setenv("DLMS_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        ::unsetenv("DLMS_REGMAP_ENDPOINT");
        std::ofstream(dir + "/meter.xml") << kMeter;
    }
    void TearDown() override {
        // The send handler's lambda captures the test's locals by reference. It is cleared here as
        // well, so that a test ended early by an ASSERT does not leave it installed.
        host::HostServices::Get().SetSendHandler({});
        ::unsetenv("DLMS_COMMON_APPDATA");
        ::unsetenv("DLMS_REGISTRY_DIR");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

TEST_F(ObjectListRead, SimulatedMeterBecomesAMapWithUnitsScalesAndTheManufacturersName) {
    Child sim(METER_SIM, {"--hdlc", "--meter", dir + "/meter.xml"});
    // The simulator's first stdout line is "READY <channel>"; the channel is cut after the
    // 6-character prefix, up to the newline.
    ASSERT_TRUE(sim.WaitFor([&] { return sim.StdOut.find('\n') != std::string::npos; }, 30000)) << sim.StdErr;
    ASSERT_EQ(sim.StdOut.rfind("READY ", 0), 0u) << sim.StdOut;
    const std::string channel = sim.StdOut.substr(6, sim.StdOut.find('\n') - 6);
    const int sock = ConnectTo(channel);
    ASSERT_GE(sock, 0) << channel;

    // The host is held in a unique_ptr so it can be destroyed explicitly before the simulator is
    // killed.
    auto h = std::make_unique<host::PluginHost>(READER_PLUGIN);
    const host::NamedValues store = {{"REGISTRY-PATH", plat::Variant("\\Software\\e2e\\objectlist")},
                                     {"INI-FILE", plat::Variant(dir + "/settings.ini")},
                                     {"INI-SECTION-PREFIX", plat::Variant("{m1}")}};
    // The running instance: owns the data source and its client.
    host::InstanceRef running, dialog;
    // The running instance is loaded with TEMPORARY-LOAD 0 and the dialog with 1, both over the
    // same settings store.
    host::HostParams keep(host::ParamsMode::Native);
    keep.Set("TEMPORARY-LOAD", plat::Variant(int32_t{0}));
    ASSERT_EQ(h->CreateInstanceFor(1, &keep, running), 0);
    ASSERT_EQ(h->Load(running, host::ParamsMode::Native, "EN", store).Code, 0);
    // The data source id 1 given here is the one the send handler accepts and the data thread
    // stamps on every incoming record.
    ASSERT_EQ(h->Command(running, "SET-STATE",
                         {{"DATA-SOURCES-IN-CFG", plat::Variant("1;m1;" + channel)}, {"RESULT", plat::Variant(int32_t{1})}},
                         host::ParamsMode::Native, 0x03)
                  .Code,
              0);
    // The options dialog's instance: the same settings store, loaded temporarily.
    host::HostParams temp(host::ParamsMode::Native);
    temp.Set("TEMPORARY-LOAD", plat::Variant(int32_t{1}));
    ASSERT_EQ(h->CreateInstanceFor(2, &temp, dialog), 0);
    ASSERT_EQ(h->Load(dialog, host::ParamsMode::Native, "EN", store).Code, 0);

    auto event = [&](const std::string& type, host::NamedValues in = {}) {
        in.insert(in.begin(), {"EVENT-TYPE", plat::Variant(type)});
        return h->Command(dialog, "EVENT", in, host::ParamsMode::Native);
    };
    // Before any read has started, the progress command answers "!".
    EXPECT_EQ(event("ReadDlmsObjectListProgress").Result.AsStringOrEmpty(), "!") << "no read runs";

    // The host's channel: sends go to the meter, the meter's bytes come in on the data thread.
    std::atomic<int> sends{0};
    // Only sends from the running instance's data source 1 reach the socket; any other send
    // returns -12. A send that is short or fails returns -1, and a complete one returns its byte
    // count.
    host::HostServices::Get().SetSendHandler([&](const host::SentData& d) -> int32_t {
        if (d.HostID != running.HostID || d.DataSourceID != 1) return -12;
        ++sends;
        return ::send(sock, d.Bytes.data(), d.Bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.Bytes.size())
                   ? static_cast<int32_t>(d.Bytes.size())
                   : -1;
    });
    std::atomic<bool> stop{false};
    // Each chunk received becomes one ProcessData record for the running instance, flagged for the
    // parser. The loop ends when recv returns 0 or an error, which the shutdown at the end forces.
    std::thread data([&] {
        std::vector<std::uint8_t> buf(4096);
        while (!stop) {
            const ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            host::CallRec r = h->NewRecord();
            r.SetInstance(running.Instance);
            r.SetHostID(running.HostID);
            r.SetDataSourceID(1);
            r.SetClientID(0);
            r.SetClientName(channel);
            r.SetDataFlags(host::kDfForParser);
            host::HostParams params(host::ParamsMode::Native);
            r.SetParams(params.RecordValue());
            r.SetData(host::Slot{0, static_cast<int32_t>(n), 0, host::AddrOf(buf.data())});
            lumo::TlumoParamsList out;
            r.SetResult(host::Slot{0, 0, host::kKindNativeList, host::AddrOf(&out)});
            h->ProcessData(r);
            host::PluginHost::TakeDataBlock(r);
        }
    });

    // The dialog's progress timer, dispatched by the read's own wait.
    std::vector<std::string> progress;
    // The window procedure has no captures, so it can convert to a plain function pointer; it
    // reaches the tick through this context passed as void*.
    struct TCtx {
        std::function<void()> tick;
    } ctx;
    // A command of the dialog's own instance would be nested inside the read: the running instance answers.
    ctx.tick = [&] {
        // The running instance answers the progress query, because a command on the dialog would
        // nest inside the dialog's own read.
        progress.push_back(h->Command(running, "EVENT", {{"EVENT-TYPE", plat::Variant("ReadDlmsObjectListProgress")}},
                                      host::ParamsMode::Native)
                               .Result.AsStringOrEmpty());
    };
    const plat::WindowHandle window = plat::CreateMessageWindow(
        [](void* c, plat::WindowHandle, std::uint32_t msg, plat::WPARAM, plat::LPARAM) -> plat::LRESULT {
            if (msg == plat::WM_TIMER) static_cast<TCtx*>(c)->tick();
            return 0;
        },
        &ctx);
    // This is a 5 ms timer on this thread. The read's wait dispatches it, so ticks arrive while
    // this thread is blocked inside the ReadDlmsObjectList command.
    plat::SetTimer(window, 1, 5);

    // The call returns only when the read ends. Its answer is a space followed by the path of the
    // map written.
    const host::CommandOutcome read =
        event("ReadDlmsObjectList", {{"P0", plat::Variant(int32_t{17})},
                                     {"P1", plat::Variant(int32_t{1})},
                                     {"P2", plat::Variant(int32_t{2})},
                                     {"P3", plat::Variant(int32_t{16})},
                                     {"P4", plat::Variant(int32_t{0})},
                                     {"P5", plat::Variant(int32_t{0})},
                                     {"P6", plat::Variant("")}});
    // The timer and window are torn down right after the read, so no tick touches ctx or progress
    // afterwards.
    plat::KillTimer(window, 1);
    plat::DestroyMessageWindow(window);
    const std::string answer = read.Result.AsStringOrEmpty();
    const std::string after = event("ReadDlmsObjectListProgress").Result.AsStringOrEmpty();

    std::string log;
    // The logs of both instances are gathered only to explain failures.
    for (const host::LogLine& l : h->CollectLog(running)) log += l.Text + "\n";
    for (const host::LogLine& l : h->CollectLog(dialog)) log += l.Text + "\n";
    ASSERT_EQ(read.Code, 0) << log;
    ASSERT_EQ(answer.rfind(' ', 0), 0u) << answer << "\n" << log;
    const std::string path = answer.substr(1);
    EXPECT_EQ(path.rfind(dir + "/appdata", 0), 0u) << path;
    // The file name carries the digits of the logical device name in brackets.
    EXPECT_NE(path.find(" [0123456789].xml"), std::string::npos) << "named after the manufacturer: " << path;
    const std::string map = ReadFile(path);
    EXPECT_EQ(map.rfind("<Device name=\"", 0), 0u) << map;
    EXPECT_NE(map.find(" [0123456789]\" logicaladdr=\"1\" physicaladdr=\"17\" clientaddr=\"16\" logicalref=\"1\" "
                       "security=\"0\" addrsize=\"2\">\r\n<Function num=\"1\" name=\"OBIS\">\r\n"),
              std::string::npos)
        << map;
    // These are the scalers from kMeter turned into scales: -2 gives 0.01 and -1 gives 0.1.
    EXPECT_NE(map.find("obis=\"1.0.1.8.0.255\" unit=\"Wh\" scale=\"0.01\" datatype=\""), std::string::npos) << map;
    EXPECT_NE(map.find("obis=\"1.0.32.7.0.255\" unit=\"V\" scale=\"0.1\" datatype=\""), std::string::npos) << map;
    // Scaler 0 leaves out the scale attribute altogether.
    EXPECT_NE(map.find("obis=\"1.0.1.7.0.255\" unit=\"W\" datatype=\""), std::string::npos) << "scaler 0: no scale";
    EXPECT_NE(map.find("type=\"Clock\" obis=\"0.0.1.0.0.255\" datatype=\"datetime\""), std::string::npos) << map;
    EXPECT_NE(map.find(" </Function>\r\n</Device>\r\n"), std::string::npos) << map;
    // Registers are named by the standard OBIS descriptions.
    EXPECT_NE(map.find("obis=\"0.0.42.0.0.255\" datatype=\"string\" name=\"COSEM logical device name\""),
              std::string::npos)
        << map;

    // The progress answered while the read ran, and "!" afterwards.
    bool during = false;
    // The read counts as observed only if some answer was not "!" and contained a '|'.
    for (const std::string& p : progress) during = during || (p != "!" && p.find('|') != std::string::npos);
    EXPECT_TRUE(during) << progress.size() << " progress answers, first: " << (progress.empty() ? "" : progress.front()) << ", middle: " << (progress.empty() ? "" : progress[progress.size() / 2]);
    EXPECT_EQ(after, "!");

    // The map holds no password and only its owner may read it.
    EXPECT_EQ(map.find("password"), std::string::npos) << map;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Reporting the map without an endpoint configured is an error of the command; a file of no map folder
    // is never reported.
    EXPECT_NE(event("SendRegMapInfo", {{"P0", plat::Variant(path)}}).Code, 0);
    std::string dialogLog;
    for (const host::LogLine& l : h->CollectLog(dialog)) dialogLog += l.Text + "\n";
    // The dialog's log names the missing environment variable.
    EXPECT_NE(dialogLog.find("DLMS_REGMAP_ENDPOINT"), std::string::npos) << dialogLog;
    // meter.xml lies outside any map folder, so it is rejected even though it is a real file.
    EXPECT_NE(event("SendRegMapInfo", {{"P0", plat::Variant(dir + "/meter.xml")}}).Code, 0);
    dialogLog.clear();
    for (const host::LogLine& l : h->CollectLog(dialog)) dialogLog += l.Text + "\n";
    EXPECT_NE(dialogLog.find("is no register map of a map folder"), std::string::npos) << dialogLog;

    // The map read from the meter becomes a configuration that polls it: two registers selected in the
    // dialog's register list, created as a request, read by plugin-host with their scales.
    {
        // The register list has lines of the form "node|...|caption". The selection gathers the
        // node fields of the two wanted registers, one per CRLF-terminated line.
        const std::string list = event("MapListFile", {{"P0", plat::Variant(path)}}).Result.AsStringOrEmpty();
        std::string selection;
        for (const std::string& line : lumo::SplitLines(list)) {
            const std::vector<std::string> f = lumo::SplitFields(line, '|');
            if (f.size() >= 3 && (f[2] == "Register/1.0.1.8.0.255" || f[2] == "Register/1.0.32.7.0.255"))
                selection += f[0] + "\r\n";
        }
        ASSERT_EQ(lumo::SplitLines(selection).size(), 2u) << list;
        const std::string config = event("MapListCreate", {{"P0", plat::Variant(path)},
                                                           {"P1", plat::Variant(selection)},
                                                           {"P2", plat::Variant(int32_t{1})},
                                                           {"P3", plat::Variant(int32_t{1})}})
                                       .Result.AsStringOrEmpty();
        // The address size comes from the map's addrsize="2" attribute.
        ASSERT_NE(config.find("<DlmsAddressSize>2</DlmsAddressSize>"), std::string::npos) << config;
        const std::string cfg = dir + "/from-map.xml";
        std::ofstream(cfg) << config;
        const std::vector<std::string> args = {READER_PLUGIN, "--source", "m=" + channel, "--config", "m=" + cfg};
        Child reader(args);
        // The test waits only for the first complete row.
        const bool rows = reader.WaitFor([&] { return reader.StdOut.find("\n") != std::string::npos; }, 60000);
        ::kill(reader.Pid, SIGTERM);
        EXPECT_EQ(reader.Wait(30000), 0) << reader.StdErr;
        ASSERT_TRUE(rows) << config << "\n" << reader.StdErr;
        const std::string row = reader.StdOut.substr(0, reader.StdOut.find('\n'));
        // Example: the energy register's 123456 times scale 0.01 gives 1234.56.
        EXPECT_NE(row.find(":1234.56"), std::string::npos) << "energy 123456 with scale 0.01: " << row;
        EXPECT_NE(row.find(":230.1"), std::string::npos) << "voltage 2301 with scale 0.1: " << row;
    }

    // The stop flag is set and shutdown wakes the blocked recv with 0. The thread is joined before
    // close, so it never reads from a closed descriptor.
    stop = true;
    ::shutdown(sock, SHUT_RDWR);
    data.join();
    ::close(sock);
    // The send handler is cleared before the instances are freed.
    host::HostServices::Get().SetSendHandler({});
    h->FreeInstance(dialog);
    h->FreeInstance(running);
    // The host is destroyed before the simulator it was talking to is killed.
    h.reset();
    ::kill(sim.Pid, SIGTERM);
    EXPECT_EQ(sim.Wait(10000), 0);
}


// This dialog has no running instance and so no data source behind it.
TEST_F(ObjectListRead, WithoutADataSourceOrInputs) {
    host::PluginHost h(READER_PLUGIN);
    host::HostParams temp(host::ParamsMode::Native);
    temp.Set("TEMPORARY-LOAD", plat::Variant(int32_t{1}));
    host::InstanceRef dialog;
    ASSERT_EQ(h.CreateInstanceFor(2, &temp, dialog), 0);
    ASSERT_EQ(h.Load(dialog, host::ParamsMode::Native, "EN",
                     {{"REGISTRY-PATH", plat::Variant("\\Software\\e2e\\objectlist-alone")}})
                  .Code,
              0);
    auto event = [&](const std::string& type, host::NamedValues in = {}) {
        in.insert(in.begin(), {"EVENT-TYPE", plat::Variant(type)});
        return h.Command(dialog, "EVENT", in, host::ParamsMode::Native);
    };
    // The lowercase command name is still accepted: with P0 but no data source, the command
    // succeeds with the answer "!MsgNoDsCfg".
    const host::CommandOutcome read = event("readdlmsobjectlist", {{"P0", plat::Variant(int32_t{17})}});
    std::string log;
    for (const host::LogLine& l : h.CollectLog(dialog)) log += l.Text + "\n";
    EXPECT_EQ(read.Code, 0) << log;
    EXPECT_EQ(read.Result.AsStringOrEmpty(), "!MsgNoDsCfg");
    EXPECT_EQ(event("ReadDlmsObjectListProgress").Result.AsStringOrEmpty(), "!");
    // Without P0, both commands fail instead of answering.
    EXPECT_NE(event("ReadDlmsObjectList").Code, 0) << "P0 is missing";
    EXPECT_NE(event("SendRegMapInfo").Code, 0) << "P0 is missing";
    h.FreeInstance(dialog);
}

}  // namespace
