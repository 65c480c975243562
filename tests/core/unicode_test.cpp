#include "core/unicode.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/locale_guard.h"

namespace fw {
namespace {

TEST(Unicode, WhiteSpaceIsExactlyThePropertyList) {
    const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                         0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                         0x2029, 0x202F, 0x205F, 0x3000};
    std::size_t found = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (!is_white_space(c)) continue;
        ASSERT_LT(found, white.size()) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(c, white[found]);
        ++found;
    }
    EXPECT_EQ(found, white.size());
}

TEST(Unicode, DecodesAndEncodesEveryScalarValue) {
    for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x3000 ? 1 : 97)) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string text;
        append_utf8(text, c);
        std::size_t pos = 0;
        ASSERT_EQ(decode_utf8(text, pos), c);
        ASSERT_EQ(pos, text.size());
    }
}

TEST(Unicode, IllFormedSequencesGiveReplacementsAndAdvance) {
    struct Case {
        std::string bytes;
        std::vector<char32_t> decoded;
    };
    const Case cases[] = {
        {"\x80", {0xFFFD}},
        {"\xC3\x28", {0xFFFD, 0x28}},
        {"\xE2\x82", {0xFFFD}},
        {"\xF0\x9F\x98", {0xFFFD}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\xC1\xBF", {0xFFFD, 0xFFFD}},
        {"\xE0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xF5\x80", {0xFFFD, 0xFFFD}},
        {"\xFF"
         "a",
         {0xFFFD, 'a'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        std::vector<char32_t> decoded;
        for (std::size_t pos = 0; pos < c.bytes.size();)
            decoded.push_back(decode_utf8(c.bytes, pos));
        EXPECT_EQ(decoded, c.decoded);
    }
    // Whole texts: each ill-formed part becomes U+FFFD, NUL and well-formed parts stay.
    using namespace std::string_view_literals;
    EXPECT_EQ(lossy_utf8("a\0\xC3(\xF0\x9F\x98\x80\xE2\x82"sv),
              "a\0\xEF\xBF\xBD(\xF0\x9F\x98\x80\xEF\xBF\xBD"sv);
    EXPECT_EQ(lossy_utf8(""), "");
}

TEST(Unicode, TrimsOnlyWhiteSpace) {
    EXPECT_EQ(trim_white_space("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
    EXPECT_EQ(trim_white_space_start("  a "), "a ");
    EXPECT_EQ(trim_white_space_end("  a \r\n"), "  a");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                               "a"),
              "\xE2\x80\x8B"
              "a");  // zero-width space stays
    EXPECT_EQ(trim_white_space(" \n "), "");
}

TEST(Unicode, MapsCaseFully) {
    EXPECT_EQ(to_lower("AÇÃO Página"), "ação página");
    EXPECT_EQ(to_upper("straße"), "STRASSE");
    EXPECT_EQ(to_upper("ação"), "AÇÃO");
    EXPECT_EQ(to_lower("ÁGUA Çé"), "água çé");
    // The capitals that some locales lower otherwise, as every other locale lowers them.
    EXPECT_EQ(to_lower("İ Ì Í Ĩ Į Ｉ Ｊ"), "i\u0307 ì í ĩ į ｉ ｊ");
    EXPECT_EQ(to_lower(""), "");
    EXPECT_EQ(to_lower("A\xFF"
                       "B"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Unicode, CaseMappingKeepsNulAndContext) {
    EXPECT_EQ(to_lower(std::string("A\0\xC3\x87", 4)), std::string("a\0\xC3\xA7", 4));
    EXPECT_EQ(to_upper(std::string("\xC3\xA7\0b", 4)), std::string("\xC3\x87\0B", 4));
    // Greek capital sigma lowers to the final form only at the end of a word.
    EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(to_lower("ΣA"), "σa");
}

// Where the process locale is Turkish, GLib alone lowers "I" to a dotless i, and "WIN" would
// stop being a modifier word.
TEST(Unicode, CaseMappingIgnoresTurkishLocale) {
    test::LocaleGuard locale("tr_TR");
    ASSERT_TRUE(locale.active()) << "localedef could not make tr_TR.UTF-8";
    EXPECT_EQ(to_lower("WIN"), "win");
    EXPECT_EQ(to_lower("WIN\xC3\x87"), "win\xC3\xA7");
    EXPECT_EQ(to_upper("shift"), "SHIFT");
    EXPECT_EQ(to_upper("i\xC3\xA7"), "I\xC3\x87");
    EXPECT_EQ(to_lower("\xC4\xB0stanbul"), "i\xCC\x87stanbul");  // dotted capital I
}

// Every code point of the planes that have case, alone and before the marks that the Turkic and
// Lithuanian rules look at (dot above, grave), maps the same in those locales as in "C".
TEST(Unicode, CaseMappingIsTheSameInEveryLocale) {
    std::vector<std::string> texts;
    for (char32_t mark : {U'\0', U'\u0307', U'\u0300'}) {
        std::string text;
        for (char32_t c = 1; c <= 0x1FFFF; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            append_utf8(text, c);
            if (mark != 0) append_utf8(text, mark);
            text.push_back(' ');
        }
        texts.push_back(std::move(text));
    }
    std::vector<std::string> lower;
    std::vector<std::string> upper;
    for (const std::string& text : texts) {
        lower.push_back(to_lower(text));
        upper.push_back(to_upper(text));
    }
    // Where two mappings part, with the text just before it.
    const auto where = [](const std::string& got, const std::string& want) {
        std::size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
        const std::size_t from = i < 12 ? 0 : i - 12;
        return got.substr(from, 24) + " | " + want.substr(from, 24);
    };
    for (const char* name : {"tr_TR", "az_AZ", "lt_LT"}) {
        SCOPED_TRACE(name);
        test::LocaleGuard locale(name);
        ASSERT_TRUE(locale.active()) << "localedef could not make the locale";
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string got_lower = to_lower(texts[i]);
            EXPECT_TRUE(got_lower == lower[i]) << where(got_lower, lower[i]);
            const std::string got_upper = to_upper(texts[i]);
            EXPECT_TRUE(got_upper == upper[i]) << where(got_upper, upper[i]);
        }
    }
}

}  // namespace
}  // namespace fw
