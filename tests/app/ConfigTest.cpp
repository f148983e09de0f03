// Configuration loader: address lists, response items, password escapes, data type codes, link parameters
// and the optional authentication and ciphering elements.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/PluginDM_Config.h"

using app::TRequestItem;
using app::TResponseItem;

namespace {

// Builds the scratch list of a configuration text and returns its items (owned by the list).
class TBuilt {
public:
    // Puts the XML into lblParams_Caption and builds the list with no module and no queue; any
    // exception from the build propagates to the caller.
    explicit TBuilt(const std::string& xml) {
        cfg.lblParams_Caption = xml;
        app::BuildRequestList(nullptr, &cfg, list, nullptr);
    }
    int Count() { return list.Count(); }
    // The returned reference is used after the read lock is released; the item stays owned by list
    // and valid while this TBuilt lives.
    TRequestItem& operator[](int i) {
        auto* l = list.LockListRead();
        auto* item = static_cast<TRequestItem*>(l->Get(i));
        list.UnlockListRead();
        return *item;
    }
    app::TDataSourceCfg cfg;
    parser::TBasicRequestList list;
};

// Wraps a body in one Request of a CONFIG root, so every case that uses it yields a request
// captioned "Request #1".
std::string Config(const std::string& requestBody) { return "<CONFIG><Request>" + requestBody + "</Request></CONFIG>"; }

// Upper-case hex of a byte string, used to compare passwords and keys.
std::string Hex(const dlms::TBytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Returns the exception text of a failed build, or an empty string when the build succeeds.
std::string ErrorOf(const std::string& xml) {
    try {
        TBuilt b(xml);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Config, AddressListsExpandPhysicalThenLogicalThenClient) {
    // Two physical, one logical and two client addresses give four requests, physical outermost
    // and client innermost; the empty second Request adds a fifth.
    TBuilt b("<CONFIG><Request caption=\"Meters\"><ServerAddr1>17;18</ServerAddr1><ServerAddr2>1</ServerAddr2>"
             "<ClientAddr>16, 32</ClientAddr></Request><Request/></CONFIG>");
    ASSERT_EQ(b.Count(), 5);
    const int expected[4][3] = {{17, 1, 16}, {17, 1, 32}, {18, 1, 16}, {18, 1, 32}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b[i].Params.nServerPhysicalAddress, expected[i][0]);
        EXPECT_EQ(b[i].Params.nServerLogicalAddress, expected[i][1]);
        EXPECT_EQ(b[i].Params.nClientAddress, expected[i][2]);
        EXPECT_EQ(b[i].FDesc, "Meters");
    }
    // The second request has no addresses at all: the defaults, and its position in its description.
    EXPECT_EQ(b[4].Params.nServerPhysicalAddress, 1);
    EXPECT_EQ(b[4].Params.nClientAddress, 16);
    EXPECT_EQ(b[4].FDesc, "Request #2");
}

TEST(Config, NormalizeAddressList) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<int32_t> expected;
    };
    // Entries are split at ; or , and trimmed, then kept in string order, so "10" comes before "2"
    // and "9". Negative numbers, 4294967296 and non-numbers are dropped, and duplicates are
    // compared by value. An empty result falls back to the default passed in, which is 1 here.
    const Case cases[] = {
        {"text order, so 10 before 9", "9;10", {10, 9}},
        {"invalid entries dropped, default left", "x;", {1}},
        {"duplicates by number", " 5;5,05", {5}},
        {"negative and too large dropped", "-3;4294967296;7", {7}},
        {"blanks do not change the order", " 3 , 2 ,10", {10, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::AddressListFromText(c.text, 1), c.expected);
    }
}

TEST(Config, ResponseItems) {
    // The first item uses every field: OBIS with an :attribute suffix, a decimal comma in Scale
    // and a hex DataType code. The second item shows the fallbacks: a blank name is built from the
    // OBIS code with dots as underscores, the OBIS is trimmed, and a non-numeric ObjType reads as
    // 0. NOOBIS and WRAPS are dropped.
    TBuilt b(Config("<Response>"
                    "<Item><Name>E</Name><OBIS>1.0.1.8.0.255:2</OBIS><ObjType>3</ObjType><DataType>D06</DataType>"
                    "<Scale>0,5</Scale><Default>7</Default></Item>"
                    "<Item><Name></Name><OBIS> 1.0.1.8.0.255 </OBIS><ObjType>x</ObjType></Item>"
                    "<Item><Name>NOOBIS</Name></Item>"
                    "<Item><Name>WRAPS</Name><OBIS>1.0.1.8.0.255:300</OBIS></Item>"
                    "<Other><OBIS>0.0.1.0.0.255:x</OBIS></Other>"
                    "</Response>"));
    ASSERT_EQ(b.Count(), 1);
    TRequestItem& r = b[0];
    ASSERT_EQ(r.ResponseCount(), 3) << "no OBIS and attribute 300 are dropped";
    const TResponseItem& e = *r.Response(0);
    EXPECT_EQ(e.Name, "E");
    EXPECT_EQ(e.ObisCode, "1.0.1.8.0.255");
    EXPECT_EQ(e.AttrId, 2);
    EXPECT_EQ(e.ObjectType, 3);
    EXPECT_EQ(e.DataType, 6);
    EXPECT_DOUBLE_EQ(static_cast<double>(e.Scale), 0.5);
    EXPECT_EQ(e.Default.AsString(), "7");
    const TResponseItem& unnamed = *r.Response(1);
    EXPECT_EQ(unnamed.Name, "1_0_1_8_0_255");
    EXPECT_EQ(unnamed.AttrId, 0);
    EXPECT_EQ(unnamed.ObjectType, 0);
    EXPECT_DOUBLE_EQ(static_cast<double>(unnamed.Scale), 1.0);
    EXPECT_TRUE(unnamed.Default.IsEmpty()) << "no default unless one is configured";
    EXPECT_EQ(r.Response(2)->ObisCode, "0.0.1.0.0.255") << "any child of Response is an item";
    EXPECT_EQ(r.Response(2)->AttrId, 0) << "an attribute that is not a number leaves 0";
    EXPECT_EQ(r.Response(2)->Name, "ITEM");
}

TEST(Config, DataTypeCodes) {
    struct Case {
        const char* text;
        int expected;
    };
    // The first character is skipped whatever it is, and the rest is read as hex: "D17" and "X17"
    // give 0x17 = 23 and "D1B" gives 27. "D1C" (28), "D", "" and "DZZ" give the default passed in.
    const Case cases[] = {{"D17", 23}, {"D1C", 0}, {"D5", 5}, {"X17", 23}, {"D", 0}, {"", 0}, {"DZZ", 0}, {"D1B", 27}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(app::ParseDataTypeCode(c.text, 0), c.expected);
    }
}

TEST(Config, PasswordEscapes) {
    struct Case {
        const char* text;
        const char* hex;
    };
    // Blanks at both ends are trimmed. #hh becomes one byte and ## becomes one #. A # not followed
    // by two hex digits stays literal, as in "#G1", "#4" and a trailing "#". A character beyond
    // ASCII keeps only the low byte of its code.
    const Case cases[] = {
        {"  12345678 ", "3132333435363738"},
        {"#41#42", "4142"},
        {"a##b", "612362"},
        {"#G1", "234731"},
        {"#4", "2334"},
        {"x#", "7823"},
        {"\xC3\xA9", "E9"},  // U+00E9: the low byte of its code
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Hex(app::PasswordFromStr(c.text)), c.hex);
    }
}

TEST(Config, LinkParameters) {
    struct Case {
        const char* name;
        std::string body;
        std::function<void(const app::TRequestParameters&)> check;
    };
    using P = app::TRequestParameters;
    // Each body fills one Request, and check inspects only that request's parameters.
    const Case cases[] = {
        {"defaults", "",
         [](const P& p) {
             // With no elements at all: a 3000 ms timeout, logical names, HDLC without the IEC
             // opening, no authentication or ciphering, and address size 0.
             EXPECT_EQ(p.dwResponseTimeout, 3000u);
             EXPECT_TRUE(p.bLogicalRef);
             EXPECT_EQ(p.aInterfaceType, dlms::TInterfaceType::HDLC);
             EXPECT_FALSE(p.bStartIec);
             EXPECT_EQ(p.aAuthentication, dlms::atNone);
             EXPECT_TRUE(p.aPassword.empty());
             EXPECT_EQ(p.nAddrSize, 0);
             EXPECT_EQ(p.aSecurity, dlms::TSecurity::None);
         }},
        {"short names from 00", "<DlmsRefType>00</DlmsRefType>", [](const P& p) { EXPECT_FALSE(p.bLogicalRef); }},
        {"IEC opening", "<DlmsMode>1</DlmsMode>",
         [](const P& p) {
             // DlmsMode 1 keeps HDLC and adds the IEC opening, while DlmsMode 2 in the next case
             // switches to the wrapper.
             EXPECT_TRUE(p.bStartIec);
             EXPECT_EQ(p.aInterfaceType, dlms::TInterfaceType::HDLC);
         }},
        {"wrapper", "<DlmsMode>2</DlmsMode><DlmsAddressSize>4</DlmsAddressSize><EP>x</EP><DlmsStandard>4</DlmsStandard>",
         [](const P& p) {
             EXPECT_EQ(p.aInterfaceType, dlms::TInterfaceType::WRAPPER);
             EXPECT_EQ(p.nAddrSize, 4);
             EXPECT_EQ(p.sEp, "x");
             EXPECT_EQ(p.nStandard, 4);
         }},
        {"low security with default password",
         "<DlmsSecurity><DlmsSecurityLow check=\"2\"/></DlmsSecurity><Timeout>1500</Timeout>",
         [](const P& p) {
             // check="2" turns low security on and, with no DlmsSecurityPass given, fills in a
             // default password.
             EXPECT_EQ(p.aAuthentication, dlms::atLow);
             EXPECT_EQ(Hex(p.aPassword), "3331343135393236");
             EXPECT_EQ(p.dwResponseTimeout, 1500u);
         }},
        {"unchecked low security drops the password",
         "<DlmsSecurityLow check=\"0\"><DlmsSecurityPass>abc</DlmsSecurityPass></DlmsSecurityLow>",
         [](const P& p) {
             // check="0" turns low security off and discards the password nested inside it.
             EXPECT_EQ(p.aAuthentication, dlms::atNone);
             EXPECT_TRUE(p.aPassword.empty());
         }},
        {"zero timeout", "<Timeout>0</Timeout>", [](const P& p) { EXPECT_EQ(p.dwResponseTimeout, 3000u); }},
        {"high level MD5 with secret",
         "<DlmsAuthentication>md5</DlmsAuthentication><DlmsSecurityPass>12345678</DlmsSecurityPass>",
         [](const P& p) {
             // A high-level mechanism takes DlmsSecurityPass as its secret.
             EXPECT_EQ(p.aAuthentication, dlms::atHighMD5);
             EXPECT_EQ(Hex(p.aPassword), "3132333435363738");
         }},
        {"GMAC with keys and policy",
         "<DlmsAuthentication>GMAC</DlmsAuthentication><DlmsSecurityPolicy>AuthenticationEncryption</DlmsSecurityPolicy>"
         "<DlmsBlockCipherKey>000102030405060708090A0B0C0D0E0F</DlmsBlockCipherKey>"
         "<DlmsAuthenticationKey>D0D1D2D3 D4D5D6D7 D8D9DADB DCDDDEDF</DlmsAuthenticationKey>"
         "<DlmsSystemTitle>4D4D4D0000BC614E</DlmsSystemTitle>",
         [](const P& p) {
             // GMAC keeps no password, and the blanks inside the spaced authentication key are
             // ignored.
             EXPECT_EQ(p.aAuthentication, dlms::atHighGMAC);
             EXPECT_TRUE(p.aPassword.empty());
             EXPECT_EQ(p.aSecurity, dlms::TSecurity::AuthenticationEncryption);
             EXPECT_EQ(Hex(p.aBlockCipherKey), "000102030405060708090A0B0C0D0E0F");
             EXPECT_EQ(Hex(p.aAuthenticationKey), "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF");
             EXPECT_EQ(Hex(p.aSystemTitle), "4D4D4D0000BC614E");
         }},
        {"SHA-256 and policy by number",
         "<DlmsAuthentication>SHA-256</DlmsAuthentication><DlmsSecurityPolicy>16</DlmsSecurityPolicy>"
         "<DlmsBlockCipherKey>000102030405060708090A0B0C0D0E0F</DlmsBlockCipherKey>"
         "<DlmsAuthenticationKey>D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF</DlmsAuthenticationKey>",
         [](const P& p) {
             // A numeric DlmsSecurityPolicy is accepted as well; 16 maps to Authentication here.
             EXPECT_EQ(p.aAuthentication, dlms::atHighSHA256);
             EXPECT_EQ(p.aSecurity, dlms::TSecurity::Authentication);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TBuilt b(Config(c.body));
        ASSERT_EQ(b.Count(), 1);
        c.check(b[0].Params);
    }
}

TEST(Config, BadSecurityElementsStopTheBuildWithoutShowingTheKey) {
    static const char kNeedsKeys[] = "Request #1: a security policy or GMAC needs DlmsBlockCipherKey and DlmsAuthenticationKey";
    struct Case {
        const char* body;
        const char* error;
    };
    // Each message starts with the request caption. Key errors name the element and the required
    // digit count but not the digits given. GMAC or any security policy stops the build when
    // either key is missing or holds only blanks.
    const Case cases[] = {
        {"<DlmsAuthentication>SHA-3</DlmsAuthentication>", "Request #1: unknown authentication mechanism \"SHA-3\""},
        {"<DlmsSecurityPolicy>all</DlmsSecurityPolicy>", "Request #1: unknown security policy \"all\""},
        {"<DlmsBlockCipherKey>00112233445566778899AABBCCDDEE</DlmsBlockCipherKey>",
         "Request #1: DlmsBlockCipherKey must be 32 hexadecimal digits"},
        {"<DlmsAuthenticationKey>00112233445566778899AABBCCDDEEFX</DlmsAuthenticationKey>",
         "Request #1: DlmsAuthenticationKey must be 32 hexadecimal digits"},
        {"<DlmsSystemTitle>0 0112233445566778</DlmsSystemTitle>", "Request #1: DlmsSystemTitle must be 16 hexadecimal digits"},
        // Ciphering and GMAC never fall back to well-known default keys.
        {"<DlmsAuthentication>GMAC</DlmsAuthentication>", kNeedsKeys},
        {"<DlmsSecurityPolicy>Encryption</DlmsSecurityPolicy><DlmsAuthenticationKey>00112233445566778899AABBCCDDEEFF"
         "</DlmsAuthenticationKey>",
         kNeedsKeys},
        {"<DlmsAuthentication>gmac</DlmsAuthentication><DlmsBlockCipherKey>00112233445566778899AABBCCDDEEFF"
         "</DlmsBlockCipherKey><DlmsAuthenticationKey> </DlmsAuthenticationKey>",
         kNeedsKeys},
        {"<DlmsSecurityPolicy>48</DlmsSecurityPolicy><DlmsBlockCipherKey>00112233445566778899AABBCCDDEEFF"
         "</DlmsBlockCipherKey>",
         kNeedsKeys},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ErrorOf(Config(c.body)), c.error);
    }
    EXPECT_NE(ErrorOf("<CONFIG><Request>"), "") << "text that is not XML";
}

TEST(Config, AssignCopiesParamsAndResponseItems) {
    // The physical address comes from ServerAddr1 and the password from DlmsSecurityPass; the
    // checks below show that Assign carries both over.
    TBuilt b(Config("<ServerAddr1>5</ServerAddr1><DlmsSecurityLow>1</DlmsSecurityLow><DlmsSecurityPass>pw</DlmsSecurityPass>"
                    "<Response><Item><Name>A</Name><OBIS>1.1.1.1.1.1</OBIS></Item></Response>"));
    ASSERT_EQ(b.Count(), 1);
    TRequestItem copy;
    copy.FSendRetry = 2;
    copy.Assign(b[0]);
    EXPECT_EQ(copy.Params.nServerPhysicalAddress, 5);
    EXPECT_EQ(Hex(copy.Params.aPassword), "7077");
    ASSERT_EQ(copy.ResponseCount(), 1);
    EXPECT_NE(copy.Response(0), b[0].Response(0)) << "a copy, not the same item";
    EXPECT_EQ(copy.Response(0)->Name, "A");
    EXPECT_EQ(copy.FMaxRetries, 3);
    EXPECT_EQ(copy.FSendRetry, 2);
    copy.Assign(b[0]);
    EXPECT_EQ(copy.ResponseCount(), 1) << "replaced, not appended";
}

// Without a module, no request is built even from a configuration that has one, and the queue
// stays disabled.
TEST(Config, DataSourceListIsBuiltOnlyForALoadedModule) {
    app::TDataSourceCfg cfg;
    cfg.lblParams_Caption = Config("");
    parser::TBasicRequestList list;
    parser::TQueueControllerTimer queue(nullptr);
    app::BuildRequestList(nullptr, &cfg, list, &queue);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(queue.Enabled());
}
