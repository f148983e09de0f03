// Message passing of the platform layer: what a posted message and a cross-thread call cost, the
// two ways work reaches a plug-in instance's owner thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/Messages.h"

namespace {

plat::LRESULT Count(void* ctx, plat::WindowHandle, uint32_t, plat::WPARAM, plat::LPARAM)
{
    ++*static_cast<int64_t*>(ctx);
    return 1;
}

// Posting a batch of messages to a window of this thread and dispatching them.
void BM_PostAndPump(benchmark::State& state)
{
    const int batch = static_cast<int>(state.range(0));
    int64_t handled = 0;
    const plat::WindowHandle window = plat::CreateMessageWindow(Count, &handled);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) plat::PostMessage(window, plat::WM_USER, static_cast<plat::WPARAM>(i), 0);
        benchmark::DoNotOptimize(plat::PumpMessages());
    }
    plat::DestroyMessageWindow(window);
    if (handled != static_cast<int64_t>(state.iterations()) * batch) state.SkipWithError("messages lost");
    state.SetItemsProcessed(handled);
}
BENCHMARK(BM_PostAndPump)->Arg(1)->Arg(100);

// A call sent from this thread to a window owned by a thread that waits for messages and pumps:
// the round trip of SendMessageTimeout across threads.
void BM_CrossThreadSend(benchmark::State& state)
{
    int64_t handled = 0;
    std::atomic<plat::WindowHandle> window{0};
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        window = plat::CreateMessageWindow(Count, &handled);
        while (!stop) {
            if (plat::WaitMessage(50)) plat::PumpMessages();
        }
        plat::DestroyMessageWindow(window);
    });
    while (window == 0) std::this_thread::yield();
    int64_t failed = 0;
    for (auto _ : state) {
        plat::LRESULT result = 0;
        if (!plat::SendMessageTimeout(window, plat::WM_USER, 0, 0, plat::SMTO_NORMAL, 5000, &result)) ++failed;
    }
    stop = true;
    owner.join();
    if (failed != 0) state.SkipWithError("calls timed out");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CrossThreadSend)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
