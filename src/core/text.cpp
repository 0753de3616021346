/*
 * Decodes UTF-8 into code points, works on those and encodes the result again, so that a
 * multi-byte character is handled whole. Trimming, whitespace splitting, counting and cutting go
 * through to_u32, while case mapping and normalisation go through ICU's UTF-16 strings; both
 * routes turn ill-formed input into U+FFFD. Splitting on a separator, joining and the ASCII
 * helpers work on the bytes as they stand and let ill-formed ones through. Number formatting
 * stands apart: it takes the shortest digits and places the decimal point itself.
 */
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quorvanta::text {

namespace {

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

icu::UnicodeString from_utf8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

bool is_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0a:
        case 0x0b:
        case 0x0c:
        case 0x0d:
        case 0x1c:
        case 0x1d:
        case 0x1e:
        case 0x1f:
        case 0x20:
        case 0x85:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000:
            return true;
        default:
            // U+2000 to U+200A are the fixed-width spaces; the zero-width space U+200B lies just
            // outside and does not count.
            return c >= 0x2000 && c <= 0x200a;
    }
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is enough room and the loop never
    // reallocates.
    out.reserve(s.size());
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        // U8_NEXT moves i past what it read and leaves c negative for an ill-formed sequence, so
        // the loop goes on after bad bytes: "a", 0xFF, "b" gives three code points with U+FFFD in
        // the middle.
        U8_NEXT(p, i, n, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        uint8_t buf[4];
        int32_t len = 0;
        UBool error = false;
        // U8_APPEND sets error for a surrogate or a value above U+10FFFF; the replacement below is
        // U+FFFD written out in UTF-8.
        U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
        if (error) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
        }
    }
    return out;
}

std::string sanitize_utf8(std::string_view s) {
    // Valid text is copied as it is, which spares the round trip through code points.
    if (is_valid_utf8(s)) return std::string(s);
    return from_u32(to_u32(s));
}

bool is_valid_utf8(std::string_view s) {
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string trim(std::string_view s) {
    const std::u32string u = to_u32(s);
    // The range [b, e) shrinks from both ends. Text of white space alone moves b up to e, so the
    // second loop stops at once and the result is empty.
    std::size_t b = 0;
    std::size_t e = u.size();
    while (b < e && is_space(u[b])) ++b;
    while (e > b && is_space(u[e - 1])) --e;
    return from_u32(std::u32string_view(u).substr(b, e - b));
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    for (const auto& word : split_whitespace(s)) {
        // split_whitespace gives no empty words, so an empty `out` can only mean that the first
        // word is still to come.
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> words;
    std::u32string current;
    for (char32_t c : to_u32(s)) {
        if (is_space(c)) {
            // The test drops the empty words that leading blanks or a run of blanks would
            // otherwise make.
            if (!current.empty()) words.push_back(from_u32(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last word has no blank after it to end it, so it is added here.
    if (!current.empty()) words.push_back(from_u32(current));
    return words;
}

// Gives at least one part: "" gives one empty part, and "a,,b" split at a comma gives "a", "" and
// "b".
std::vector<std::string> split(std::string_view s, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(separator, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::string casefold(std::string_view s) {
    icu::UnicodeString u = from_utf8(s);
    // The default folding leaves out the special Turkic mappings, so "I" folds to "i".
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return to_utf8(u);
}

std::string lower(std::string_view s) {
    icu::UnicodeString u = from_utf8(s);
    // The root locale keeps the result the same whatever locale the process runs in.
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string upper(std::string_view s) {
    icu::UnicodeString u = from_utf8(s);
    u.toUpper(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Bytes of multi-byte characters lie outside A to Z, so they stay whole and the length
        // does not change.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

std::string normalize(std::string_view s, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    // ICU calls do nothing when handed a failed status, so it has to start as U_ZERO_ERROR. The
    // normaliser belongs to ICU and must not be deleted.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normaliser unavailable");
    icu::UnicodeString out = normalizer->normalize(from_utf8(s), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
    return to_utf8(out);
}

}  // namespace

std::string nfc(std::string_view s) { return normalize(s, &icu::Normalizer2::getNFCInstance); }

std::string nfkc(std::string_view s) { return normalize(s, &icu::Normalizer2::getNFKCInstance); }

// Counts code points, not visible characters: a letter followed by a combining accent counts as
// two.
std::size_t length(std::string_view s) { return to_u32(s).size(); }

std::string concat(std::initializer_list<std::string_view> parts) { return join(parts, ""); }

std::string join(std::initializer_list<std::string_view> parts, std::string_view separator) {
    // The test for more than one part keeps the unsigned subtraction from wrapping round on an
    // empty list. Joining "ab" and "c" with ", " reserves 2 + 3 = 5 bytes.
    std::size_t size = parts.size() > 1 ? (parts.size() - 1) * separator.size() : 0;
    for (const std::string_view part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    bool first = true;
    for (const std::string_view part : parts) {
        // A flag is used rather than a test for empty `out`, because an empty first part still
        // needs its separator: "" and "a" joined by "," give ",a".
        if (!first) out += separator;
        out += part;
        first = false;
    }
    return out;
}

std::string cut(std::string_view s, std::size_t n) {
    const std::u32string u = to_u32(s);
    // Short text goes through sanitize_utf8 so that both branches return valid UTF-8.
    if (u.size() <= n) return sanitize_utf8(s);
    return from_u32(std::u32string_view(u).substr(0, n));
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Non-ASCII letters are compared byte for byte, so "É" and "é" differ.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    // The length test comes first so that the prefix is compared with a piece of its own size; an
    // empty prefix matches any text.
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool is_truthy(std::string_view value) {
    const std::string v = casefold(trim(value));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string shortest_number_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest round-trip digits, then the choice between positional and exponent form.
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same value.
    // Scientific form keeps digits and exponent apart: 1234.5 becomes "1.2345e+03", hence digits
    // "12345", exponent 3 and point 4.
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return std::to_string(value);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    // The sign is set aside so that only digits are left to place; negative zero keeps it and
    // gives "-0.0".
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars accepts a minus but no plus, so a plus is stepped over first.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    const int point = exponent + 1;  // digits are 0.d1d2... times ten to `point`
    const int count = static_cast<int>(digits.size());
    // 1e15 has point 16 and stays positional, while 1e16 has point 17 and takes an exponent. At
    // the small end 0.0001 has point -3 and stays, and 0.00001 has point -4 and becomes "1e-05".
    if (point > 16 || point <= -4) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp;
    } else if (point <= 0) {
        // For 0.0012 the digits are "12" and point is -2, so two zeros go between "0." and the
        // digits.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        // For 1500 the digits are "15" and point is 4, so two zeros fill up the whole part before
        // ".0".
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace quorvanta::text
