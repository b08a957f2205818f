// UTF-8 and UTF-16 converted both ways, for the Windows system calls (windows/*.cpp), and text made
// well-formed UTF-8, for the log on every system: pure, so that the unit tests check them on every
// system. Nothing else includes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf16
{

inline constexpr char32_t replacement = 0xfffd; // U+FFFD, shown in place of what is no character

// The code point that a sequence of bytes at the start of a text stands for, and how many bytes it
// takes. `character` is false for bytes that are no well-formed UTF-8: then `length` is that of the
// longest start of a well-formed sequence there (1 at least), or 3 for a surrogate encoded as a
// character (which name_to_utf8 writes for a lone surrogate), so that each such piece is shown as
// one U+FFFD.
struct decoded {
    char32_t code_point = 0;
    std::size_t length = 1;
    bool character = false;
};

inline bool is_continuation(unsigned char byte)
{
    return (byte & 0xc0U) == 0x80U;
}

inline decoded decode_utf8(std::string_view text)
{
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80U)
        return {lead, 1, true};
    // The length of the sequence, its lead's bits, and the range its second byte must be in
    // (narrower than 80..BF where a shorter form, a surrogate or a code point past U+10FFFF would
    // start).
    std::size_t length = 0;
    char32_t code_point = 0;
    unsigned char low = 0x80U;
    unsigned char high = 0xbfU;
    if (lead >= 0xc2U && lead <= 0xdfU) {
        length = 2;
        code_point = lead & 0x1fU;
    } else if (lead >= 0xe0U && lead <= 0xefU) {
        length = 3;
        code_point = lead & 0x0fU;
        low = lead == 0xe0U ? 0xa0U : 0x80U;
        high = lead == 0xedU ? 0x9fU : 0xbfU;
    } else if (lead >= 0xf0U && lead <= 0xf4U) {
        length = 4;
        code_point = lead & 0x07U;
        low = lead == 0xf0U ? 0x90U : 0x80U;
        high = lead == 0xf4U ? 0x8fU : 0xbfU;
    } else {
        return {};
    }
    // A surrogate written as a character: one piece of three bytes, no character.
    if (lead == 0xedU && text.size() >= 3 && byte(1) >= 0xa0U && byte(1) <= 0xbfU &&
        is_continuation(byte(2)))
        return {replacement, 3, false};
    for (std::size_t i = 1; i < length; ++i) {
        const bool fits = i < text.size() &&
                          (i == 1 ? byte(i) >= low && byte(i) <= high : is_continuation(byte(i)));
        if (!fits)
            return {replacement, i, false};
        code_point = (code_point << 6U) | (byte(i) & 0x3fU);
    }
    return {code_point, length, true};
}

// The code point in UTF-8, at the end of `into`: any value below 0x110000, a surrogate too (in
// the three bytes that its value gives, which no UTF-8 reader takes).
inline void append_utf8(char32_t code_point, std::string& into)
{
    const auto add = [&into](char32_t bits) { into += static_cast<char>(bits); };
    if (code_point < 0x80U) {
        add(code_point);
    } else if (code_point < 0x800U) {
        add(0xc0U | (code_point >> 6U));
        add(0x80U | (code_point & 0x3fU));
    } else if (code_point < 0x10000U) {
        add(0xe0U | (code_point >> 12U));
        add(0x80U | ((code_point >> 6U) & 0x3fU));
        add(0x80U | (code_point & 0x3fU));
    } else {
        add(0xf0U | (code_point >> 18U));
        add(0x80U | ((code_point >> 12U) & 0x3fU));
        add(0x80U | ((code_point >> 6U) & 0x3fU));
        add(0x80U | (code_point & 0x3fU));
    }
}

// The code point in UTF-16, at the end of `into`: a surrogate pair from U+10000 on.
template <typename unit> void append_utf16(char32_t code_point, std::basic_string<unit>& into)
{
    if (code_point < 0x10000U) {
        into += static_cast<unit>(code_point);
        return;
    }
    const char32_t above = code_point - 0x10000U;
    into += static_cast<unit>(0xd800U | (above >> 10U));
    into += static_cast<unit>(0xdc00U | (above & 0x3ffU));
}

// The text as UTF-16, into `into`; false, with `into` holding what came before, when the text is
// no well-formed UTF-8 (a name that no Windows call can be given).
template <typename unit> bool utf8_to_utf16(std::string_view text, std::basic_string<unit>& into)
{
    into.clear();
    into.reserve(text.size());
    while (!text.empty()) {
        const decoded next = decode_utf8(text);
        if (!next.character)
            return false;
        append_utf16(next.code_point, into);
        text.remove_prefix(next.length);
    }
    return true;
}

// A name of the system (an argument, a label, a path) in UTF-8, whatever its units: a lone
// surrogate, which a Windows name may hold, is kept as the three bytes of its value, which
// utf8_to_utf16 refuses and shown_utf8 shows as one U+FFFD.
template <typename unit> std::string name_to_utf8(std::basic_string_view<unit> text)
{
    std::string name;
    name.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto first = static_cast<char32_t>(text[i]);
        const bool pair = first >= 0xd800U && first <= 0xdbffU && i + 1 < text.size() &&
                          static_cast<char32_t>(text[i + 1]) >= 0xdc00U &&
                          static_cast<char32_t>(text[i + 1]) <= 0xdfffU;
        if (pair) {
            const auto second = static_cast<char32_t>(text[++i]);
            append_utf8(0x10000U + ((first - 0xd800U) << 10U) + (second - 0xdc00U), name);
        } else {
            append_utf8(first, name);
        }
    }
    return name;
}

// The text as well-formed UTF-8: what is UTF-8 as it is, each piece that is not (see decoded) as
// U+FFFD.
inline std::string shown_utf8(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const decoded next = decode_utf8(text);
        if (next.character)
            shown.append(text.substr(0, next.length));
        else
            append_utf8(replacement, shown);
        text.remove_prefix(next.length);
    }
    return shown;
}

} // namespace utf16
