// Request queue: one tick over 10,000 items (none due, or 100 due), and the next due time of cron texts.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "parser/CronScheduler.h"
#include "parser/parser_QueueController.h"

using namespace parser;

namespace {

// A queue of n rtEvery items sent just now with a long interval; `due` of them (spread over the list) have
// interval 0, so they are due on every tick.
void FillQueue(TQueueControllerTimer& q, int n, int due) {
    const int stride = due > 0 ? n / due : n + 1;
    for (int i = 0; i < n; ++i) {
        auto* r = new TBasicRequestItem();
        r->FType = rtEvery;
        r->FReqEnabled = true;
        const bool isDue = due > 0 && i % stride == 0 && i / stride < due;
        r->FPollInterval = isDue ? 0 : 3600000;
        r->LastSent.Start();
        r->LastSentTick = r->LastSent.StartTick;
        q.RequestList().Add(r);
    }
}

void BM_QueueTick(benchmark::State& state) {
    TQueueControllerTimer q(nullptr);
    FillQueue(q, 10000, static_cast<int>(state.range(0)));
    std::int64_t sends = 0;
    q.OnSendRequest = [&](TQueueController*, TBasicRequestItem*, std::uint32_t&, std::uint32_t&) {
        ++sends;
        return true;
    };
    for (auto _ : state) q.QueueTimer(nullptr);
    state.counters["sends/tick"] = benchmark::Counter(static_cast<double>(sends) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_QueueTick)->Arg(0)->ArgName("due")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueTick)->Arg(100)->ArgName("due")->Unit(benchmark::kMicrosecond);

void BM_CronNext(benchmark::State& state, const char* text) {
    const TCronSchedule s(text);
    const std::int64_t start = CivilToSeconds(2024, 1, 15, 10, 0, 0);
    std::int64_t t = start;
    for (auto _ : state) {
        t = s.NextAfter(t);
        if (t < 0) t = start;
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK_CAPTURE(BM_CronNext, every_second, "* * * * * * *");
BENCHMARK_CAPTURE(BM_CronNext, every_15_minutes, "0 */15 * * * *");
BENCHMARK_CAPTURE(BM_CronNext, last_day_of_month, "0 0 0 L * *");
BENCHMARK_CAPTURE(BM_CronNext, february_29, "0 0 0 29 2 *");

}  // namespace

BENCHMARK_MAIN();
