// Parsed rows as JSON lines and CSV, and the settings text that carries a configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugin/lumoParamLstAnsi.h"
#include "plugin/lumoParamLstAnsi_Parsed.h"
#include "tools/plugin-host/HostRunner.h"
#include "tools/plugin-host/HostSettings.h"
#include "tools/plugin-host/RowWriter.h"

namespace {

using plat::Variant;

// Integers keep their full range, and booleans become 1 or 0. Doubles and singles give their
// shortest form, and NaN and infinities become null. Currency is scaled by 10000, so -12345678
// gives -1234.5678 and 15000 gives 1.5. Empty, null and error values are null. Dates are day
// counts written as quoted text, with milliseconds only when the second has a fraction. Byte
// arrays become uppercase hex, and other arrays are joined with commas.
TEST(HostRows, JsonValues) {
  struct Case {
    const char* Name;
    Variant Value;
    const char* Json;
  };
  const Case kCases[] = {
      {"int8", Variant(int8_t{-128}), "-128"},
      {"uint8", Variant(uint8_t{255}), "255"},
      {"int32", Variant(int32_t{-2147483647 - 1}), "-2147483648"},
      {"uint32", Variant(uint32_t{4294967295u}), "4294967295"},
      {"int64", Variant(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {"uint64", Variant(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {"boolean true", Variant(true), "1"},
      {"boolean false", Variant(false), "0"},
      {"double shortest", Variant(0.1), "0.1"},
      {"double integral", Variant(1234.0), "1234"},
      {"double large", Variant(1e300), "1e+300"},
      {"double negative zero", Variant(-0.0), "-0"},
      {"single shortest", Variant(0.1f), "0.1"},
      {"NaN is null", Variant(std::nan("")), "null"},
      {"infinity is null", Variant(std::numeric_limits<double>::infinity()), "null"},
      {"single infinity is null", Variant(std::numeric_limits<float>::infinity()), "null"},
      {"currency", Variant::Currency(-12345678), "-1234.5678"},
      {"currency trailing zeros", Variant::Currency(15000), "1.5"},
      {"currency whole", Variant::Currency(20000), "2"},
      {"empty", Variant(), "null"},
      {"null", Variant::Null(), "null"},
      {"error", Variant::Error(5), "null"},
      {"text", Variant("kWh"), "\"kWh\""},
      {"date-time", Variant::Date(46003.5), "\"2025-12-12T12:00:00\""},
      {"date-time with ms", Variant::Date(46003.0 + 1.5 / 86400), "\"2025-12-12T00:00:01.500\""},
      {"date before 1899-12-30", Variant::Date(-1.25), "\"1899-12-29T06:00:00\""},
      {"date out of range", Variant::Date(1e12), "null"},
      {"bytes as hex", Variant::Array({Variant(uint8_t{0x0A}), Variant(uint8_t{0xFF})}, plat::VT_UI1), "\"0AFF\""},
      {"other array", Variant::Array({Variant(int32_t{1}), Variant("x")}), "\"1,x\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(host::JsonValue(c.Value), c.Json);
  }
}

TEST(HostRows, JsonStringEscapes) {
  struct Case {
    const char* Name;
    std::string In;
    const char* Out;
  };
  const Case kCases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"other control bytes", std::string("\x01\x1F\x7F", 3), "\"\\u0001\\u001F\\u007F\""},
      {"zero byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"stray continuation byte", "a\x80z", "\"a\\u0080z\""},
      {"cut-short sequence at the end", "a\xE2\x82", "\"a\\u00E2\\u0082\""},
      {"overlong encoding", "\xC0\xAF", "\"\\u00C0\\u00AF\""},
      {"surrogate", "\xED\xA0\x80", "\"\\u00ED\\u00A0\\u0080\""},
      {"Latin-1 bytes", "\xE9t\xE9", "\"\\u00E9t\\u00E9\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(host::JsonString(c.In), c.Out);
  }
}

// Adds the items, then a row separator unless separator is false, which leaves the row open.
lumo::TlumoParamsList& AddRow(lumo::TlumoParamsList& l, std::vector<std::pair<std::string, Variant>> items,
                              bool separator = true) {
  for (auto& [n, v] : items) l.Add(n, v);
  if (separator) l.NewRow();
  return l;
}

TEST(HostRows, RowsOfADeliveredListAsJsonLines) {
  lumo::TlumoParamsList list;
  AddRow(list, {{"DATE_TIME_STAMP", Variant::Date(46003.5)}, {"ENERGY", Variant(1234.5)}, {"UNIT", Variant("k\"Wh")}});
  list.Add("$NEW_ROW$", Variant::Null());  // an empty row: skipped
  // Marking this item as a separator gives two separators in a row; the empty row between them
  // produces no Row.
  list.GetItem(list.GetCount() - 1)->Kind = lumo::kRowSeparatorKind;
  // The last row has no separator but is still extracted. The repeated name Energy stays twice, in
  // order, in the JSON line.
  AddRow(list, {{"Energy", Variant::Null()}, {"Energy", Variant(int32_t{7})}}, false);  // last row unterminated
  const std::vector<host::Row> rows = host::ExtractRows(list);
  ASSERT_EQ(rows.size(), 2u);
  host::JsonLinesWriter w;
  std::string out;
  for (const host::Row& r : rows) w.Write(r, out);
  EXPECT_EQ(out,
            "{\"DATE_TIME_STAMP\":\"2025-12-12T12:00:00\",\"ENERGY\":1234.5,\"UNIT\":\"k\\\"Wh\"}\n"
            "{\"Energy\":null,\"Energy\":7}\n");
}

// A header line is written before the first row and again whenever the names or their order
// change. Fields with a comma, a quote (doubled inside), a leading blank or a line break are
// quoted. Null is an empty field.
TEST(HostRows, CsvRepeatsTheHeaderWhenColumnsChange) {
  host::CsvWriter w;
  std::string out;
  auto row = [](std::vector<std::pair<std::string, Variant>> items) { return host::Row{std::move(items)}; };
  w.Write(row({{"A", Variant(int32_t{1})}, {"B", Variant("x,y")}}), out);
  w.Write(row({{"A", Variant(int32_t{2})}, {"B", Variant::Null()}}), out);
  w.Write(row({{"B", Variant("q\"t")}, {"A", Variant(int32_t{3})}}), out);  // same names, other order
  w.Write(row({{"B", Variant(" lead")}, {"A", Variant("two\nlines")}}), out);
  w.Write(row({{"N,1", Variant::Date(46003.5)}}), out);
  EXPECT_EQ(out,
            "A,B\n"
            "1,\"x,y\"\n"
            "2,\n"
            "B,A\n"
            "\"q\"\"t\",3\n"
            "\" lead\",\"two\nlines\"\n"
            "\"N,1\"\n"
            "2025-12-12T12:00:00\n");
}

// The packet fields carry the reply's bytes as ANSI text; rows show them as hex, also the bytes that
// the code page has no character for (0x81, 0x8D, 0x8F, 0x90, 0x9D) and zero bytes.
TEST(HostRows, PacketFieldsAreHexOfTheirBytes) {
  const std::string reply("\x00\x01\x00\x01\x00\x10\x00\x04\xC4\x01\x81\x00\x8D\x9D\x7E\xE9", 16);
  const std::string other("\x7E\xA0\x07\x03\x21\x93\x0F\x01\x7E", 9);
  const std::string hex = "0001000100100004C40181008D9D7EE9";
  struct Case {
    const char* Name;
    std::string Block;  // the call's raw data block
  };
  const Case kCases[] = {
      {"block of one packet", reply},
      {"block of several packets", other + host::kRawTextSeparator + reply},
      {"no block: the text back to ANSI", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    lumo::TlumoParamsList list;
    // The reply goes in as both the full packet and the data packet, so both fields should show
    // the same hex.
    lumo::AddStandardFields(list, reply, reply, 1, 0, "m1", "m1", "", 46003.5);
    list.Add("SERIAL", Variant(std::string("\x01\x02" "AB", 4)));  // an octet string that is not text
    list.Add("NAME", Variant("Z\xC3\xA4hler\t1"));                 // text stays text
    list.NewRow();
    std::vector<host::Row> rows = host::ExtractRows(list);
    ASSERT_EQ(rows.size(), 1u);
    host::RecoverPacketBytes(rows, c.Block);
    // Without the block the bytes without a character come back as '?' (3F): the block is what
    // keeps them.
    std::string want = hex;
    // Positions 20, 24 and 26 are bytes 10, 12 and 13 of the reply (0x81, 0x8D, 0x9D), two hex
    // digits each. The zero bytes keep their value in either case.
    if (c.Block.empty())
      for (const size_t at : {20u, 24u, 26u}) want.replace(at, 2, "3F");
    host::JsonLinesWriter json;
    std::string out;
    json.Write(rows[0], out);
    EXPECT_NE(out.find("\"FULL_DATA_PACKET\":\"" + want + "\",\"DATA_PACKET\":\"" + want + "\""), std::string::npos)
        << out;
    EXPECT_NE(out.find("\"SERIAL\":\"01024142\",\"NAME\":\"Z\xC3\xA4hler\\t1\"}"), std::string::npos) << out;
    host::CsvWriter csv;
    out.clear();
    csv.Write(rows[0], out);
    // The header line is skipped, and the first two fields of the data line are compared.
    EXPECT_EQ(out.substr(out.find('\n') + 1, 2 * want.size() + 2), want + "," + want + ",") << out;
  }
}

// A percent sign is doubled, and CR, LF, tab, '+' and non-ASCII bytes become %XX. The blanks of a
// leading run, and a blank followed by another blank, become '+'. A single blank, a trailing
// blank, DEL and quotes stay as they are.
TEST(HostSettings, TextEncoding) {
  struct Case {
    const char* Name;
    std::string In;
    const char* Out;
  };
  const Case kCases[] = {
      {"percent and line break", "a%\r\nb", "a%%%0D%0Ab"},
      {"leading and doubled blanks", "  two  words", "++two+ words"},
      {"plus", "a+b", "a%2Bb"},
      {"XML", "<CONFIG>\n <Request caption=\"M 1\"/>", "<CONFIG>%0A <Request caption=\"M 1\"/>"},
      {"UTF-8 bytes", "\xC3\xA9", "%C3%A9"},
      {"tab and DEL", "\t\x7F", "%09\x7F"},
      {"trailing blank", "a ", "a "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(host::EncodeSettingText(c.In), c.Out);
  }
  // Builds an INI section header from the first argument and one key=value line from the other
  // two.
  EXPECT_EQ(host::IniFileText("{m1}.Common", "Parser config", "<CONFIG/>"), "[{m1}.Common]\nParser config=<CONFIG/>\n");
}

}  // namespace

// --stats counts polls and failures by kind from the reader's "Request ended (...)" lines.
TEST(HostStats, CountsPollsRowsAndFailuresByKind) {
  // Each complete "Request ended (kind)" line counts as a poll, from whatever source prefix. Any
  // kind other than success also counts as a failure of that kind. Other lines and a cut-short
  // ending count for nothing, so there are 5 polls, 3 of them failures.
  host::SourceStats s;
  EXPECT_EQ(s.Line("m1"), "stats m1: polls 0, rows 0, failures 0");
  for (const char* line : {
           "DLMS COSEM. Data [17/1] : Request ended (success)",
           "DLMS COSEM. Data [17/1] : Request ended (timeout)",
           "DLMS COSEM. Data [17/1] : Reply valid",                    // not an ending
           "DLMS COSEM. Data [17/1] : Request ended (bad reply)",
           "DLMS COSEM. Data [17/1] : Request ended (timeout)",
           "DLMS COSEM. Data [17/1] : Request ended (",                // cut short: not counted
           "Application Association [17/1] : Request ended (success)",
       })
    s.CountLog(line);
  // Rows are set directly and are only reported.
  s.Rows = 2;
  // Bad reply is listed before timeout even though a timeout came first.
  EXPECT_EQ(s.Line("m1"), "stats m1: polls 5, rows 2, failures 3 (bad reply 1, timeout 2)");
}
