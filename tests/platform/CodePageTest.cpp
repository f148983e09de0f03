// UTF-8, UTF-16 and ANSI code page conversions, including broken input.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/CodePage.h"

using namespace plat;

namespace {

TEST(Utf, Utf8ToUtf16AndBack) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
        std::string back;  // UTF-8 after the round trip
    };
    // Bad input becomes U+FFFD: a truncated but otherwise valid prefix such as E2 82 yields one
    // replacement, while bytes that can never begin a valid sequence (overlong C0 AF, encoded
    // surrogate ED A0 80, F4 90 80 80 above the range) yield one replacement per byte.
    const Case cases[] = {
        {"empty", "", u"", ""},
        {"ascii with zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {"four bytes to a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone continuation byte", "a\x80z", u"a\uFFFDz", "a\xEF\xBF\xBDz"},
        {"truncated sequence at end", "a\xE2\x82", u"a\uFFFD", "a\xEF\xBF\xBD"},
        {"truncated sequence before ascii", "\xE2\x82z", u"\uFFFDz", "\xEF\xBF\xBDz"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"invalid lead byte", "\xFF", u"\uFFFD", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.name;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.back) << c.name;
        // A string counts as valid UTF-8 exactly when the round trip returns it unchanged, so
        // every case that needed a replacement must be reported invalid, while the empty and
        // embedded-zero cases are valid.
        EXPECT_EQ(IsValidUtf8(c.utf8), c.utf8 == c.back) << c.name;
    }
}

// Each unpaired surrogate, whether high, low or a high unit at the end, turns into EF BF BD, the
// UTF-8 form of U+FFFD.
TEST(Utf, UnpairedSurrogatesBecomeReplacementCharacters) {
    const std::u16string lone_high = u"a" + std::u16string(1, char16_t(0xD800)) + u"b";
    const std::u16string lone_low = std::u16string(1, char16_t(0xDC00));
    const std::u16string high_at_end = std::u16string(1, char16_t(0xDBFF));
    EXPECT_EQ(Utf16ToUtf8(lone_high), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(Utf16ToUtf8(lone_low), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(high_at_end), "\xEF\xBF\xBD");
    // The pointer-and-length overload converts only the given count of units, and a null pointer
    // yields an empty string whatever the length.
    EXPECT_EQ(Utf16ToUtf8(u"abc", 2), "ab");
    EXPECT_EQ(Utf16ToUtf8(nullptr, 10), "");
}

// Sets DLMS_ANSI_CODEPAGE for one test and restores the default afterwards.
class AnsiTest : public ::testing::Test {
protected:
    // Passing null removes the variable; the reload makes the conversions that follow in the same
    // test use the new setting.
    void Use(const char* value) {
        if (value)
            setenv("DLMS_ANSI_CODEPAGE", value, 1);
        else
            unsetenv("DLMS_ANSI_CODEPAGE");
        ReloadAnsiCodePage();
    }
    // Restoring the default here keeps a code page chosen by one test from leaking into the next.
    void TearDown() override { Use(nullptr); }
};

TEST_F(AnsiTest, Windows1252IsTheDefault) {
    Use(nullptr);
    EXPECT_EQ(AnsiCodePageName(), "WINDOWS-1252");
    struct Case {
        const char* name;
        std::string utf8;
        std::string ansi;
    };
    const Case cases[] = {
        {"ascii", "kWh", "kWh"},
        {"euro sign", "\xE2\x82\xAC", "\x80"},
        {"latin letters", "Z\xC3\xA4hler \xC3\xA9", "Z\xE4hler \xE9"},
    };
    // Each case must convert both ways, so these characters are exactly representable in the
    // default code page.
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.name;
        EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8) << c.name;
    }
    EXPECT_EQ(Utf8ToAnsi("\xCE\xA9 ok"), "? ok");              // omega is not in the code page
    // The invalid byte FF and the truncated tail E2 82 each become a single question mark.
    EXPECT_EQ(Utf8ToAnsi("a\xFF\xE2\x82"), "a??");              // broken UTF-8
    EXPECT_EQ(AnsiToUtf8("a\x81z"), "a\xEF\xBF\xBDz");           // byte without meaning in 1252
}

TEST_F(AnsiTest, TheEnvironmentChoosesAnotherCodePage) {
    struct Case {
        const char* env;
        const char* name;
        std::string utf8;
        std::string ansi;
    };
    // The variable takes a code page number (1251, 65001) or a name, and an unknown value falls
    // back to WINDOWS-1252; with 65001 the text passes through unchanged.
    const Case cases[] = {
        {"1251", "CP1251", "\xD0\x96", "\xC6"},
        {"ISO-8859-2", "ISO-8859-2", "\xC5\x82", "\xB3"},
        {"65001", "UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"no-such-code-page", "WINDOWS-1252", "\xE2\x82\xAC", "\x80"},
    };
    for (const Case& c : cases) {
        Use(c.env);
        EXPECT_EQ(AnsiCodePageName(), c.name) << c.env;
        EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.env;
        EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8) << c.env;
    }
    Use("65001");
    EXPECT_EQ(AnsiToUtf8("a\xFF"), "a\xEF\xBF\xBD");  // even as UTF-8, broken input is repaired
}

// One folding rule for every case-insensitive comparison.
TEST(CaseFolding, OneRuleForLettersOfTheAnsiCodePages) {
    const struct {
        const char* text;
        const char* lower;
    } cases[] = {
        {"Energy_1 A-Z", "energy_1 a-z"},
        {"\xC3\x84\xC3\x96\xC3\x9C\xC3\x9E", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xBE"},  // ÄÖÜÞ
        {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},                            // × and ß stay
        {"\xC5\xA0\xC5\x92\xC5\xBD\xC5\xB8\xC4\xB0", "\xC5\xA1\xC5\x93\xC5\xBE\xC3\xBF\xC4\xB0"},  // ŠŒŽŸ, İ stays
        {"\xCE\x91\xCE\x86\xD0\x90\xD0\x81\xD2\x90", "\xCE\xB1\xCE\xAC\xD0\xB0\xD1\x91\xD2\x91"},  // ΑΆАЁҐ
        {"\xFF\x41\xC3", "\xFF\x61\xC3"},  // bytes that are not UTF-8 stay, ASCII around them folds
        {"\xE2\x84\xAA", "\xE2\x84\xAA"},  // Kelvin sign: outside the rule
    };
    // Every case is checked three ways, so LowerCase, SameText and CompareText must share the same
    // folding.
    for (const auto& c : cases) {
        EXPECT_EQ(LowerCase(c.text), c.lower) << c.text;
        EXPECT_TRUE(SameText(c.text, c.lower)) << c.text;
        EXPECT_EQ(CompareText(c.text, c.lower), 0) << c.text;
    }
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_GT(CompareText("abcd", "ABC"), 0);
    // "z" (U+007A) sorts before "ä" (U+00E4) because folded text is compared by code point, not by
    // any language collation.
    EXPECT_LT(CompareText("z", "\xC3\xA4"), 0);  // by code point
    // The embedded zero counts as a character, so the strings differ in length and are not equal.
    EXPECT_FALSE(SameText("a", std::string("a\0", 2)));
}

// Foreign text pointers are read up to their terminator or kMaxForeignText units (the bound itself is
// exercised through the list interfaces).
TEST(ForeignText, ReadsStopAtTheTerminator) {
    // Reading stops at the first zero byte, and a null pointer reads as empty.
    EXPECT_EQ(ForeignBytes("ab\0cd"), "ab");
    EXPECT_EQ(ForeignBytes(nullptr), "");
    // With an explicit length exactly that many bytes are converted, and no terminator is needed.
    EXPECT_EQ(AnsiToUtf8(static_cast<const char*>("abcdef"), 3), "abc");
    // The byte E4 is read through the ANSI code page, here the default Windows-1252, giving ä as
    // C3 A4.
    EXPECT_EQ(ForeignAnsi("a\xE4"), "a\xC3\xA4");
    EXPECT_EQ(ForeignWide(u"\u20AC"), "\xE2\x82\xAC");
}

}  // namespace
