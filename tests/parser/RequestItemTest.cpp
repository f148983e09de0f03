// Request items: configuration readers, loading from the configuration XML, cron splitting and copying.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "parser/VirtualPropertyTreeXMLTypes.h"
#include "parser/parser_BasicRequestItem.h"

using namespace parser;

namespace {

// Lets EConfigXMLError from ParseConfigXML propagate, so a malformed fixture fails the test at
// once instead of yielding an empty document.
pugi::xml_document Parse(const std::string& xml) {
    pugi::xml_document doc;
    ParseConfigXML(xml, doc);
    return doc;
}

// Wraps the inner elements in a CONFIG/Request pair and loads that Request. `index` only shows up
// in the fallback description "Request #index". `attrs` is pasted straight after the tag name, so
// it must begin with a space, as in " caption=\"Main meter\"".
std::unique_ptr<TBasicRequestItem> LoadOne(const std::string& inner, int index = 1, const std::string& attrs = "") {
    pugi::xml_document doc = Parse("<CONFIG><Request" + attrs + ">" + inner + "</Request></CONFIG>");
    auto item = std::make_unique<TBasicRequestItem>();
    item->LoadFromXML(doc.document_element().child("Request"), index);
    return item;
}

}  // namespace

// Names match without regard to case: "x" also finds "X", and "R" finds the root itself. A null
// node or a missing name gives a null node. With the third argument false, only the direct child
// "X" is found and the deeper "x" is not reached.
TEST(ConfigReaders, FindConfigNodeWalksPreOrder) {
    // The first "x" in document order below the root is inside the first child, not the later direct child.
    pugi::xml_document doc = Parse("<r><a><b><x>deep</x></b></a><X>shallow</X></r>");
    const pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(FindConfigNode(root, "x").text().get(), "deep");
    EXPECT_STREQ(FindConfigNode(root, "x", false).text().get(), "shallow");
    EXPECT_EQ(FindConfigNode(root, "R"), root);  // the node itself, any case
    EXPECT_FALSE(FindConfigNode(root, "missing"));
    EXPECT_FALSE(FindConfigNode(pugi::xml_node(), "r"));
    // A sibling subtree after a leaf is still searched.
    pugi::xml_document doc2 = Parse("<r><a><leaf/></a><b><c><y>1</y></c></b></r>");
    EXPECT_STREQ(FindConfigNode(doc2.document_element(), "y").text().get(), "1");
}

// At 20000 levels, a lookup that spent one call frame per level could overflow the stack. The test
// only requires that the value 7 comes back from the innermost element.
TEST(ConfigReaders, DeepNestingDoesNotExhaustTheStack) {
    std::string xml;
    const int depth = 20000;
    for (int i = 0; i < depth; ++i) xml += "<n>";
    xml += "<v>7</v>";
    for (int i = 0; i < depth; ++i) xml += "</n>";
    pugi::xml_document doc = Parse(xml);
    EXPECT_EQ(ReadConfigInteger(doc.document_element(), "v", 0), 7);
}

// One fixture covers every reader, so each expectation below differs only in the element or
// attribute it names.
TEST(ConfigReaders, ValuesAndDefaults) {
    pugi::xml_document doc = Parse(
        "<r><s></s><t>text</t><i>42</i><neg>-3</neg><big>99999999999</big><bad>4x</bad>"
        "<f1>1,5</f1><f2>2.25</f2><fbad>1.2.3</fbad><node caption=\"Cap\" check=\"7\" other=\"\"/></r>");
    const pugi::xml_node r = doc.document_element();
    // An element that is present gives its text, even when that text is empty. The default is used
    // only when no element matches.
    EXPECT_EQ(ReadConfigString(r, "s", "def"), "");  // found: its text even when empty
    EXPECT_EQ(ReadConfigString(r, "T", "def"), "text");
    EXPECT_EQ(ReadConfigString(r, "none", "def"), "def");
    // Every value that is not a plain int32 falls back to 5: 99999999999 is beyond the range, "4x"
    // has trailing text, and an empty or absent element has no number.
    struct IntCase { const char* name; int32_t expected; } ints[] = {
        {"i", 42}, {"neg", -3}, {"big", 5}, {"bad", 5}, {"s", 5}, {"none", 5}};
    for (const auto& c : ints) EXPECT_EQ(ReadConfigInteger(r, c.name, 5), c.expected) << c.name;
    // A comma is accepted as the decimal separator, so "1,5" reads as 1.5. A second separator, as
    // in "1.2.3", makes the value unreadable and gives the default.
    EXPECT_DOUBLE_EQ(ReadConfigFloat(r, "f1", 0), 1.5);
    EXPECT_DOUBLE_EQ(ReadConfigFloat(r, "f2", 0), 2.25);
    EXPECT_DOUBLE_EQ(ReadConfigFloat(r, "fbad", 9), 9);
    EXPECT_DOUBLE_EQ(ReadConfigFloat(r, "s", 9), 9);
    const pugi::xml_node node = FindConfigNode(r, "node");
    EXPECT_EQ(ReadConfigAttribute(node, "caption", "d"), "Cap");
    EXPECT_EQ(ReadConfigAttribute(node, "Caption", "d"), "d");  // attribute names keep their case
    EXPECT_EQ(ReadConfigAttribute(node, "other", "d"), "d");    // empty counts as absent
    EXPECT_EQ(ReadConfigCheckState(node, -1), -1);               // 7 is outside 0..5
    EXPECT_EQ(ReadConfigCaption(node, "Request", 2), "Cap");
    EXPECT_EQ(ReadConfigCaption(FindConfigNode(r, "t"), "Request", 2), "Request #2");
}

// Text "1" is true and any other number is false. Without text, the check state decides: 2 is
// true, and 0, 1, 3 and 5 are false. State 4, an out-of-range state such as 9, no state at all, or
// no element at all each yield `def`.
TEST(ConfigReaders, BooleanFromTextOrCheckState) {
    struct Case {
        const char* element;
        bool def;
        bool expected;
    } cases[] = {
        {"<b>1</b>", false, true},          {"<b>0</b>", true, false},
        {"<b>2</b>", true, false},          {"<b check=\"2\"/>", false, true},
        {"<b check=\"0\"/>", true, false},  {"<b check=\"1\"/>", true, false},
        {"<b check=\"3\"/>", true, false},  {"<b check=\"5\"/>", true, false},
        {"<b check=\"4\"/>", true, true},   {"<b check=\"4\"/>", false, false},  // mixed: not given
        {"<b check=\"9\"/>", true, true},   {"<b/>", true, true},
        {"<b check=\"2\">0</b>", true, false},  // text wins over the check state
        {"<c/>", true, true},                   // no element
    };
    for (const auto& c : cases) {
        pugi::xml_document doc = Parse(std::string("<r>") + c.element + "</r>");
        EXPECT_EQ(ReadConfigBoolean(doc.document_element(), "b", c.def), c.expected) << c.element << " def " << c.def;
    }
}

// Empty text, unclosed or mismatched tags, plain words and unquoted attribute values are all
// refused.
TEST(ConfigReaders, TextThatIsNotXmlIsRefused) {
    for (const char* text : {"", "<CONFIG><Request>", "<a></b>", "plain words", "<a x=1/>"}) {
        pugi::xml_document doc;
        EXPECT_THROW(ParseConfigXML(text, doc), EConfigXMLError) << text;
    }
    pugi::xml_document doc;
    try {
        ParseConfigXML("<CONFIG><Request></CONFIG>", doc);
        FAIL();
    } catch (const EConfigXMLError& e) {
        // The error text is expected to carry the position of the parse failure.
        EXPECT_NE(std::string(e.what()).find("at offset"), std::string::npos) << e.what();
    }
}

// Method elements are found at any depth and in lower case. Priority runs at-time, then cron, then
// event, then poll, whatever the document order. When nothing is checked the type is rtOnce.
TEST(RequestItem, TypeFromTheFirstCheckedMethod) {
    struct Case {
        const char* name;
        const char* inner;
        TRequestType expected;
    } cases[] = {
        {"none checked", "<MethodPoll check=\"0\"/>", rtOnce},
        {"at-time before poll", "<MethodPoll check=\"2\"/><MethodAtTime check=\"2\"/>", rtAtTime},
        {"cron before once", "<MethodOnce>1</MethodOnce><MethodCron>1</MethodCron>", rtCron},
        {"event before poll", "<MethodPoll>1</MethodPoll><MethodEvent>1</MethodEvent>", rtEvent},
        {"poll as text 1", "<MethodPoll>1</MethodPoll>", rtEvery},
        {"poll as text 0", "<MethodPoll>0</MethodPoll>", rtOnce},
        {"poll as text 2", "<MethodPoll>2</MethodPoll>", rtOnce},
        {"poll by check 2", "<MethodPoll check=\"2\"/>", rtEvery},
        {"poll mixed state", "<MethodPoll check=\"4\"/>", rtOnce},
        {"nested and unknown elements", "<Unknown><Method><methodpoll check=\"2\"/></Method></Unknown><Foo>1</Foo>",
         rtEvery},
    };
    for (const auto& c : cases) {
        auto item = LoadOne(c.inner);
        EXPECT_EQ(item->FType, c.expected) << c.name;
        // The export mode is set to the same type as FType.
        EXPECT_EQ(item->aExportMode.Mode, c.expected) << c.name;
    }
}

// Unit letters are case-sensitive, so "m" falls through to milliseconds like "MS". 655350 h is
// 2,359,260,000,000 ms, which is above 4,294,967,295, so it saturates at the uint32 maximum.
// Values that are unreadable, absent or beyond int32 give 1000, and values of zero or below are
// raised to 1.
TEST(RequestItem, PollIntervalAndUnits) {
    struct Case {
        const char* name;
        const char* inner;
        uint32_t expected;
    } cases[] = {
        {"minutes", "<PollInterval>5</PollInterval><PollUnits>M</PollUnits>", 300000},
        {"lower-case m is ms", "<PollInterval>5</PollInterval><PollUnits>m</PollUnits>", 5},
        {"MS", "<PollInterval>5</PollInterval><PollUnits>MS</PollUnits>", 5},
        {"seconds", "<PollInterval>7</PollInterval><PollUnits>S</PollUnits>", 7000},
        {"hours", "<PollInterval>2</PollInterval><PollUnits>H</PollUnits>", 7200000},
        {"empty element", "<PollInterval></PollInterval>", 1000},
        {"absent", "", 1000},
        {"not a number", "<PollInterval>ten</PollInterval>", 1000},
        {"overflowing product saturates", "<PollInterval>655350</PollInterval><PollUnits>H</PollUnits>", 0xFFFFFFFFu},
        {"int32 max in hours", "<PollInterval>2147483647</PollInterval><PollUnits>H</PollUnits>", 0xFFFFFFFFu},
        {"beyond int32 is not a number", "<PollInterval>99999999999</PollInterval>", 1000},
        {"zero becomes 1", "<PollInterval>0</PollInterval><PollUnits>S</PollUnits>", 1},
        {"negative becomes 1", "<PollInterval>-5</PollInterval>", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadOne(c.inner)->FPollInterval, c.expected) << c.name;
}

// Each type reads only its own schedule element, which is why a poll item ignores AtTime. When the
// element is absent, at-time defaults to "12:00:00" and cron to "0 0 12 * * *"; an event item with
// no EventId gets an empty string.
TEST(RequestItem, ScheduleTextsByType) {
    struct Case {
        const char* name;
        const char* inner;
        const char* strTimes;
    } cases[] = {
        {"at-time default", "<MethodAtTime check=\"2\"/>", "12:00:00"},
        {"at-time given", "<MethodAtTime check=\"2\"/><AtTime>8:30; 14:00</AtTime>", "8:30; 14:00"},
        {"event id", "<MethodEvent check=\"2\"/><EventId>PORT-OPEN</EventId>", "PORT-OPEN"},
        {"event id absent", "<MethodEvent check=\"2\"/>", ""},
        {"cron default", "<MethodCron check=\"2\"/>", "0 0 12 * * *"},
        {"poll has none", "<MethodPoll check=\"2\"/><AtTime>8:30</AtTime>", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadOne(c.inner)->aExportMode.strTimes, c.strTimes) << c.name;
    // The cron default is also split into fields, so the hour field reads "12" and the weekday
    // field reads "*".
    auto cron = LoadOne("<MethodCron check=\"2\"/>");
    EXPECT_EQ(cron->aExportMode.aCron[cpHour], "12");
    EXPECT_EQ(cron->aExportMode.aCron[cpWD], "*");
}

// With no Enabled element the item is disabled. A caption attribute on the Request element becomes
// the description; otherwise the description is built from the index.
TEST(RequestItem, EnabledAndDescription) {
    auto a = LoadOne("<Enabled check=\"2\"/>", 2);
    EXPECT_TRUE(a->FReqEnabled);
    EXPECT_EQ(a->FDesc, "Request #2");
    auto b = LoadOne("", 3, " caption=\"Main meter\"");
    EXPECT_FALSE(b->FReqEnabled);
    EXPECT_EQ(b->FDesc, "Main meter");
}

// Fields end at runs of spaces or tabs, and leading or trailing blanks are ignored. Only the first
// six fields are kept. Fewer than six returns false.
TEST(CronSplit, FieldsAtRunsOfBlanks) {
    struct Case {
        const char* text;
        bool ok;
        TExportCronParams expected;  // indexed cpWD, cpMon, cpDay, cpHour, cpMin, cpSec
    } cases[] = {
        {"0 30 8 * * 1-5", true, {"1-5", "*", "*", "8", "30", "0"}},
        {"0  30   8 * * 1-5", true, {"1-5", "*", "*", "8", "30", "0"}},  // double blanks shift nothing
        {"  0 30\t8 * * 1-5  ", true, {"1-5", "*", "*", "8", "30", "0"}},
        {"0 30 8 * * 1-5 2030 extra", true, {"1-5", "*", "*", "8", "30", "0"}},
        {"0 30 8", false, {}},
        {"", false, {}},
        {"      ", false, {}},
    };
    for (const auto& c : cases) {
        TExportCronParams got;
        // Filling the array with "stale" first shows that a failed split clears every field to
        // empty rather than keeping old values.
        got.fill("stale");
        EXPECT_EQ(SplitCronText(c.text, got), c.ok) << c.text;
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// Assign copies the configuration and the schedule signal and id, but resets all send state.
// FTransactionID becomes 0xFFFFFFFF, and retries, LastSentTick and LastSent are cleared, along
// with EventData. FMaxRetries keeps the destination's own 3.
TEST(RequestItem, AssignCopiesConfigurationNotRunState) {
    TBasicRequestItem src;
    src.FReqEnabled = true;
    src.FDesc = "d";
    src.FType = rtCron;
    src.FPollInterval = 1234;
    src.aExportMode.Mode = rtCron;
    src.aExportMode.strTimes = "0 * * * * *";
    src.aExportMode.aCron[cpMin] = "*";
    src.FCronSignalled = true;
    src.FCronScheduleId = "G3_00000001_00000002";
    src.FIsSent = true;
    src.FTransactionID = 7;
    src.FSendRetry = 2;
    src.FMaxRetries = 9;
    src.LastSentTick = 55;
    src.EventData = std::make_unique<lumo::TlumoParamsList>();

    TBasicRequestItem dst;
    dst.FIsSent = true;
    dst.LastSent.Start();
    dst.FMaxRetries = 3;
    dst.Assign(src);
    EXPECT_TRUE(dst.FReqEnabled);
    EXPECT_EQ(dst.FDesc, "d");
    EXPECT_EQ(dst.FType, rtCron);
    EXPECT_EQ(dst.FPollInterval, 1234u);
    EXPECT_EQ(dst.aExportMode.strTimes, "0 * * * * *");
    EXPECT_EQ(dst.aExportMode.aCron[cpMin], "*");
    EXPECT_TRUE(dst.FCronSignalled);
    EXPECT_EQ(dst.FCronScheduleId, "G3_00000001_00000002");
    EXPECT_FALSE(dst.FIsSent);
    EXPECT_TRUE(dst.LastSent.IsClear());
    EXPECT_EQ(dst.FMaxRetries, 3);
    EXPECT_EQ(dst.FTransactionID, 0xFFFFFFFFu);
    EXPECT_EQ(dst.FSendRetry, 0);
    EXPECT_EQ(dst.LastSentTick, 0u);
    EXPECT_FALSE(dst.EventData);
    // Each item keeps its own uid, and Assign does not copy it.
    EXPECT_NE(dst.ItemUid(), src.ItemUid());
}
