// plugin-host's output path: rows taken out of a delivered list and written as JSON lines or CSV.
// A typical meter row: the standard fields, addresses, and ten named register values.
#include <benchmark/benchmark.h>

#include "plugin/lumoParamLstAnsi.h"
#include "tools/plugin-host/RowWriter.h"

namespace {

void FillRows(lumo::TlumoParamsList& list, int rows) {
  for (int r = 0; r < rows; ++r) {
    list.Add("DATE_TIME_STAMP", plat::Variant::Date(46003.5 + r / 86400.0));
    list.Add("DATA_SOURCE_ID", plat::Variant(int32_t{1}));
    list.Add("DATA_SOURCE_FULL_NAME", plat::Variant("tcp:192.168.1.20:4059"));
    list.Add("DATA_SOURCE_NAME", plat::Variant("m1"));
    list.Add("CLIENT_ADDRESS", plat::Variant(int32_t{16}));
    list.Add("SERVER_ADDRESS", plat::Variant(int32_t{145}));
    list.Add("CLOCK", plat::Variant::Date(46003.25));
    for (int i = 0; i < 9; ++i) list.Add("REGISTER_" + std::to_string(i), plat::Variant(1234.5 + i * 0.001 + r));
    list.NewRow();
  }
}

template <class Writer>
void BM_WriteRows(benchmark::State& state) {
  lumo::TlumoParamsList list;
  FillRows(list, 100);
  size_t bytes = 0;
  for (auto _ : state) {
    Writer w;
    std::string out;
    for (const host::Row& row : host::ExtractRows(list)) w.Write(row, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_TEMPLATE(BM_WriteRows, host::JsonLinesWriter);
BENCHMARK_TEMPLATE(BM_WriteRows, host::CsvWriter);

}  // namespace

BENCHMARK_MAIN();
