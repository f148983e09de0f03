// Turning a meter's object list into a register map: the result text of n registers, then its completion
// from the values, scalers and units read (two read entries per register, as the sequencer delivers them).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/PluginDM_ObjectList.h"
#include "dlms/objects/QxObjectFactory.h"

namespace {

void BM_ObjectListToMap(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    dlms::TQxDLMSObjectCollection objects;
    std::vector<app::TReqObisCode> entries;
    for (int i = 0; i < n; ++i) {
        auto o = dlms::CreateObject(dlms::otRegister);
        const std::string ln = "1.0." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250) + ".0.255";
        o->SetLogicalName(ln);
        o->SetDataType(2, dlms::dtDoubleLongUnsigned);
        o->SetDescription("Register " + std::to_string(i));
        objects.Add(std::move(o));
        app::TReqObisCode v;
        v.Code = ln;
        v.name = "Value" + std::to_string(i);
        v.Received = true;
        v.Value = plat::Variant(static_cast<std::uint32_t>(i));
        v.ValueType = dlms::dtDoubleLongUnsigned;
        entries.push_back(v);
        app::TReqObisCode u = v;
        u.name = "Unit" + std::to_string(i);
        u.Value = plat::Variant::Array({plat::Variant(std::int8_t{-2}), plat::Variant(std::uint8_t{30})});
        u.ValueType = dlms::dtStructure;
        entries.push_back(u);
    }
    for (auto _ : state) {
        app::TRequestItem request;
        std::string text = app::ObjectsToXmlText(objects, &request);
        app::CompleteReadListText(text, entries);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ObjectListToMap)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
