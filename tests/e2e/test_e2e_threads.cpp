// Several host threads at once on one instance: data calls and log collection in parallel with
// commands, while the thread that owns the host's window pumps its messages. Nothing may be lost:
// every "no data" report of every data call is found in the collected log exactly once.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "e2e_Fixture.h"

namespace {

using host::CallRec;
using host::ParamsMode;

constexpr int kDataThreads = 3;
constexpr int kCallsPerThread = 150;
const std::string kLine = "T. No data for processing";

// Repeat count of one collected line: "text xN" counts N, "text" counts 1; another text counts 0.
int Occurrences(const host::LogLine& l) {
  if (l.Level != 1 || l.Text.rfind(kLine, 0) != 0) return 0;
  if (l.Text.size() == kLine.size()) return 1;
  const std::string rest = l.Text.substr(kLine.size());
  if (rest.rfind(" x", 0) != 0) return 0;
  return std::atoi(rest.c_str() + 2);
}

class Threads : public e2e::LoadedPlugin {};

TEST_P(Threads, DataLogAndCommandsInParallel) {
  ASSERT_EQ(SetModuleParam("LogTitle", plat::Variant("T")), 0);
  std::atomic<int> running{kDataThreads + 1};
  std::atomic<bool> dataDone{false};
  std::atomic<int> failures{0};
  std::atomic<int> collected{0};

  auto dataThread = [&](int index) {
    // Threads alternate between the two ways of passing Params.
    const ParamsMode mode = (index % 2 == 0) ? Mode() : (Mode() == ParamsMode::Native ? ParamsMode::Interface
                                                                                        : ParamsMode::Native);
    host::HostParams p(mode);
    char bytes[3] = {1, 2, 3};
    for (int i = 0; i < kCallsPerThread; ++i) {
      CallRec r = DataRecord(host::kDfReportNoData, p);
      if (Host->ProcessData(r) != 0) ++failures;
      CallRec pass = DataRecord(host::kDfPassThrough, p);
      const host::Slot in{i, 3, 0, host::AddrOf(bytes)};
      pass.SetData(in);
      if (Host->ProcessData(pass) != 0 || !(pass.Result() == in)) ++failures;
    }
    --running;
  };
  auto logThread = [&] {
    while (!dataDone.load()) {
      for (const host::LogLine& l : Host->CollectLog()) collected += Occurrences(l);
    }
  };
  auto commandThread = [&] {
    for (int i = 0; i < kCallsPerThread / 3; ++i) {
      const host::CommandOutcome n =
          Host->Command("GET-MODULE-PARAMETER", {{"PARAM", plat::Variant("ModuleLoadCount")}}, Mode());
      if (n.Code != 0 || n.Result.AsInt64() != 1) ++failures;
      if (Host->Command("SET-MODULE-PARAMETER",
                        {{"PARAM", plat::Variant("Custom_Counter")}, {"VALUE", plat::Variant(int32_t{i})}}, Mode())
              .Code != 0)
        ++failures;
      if (Host->Command("SET-STATE", {{"RESULT", plat::Variant(int32_t{1})}}, Mode(), 0x02).Code != 0) ++failures;
      if (Host->Command("ITEMS", {}, Mode()).Code != 0) ++failures;
    }
    --running;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kDataThreads; ++i) threads.emplace_back(dataThread, i);
  threads.emplace_back(commandThread);
  std::thread logger(logThread);
  // This thread owns the window: it pumps the plug-in's notifications while the others work.
  size_t pumped = 0;
  while (running.load() > 0) {
    pumped += Host->Pump();
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  dataDone = true;
  logger.join();
  pumped += Host->Pump();
  for (const host::LogLine& l : Host->CollectLog()) collected += Occurrences(l);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(collected.load(), kDataThreads * kCallsPerThread);
  EXPECT_GT(pumped, 0u);
  EXPECT_EQ(ModuleParam("Custom_Counter").AsInt64(), kCallsPerThread / 3 - 1);
}

// Freeing an instance while other threads are inside its data path: the calls in flight finish, later
// calls are refused, and nothing touches the freed instance (the sanitizers would report it).
TEST_P(Threads, FreeWhileDataCallsRun) {
  constexpr int kBound = 200000;  // a thread never refused ends here instead of hanging
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  std::atomic<int> refused{0};
  const uint32_t handle = Host->Instance();
  auto worker = [&](int index) {
    host::HostParams p(index % 2 ? ParamsMode::Native : ParamsMode::Interface);
    char bytes[2] = {1, 2};
    for (int i = 0; i < kBound; ++i) {
      CallRec r = DataRecord(host::kDfPassThrough, p);
      r.SetInstance(handle);
      r.SetData(host::Slot{0, 2, 0, host::AddrOf(bytes)});
      const int32_t rc = Host->Entry().ProcessData(r.Raw());
      if (rc == -1) {
        ++refused;
        return;
      }
      if (rc != 0) ++failures;
      ++calls;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kDataThreads; ++i) threads.emplace_back(worker, i);
  while (calls.load() < 20 * kDataThreads) std::this_thread::yield();
  EXPECT_EQ(Host->FreeInstance(), 0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(refused.load(), kDataThreads);
}

INSTANTIATE_TEST_SUITE_P(Params, Threads, testing::Values(ParamsMode::Native, ParamsMode::Interface),
                         e2e::ModeLabel);

}  // namespace
