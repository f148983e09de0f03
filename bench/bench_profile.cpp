// A load profile of 10,000 entries from the decoder to the delivered rows.
//
// BM_ProfileEntriesToRows (plug-in side, i386 build only): each entry's reply value as the meter sends it for
// a read by entry (a clock time and two registers) is decoded from A-XDR, taken by the profile bookkeeping,
// turned into named values with its capture time and delivered as one row of parsed data, the way the device
// client does it per reply. The client runs without a data folder, so the profile-info file is not written
// (that one small file write per entry comes on top, see the report).
//
// BM_ProfileBufferDecode (engine, native too): one reply holding 10,000 rows is decoded and stored in the
// profile generic object: date-times from the clock column, the register column scaled.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "dlms/DateTimeValue.h"
#include "dlms/QxByteBuffer.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDLMSClient.h"
#include "dlms/QxDLMSSettings.h"
#include "dlms/QxDataInfo.h"
#include "dlms/objects/QxDLMSObjectCollection.h"
#include "dlms/objects/QxDLMSProfileGeneric.h"
#include "dlms/objects/QxDLMSRegister.h"
#include "dlms/objects/QxObjectFactory.h"

#ifndef BENCH_ENGINE_ONLY
#include "app/PluginDM_Client.h"
#include "plugin/lumoParamLstAnsi_Parsed.h"
#endif

namespace {

constexpr int kEntries = 10000;
const char* const kLogicalName = "1.0.99.1.0.255";

// One row: the capture time (octet-string of 12) k quarter hours after 2026-01-01 00:00, and two registers.
void PutRow(dlms::TQxByteBuffer& b, int k) {
    const dlms::TDateTimeParts t =
        dlms::DecodeDateTime(dlms::UnixMsToDateTime(1767225600000LL + static_cast<std::int64_t>(k) * 900000));
    b.SetUInt8(dlms::dtStructure);
    b.SetUInt8(3);
    b.SetUInt8(dlms::dtOctetString);
    b.SetUInt8(12);
    b.SetUInt16(static_cast<std::uint16_t>(t.Year));
    b.SetUInt8(static_cast<std::uint8_t>(t.Month));
    b.SetUInt8(static_cast<std::uint8_t>(t.Day));
    b.SetUInt8(0xFF);
    b.SetUInt8(static_cast<std::uint8_t>(t.Hour));
    b.SetUInt8(static_cast<std::uint8_t>(t.Minute));
    b.SetUInt8(0);
    b.SetUInt8(0);
    b.SetUInt16(0x8000);
    b.SetUInt8(0);
    b.SetUInt8(dlms::dtDoubleLongUnsigned);
    b.SetUInt32(static_cast<std::uint32_t>(1000000 + 100 * k));
    b.SetUInt8(dlms::dtDoubleLongUnsigned);
    b.SetUInt32(static_cast<std::uint32_t>(5000 + k));
}

dlms::TBytes Rows(int first, int count) {
    dlms::TQxByteBuffer b;
    b.SetUInt8(dlms::dtArray);
    dlms::TQxCommon::SetObjectCount(static_cast<std::uint32_t>(count), b);
    for (int k = first; k < first + count; ++k) PutRow(b, k);
    return b.ToArray();
}

dlms::TDlmsValue Decode(const dlms::TBytes& bytes) {
    dlms::TQxByteBuffer buffer(bytes);
    dlms::TQxDataInfo info;
    return dlms::TQxCommon::GetData(buffer, info);
}

// The columns as the meter lists them: clock time, energy 1.0.1.8.0.255 and 1.0.2.8.0.255.
dlms::TDlmsValue Columns() {
    dlms::TDlmsValue::TArray columns;
    for (auto [cls, ln] : {std::pair<std::uint16_t, const char*>{8, "0.0.1.0.0.255"}, {3, "1.0.1.8.0.255"},
                           {3, "1.0.2.8.0.255"}})
        columns.emplace_back(dlms::TDlmsValue::TArray{dlms::TDlmsValue(cls),
                                                      dlms::TDlmsValue(dlms::TQxCommon::GetLogicalName(ln)),
                                                      dlms::TDlmsValue(std::int8_t{2}),
                                                      dlms::TDlmsValue(std::uint16_t{0})});
    return dlms::TDlmsValue(std::move(columns));
}

void BM_ProfileBufferDecode(benchmark::State& state) {
    const dlms::TBytes reply = Rows(0, kEntries);
    dlms::TQxDLMSSettings settings;
    settings.SetObjects(std::make_shared<dlms::TQxDLMSObjectCollection>());
    auto reg = std::make_unique<dlms::TQxDLMSRegister>("1.0.1.8.0.255", 0);
    reg->FScaler = -3;
    settings.GetObjects()->Add(std::move(reg));
    std::size_t rows = 0;
    for (auto _ : state) {
        dlms::TQxDLMSProfileGeneric pg(kLogicalName, 0);
        dlms::TValueEventArgs columns(&pg, 3, Columns(), &settings);
        pg.SetValue(columns);
        dlms::TValueEventArgs buffer(&pg, 2, Decode(reply), &settings);
        pg.SetValue(buffer);
        rows += pg.GetBuffer().size();
        benchmark::DoNotOptimize(pg.GetBuffer().data());
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProfileBufferDecode)->Unit(benchmark::kMillisecond);

#ifndef BENCH_ENGINE_ONLY
void BM_ProfileEntriesToRows(benchmark::State& state) {
    std::vector<dlms::TBytes> replies;
    replies.reserve(kEntries);
    for (int k = 0; k < kEntries; ++k) replies.push_back(Rows(k, 1));

    lumo::TPluginCallRec rec{};
    app::TDlmsClient client(nullptr, &rec);
    auto* r = new app::TRequestItem();
    r->Params.bLogicalRef = true;
    app::TResponseItem* item = r->AddResponse();
    item->Name = "LP";
    item->ObisCode = kLogicalName;
    client.FQueue->RequestList().Add(r);
    app::TDlmsConn& conn = client.Conn();
    conn.LastRequest = r;
    auto* pg = static_cast<dlms::TQxDLMSProfileGeneric*>(conn.GetObjects().Add(dlms::CreateObject(7)));
    pg->SetLogicalName(kLogicalName);
    conn.ProfileColumnsFromString(pg, "8~0.0.1.0.0.255~2~0|3~1.0.1.8.0.255~2~0|3~1.0.2.8.0.255~2~0");

    std::size_t rows = 0;
    for (auto _ : state) {
        conn.ReadReqObis().assign(1, app::TReqObisCode{});
        app::TReqObisCode& e = conn.ReadReqObis()[0];
        e.Code = kLogicalName;
        e.name = "LP";
        e.AttrId = 2;
        e.Entry = 1;
        e.MaxEntry = kEntries + 1;
        for (const dlms::TBytes& reply : replies) {
            e.Data = reply;
            client.HandleProfileInfo(0, Decode(reply));
            client.BuildParsedData(*r);
            lumo::TParsedDataList delivered;
            if (client.GetParsedData(delivered) > 0) ++rows;
        }
    }
    conn.LastRequest = nullptr;
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProfileEntriesToRows)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
