// The conversions between UTF-8 and UTF-16 that the Windows system calls use: well-formed text both
// ways, surrogate pairs, lone surrogates kept, and what is no UTF-8 refused and shown as U+FFFD.
#include "system/windows/utf16.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

const std::string fffd = "\xef\xbf\xbd";

struct both_ways {
    std::string utf8;
    std::u16string utf16;
};

// Each form's bounds: one, two, three and four bytes, the last code point before the surrogates and
// the first after them, and pairs from U+10000 to U+10FFFF.
const std::vector<both_ways> well_formed = {
    {"", u""},
    {"A\x7f", {u'A', 0x7f}},
    {"\xc2\x80\xdf\xbf", {0x80, 0x7ff}},
    {"Caf\xc3\xa9", u"Caf\u00e9"},
    {"\xc5\x81\xc3\xb3\x64\xc5\xba", u"\u0141\u00f3d\u017a"},
    {"X:\\\xce\xa9\\", u"X:\\\u03a9\\"},
    {"\xd0\x94\xd0\xb0\xd1\x82\xd0\xb0", u"\u0414\u0430\u0442\u0430"},
    {"\xe0\xa0\x80\xe4\xb8\xad\xef\xbf\xbf", {0x800, 0x4e2d, 0xffff}},
    {"\xed\x9f\xbf\xee\x80\x80", {0xd7ff, 0xe000}},
    {"\xf0\x9f\x94\x8c", {0xd83d, 0xdd0c}},
    {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", {0xd800, 0xdc00, 0xdbff, 0xdfff}},
};

TEST(utf16, converts_well_formed_text_both_ways)
{
    for (const both_ways& c : well_formed) {
        std::u16string utf16;
        EXPECT_TRUE(utf16::utf8_to_utf16(c.utf8, utf16)) << c.utf8;
        EXPECT_EQ(utf16, c.utf16) << c.utf8;
        EXPECT_EQ(utf16::name_to_utf8(std::u16string_view(c.utf16)), c.utf8);
        EXPECT_EQ(utf16::shown_utf8(c.utf8), c.utf8);
    }
}

// Bytes that are no UTF-8 are refused, never changed into a name, and shown with one U+FFFD for
// each piece: a byte that starts nothing, the start of a sequence cut short, a surrogate written
// as a character.
TEST(utf16, refuses_what_is_no_utf8_and_shows_it_as_replacement_characters)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x80", fffd},
        {"a\xbf"
         "b",
         "a" + fffd + "b"},
        {"\xc0\xaf", fffd + fffd},                       // an overlong '/'
        {"\xe0\x80\xaf", fffd + fffd + fffd},            // an overlong '/' in three bytes
        {"\xf0\x80\x80\xaf", fffd + fffd + fffd + fffd}, // and in four
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd}, // past U+10FFFF
        {"\xf5\x80", fffd + fffd},
        {"\xfe\xff", fffd + fffd},
        {"\xc3", fffd}, // cut short at the end
        {"\xc3(", fffd + "("},
        {"a\xe4\xb8"
         "b",
         "a" + fffd + "b"},
        {"\xf0\x9f\x94", fffd},
        {"\xed\xa0\x80", fffd},                    // a lone high surrogate
        {"\xed\xbf\xbfX", fffd + "X"},             // a lone low surrogate
        {"\xed\xa0\xbd\xed\xb4\x8c", fffd + fffd}, // a pair written as two characters
    };
    for (const auto& [bytes, shown] : cases) {
        std::u16string utf16;
        EXPECT_FALSE(utf16::utf8_to_utf16(bytes, utf16)) << bytes;
        EXPECT_EQ(utf16::shown_utf8(bytes), shown) << bytes;
        std::u16string shown_utf16;
        EXPECT_TRUE(utf16::utf8_to_utf16(utf16::shown_utf8(bytes), shown_utf16)) << bytes;
    }
}

// A name of the system may hold a lone surrogate: it is kept as the three bytes of its value,
// which no conversion back takes for a name, and which are shown as one U+FFFD.
TEST(utf16, keeps_a_lone_surrogate_as_bytes_that_are_no_utf8)
{
    const std::vector<std::pair<std::u16string, std::string>> cases = {
        {{0xd800}, "\xed\xa0\x80"},
        {{u'X', u':', 0xdc00, u'\\'}, "X:\xed\xb0\x80\\"},
        {{u'a', 0xd83d}, "a\xed\xa0\xbd"},                          // a high surrogate at the end
        {{0xdd0c, 0xd83d}, "\xed\xb4\x8c\xed\xa0\xbd"},             // a pair the wrong way round
        {{0xd83d, 0xd83d, 0xdd0c}, "\xed\xa0\xbd\xf0\x9f\x94\x8c"}, // a high one, then a pair
    };
    for (const auto& [utf16, name] : cases) {
        EXPECT_EQ(utf16::name_to_utf8(std::u16string_view(utf16)), name);
        std::u16string back;
        EXPECT_FALSE(utf16::utf8_to_utf16(name, back)) << name;
    }
    EXPECT_EQ(utf16::shown_utf8("a\xed\xa0\xbd\xf0\x9f\x94\x8c"), "a" + fffd + "\xf0\x9f\x94\x8c");
}

} // namespace
