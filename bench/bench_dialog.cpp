// Texts and the dialog package: loading a language file, looking texts up, building the package.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "plugin/TWtranslator.h"
#include "plugin/lumoPluginDialog.h"

namespace {

// A language file of n pairs, written once per size.
std::string LanguageFile(int n) {
    // The name carries n, so each size gets its own file, and trunc overwrites one left from an
    // earlier run.
    const std::string path = "/tmp/bench_dialog_" + std::to_string(n) + ".lng";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // CR LF line ends: a header naming the default language, then each pair as an EN and a DE line
    // followed by a blank line.
    out << "//Encoding=utf-8\r\n[Languages]\r\nDefault=DE\r\n\r\n";
    for (int i = 0; i < n; ++i) out << "EN:>Text number " << i << "\r\nDE:>Text Nummer " << i << "\r\n\r\n";
    return path;
}

void BM_LoadLanguageFile(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    lumo::TWtransl t;
    t.LanguageFile = LanguageFile(n);
    for (auto _ : state) {
        // Releasing the dictionary each iteration makes the Translate below load the file again,
        // so each iteration times one whole load.
        t.ReleaseDictionary();
        std::string s = "Text number 1";
        t.Translate("DE", nullptr, &s, "EN");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LoadLanguageFile)->Arg(1000)->Arg(10000);

void BM_TranslateText(benchmark::State& state) {
    lumo::TWtransl t;
    t.LanguageFile = LanguageFile(10000);
    // Translating once before timing loads the dictionary, so the loop times lookups only.
    std::string warm = "Text number 0";
    t.Translate("DE", nullptr, &warm, "EN");
    // A plain text, a leading '&', upper case and a text not in the file; 4 items per iteration.
    const std::string texts[] = {"Text number 5000", "&Text number 77", "TEXT NUMBER 9999", "Not in the file"};
    for (auto _ : state) {
        for (const std::string& in : texts) benchmark::DoNotOptimize(t.TranslateText(in));
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_TranslateText);

void BM_DialogPackage(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(lumo::DialogPackageFor("").Serialize());
}
BENCHMARK(BM_DialogPackage);

}  // namespace

BENCHMARK_MAIN();
