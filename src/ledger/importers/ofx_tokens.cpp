/*
 * Finds OFX tags by scanning the text for "<" and a name, without building a tree, which lets the
 * same code read elements with and without closing tags. Tags are reported as byte offsets into
 * the caller's text, and these offsets are how one search continues where the last ended. A value
 * is read in steps: ofx_tag_value finds a tag, element_text gathers the text and CDATA after it,
 * and decode_character_references turns references into characters. No state is kept between
 * calls, and malformed input gives an empty result or literal text instead of an error.
 */
#include "ledger/importers/ofx_tokens.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "ledger/importers/import_rules.hpp"

namespace quorvanta::ledger {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The length test also covers a position past the end, where substr would throw.
bool name_matches_at(std::string_view text, std::size_t at, std::string_view name) {
    if (at + name.size() > text.size()) return false;
    return text::iequals_ascii(text.substr(at, name.size()), name);
}

// Code points that Windows-1252 gives the bytes 0x80 to 0x9F; character references to those
// numbers mean the Windows characters (0 where the byte is unassigned).
constexpr char32_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// One named reference and its UTF-8 text. Where needs_semicolon is false, the bare form such as
// "&amp" is accepted too.
struct NamedReference {
    std::string_view name;
    std::string_view text;
    bool needs_semicolon;
};

// The first match wins, so a new name that begins with an existing one, as "lte" does with "lt",
// has to stand before it.
constexpr NamedReference NAMED_REFERENCES[] = {
    {"amp", "&", false},       {"lt", "<", false},          {"gt", ">", false},
    {"quot", "\"", false},     {"apos", "'", true},         {"nbsp", "\u00a0", false},
    {"copy", "\u00a9", false}, {"reg", "\u00ae", false},    {"trade", "\u2122", true},
    {"ndash", "\u2013", true}, {"mdash", "\u2014", true},   {"rsquo", "\u2019", true},
    {"lsquo", "\u2018", true}, {"eacute", "\u00e9", false},
};

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex_digit has accepted; there is no value for a failure.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Decodes a numeric reference at `text[pos]` == '&' followed by '#'. Returns false when the text
// there is no numeric reference.
bool decode_numeric(std::string_view text, std::size_t& pos, std::u32string& out) {
    // Starts after "&#", which the caller has already seen.
    std::size_t i = pos + 2;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const std::size_t digits_start = i;
    std::uint64_t value = 0;
    while (i < text.size() && (hex ? is_hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9'))) {
        // The value stops growing once it is past the last code point, so a long run of digits
        // cannot overflow, while the loop still consumes all of them.
        if (value <= 0x10FFFF)
            value = value * (hex ? 16 : 10) +
                    static_cast<std::uint64_t>(hex ? hex_value(text[i]) : text[i] - '0');
        ++i;
    }
    // Position and output are still untouched here, so the caller can keep the "&" as plain text.
    if (i == digits_start) return false;
    if (i < text.size() && text[i] == ';') ++i;
    char32_t c;
    // "&#146;" is 0x92, which selects entry 18 of the table, the right single quotation mark.
    if (value >= 0x80 && value <= 0x9F && CP1252_HIGH[value - 0x80] != 0) {
        c = CP1252_HIGH[value - 0x80];
    } else if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        // Zero, surrogates and numbers past the last code point are no characters, so the
        // replacement character stands in for them.
        c = U'\uFFFD';
    } else {
        c = static_cast<char32_t>(value);
    }
    out.push_back(c);
    pos = i;
    return true;
}

}  // namespace

std::optional<OfxTag> find_open_tag(std::string_view text, std::string_view name,
                                    std::size_t from) {
    std::size_t pos = from;
    while (pos < text.size()) {
        const std::size_t lt = text.find('<', pos);
        if (lt == std::string_view::npos) return std::nullopt;
        pos = lt + 1;
        if (!name_matches_at(text, lt + 1, name)) continue;
        const std::size_t after_name = lt + 1 + name.size();
        if (after_name >= text.size()) return std::nullopt;
        const char next = text[after_name];
        // Without this test a search for STMTTRN would also stop at STMTTRNRS, since that name
        // begins the same way.
        if (next != '>' && next != '/' && !is_ascii_space(next)) continue;
        // A tag never holds "<": stopping there keeps a broken tag from swallowing the file.
        const std::size_t end = text.find_first_of("<>", after_name);
        if (end == std::string_view::npos) return std::nullopt;
        // The search resumes at the inner "<" itself, because that may open the tag being looked
        // for.
        if (text[end] == '<') {
            pos = end;
            continue;
        }
        return OfxTag{lt, end + 1, text[end - 1] == '/'};
    }
    return std::nullopt;
}

std::vector<OfxTag> find_open_tags(std::string_view text, std::string_view name) {
    std::vector<OfxTag> tags;
    std::size_t from = 0;
    while (const auto tag = find_open_tag(text, name, from)) {
        tags.push_back(*tag);
        // The content offset lies past the tag's start, so each round moves forward and the loop
        // ends.
        from = tag->content;
    }
    return tags;
}

std::vector<std::size_t> find_close_tags(std::string_view text, std::string_view name) {
    std::vector<std::size_t> positions;
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = text.find("</", pos);
        if (at == std::string_view::npos) return positions;
        pos = at + 2;
        if (!name_matches_at(text, at + 2, name)) continue;
        const std::size_t after = at + 2 + name.size();
        // A closing tag cut off by the end of the text is not counted.
        if (after < text.size() && (text[after] == '>' || is_ascii_space(text[after]))) {
            positions.push_back(at);
        }
    }
}

std::optional<std::string> ofx_tag_value(std::string_view text, std::string_view name) {
    std::size_t from = 0;
    while (const auto tag = find_open_tag(text, name, from)) {
        from = tag->content;
        // Text after a self-closing tag belongs to something else and must not be read as this
        // tag's value.
        if (tag->self_closing) continue;
        std::size_t begin = tag->content;
        while (begin < text.size() && is_ascii_space(text[begin])) ++begin;
        // For NAME in "<NAME><MEMO>Coffee" the text stops at once at the next "<". The empty value
        // sends the search on to a later NAME instead of returning "Coffee".
        std::string value = text::trim(without_control_characters(element_text(text, begin)));
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

std::string element_text(std::string_view text, std::size_t at) {
    static constexpr std::string_view CDATA_OPEN = "<![CDATA[";
    std::string out;
    while (at < text.size()) {
        if (text.substr(at, CDATA_OPEN.size()) == CDATA_OPEN) {
            const std::size_t content = at + CDATA_OPEN.size();
            // An unclosed section makes find return npos, which the minimum turns into the end of
            // the text; the rest is then taken as content.
            const std::size_t close = std::min(text.find("]]>", content), text.size());
            out += text.substr(content, close - content);
            at = std::min(close + 3, text.size());
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] != '<' && text[end] != '\r' && text[end] != '\n') {
            ++end;
        }
        out += decode_character_references(text.substr(at, end - at));
        // Only a CDATA section continues the value; another tag, a line break or the end of the
        // text finishes it.
        if (end >= text.size() || text.substr(end, CDATA_OPEN.size()) != CDATA_OPEN) break;
        at = end;
    }
    return out;
}

// Makes a single pass and does not read its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string decode_character_references(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::u32string out;
    std::size_t pos = 0;
    // Plain bytes are gathered and converted together, because a UTF-8 character can span several
    // of them and would be broken if each were converted alone.
    std::string pending;
    auto flush_pending = [&] {
        if (!pending.empty()) {
            const std::u32string decoded = text::to_u32(pending);
            out.append(decoded);
            pending.clear();
        }
    };
    while (pos < text.size()) {
        if (text[pos] != '&') {
            pending.push_back(text[pos++]);
            continue;
        }
        flush_pending();
        if (pos + 1 < text.size() && text[pos + 1] == '#' && decode_numeric(text, pos, out)) {
            continue;
        }
        bool decoded = false;
        for (const auto& ref : NAMED_REFERENCES) {
            if (!name_matches_at(text, pos + 1, ref.name)) continue;
            // Named references are case-sensitive.
            if (text.substr(pos + 1, ref.name.size()) != ref.name) continue;
            std::size_t end = pos + 1 + ref.name.size();
            const bool semicolon = end < text.size() && text[end] == ';';
            if (!semicolon && ref.needs_semicolon) continue;
            if (semicolon) ++end;
            out.append(text::to_u32(ref.text));
            pos = end;
            decoded = true;
            break;
        }
        // An "&" that starts no known reference stays as it is, so "AT&T" comes through unchanged.
        if (!decoded) pending.push_back(text[pos++]);
    }
    flush_pending();
    return text::from_u32(out);
}

}  // namespace quorvanta::ledger
