// The decoder tool, run as a process on fixtures of real frames and on hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dlms/test_dump_support.h"

using dumptest::FromHex;
using dumptest::ParseJsonLines;
using dumptest::ReadFixture;
using dumptest::ReadFixtureText;
using dumptest::RunDump;
using dumptest::TJ;
using dumptest::ToHex;

namespace {

// A crash, a sanitizer report or an uncaught exception must never be the way input is refused.
void ExpectCleanExit(const dumptest::TRun& run) {
    EXPECT_NE(run.Code, -1);
    EXPECT_EQ(run.Err.find("Sanitizer"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("runtime error"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("terminate"), std::string::npos) << run.Err;
}

const char* const kSnrm = "7E A0 07 03 21 93 0F 01 7E";

}  // namespace

// ---- hex input and options ----------------------------------------------------------------------

struct HexCase {
    const char* name;
    std::vector<std::string> args;
    const char* stdinText;
};

TEST(DumpInput, EveryAcceptedHexSpellingGivesTheSameFrame) {
    const HexCase cases[] = {
        {"spaced argument", {"--json", kSnrm}, ""},
        {"one argument per byte", {"--json", "7E", "A0", "07", "03", "21", "93", "0F", "01", "7E"}, ""},
        {"0x prefixes", {"--json", "0x7E 0xA0 0x07 0x03 0x21 0x93 0x0F 0x01 0x7E"}, ""},
        {"solid lower case", {"--json", "7ea0070321930f017e"}, ""},
        {"standard input with line breaks", {"--json"}, "7E A0\n07 03 21\r\n93 0F\t01 7E\n"},
        {"standard input with comments", {"--json"}, "# SNRM\n7E A0 07 03 21 93 0F 01 7E # end\n"},
        {"dash for standard input", {"--json", "-"}, "0X7EA0070321930F017E"},
        {"nibbles split by a blank", {"--json", "7 EA0 0703 21930F017E"}, ""},
    };
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = RunDump(c.args, c.stdinText);
        ExpectCleanExit(run);
        ASSERT_EQ(run.Code, 0) << run.Err;
        EXPECT_EQ(run.Err, "");
        if (expected.empty()) expected = run.Out;
        EXPECT_EQ(run.Out, expected);
    }
    auto records = ParseJsonLines(expected);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["frame"].S, "SNRM");
}

struct BadInputCase {
    const char* name;
    std::vector<std::string> args;
    const char* stdinText;
    const char* message;  // expected on standard error
};

TEST(DumpInput, BadHexAndBadOptionsAreRefusedWithExitTwo) {
    const BadInputCase cases[] = {
        {"letter outside hex", {"7E A0 0G"}, "", "line 1, column 8: 'G' is not a hex digit"},
        {"second line", {}, "7E A0\n07 x3\n", "line 2, column 4: 'x' is not a hex digit"},
        {"odd digit count", {"7E A"}, "", "odd number of hex digits"},
        {"0x inside a group", {"7E0xA0"}, "", "'x' is not a hex digit"},
        {"control byte in text", {}, "7E\x01", "byte 0x01 is not a hex digit"},
        {"nothing at all", {}, "  \n# only a comment\n", "no bytes given"},
        {"unknown option", {"--xml", kSnrm}, "", "unknown option --xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = RunDump(c.args, c.stdinText);
        ExpectCleanExit(run);
        EXPECT_EQ(run.Code, 2);
        EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
}

TEST(DumpInput, HelpGoesToStandardOutput) {
    auto run = RunDump({"--help"});
    EXPECT_EQ(run.Code, 0);
    EXPECT_NE(run.Out.find("usage: dlmsdump"), std::string::npos);
}

// ---- a whole HDLC conversation ---------------------------------------------------------------------

struct FrameExpect {
    const char* frame;
    unsigned control, src, dest;
    bool segmented;
    const char* apdu;  // "" when the frame carries no decoded APDU
};

TEST(DumpConversation, EveryFrameOfTheHdlcConversationIsDecoded) {
    const FrameExpect expected[] = {
        {"SNRM", 0x93, 16, 1, false, ""},
        {"UA", 0x73, 1, 16, false, ""},
        {"I", 0x10, 16, 1, false, "aarq"},
        {"I", 0x30, 1, 16, false, "aare"},
        {"I", 0x32, 16, 1, false, "get-request"},
        {"I", 0x52, 1, 16, false, "get-response"},
        {"I", 0x54, 16, 1, false, "get-request"},
        {"I", 0x74, 1, 16, true, ""},
        {"RR", 0x71, 16, 1, false, ""},
        {"I", 0x76, 1, 16, false, "get-response"},
        {"I", 0x96, 16, 1, false, "get-request"},
        {"I", 0x98, 1, 16, false, "get-response"},
        {"DISC", 0x53, 16, 1, false, ""},
        {"UA", 0x73, 1, 16, false, ""},
    };
    auto run = RunDump({"--json"}, ReadFixtureText("hdlc_conversation.hex"));
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    auto r = ParseJsonLines(run.Out);
    ASSERT_EQ(r.size(), std::size(expected));
    for (std::size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& e = expected[i];
        EXPECT_EQ(r[i]["kind"].S, "hdlc");
        EXPECT_EQ(r[i]["frame"].S, e.frame);
        EXPECT_EQ(r[i]["control"].Int(), e.control);
        EXPECT_EQ(r[i]["src"].Int(), e.src);
        EXPECT_EQ(r[i]["dest"].Int(), e.dest);
        EXPECT_EQ(r[i]["segmented"].B, e.segmented);
        EXPECT_TRUE(r[i]["hcs_ok"].B);
        EXPECT_TRUE(r[i]["fcs_ok"].B);
        EXPECT_EQ(r[i]["apdu"].S, e.apdu);
    }

    // Link parameters of the UA, sequence numbers of an I-frame and of the RR.
    EXPECT_EQ(r[1]["link_parameters"]["max_info_tx"].Int(), 128);
    EXPECT_EQ(r[1]["link_parameters"]["window_rx"].Int(), 1);
    EXPECT_EQ(r[5]["ns"].Int(), 1);
    EXPECT_EQ(r[5]["nr"].Int(), 2);
    EXPECT_EQ(r[8]["nr"].Int(), 3);

    // The register read: request descriptor and the value in the response.
    EXPECT_EQ(r[4]["descriptor"]["class_id"].Int(), 3);
    EXPECT_EQ(r[4]["descriptor"]["logical_name"].S, "1.0.1.8.0.255");
    EXPECT_EQ(r[4]["descriptor"]["attribute"].Int(), 2);
    EXPECT_EQ(r[5]["invoke_id"].Int(), 1);
    EXPECT_EQ(r[5]["request_type"].S, "normal");
    EXPECT_EQ(r[5]["data"]["type"].S, "double-long-unsigned");
    EXPECT_EQ(r[5]["data"]["value"].Int(), 1234567);

    // Block 1 arrives in two HDLC segments; the APDU is decoded with the last one.
    EXPECT_EQ(r[7]["segment"].Int(), 1);
    EXPECT_EQ(r[9]["segment"].Int(), 2);
    EXPECT_EQ(r[9]["block_number"].Int(), 1);
    EXPECT_FALSE(r[9]["last_block"].B);
    EXPECT_FALSE(r[9].Has("data"));
    EXPECT_EQ(r[10]["request_type"].S, "next");
    EXPECT_EQ(r[10]["block_number"].Int(), 1);

    // Block 2 is the last: the raw data of both blocks is decoded as one profile buffer.
    EXPECT_EQ(r[11]["block_number"].Int(), 2);
    EXPECT_TRUE(r[11]["last_block"].B);
    EXPECT_EQ(r[11]["blocks_joined"].Int(), 2);
    const TJ& rows = r[11]["data"];
    EXPECT_EQ(rows["type"].S, "array");
    ASSERT_EQ(rows["value"].A.size(), 4u);
    const TJ& row1 = rows["value"][1];
    EXPECT_EQ(row1["type"].S, "structure");
    ASSERT_EQ(row1["value"].A.size(), 6u);
    EXPECT_EQ(row1["value"][0]["type"].S, "date-time");
    EXPECT_EQ(row1["value"][0]["value"].S.substr(0, 19), "2026-12-11T00:15:00");
    EXPECT_EQ(row1["value"][0]["hex"].S, "07EA0C0B05000F0000FFC400");
    EXPECT_EQ(row1["value"][1]["type"].S, "unsigned");
    EXPECT_EQ(row1["value"][5]["type"].S, "double-long-unsigned");
    EXPECT_EQ(row1["value"][5]["value"].Int(), 4001);
}

TEST(DumpConversation, TextTreeShowsTheSameFrames) {
    auto run = RunDump({}, ReadFixtureText("hdlc_conversation.hex"));
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    for (const char* text : {"hdlc at offset 0", "frame: SNRM", "apdu: get-response", "1.0.1.8.0.255",
                             "double-long-unsigned 1234567", "date-time 2026-12-11T00:45:00"})
        EXPECT_NE(run.Out.find(text), std::string::npos) << text << "\n" << run.Out;
}

TEST(DumpConversation, WrapperConversationIsDecoded) {
    auto run = RunDump({"--json"}, ReadFixtureText("wrapper_conversation.hex"));
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    auto r = ParseJsonLines(run.Out);
    ASSERT_EQ(r.size(), 4u);
    const char* apdus[] = {"aarq", "aare", "get-request", "get-response"};
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i]["kind"].S, "wrapper");
        EXPECT_EQ(r[i]["version"].Int(), 1);
        EXPECT_EQ(r[i]["apdu"].S, apdus[i]);
        EXPECT_EQ(r[i]["src"].Int(), i % 2 == 0 ? 16 : 1);
    }
    EXPECT_EQ(r[3]["data"]["value"].Int(), 1234567);
}

TEST(DumpConversation, FramesWithoutInformationAndAddressSizes) {
    auto run = RunDump({"--json"}, ReadFixtureText("hdlc_addresses.hex"));
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    auto r = ParseJsonLines(run.Out);
    ASSERT_EQ(r.size(), 7u);
    const struct {
        const char* frame;
        long long dest, src;
    } expected[] = {{"SNRM", 1, 16}, {"DISC", 1, 16}, {"SNRM", 0x91, 16}, {"UA", 16, 0x1234},
                    {"DM", 16, 1},   {"FRMR", 16, 1}, {"UI", 16, 1}};
    for (std::size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i]["frame"].S, expected[i].frame);
        EXPECT_EQ(r[i]["dest"].Int(), expected[i].dest);
        EXPECT_EQ(r[i]["src"].Int(), expected[i].src);
        EXPECT_FALSE(r[i].Has("info"));
    }
}

TEST(DumpConversation, SharedAndRepeatedFlagsBetweenFrames) {
    // The closing flag of the SNRM opens the UA; extra flags before the DISC are fill.
    auto run = RunDump({"--json", "7E A0 07 03 21 93 0F 01 7E A0 07 21 03 73 01 40 7E 7E 7E A0 07 03 21 53 03 C7 7E"});
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    auto r = ParseJsonLines(run.Out);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["frame"].S, "SNRM");
    EXPECT_EQ(r[1]["frame"].S, "UA");
    EXPECT_EQ(r[2]["frame"].S, "DISC");
}

// ---- broken frames -------------------------------------------------------------------------------

TEST(DumpBroken, FlippedBitInAnyFieldIsRefused) {
    // One bit flipped in each field of a frame: each must be refused with a message, none may
    // crash the tool. (The engine's receive path gets every bit of this frame flipped in the
    // conversation tests.)
    const auto frames = ReadFixture("hdlc_conversation.hex");
    const auto frame = FromHex(frames[5].Hex);  // GET response normal, 23 bytes
    const struct {
        const char* field;
        std::size_t byte;
        uint8_t mask;
    } flips[] = {{"opening flag", 0, 0x01}, {"format", 1, 0x08}, {"length", 2, 0x01},
                 {"destination", 3, 0x02},  {"source", 4, 0x01},  {"control", 5, 0x10},
                 {"HCS", 6, 0x80},          {"LLC", 9, 0x01},     {"data", 17, 0x40},
                 {"FCS", 21, 0x01},         {"closing flag", 22, 0x80}};
    ASSERT_EQ(frame.size(), 23u);
    for (const auto& f : flips) {
        auto broken = frame;
        broken[f.byte] ^= f.mask;
        SCOPED_TRACE(std::string(f.field) + ": " + ToHex(broken));
        auto run = RunDump({"--json", ToHex(broken)});
        ExpectCleanExit(run);
        EXPECT_EQ(run.Code, 1);
        EXPECT_NE(run.Err.find("dlmsdump: offset "), std::string::npos) << run.Err;
    }
}

struct BrokenCase {
    const char* name;
    const char* hex;
    const char* message;
};

TEST(DumpBroken, BrokenFramesNameTheProblem) {
    const BrokenCase cases[] = {
        {"wrong HCS", "7E A0 07 03 21 93 0F 00 7E", "wrong HCS"},
        {"wrong FCS", "7E A0 15 21 03 52 5D 8A E6 E7 00 C4 01 C1 00 06 00 12 D6 87 0C D2 7E", "wrong FCS"},
        {"length beyond the data", "7E A7 FF 03 21 93 0F 01 7E", "HDLC frame cut off"},
        {"length shorter than a header", "7E A0 03 03 21 93 0F 01 7E", "too short"},
        {"no closing flag", "7E A0 07 03 21 93 0F 01 7F 00", "no closing flag"},
        {"cut before the end", "7E A0 07 03 21", "HDLC frame cut off"},
        {"address without end bit", "7E A0 09 02 02 02 02 02 02 02 7E", "address"},
        {"garbage between frames", "7E A0 07 03 21 93 0F 01 7E 11 22 7E A0 07 03 21 53 03 C7 7E",
         "skipped 2 bytes"},
        {"last segment missing", "7E A8 0F 21 03 74 46 8B E6 E7 00 C4 02 C1 6E 8F 7E", "last HDLC segment missing"},
        {"wrapper cut off", "00 01 00 10 00 01 00 0D C0 01", "wrapper frame cut off"},
        {"wrapper header cut off", "00 01 00 10", "wrapper header cut off"},
    };
    std::string all;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = RunDump({"--json", c.hex});
        ExpectCleanExit(run);
        EXPECT_EQ(run.Code, 1);
        EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
        all += std::string(c.hex) + "\n";
    }
    // The text tree of the same broken input, all in one run.
    auto text = RunDump({}, all);
    ExpectCleanExit(text);
    EXPECT_EQ(text.Code, 1);
}

TEST(DumpBroken, FrameWithWrongChecksumIsListedButNotDecoded) {
    auto run = RunDump({"--json", "7E A0 15 21 03 52 5D 8A E6 E7 00 C4 01 C1 00 06 00 12 D6 87 0C D2 7E"});
    ASSERT_EQ(run.Code, 1);
    auto r = ParseJsonLines(run.Out);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]["hcs_ok"].B);
    EXPECT_FALSE(r[0]["fcs_ok"].B);
    EXPECT_FALSE(r[0].Has("apdu"));
}

// ---- bare APDUs and data -------------------------------------------------------------------------

TEST(DumpApdu, BareApdusGivenBackToBackAreSplitAndDecoded) {
    auto run = RunDump({"--json"}, ReadFixtureText("apdus.hex"));
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    auto r = ParseJsonLines(run.Out);
    ASSERT_EQ(r.size(), ReadFixture("apdus.hex").size());
    for (const auto& rec : r) EXPECT_EQ(rec["kind"].S, "apdu");

    EXPECT_EQ(r[0]["data"]["type"].S, "unsigned");
    EXPECT_EQ(r[0]["data"]["value"].Int(), 5);
    EXPECT_EQ(r[1]["result"].Int(), 4);
    EXPECT_EQ(r[1]["result_text"].S, "object-undefined");
    EXPECT_EQ(r[2]["data"]["value"].S, "0100010800FF");
    EXPECT_EQ(r[2]["data"]["logical_name"].S, "1.0.1.8.0.255");
    EXPECT_EQ(r[3]["data"]["type"].S, "date-time");
    EXPECT_EQ(r[3]["data"]["value"].S, "2026-12-11T14:30:05+01:00");

    // With-list answer: the failed item keeps its place.
    const TJ& results = r[4]["results"];
    ASSERT_EQ(results.A.size(), 3u);
    EXPECT_EQ(results[0]["data"]["value"].Int(), 1);
    EXPECT_EQ(results[1]["result"].Int(), 3);
    EXPECT_EQ(results[2]["data"]["type"].S, "long-unsigned");
    EXPECT_EQ(results[2]["data"]["value"].Int(), 256);

    EXPECT_EQ(r[6]["apdu"].S, "set-response");
    EXPECT_EQ(r[6]["result"].Int(), 0);
    EXPECT_EQ(r[7]["data"]["type"].S, "octet-string");
    EXPECT_EQ(r[7]["data"]["value"].S, "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(r[8]["message"].S, "Service not allowed Service not supported");
    EXPECT_EQ(r[9]["apdu"].S, "confirmed-service-error");
    EXPECT_NE(r[9]["message"].S.find("PduSize"), std::string::npos) << r[9]["message"].S;
    EXPECT_EQ(r[10]["apdu"].S, "rlrq");
}

TEST(DumpApdu, EveryScalarTypeKeepsItsNameAndValue) {
    auto run = RunDump({"--json"}, ReadFixtureText("apdus.hex"));
    ASSERT_EQ(run.Code, 0) << run.Err;
    const auto records = ParseJsonLines(run.Out);
    const TJ& items = records[5]["data"]["value"];
    const struct {
        const char* type;
        const char* value;  // number text or string content
    } expected[] = {{"boolean", "true"},     {"integer", "-1"},           {"long", "-2"},
                    {"long64", "-2"},        {"visible-string", "ABC"},   {"bit-string", "1100000001"},
                    {"float32", "1"},        {"enum", "3"}};
    ASSERT_EQ(items.A.size(), std::size(expected));
    for (std::size_t i = 0; i < items.A.size(); ++i) {
        SCOPED_TRACE(expected[i].type);
        EXPECT_EQ(items[i]["type"].S, expected[i].type);
        const TJ& v = items[i]["value"];
        EXPECT_EQ(v.K == TJ::Bool ? (v.B ? "true" : "false") : v.S, expected[i].value);
    }
}

TEST(DumpApdu, StringsAreEscapedIntoValidJson) {
    // visible-string with a quote, a backslash, a line feed and a control byte; utf8-string with
    // a valid two-byte character and one lone byte that is not UTF-8.
    auto run = RunDump({"--json", "C4 01 C1 00 02 02 0A 04 22 5C 0A 01 0C 03 C3 A9 FF"});
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    EXPECT_NE(run.Out.find(R"("\"\\\n\u0001")"), std::string::npos) << run.Out;
    auto r = ParseJsonLines(run.Out);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["data"]["value"][0]["value"].S, "\"\\\n\x01");
    EXPECT_EQ(r[0]["data"]["value"][1]["type"].S, "utf8-string");
    EXPECT_EQ(r[0]["data"]["value"][1]["value"].S.substr(0, 2), "\xC3\xA9");
}

TEST(DumpApdu, HostileDataIsRefusedWithoutCrash) {
    std::string deep = "C4 01 C1 00";
    for (int i = 0; i < 5000; ++i) deep += " 01 01";
    deep += " 00";
    const BrokenCase cases[] = {
        {"arrays nested 5000 deep", deep.c_str(), "nested deeper"},
        {"array count of 2^31", "C4 01 C1 00 01 84 7F FF FF FF 00", "elements announced"},
        {"octet-string of 4 GB", "C4 01 C1 00 09 84 FF FF FF FF 00", "octet-string"},
        {"bit-string count overflow", "C4 01 C1 00 04 84 FF FF FF FF 00", "bit-string"},
        {"count with 0x83", "C4 01 C1 00 09 83 00 00 01", "octet-string"},
        {"unknown data tag", "C4 01 C1 00 07 00", "unknown data type tag 7"},
        {"compact-array", "C4 01 C1 00 13 00", "compact-array"},
        {"date-time cut off", "C4 01 C1 00 19 07 EA 0C", "date-time"},
        {"impossible month", "C4 01 C1 00 19 07 EA 0D 0B 05 0E 1E 05 00 FF C4 00", "date-time"},
        {"unknown APDU tag", "99 01 02", "unknown APDU tag 0x99"},
        {"get-response cut off", "C4 01", "get-response: cut off"},
        {"unknown get-response type", "C4 09 C1", "unknown get-response type 9"},
        {"raw data longer than the block", "C4 02 C1 01 00 00 00 01 00 10 01", "raw data of 16 bytes"},
        {"joined blocks not one value", "C4 02 C1 01 00 00 00 01 00 03 11 05 11", "bytes after the value"},
        {"AARQ body cut off", "60 1D A1 09", "aarq"},
        {"gateway nesting", "E7 00 00 E7 00 00 E7 00 00 E7 00 00 E7 00 00 E7 00 00 E7 00 00 E7 00 00 E7 00 00 C5 01 C1 00",
         "nested too deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = RunDump({"--json"}, c.hex);
        ExpectCleanExit(run);
        EXPECT_EQ(run.Code, 1);
        EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
    }
    auto text = RunDump({}, deep);
    ExpectCleanExit(text);
    EXPECT_EQ(text.Code, 1);
}
