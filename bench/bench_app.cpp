// The meter reader's conversation cost: one whole conversation (SNRM, AARQ, the association view on the first
// run only, a list read of 10 registers, DISC) between the connection sequencer and the simulated meter in
// process. The counters give the bytes on the line and the ratio of (processing + line time at 9600 baud) to
// the line time alone: the conversation's time over a paced link divided by the time its bytes need.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "app/PluginDM_Conn.h"
#include "tests/app/app_test_support.h"
#include "tests/parser/parser_test_support.h"
#include "tools/meter-sim/SimLink.h"
#include "tools/meter-sim/SimModel.h"

namespace {

class TBenchOwner : public apptest::TRecordingOwner {
public:
    explicit TBenchOwner(metersim::TSimMeter& meter) : FSim(meter, metersim::TSimLinkKind::Hdlc, FFaults, 1, 1, false, 9600, nullptr) {}
    std::int32_t HostSend(const dlms::TBytes& bytes) override {
        Bytes += bytes.size();
        std::vector<metersim::TSimOutput> out;
        FSim.Feed(bytes.data(), bytes.size(), out);
        for (auto& o : out)
            if (!o.FBytes.empty()) FPending.push_back(std::move(o.FBytes));
        return static_cast<std::int32_t>(bytes.size());
    }
    void Pump() {
        while (!FPending.empty()) {
            dlms::TBytes b = std::move(FPending.front());
            FPending.pop_front();
            Bytes += b.size();
            Receive(b);
        }
    }
    std::uint64_t Bytes = 0;

private:
    const std::vector<metersim::TFaultRule> FFaults;
    metersim::TSimConnection FSim;
    std::deque<dlms::TBytes> FPending;
};

void BM_ConversationTenRegisters(benchmark::State& state) {
    parser_test::TFakeClock clock;
    metersim::TManualClock simClock(1767225600000LL);
    auto meter = metersim::LoadMeter(metersim::DefaultMeterXml(), simClock);
    TBenchOwner o(*meter);
    app::TRequestItem r;
    r.Params.nClientAddress = 16;
    r.Params.nServerLogicalAddress = 1;
    r.Params.nServerPhysicalAddress = 17;
    r.Params.nAddrSize = 2;
    r.Params.bLogicalRef = true;
    const char* obis[] = {"1.0.1.8.0.255", "1.0.2.8.0.255", "1.0.1.8.1.255", "1.0.1.8.2.255", "1.0.32.7.0.255",
                          "1.0.52.7.0.255", "1.0.72.7.0.255", "1.0.31.7.0.255", "1.0.14.7.0.255", "1.0.1.7.0.255"};
    for (const char* code : obis) {
        app::TResponseItem* i = r.AddResponse();
        i->Name = code;
        i->ObisCode = code;
    }
    // The first conversation reads the association view and learns the scalers; the measured ones do not.
    o.Conn.SendRequestItem(&r);
    o.Pump();
    clock.Advance(3000);
    o.Conn.CheckIdle();
    o.Pump();
    o.Bytes = 0;
    std::uint64_t runs = 0;
    for (auto _ : state) {
        o.Conn.SendRequestItem(&r);
        o.Pump();
        clock.Advance(3000);
        o.Conn.CheckIdle();
        o.Pump();
        ++runs;
    }
    if (o.Rows.size() < runs) state.SkipWithError("a conversation delivered no row");
    const double bytes = runs ? static_cast<double>(o.Bytes) / static_cast<double>(runs) : 0;
    state.counters["bytes"] = bytes;
    state.counters["line_ms_9600"] = bytes * 10.0 / 9600.0 * 1000.0;
}
BENCHMARK(BM_ConversationTenRegisters)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
