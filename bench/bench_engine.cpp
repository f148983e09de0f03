// Throughput of the protocol engine on large replies, each beside a plain pass over the same bytes
// (the sum of all bytes) as the yardstick:
//   - finding and unwrapping the frames of a 64 KB reply sent as HDLC frames of 128 information bytes;
//   - decoding a load-profile buffer (rows of date-time, status and four 32-bit values) with the A-XDR
//     codec, at 10,000 and 100,000 rows: the time per row must stay flat (no quadratic copying), and the
//     heap allocations per row are counted (at most one on average: the row's own element list).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "dlms/QxByteBuffer.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDLMS.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxDataInfo.h"
#include "dlms/QxFCS16.h"
#include "dlms/QxReplyData.h"

// Every allocation through operator new is counted, so a benchmark can report how many it made. The
// replacements pair malloc with free, which g++ cannot see through once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using dlms::TBytes;
using dlms::TQxByteBuffer;

constexpr uint8_t kClient = 0x21;  // client 16
constexpr uint8_t kServer = 0x03;  // server 1
constexpr std::size_t kReplySize = 64 * 1024;
constexpr std::size_t kMaxInfo = 128;

void AppendFrame(TBytes& out, uint8_t control, const uint8_t* info, std::size_t n, bool segmented) {
    const std::size_t length = 7 + (n ? n + 2 : 0);
    TBytes f = {static_cast<uint8_t>(0xA0 | (segmented ? 0x08 : 0) | (length >> 8)),
                static_cast<uint8_t>(length & 0xFF), kClient, kServer, control};
    uint16_t hcs = dlms::TQxFCS16::CountFCS16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(hcs >> 8));
    f.push_back(static_cast<uint8_t>(hcs));
    if (n) {
        f.insert(f.end(), info, info + n);
        uint16_t fcs = dlms::TQxFCS16::CountFCS16(f.data(), f.size());
        f.push_back(static_cast<uint8_t>(fcs >> 8));
        f.push_back(static_cast<uint8_t>(fcs));
    }
    out.push_back(0x7E);
    out.insert(out.end(), f.begin(), f.end());
    out.push_back(0x7E);
}

// A get-response normal carrying one octet-string, 64 KB in all, as the meter sends it: LLC header,
// then frames of 128 information bytes. Every frame but the last has the segmentation bit and P/F
// clear (one window), so one receive call walks the whole reply. Controls follow the meter's N(S)
// from the client's reset state after its first request.
TBytes MakeSegmentedReply() {
    TBytes pdu = {0xE6, 0xE7, 0x00, 0xC4, 0x01, 0xC1, 0x00, 0x09, 0x84};
    const uint32_t payload = static_cast<uint32_t>(kReplySize - pdu.size() - 4);
    for (int s = 24; s >= 0; s -= 8) pdu.push_back(static_cast<uint8_t>(payload >> s));
    for (uint32_t i = 0; i < payload; ++i) pdu.push_back(static_cast<uint8_t>(i * 7));
    TBytes wire;
    uint8_t receiver = 0x0E;  // the client's expectation, advanced as the client does
    for (std::size_t at = 0; at < pdu.size(); at += kMaxInfo) {
        const std::size_t n = std::min(kMaxInfo, pdu.size() - at);
        const bool last = at + n == pdu.size();
        const uint8_t expected = dlms::TQxDLMSSettings::IncreaseReceiverSequence(
            dlms::TQxDLMSSettings::IncreaseSendSequence(receiver));
        const uint8_t control = last ? expected : static_cast<uint8_t>(expected & ~0x10);
        receiver = last ? expected : dlms::TQxDLMSSettings::IncreaseSendSequence(receiver);
        AppendFrame(wire, control, pdu.data() + at, n, !last);
    }
    return wire;
}

void ClientSettings(dlms::TQxDLMSSettings& s) {
    s.FClientAddress = 16;
    s.FServerAddress = 1;
    s.FServerAddressSize = 1;
    s.FInterfaceType = dlms::TInterfaceType::HDLC;
    s.FUseLogicalNameReferencing = true;
    s.ResetFrameSequence();
    s.FSenderFrame = 0x10;  // the request that this reply answers
}

void BM_FindAndUnwrapFrames(benchmark::State& state) {
    const TBytes wire = MakeSegmentedReply();
    for (auto _ : state) {
        dlms::TQxDLMSSettings settings;
        ClientSettings(settings);
        TQxByteBuffer received(wire);
        dlms::TQxReplyData reply;
        int guard = 0;
        while (received.Available() > 0 && guard++ < 4096) {
            dlms::TQxDLMS::GetData(settings, received, reply, nullptr);
            if (!reply.IsMoreData()) break;
        }
        if (reply.IsMoreData() || reply.FValue.IsEmpty()) state.SkipWithError("reply not decoded whole");
        benchmark::DoNotOptimize(reply.FValue);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()));
    state.counters["frames"] = static_cast<double>((kReplySize + kMaxInfo - 1) / kMaxInfo);
}

uint64_t SumBytes(const TBytes& bytes) {
    uint64_t sum = 0;
    for (uint8_t b : bytes) sum += b;
    return sum;
}

void BM_SumReplyBytes(benchmark::State& state) {
    const TBytes wire = MakeSegmentedReply();
    for (auto _ : state) benchmark::DoNotOptimize(SumBytes(wire));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()));
}

// Array of `rows` structures: date-time (15-minute steps), status, four double-long-unsigned.
TBytes MakeProfile(int rows) {
    TQxByteBuffer b;
    b.SetUInt8(0x01);
    dlms::TQxCommon::SetObjectCount(static_cast<uint32_t>(rows), b);
    for (int i = 0; i < rows; ++i) {
        const int minutes = i * 15;
        const int day = 1 + (minutes / 1440) % 28, hour = (minutes / 60) % 24, minute = minutes % 60;
        const uint8_t row[] = {0x02, 0x06, 0x19, 0x07, 0xEA, 0x02, static_cast<uint8_t>(day), 0xFF,
                               static_cast<uint8_t>(hour), static_cast<uint8_t>(minute), 0x00, 0x00,
                               0xFF, 0xC4, 0x00, 0x11, static_cast<uint8_t>(i & 0x7F)};
        b.SetArray(row, sizeof row);
        for (uint32_t k = 0; k < 4; ++k) {
            b.SetUInt8(0x06);
            b.SetUInt32(1000u * (k + 1) + static_cast<uint32_t>(i));
        }
    }
    return b.ToArray();
}

void BM_DecodeProfile(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const TBytes bytes = MakeProfile(rows);
    uint64_t allocations = 0;
    for (auto _ : state) {
        TQxByteBuffer buffer(bytes);
        dlms::TQxDataInfo info;
        dlms::TDlmsValue value;
        const uint64_t before = gAllocations.load(std::memory_order_relaxed);
        dlms::TQxCommon::GetData(buffer, info, value);
        allocations += gAllocations.load(std::memory_order_relaxed) - before;
        if (!info.FCompleate || value.AsArray().size() != static_cast<std::size_t>(rows))
            state.SkipWithError("profile not decoded whole");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
    state.counters["allocs_per_row"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations()) / rows;
}

void BM_SumProfileBytes(benchmark::State& state) {
    const TBytes bytes = MakeProfile(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(SumBytes(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_FindAndUnwrapFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SumReplyBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeProfile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumProfileBytes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
