// The decoder tool, run as a process on fixtures of real frames and on hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dlms/QxCiphering.h"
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
    // The checks are kept separate so that one bad run reports every symptom at once. Each text
    // check prints the captured standard error, so the report shows what the tool wrote.
    EXPECT_NE(run.Code, -1);
    EXPECT_EQ(run.Err.find("Sanitizer"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("runtime error"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("terminate"), std::string::npos) << run.Err;
}

// Runs the tool on input it must refuse: a clean exit with the given status and the message on
// standard error.
dumptest::TRun ExpectRefused(const std::vector<std::string>& args, const std::string& stdinText, int code,
                             const std::string& message) {
    // Returns the run so that callers can make further checks, for example that standard output
    // stayed empty or which records came before the failure.
    auto run = RunDump(args, stdinText);
    ExpectCleanExit(run);
    EXPECT_EQ(run.Code, code);
    EXPECT_NE(run.Err.find(message), std::string::npos) << run.Err;
    return run;
}

// A complete frame that decodes as SNRM. It is the reference input that every hex spelling below
// must match, and it is the trailing input in the unknown-option case.
const char* const kSnrm = "7E A0 07 03 21 93 0F 01 7E";

}  // namespace

// ---- hex input and options ----------------------------------------------------------------------

struct HexCase {
    // Label passed to SCOPED_TRACE so that a failing case is named in the report.
    const char* name;
    // Command-line arguments. When they hold no hex, the bytes come from stdinText.
    std::vector<std::string> args;
    const char* stdinText;
};

// Every spelling must exit with 0, leave standard error empty and print output identical byte for
// byte. The first run's output becomes the reference, so a difference shows up on the later case
// that differs.
TEST(DumpInput, EveryAcceptedHexSpellingGivesTheSameFrame) {
    // The cases cover blanks, one byte per argument, LF, CRLF and tab, the 0x and 0X prefixes,
    // lower case, # comments running to the end of the line, '-' as explicit standard input, and a
    // blank falling between the two digits of a byte.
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
    // Stays empty until a run succeeds. ASSERT_EQ returns from the whole test on a nonzero exit,
    // so the reference always comes from a successful run.
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = RunDump(c.args, c.stdinText);
        ExpectCleanExit(run);
        ASSERT_EQ(run.Code, 0) << run.Err;
        EXPECT_EQ(run.Err, "");
        // If a successful run printed nothing, the next case would become the reference. The
        // single-record check below still catches empty output.
        if (expected.empty()) expected = run.Out;
        EXPECT_EQ(run.Out, expected);
    }
    // The shared output must be exactly one JSON line, and that line must be the SNRM frame.
    auto records = ParseJsonLines(expected);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["frame"].S, "SNRM");
}

// One command line or standard-input text that cannot be read as hex or options, together with the
// substring its error must contain.
struct BadInputCase {
    const char* name;
    std::vector<std::string> args;
    const char* stdinText;
    const char* message;  // expected on standard error
};

TEST(DumpInput, BadHexAndBadOptionsAreRefusedWithExitTwo) {
    // A text with only blanks and a comment gives no bytes at all, which is its own refusal rather
    // than an empty decode.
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
        auto run = ExpectRefused(c.args, c.stdinText, 2, c.message);
        // Refused input must print nothing on standard output, so no partial decode appears before
        // the error.
        EXPECT_EQ(run.Out, "");
    }
}

// --help counts as success, not refusal: exit 0 and usage text on standard output rather than on
// standard error.
TEST(DumpInput, HelpGoesToStandardOutput) {
    auto run = RunDump({"--help"});
    EXPECT_EQ(run.Code, 0);
    EXPECT_NE(run.Out.find("usage: dlmsdump"), std::string::npos);
}

// ---- a whole HDLC conversation ---------------------------------------------------------------------

struct FrameExpect {
    // Frame type as spelled in the JSON 'frame' field.
    const char* frame;
    // Control byte and the two addresses as integers, compared through Int().
    unsigned control, src, dest;
    // True only for the frame that holds the first part of a split APDU. That frame carries no
    // decoded apdu.
    bool segmented;
    // Name of the APDU decoded from this frame, as the 'apdu' field gives it.
    const char* apdu;  // "" when the frame carries no decoded APDU
};

// The fixture is a whole exchange in order: link set-up (SNRM/UA), association (AARQ/AARE), a
// plain register GET, a block-transfer GET whose first block spans two segments with an RR in
// between, the next-block request and the last block, and disconnect (DISC/UA).
TEST(DumpConversation, EveryFrameOfTheHdlcConversationIsDecoded) {
    // Addresses follow the direction of each frame: requests go from src 16 to dest 1, and replies
    // go the other way.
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
    // One JSON line per frame. A count mismatch would shift every later index, so the test stops
    // here.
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
        // The header and frame checksums must both verify on every frame of this fixture.
        EXPECT_TRUE(r[i]["hcs_ok"].B);
        EXPECT_TRUE(r[i]["fcs_ok"].B);
        EXPECT_EQ(r[i]["apdu"].S, e.apdu);
    }

    // Link parameters of the UA, sequence numbers of an I-frame and of the RR.
    EXPECT_EQ(r[1]["link_parameters"]["max_info_tx"].Int(), 128);
    // Worked example of the HDLC control byte: 0x52 is 0101 0010. Low bit 0 makes it an I-frame,
    // bits 1–3 give N(S)=1, bit 4 is poll/final and bits 5–7 give N(R)=2. The RR's 0x71 is 0111
    // 0001: low bits 01 mark a supervisory frame, the next two bits 00 mark RR, and the top bits
    // give N(R)=3.
    EXPECT_EQ(r[1]["link_parameters"]["window_rx"].Int(), 1);
    EXPECT_EQ(r[5]["ns"].Int(), 1);
    EXPECT_EQ(r[5]["nr"].Int(), 2);
    EXPECT_EQ(r[8]["nr"].Int(), 3);

    // The register read: request descriptor and the value in the response.
    EXPECT_EQ(r[4]["descriptor"]["class_id"].Int(), 3);
    EXPECT_EQ(r[4]["descriptor"]["logical_name"].S, "1.0.1.8.0.255");
    EXPECT_EQ(r[4]["descriptor"]["description"].S,
              "Ch. 0 Sum Li Active power+ (QI+QIV) Time integral 1 Rate 0 (0 is total)");
    EXPECT_EQ(r[4]["descriptor"]["attribute"].Int(), 2);
    EXPECT_EQ(r[5]["invoke_id"].Int(), 1);
    // A single-block answer reports request_type 'normal'. Later block answers report their block
    // numbers instead.
    EXPECT_EQ(r[5]["request_type"].S, "normal");
    EXPECT_EQ(r[5]["data"]["type"].S, "double-long-unsigned");
    EXPECT_EQ(r[5]["data"]["value"].Int(), 1234567);

    // Block 1 arrives in two HDLC segments; the APDU is decoded with the last one.
    EXPECT_EQ(r[7]["segment"].Int(), 1);
    // The second segment carries the whole block-1 APDU, so block_number and last_block appear on
    // record 9, not on record 7.
    EXPECT_EQ(r[9]["segment"].Int(), 2);
    EXPECT_EQ(r[9]["block_number"].Int(), 1);
    EXPECT_FALSE(r[9]["last_block"].B);
    // Block 1 alone has no decoded data, because the value is only decoded once the last block is
    // in.
    EXPECT_FALSE(r[9].Has("data"));
    // The client's next-block request names block 1, the one it has just received.
    EXPECT_EQ(r[10]["request_type"].S, "next");
    EXPECT_EQ(r[10]["block_number"].Int(), 1);

    // Block 2 is the last: the raw data of both blocks is decoded as one profile buffer.
    EXPECT_EQ(r[11]["block_number"].Int(), 2);
    EXPECT_TRUE(r[11]["last_block"].B);
    // blocks_joined counts how many blocks' raw data went into the one decoded value, here blocks
    // 1 and 2.
    EXPECT_EQ(r[11]["blocks_joined"].Int(), 2);
    const TJ& rows = r[11]["data"];
    EXPECT_EQ(rows["type"].S, "array");
    // Four profile rows. Row 1 is checked as a six-column structure whose first column is its
    // timestamp.
    ASSERT_EQ(rows["value"].A.size(), 4u);
    const TJ& row1 = rows["value"][1];
    EXPECT_EQ(row1["type"].S, "structure");
    ASSERT_EQ(row1["value"].A.size(), 6u);
    EXPECT_EQ(row1["value"][0]["type"].S, "date-time");
    // Only the first 19 characters, date and time, are pinned, so the text after them is not
    // compared. The 'hex' field keeps the 12 raw bytes (24 digits) alongside the text.
    EXPECT_EQ(row1["value"][0]["value"].S.substr(0, 19), "2026-12-11T00:15:00");
    EXPECT_EQ(row1["value"][0]["hex"].S, "07EA0C0B05000F0000FFC400");
    EXPECT_EQ(row1["value"][1]["type"].S, "unsigned");
    EXPECT_EQ(row1["value"][5]["type"].S, "double-long-unsigned");
    EXPECT_EQ(row1["value"][5]["value"].Int(), 4001);
}

// Same fixture without --json. The text tree must contain each fragment, and the whole output is
// printed on a miss. The date-time checked here is a later row's timestamp than the one checked in
// JSON.
TEST(DumpConversation, TextTreeShowsTheSameFrames) {
    auto run = RunDump({}, ReadFixtureText("hdlc_conversation.hex"));
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    for (const char* text : {"hdlc at offset 0", "frame: SNRM", "apdu: get-response", "1.0.1.8.0.255",
                             "double-long-unsigned 1234567", "date-time 2026-12-11T00:45:00"})
        EXPECT_NE(run.Out.find(text), std::string::npos) << text << "\n" << run.Out;
}

// Four records over the wrapper transport. Requests at even indices come from src 16 and replies
// from src 1, the same split as in the HDLC fixture.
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
        // Direction follows the index parity, since request and reply alternate.
        EXPECT_EQ(r[i]["src"].Int(), i % 2 == 0 ? 16 : 1);
    }
    EXPECT_EQ(r[3]["data"]["value"].Int(), 1234567);
}

// Seven frames without an information field, with addresses of several sizes. Values above 127,
// such as 0x91 or 0x1234, do not fit the seven usable bits of one HDLC address byte, so they
// exercise multi-byte addresses.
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
        // None of these frames may produce an 'info' field.
        EXPECT_FALSE(r[i].Has("info"));
    }
}

TEST(DumpConversation, SharedAndRepeatedFlagsBetweenFrames) {
    // The closing flag of the SNRM opens the UA; extra flags before the DISC are fill.
    auto run = RunDump({"--json", "7E A0 07 03 21 93 0F 01 7E A0 07 21 03 73 01 40 7E 7E 7E A0 07 03 21 53 03 C7 7E"});
    // Three frames from one stream. The 7E that closes the SNRM also opens the UA, and the two 7E
    // after the UA's closing flag are fill before the DISC, not extra frames.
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
    // Index 5 of the fixture is the normal GET response. The byte positions in 'flips' are fixed
    // offsets into this 23-byte frame.
    const auto frame = FromHex(frames[5].Hex);  // GET response normal, 23 bytes
    const struct {
        const char* field;
        std::size_t byte;
        uint8_t mask;
    } flips[] = {{"opening flag", 0, 0x01}, {"format", 1, 0x08}, {"length", 2, 0x01},
                 {"destination", 3, 0x02},  {"source", 4, 0x01},  {"control", 5, 0x10},
                 {"HCS", 6, 0x80},          {"LLC", 9, 0x01},     {"data", 17, 0x40},
                 {"FCS", 21, 0x01},         {"closing flag", 22, 0x80}};
    // If the fixture frame changed length, the positions in 'flips' would land in other fields, so
    // the size is asserted first.
    ASSERT_EQ(frame.size(), 23u);
    for (const auto& f : flips) {
        auto broken = frame;
        // XOR with a one-bit mask flips exactly that bit. Each case starts from a fresh copy of
        // the frame.
        broken[f.byte] ^= f.mask;
        SCOPED_TRACE(std::string(f.field) + ": " + ToHex(broken));
        auto run = RunDump({"--json", ToHex(broken)});
        ExpectCleanExit(run);
        // Exit 1 marks hex that was read but failed to decode, unlike exit 2 for unreadable input.
        // The error must contain the tool name and a byte offset.
        EXPECT_EQ(run.Code, 1);
        EXPECT_NE(run.Err.find("dlmsdump: offset "), std::string::npos) << run.Err;
    }
}

// A hex input that must be refused with exit 1 and an error containing 'message'.
struct BrokenCase {
    const char* name;
    const char* hex;
    const char* message;
};

// Worked examples: 'A7 FF' announces length 0x7FF = 2047 (low three bits of A7, then FF) in a
// 9-byte input. Every 02 address byte has low bit 0, so the address never ends. The two bytes 11
// 22 between frames give 'skipped 2 bytes'. The wrapper header is 8 bytes, so announcing 0x000D =
// 13 with 2 bytes left, or giving only 4 bytes, is cut off.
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
    // Collects every broken input, one per line, for a single text-mode run.
    std::string all;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused({"--json", c.hex}, "", 1, c.message);
        all += std::string(c.hex) + "\n";
    }
    // The text tree of the same broken input, all in one run.
    auto text = RunDump({}, all);
    ExpectCleanExit(text);
    EXPECT_EQ(text.Code, 1);
}

// Uses the 'wrong FCS' input from above. The frame is still listed with its check flags but is not
// decoded into an apdu, and the run exits 1.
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
    // apdus.hex holds bare APDUs with no link framing. Each one becomes one 'apdu' record, so the
    // record count must equal the fixture's count.
    auto run = RunDump({"--json"}, ReadFixtureText("apdus.hex"));
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    auto r = ParseJsonLines(run.Out);
    ASSERT_EQ(r.size(), ReadFixture("apdus.hex").size());
    for (const auto& rec : r) EXPECT_EQ(rec["kind"].S, "apdu");

    EXPECT_EQ(r[0]["data"]["type"].S, "unsigned");
    EXPECT_EQ(r[0]["data"]["value"].Int(), 5);
    // The numeric result is reported together with its name.
    EXPECT_EQ(r[1]["result"].Int(), 4);
    EXPECT_EQ(r[1]["result_text"].S, "object-undefined");
    // A six-byte octet-string is shown as hex and also read as a logical name with its
    // description.
    EXPECT_EQ(r[2]["data"]["value"].S, "0100010800FF");
    EXPECT_EQ(r[2]["data"]["logical_name"].S, "1.0.1.8.0.255");
    EXPECT_EQ(r[2]["data"]["description"].S,
              "Ch. 0 Sum Li Active power+ (QI+QIV) Time integral 1 Rate 0 (0 is total)");
    EXPECT_EQ(r[3]["data"]["type"].S, "date-time");
    EXPECT_EQ(r[3]["data"]["value"].S, "2026-12-11T14:30:05+01:00");

    // With-list answer: the failed item keeps its place.
    const TJ& results = r[4]["results"];
    ASSERT_EQ(results.A.size(), 3u);
    EXPECT_EQ(results[0]["data"]["value"].Int(), 1);
    EXPECT_EQ(results[1]["result"].Int(), 3);
    EXPECT_EQ(results[2]["data"]["type"].S, "long-unsigned");
    EXPECT_EQ(results[2]["data"]["value"].Int(), 256);

    // Index 6 is a set-response with result 0. Index 5 holds the scalar structure tested
    // separately below.
    EXPECT_EQ(r[6]["apdu"].S, "set-response");
    EXPECT_EQ(r[6]["result"].Int(), 0);
    EXPECT_EQ(r[7]["data"]["type"].S, "octet-string");
    EXPECT_EQ(r[7]["data"]["value"].S, "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(r[8]["message"].S, "Service not allowed Service not supported");
    EXPECT_EQ(r[9]["apdu"].S, "confirmed-service-error");
    // Only part of this message is pinned, so wording around the PduSize text may vary.
    EXPECT_NE(r[9]["message"].S.find("PduSize"), std::string::npos) << r[9]["message"].S;
    EXPECT_EQ(r[10]["apdu"].S, "rlrq");
}

// Index 5 of apdus.hex is a structure with one item of each listed scalar type. bit-string gives
// one character per bit, so ten bits read 1100000001, and float32 1.0 prints as '1'.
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
        // Booleans are read from B. Every other value, numeric or string, is compared as its text
        // in S.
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
    // After JSON parsing, the same four characters come back.
    EXPECT_EQ(r[0]["data"]["value"][0]["value"].S, "\"\\\n\x01");
    EXPECT_EQ(r[0]["data"]["value"][1]["type"].S, "utf8-string");
    // Only the valid two-byte character is pinned. What the lone FF turns into is left open, but
    // the line must still parse as JSON.
    EXPECT_EQ(r[0]["data"]["value"][1]["value"].S.substr(0, 2), "\xC3\xA9");
}

// Each ' 01 01' opens an array of one element, so the loop nests 5000 arrays, and a final 00 ends
// the innermost element.
TEST(DumpApdu, HostileDataIsRefusedWithoutCrash) {
    std::string deep = "C4 01 C1 00";
    for (int i = 0; i < 5000; ++i) deep += " 01 01";
    deep += " 00";
    // Counts here use the long form: after 84 come four count bytes, so 7F FF FF FF announces 2^31
    // − 1 elements and FF FF FF FF about 4 GB. After 83 come three count bytes. Every such count
    // exceeds the bytes present, and the error must name the type.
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
        ExpectRefused({"--json"}, c.hex, 1, c.message);
    }
    // The deep input also goes through the text output, which must refuse it cleanly with exit 1.
    auto text = RunDump({}, deep);
    ExpectCleanExit(text);
    EXPECT_EQ(text.Code, 1);
}

// ---- association PDUs and protected APDUs -------------------------------------------------------

namespace {

// Global block cipher key of 16 bytes. The wrong-key cases below differ from it only in the last
// byte.
const char* const kBlockKey = "000102030405060708090A0B0C0D0E0F";
const char* const kAuthKey = "D0E42BB73635FA2859C3EDC83EA74F97";
// 8-byte system title of the sender of kGloGet.
const char* const kTitle = "4D4D4D0000BC614E";
// glo-get-request of C0 01 00 00 08 00 00 01 00 00 FF 02 00 at level 0x30, counter 0x01234567, sent
// by the system title above with the keys above.
const char* const kGloGet = "C81E3001234567411312FF935A47566827C467BC7D825C3BE4A77C3FCC056B6B";

// Builds --json plus the three key options. A null argument leaves that option out, so tests can
// drop one piece at a time.
std::vector<std::string> KeyArgs(const char* key = kBlockKey, const char* auth = kAuthKey,
                                 const char* title = kTitle) {
    std::vector<std::string> a = {"--json"};
    if (key) a.insert(a.end(), {"--key", key});
    if (auth) a.insert(a.end(), {"--auth-key", auth});
    if (title) a.insert(a.end(), {"--system-title", title});
    return a;
}

// Takes the arguments by value so that the shared KeyArgs result stays unchanged, and appends the
// hex as the last argument.
std::vector<std::string> With(std::vector<std::string> args, const std::string& hex) {
    args.push_back(hex);
    return args;
}

}  // namespace

// Nine PDUs given as separate arguments give nine records in argument order, so r[i] is the i-th
// argument.
TEST(DumpAssociation, AssociationPdusDecodeIntoTheirFields) {
    const std::string aarq = "601DA109060760857405080101BE10040E01000000065F1F0400007E1F04B0";
    const std::string aareHls = "6142A109060760857405080101A203020100A305A10302010E88020780890760857405080203"
                                "AA0A8008503677524A323146BE10040E0800065F1F040000121D01F40007";
    const std::string aareRejected = "6129A109060760857405080101A203020101A305A10302010DBE10040E0800065F1F040000121D01F40007";
    // Low-level authentication: the password "12345678" travels in the AARQ.
    const std::string aarqLow = "6036A1090607608574050801018A0207808B0760857405080201AC0A80083132333435363738"
                                "BE10040E01000000065F1F0400007E1F04B0";
    // The same with the password before the mechanism name.
    const std::string aarqLowReordered = "6036A109060760857405080101AC0A800831323334353637388A0207808B0760857405080201"
                                         "BE10040E01000000065F1F0400007E1F04B0";
    // The short conformance tag form 5F 04 (without 1F) of published examples, in an AARQ and an AARE.
    const std::string aarqShortForm = "601CA109060760857405080101BE0F040D01000000065F0400007E1F04B0";
    const std::string aareShortForm = "6128A109060760857405080101A203020100A305A103020100BE0F040D0800065F040000121D01F40007";
    auto run = RunDump({"--json", aarq, aareHls, aareRejected, aarqLow, "6203800100", "6303800101", aarqLowReordered,
                        aarqShortForm, aareShortForm});
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    auto r = ParseJsonLines(run.Out);
    ASSERT_EQ(r.size(), 9u);
    // The short-form records 7 and 8 must give the same values as the 5F 1F forms in records 0 and
    // 1.
    EXPECT_EQ(r[7]["user_information"]["conformance"].S, "0xF87E00");
    EXPECT_EQ(r[7]["user_information"]["max_receive_pdu_size"].Int(), 1200);
    EXPECT_EQ(r[8]["user_information"]["conformance"].S, "0xB84800");
    EXPECT_EQ(r[8]["user_information"]["max_pdu_size"].Int(), 500);
    EXPECT_EQ(r[8]["user_information"]["referencing"].S, "logical-names");

    EXPECT_EQ(r[0]["application_context"].S, "logical-names");
    const TJ& init = r[0]["user_information"];
    EXPECT_EQ(init["apdu"].S, "initiate-request");
    EXPECT_EQ(init["dlms_version"].Int(), 6);
    EXPECT_EQ(init["max_receive_pdu_size"].Int(), 1200);
    EXPECT_EQ(init["conformance"].S, "0xF87E00");
    std::string flags;
    // Flag names as the tool lists them for 0xF87E00, joined with a trailing space after each.
    for (const TJ& f : init["conformance_flags"].A) flags += f.S + " ";
    EXPECT_EQ(flags, "priority-mgmt-supported attribute0-supported-with-get block-transfer-with-get-or-read "
                     "block-transfer-with-set-or-write block-transfer-with-action multiple-references get set "
                     "selective-access event-notification action ");

    EXPECT_EQ(r[1]["result_text"].S, "accepted");
    EXPECT_EQ(r[1]["diagnostic"].Int(), 14);
    EXPECT_EQ(r[1]["mechanism"].S, "HighMD5");
    EXPECT_EQ(r[1]["responding_authentication_value"].S, "503677524A323146");
    EXPECT_EQ(r[1]["user_information"]["max_pdu_size"].Int(), 500);
    EXPECT_EQ(r[1]["user_information"]["referencing"].S, "logical-names");

    EXPECT_EQ(r[2]["result_text"].S, "rejected-permanent");
    EXPECT_EQ(r[2]["diagnostic_text"].S, "Authentication failure.");

    EXPECT_EQ(r[3]["mechanism"].S, "Low");
    // The low-level password must never appear as hex in the output. Only its length is shown.
    EXPECT_EQ(run.Out.find("3132333435363738"), std::string::npos) << "the password is shown";
    EXPECT_EQ(r[3]["calling_authentication_value"].S, "(password of 8 bytes, not shown)");
    // The reordered AARQ at index 6 is hidden the same way, so hiding does not depend on element
    // order.
    EXPECT_EQ(r[6]["calling_authentication_value"].S, "(password of 8 bytes, not shown)");

    // Indices 4 and 5 are the two short release PDUs. They differ only in their last byte, which
    // gives the reason.
    EXPECT_EQ(r[4]["reason_text"].S, "normal");
    EXPECT_EQ(r[5]["reason_text"].S, "not-finished");
}

// Each error names the element at fault. For example, '6105 A2 09 ...' has 5 body bytes while
// element A2 claims 9. '6104 A2 02 02 00' holds an integer of length 0. 85 is refused as a length
// form.
TEST(DumpAssociation, BrokenAssociationPdusNameTheElement) {
    const BrokenCase cases[] = {
        {"element longer than the body", "6105 A2 09 02 01 00", "aare: element A2 of 9 bytes"},
        {"result of no bytes", "6104 A2 02 02 00", "integer of 0 bytes"},
        {"unknown diagnostic choice", "6107 A3 05 A5 03 02 01 00", "unknown choice A5"},
        {"user information not an octet string", "6004 BE 02 05 00", "tag 05 where 04 belongs"},
        {"initiate without conformance", "6010 BE 0E 04 0C 01 00 00 00 06 5F 1E 04 00 00 7E 1F",
         "conformance block does not start with 5F 1F 04 or 5F 04"},
        {"initiate cut off", "6009 BE 07 04 05 01 00 00 00 06", "cut off"},
        {"authentication value of an unknown form", "6006 AC 04 82 02 00 00", "unknown form 82"},
        {"length form 85", "6185 00", "unsupported length form 85"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused({"--json"}, c.hex, 1, c.message);
    }
}

// The system title reaches deciphering in three ways, and deciphered_with names the source: the
// option, the title inside general-glo-ciphering, or the calling AP title of an earlier AARQ in
// the same input.
TEST(DumpCiphering, ProtectedApduIsAuthenticatedDecipheredAndDecoded) {
    // Re-wraps the same ciphered content as general-glo-ciphering. DB and the length-08 title come
    // first, then 1E (30 bytes) and kGloGet without its two-byte tag and length.
    const std::string general = std::string("DB08") + kTitle + "1E" + std::string(kGloGet).substr(4);
    // The client's system title from the calling AP title of an AARQ earlier in the input.
    const std::string aarqWithTitle = std::string("6029A109060760857405080101A60A0408") + kTitle +
                                      "BE10040E01000000065F1F0400007E1F04B0";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* titleFrom;
    };
    const Case cases[] = {
        {"title from the option", With(KeyArgs(), kGloGet), "(option)"},
        {"title carried by general-glo-ciphering", With(KeyArgs(kBlockKey, kAuthKey, nullptr), general), "(apdu)"},
        {"title learned from the AARQ", With(KeyArgs(kBlockKey, kAuthKey, nullptr), aarqWithTitle + kGloGet), "(aarq)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = RunDump(c.args);
        ExpectCleanExit(run);
        ASSERT_EQ(run.Code, 0) << run.Err;
        auto r = ParseJsonLines(run.Out);
        // The protected APDU is the last record. In the AARQ case it follows the AARQ's own
        // record.
        const TJ& rec = r.back();
        EXPECT_EQ(rec["security"].S, "AuthenticationEncryption");
        // The counter comes from the security header, as built into kGloGet.
        EXPECT_EQ(rec["invocation_counter"].Int(), 0x01234567);
        EXPECT_NE(rec["deciphered_with"].S.find(c.titleFrom), std::string::npos) << rec["deciphered_with"].S;
        const TJ& plain = rec["deciphered"];
        EXPECT_EQ(plain["apdu"].S, "get-request");
        EXPECT_EQ(plain["descriptor"]["class_id"].Int(), 8);
        EXPECT_EQ(plain["descriptor"]["logical_name"].S, "0.0.1.0.0.255");
        EXPECT_EQ(plain["descriptor"]["attribute"].Int(), 2);
    }

    // Without keys the APDU is shown as it is, and that is no problem.
    auto plain = RunDump({"--json", kGloGet});
    ASSERT_EQ(plain.Code, 0) << plain.Err;
    auto r = ParseJsonLines(plain.Out);
    EXPECT_FALSE(r[0].Has("deciphered"));
    // 'ciphered' is everything after tag and length, 30 bytes of kGloGet.
    EXPECT_EQ(r[0]["ciphered"].S, std::string(kGloGet).substr(4));
}

TEST(DumpCiphering, WrongKeysAndMissingPiecesSayWhatIsWrong) {
    const char* const wrongKey = "000102030405060708090A0B0C0D0E0E";
    std::string tampered = kGloGet;
    // Index 20 lies past the 14 digits of tag, length, security byte and counter, so the change
    // falls in the cipher text.
    tampered[20] = tampered[20] == '0' ? '1' : '0';  // one bit of the cipher text
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    // Worked example: 'C84030' announces 0x40 = 64 content bytes with only 1 present, and '3F' is
    // not a known security control byte.
    const Case all[] = {
        {"wrong block cipher key", With(KeyArgs(wrongKey), kGloGet), "authentication failed: the tag does not match"},
        {"wrong authentication key", With(KeyArgs(kBlockKey, wrongKey), kGloGet), "authentication failed"},
        {"wrong system title", With(KeyArgs(kBlockKey, kAuthKey, "4D84AC80026D7192"), kGloGet), "authentication failed"},
        {"changed cipher text", With(KeyArgs(), tampered), "authentication failed"},
        {"no system title anywhere", With(KeyArgs(kBlockKey, kAuthKey, nullptr), kGloGet), "give --system-title"},
        {"no authentication key", With(KeyArgs(kBlockKey, nullptr), kGloGet), "without --auth-key"},
        {"header cut off", With(KeyArgs(), "C803300123"), "cannot decipher"},
        {"unknown security control byte", With(KeyArgs(), "C8053F01234567"), "Invalid security control byte"},
        {"length beyond the bytes", With(KeyArgs(), "C84030"), "ciphered content of 64 bytes"},
    };
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        args.back() += " C4 01 C1 00 11 05";  // decoding goes on after a protected APDU it could not open
        auto run = ExpectRefused(args, "", 1, c.message);
        // Neither the wrong key nor the authentication key may be echoed in the error.
        EXPECT_EQ(run.Err.find(wrongKey), std::string::npos) << "a key is repeated";
        EXPECT_EQ(run.Err.find(kAuthKey), std::string::npos) << "a key is repeated";
        auto r = ParseJsonLines(run.Out);
        ASSERT_FALSE(r.empty());
        EXPECT_FALSE(r[0].Has("deciphered"));
        // In the over-long case the appended APDU lies within the 64 announced bytes, so the
        // second-record check is skipped for it.
        if (std::string(c.name) != "length beyond the bytes") {
            ASSERT_EQ(r.size(), 2u);
            // The appended data decodes to unsigned 5, showing that decoding went on after the
            // failure.
            EXPECT_EQ(r[1]["data"]["value"].S, "5");
        }
    }
}

TEST(DumpCiphering, KeyOptionsAreCheckedWithoutRepeatingThem) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--key", "00010203"}, "--key needs 16 bytes (32 hex digits), got 4"},
        {{"--ahrs-fpk=Q3F4B2H8I3B4F0S3M0G3DMZTMDPLELUSK5"}, "--auth-key needs 16 bytes"},
        {{"--system-title", "4D4D4D"}, "--system-title needs 8 bytes"},
        {{"--key", "00010203040506070809QQ0B0C0D0E0F"}, "--key: bad hex"},
        {{"--key"}, "--key needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto args = c.args;
        // Cases that carry a value (two arguments, or --opt=value) get kGloGet as input. The lone
        // --key must stay last so that its missing value is detected.
        if (args.size() > 1 || args[0].find('=') != std::string::npos) args.push_back(kGloGet);
        auto run = ExpectRefused(args, "", 2, c.message);
        // The given key text, which begins 00010203 in the --key cases, must not be echoed.
        // '00010203' is 4 bytes, hence 'got 4'.
        EXPECT_EQ(run.Err.find("00010203"), std::string::npos) << run.Err;
    }
}

// Builds the input with TQxCiphering: an AARQ whose initiate-request is protected with the global
// key and carries a dedicated key, followed by a GET protected with that dedicated key. The tool
// must take the key from the deciphered AARQ.
TEST(DumpCiphering, DedicatedKeyOfADecipheredAarqOpensDedicatedApdus) {
    const std::string dedicated = "00112233445566778899AABBCCDDEEFF";
    dlms::TQxCiphering cipher(FromHex(kTitle));
    cipher.SetSecurity(dlms::TSecurity::AuthenticationEncryption);
    cipher.SetBlockCipherKey(FromHex(kBlockKey));
    cipher.SetAuthenticationKey(FromHex(kAuthKey));
    cipher.SetInvocationCounter(7);
    // initiate-request carrying the dedicated key, protected as glo-initiate-request in the AARQ.
    const auto glo = cipher.Encrypt(0x21, FromHex(kTitle), FromHex("010110" + dedicated + "0000065F1F0400007E1F04B0"));
    // Removes the blanks between bytes so that pieces join into one solid hex argument.
    auto solid = [](const std::vector<uint8_t>& b) {
        std::string h = ToHex(b);
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        return h;
    };
    // Gives a one-byte short-form length, so n must stay below 128.
    auto len = [&](std::size_t n) { return solid({static_cast<uint8_t>(n)}); };
    // user.size() / 2 converts hex digits to bytes for the enclosing length.
    const std::string user = "04" + len(glo.size()) + solid(glo);
    const std::string body = std::string("A109060760857405080103A60A0408") + kTitle + "BE" + len(user.size() / 2) + user;
    const std::string aarq = "60" + len(body.size() / 2) + body;
    // The following request protected with the dedicated key.
    cipher.SetBlockCipherKey(FromHex(dedicated));
    // The plaintext is the same GET as in kGloGet, so the expected descriptor matches the earlier
    // test.
    const auto ded = cipher.Encrypt(0xD0, FromHex(kTitle), FromHex("C0010000080000010000FF0200"));

    // No --system-title is given: the title must come from the AARQ's calling AP title.
    auto run = RunDump(With(KeyArgs(kBlockKey, kAuthKey, nullptr), aarq + solid(ded)));
    ExpectCleanExit(run);
    ASSERT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(run.Out.find(dedicated), std::string::npos) << "the dedicated key is shown";
    auto r = ParseJsonLines(run.Out);
    ASSERT_EQ(r.size(), 2u);
    // The association names the context with ciphering, and user_information is shown deciphered.
    EXPECT_EQ(r[0]["application_context"].S, "logical-names-with-ciphering");
    const TJ& init = r[0]["user_information"]["deciphered"];
    EXPECT_EQ(init["apdu"].S, "initiate-request");
    EXPECT_EQ(init["dedicated_key"].S, "(16 bytes, not shown)");
    EXPECT_EQ(r[1]["apdu"].S, "ded-get-request");
    EXPECT_NE(r[1]["deciphered_with"].S.find("dedicated key"), std::string::npos) << r[1]["deciphered_with"].S;
    EXPECT_EQ(r[1]["deciphered"]["descriptor"]["logical_name"].S, "0.0.1.0.0.255");
}
