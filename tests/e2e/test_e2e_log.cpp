// The instance log as the host collects it with GetLogEx: folding of repeated lines, the level
// character and caption prefix, buffers that are too small or of zero capacity, and the host's
// notification.
#include "e2e_Fixture.h"

namespace {

using host::CallRec;
using host::LogLine;
using host::ParamsMode;

// Every test here runs once per parameters mode, Native and Interface, through the instantiation
// at the end; Mode() feeds the current one into the records that NoData builds.
class Log : public e2e::LoadedPlugin {
 protected:
  // One "No data for processing" line (level 1) under the given caption.
  void NoData(const std::string& caption) {
    // The caption must be set before the record is processed, because it is what prefixes the
    // logged line; an ASSERT failing in this void helper ends only the helper, not the calling
    // test.
    ASSERT_EQ(SetModuleParam("LogTitle", plat::Variant(caption)), 0);
    host::HostParams p(Mode());
    CallRec r = DataRecord(host::kDfReportNoData, p);
    ASSERT_EQ(Host->ProcessData(r), 0);
  }
  // Example: Line("A", " x3") gives "A. No data for processing x3", and an empty caption drops the
  // ". " prefix entirely.
  static std::string Line(const std::string& caption, const std::string& suffix = "") {
    return (caption.empty() ? "" : caption + ". ") + "No data for processing" + suffix;
  }
};

TEST_P(Log, RepeatedLinesAreFolded) {
  struct Case {
    const char* Name;
    std::vector<std::string> Captions;  // one line per entry
    std::vector<LogLine> Expected;
  };
  // All cases share one instance. Each case relies on the previous CollectLog having taken its
  // lines, so that it starts from an empty log. Only consecutive equal lines fold: A A A B gives
  // one folded line, while A B A stays three lines.
  const Case kCases[] = {
      {"three then another", {"A", "A", "A", "B"}, {{1, Line("A", " x3")}, {1, Line("B")}}},
      {"three rendered at once", {"A", "A", "A"}, {{1, Line("A", " x3")}}},
      {"no repeat", {"A", "B", "A"}, {{1, Line("A")}, {1, Line("B")}, {1, Line("A")}}},
      {"empty caption has no prefix", {""}, {{1, "No data for processing"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    for (const std::string& cap : c.Captions) NoData(cap);
    EXPECT_EQ(Host->CollectLog(), c.Expected);
  }
}

TEST_P(Log, ZeroCapacityEmptiesTheLog) {
  NoData("A");
  NoData("B");
  // This is the raw text GetLogEx writes for the two lines: a leading control byte, the line text
  // and CRLF, with no folding because the captions differ.
  const std::string text = "\x02" + Line("A") + "\r\n\x02" + Line("B") + "\r\n";
  // With capacity 0 nothing is copied and the call returns 0. The status result still carries the
  // length of what was dropped, and the log is emptied.
  const host::LogCall c = Host->GetLogRaw(0);
  EXPECT_EQ(c.Returned, 0);
  EXPECT_EQ(c.Result.Kind, host::kKindStatus);
  EXPECT_EQ(c.Result.Value, text.size()) << "reports the length it discarded";
  EXPECT_TRUE(Host->CollectLog().empty());
}

TEST_P(Log, TooSmallBufferKeepsTheLogAndItsRepeatCount) {
  NoData("A");
  NoData("A");
  NoData("A");
  const std::string text = "\x02" + Line("A", " x3") + "\r\n";
  // Two reads one byte short both return 0 with the full needed size. This shows that a failed
  // read neither consumes the log nor applies the " x3" suffix a second time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const host::LogCall small = Host->GetLogRaw(static_cast<int32_t>(text.size()) - 1);
    EXPECT_EQ(small.Returned, 0);
    EXPECT_EQ(small.Result.Value, text.size());
  }
  // The retries did not write the count into the line twice.
  const host::LogCall exact = Host->GetLogRaw(static_cast<int32_t>(text.size()));
  EXPECT_EQ(exact.Returned, static_cast<int32_t>(text.size()));
  EXPECT_EQ(exact.Bytes, text);
  EXPECT_TRUE(Host->CollectLog().empty());
}

TEST_P(Log, RepeatAfterATooSmallBufferStillCounts) {
  NoData("A");
  NoData("A");
  // A 4-byte buffer is too small, so nothing is taken and the pending count of 2 survives; the
  // third NoData therefore folds into " x3".
  EXPECT_EQ(Host->GetLogRaw(4).Returned, 0);
  NoData("A");
  EXPECT_EQ(Host->CollectLog(), (std::vector<LogLine>{{1, Line("A", " x3")}}));
}

TEST_P(Log, EmptyLogAndUnknownInstance) {
  host::LogCall c = Host->GetLogRaw(64);
  EXPECT_EQ(c.Returned, 0);
  EXPECT_EQ(c.Result.Value, 0u);
  NoData("A");
  CallRec r = Host->NewRecord();
  // The record targets an instance id that was never created, while this instance holds one line.
  r.SetInstance(0x00000F00);
  char buf[64];
  r.SetData(host::Slot{0, sizeof buf, 0, host::AddrOf(buf)});
  // The result is preset to a nonzero value so the checks below see it overwritten with a status
  // of 0.
  r.SetResult(host::Slot{0, 0, 0, 0x1234});
  EXPECT_EQ(Host->Entry().GetLogEx(r.Raw()), 0);
  EXPECT_EQ(r.Result().Kind, host::kKindStatus);
  EXPECT_EQ(r.Result().Value, 0u);
  EXPECT_EQ(Host->CollectLog().size(), 1u) << "another instance's call left this log alone";
}

TEST_P(Log, HostIsToldAboutNewLines) {
  // The baseline is read after one Pump and the count after another, so only the NoData line's
  // notice has to raise it.
  Host->Pump();
  const int before = Host->LogNotices();
  NoData("A");
  Host->Pump();
  EXPECT_GT(Host->LogNotices(), before);
}

INSTANTIATE_TEST_SUITE_P(Params, Log, testing::Values(ParamsMode::Native, ParamsMode::Interface), e2e::ModeLabel);

}  // namespace
