/*
 * Turns JSON values into text whose bytes depend only on the content, with object keys sorted at
 * every level. One recursive writer serves the public functions except compact; they differ in the
 * Layout they pass, which sets separators, indentation and escapes. Text is appended to a single
 * string handed down through the recursion. Compact uses the library's own writer instead and
 * keeps the members in the order they were inserted.
 */
#include "core/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace quorvanta::json_text {

namespace {

enum class Escapes {
    PRINTABLE_ASCII,  ///< everything outside 0x20-0x7e as \uXXXX (canonical JSON)
    SHORT_THEN_U,     ///< \b \f \n \r \t as short escapes, the rest outside 0x20-0x7e as \uXXXX
};

struct Layout {
    std::string_view item_separator;
    std::string_view key_separator;
    // Zero still breaks lines, only without leading spaces.
    int indent;  ///< negative: one line
    Escapes escapes;
};

void append_u_escape(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

void append_code_point_escape(std::string& out, char32_t c) {
    if (c > 0xFFFF) {
        const unsigned v = static_cast<unsigned>(c) - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
        append_u_escape(out, static_cast<unsigned>(c));
    }
}

const char* short_escape(char32_t c) {
    switch (c) {
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

// Invalid UTF-8 cannot occur in the texts this system keeps; should it arrive, it is written
// as U+FFFD rather than producing bytes that no JSON reader accepts.
void append_string(std::string& out, std::string_view s, Escapes escapes) {
    out += '"';
    for (char32_t c : text::to_u32(s)) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c <= 0x7e) {
            out += static_cast<char>(c);
        } else if (const char* e = escapes == Escapes::SHORT_THEN_U ? short_escape(c) : nullptr) {
            out += e;
        } else {
            append_code_point_escape(out, c);
        }
    }
    out += '"';
}

// Not-a-number and the infinities are written as the bare words JSON readers commonly accept;
// the values this system keeps never hold them.
void append_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
    } else {
        out += text::shortest_number_text(d);
    }
}

// The caller passes the depth of what comes next: depth + 1 before an item, depth before the
// closing bracket. An indent of 2 at depth 2 gives four spaces.
void newline(std::string& out, const Layout& layout, int depth) {
    if (layout.indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(layout.indent * depth), ' ');
}

// A template, so that sorted and insertion-ordered JSON share the same code. It calls itself once
// per nesting level, so stack use grows with the depth of the value.
template <class Json>
void write(std::string& out, const Json& value, const Layout& layout, int depth) {
    using nlohmann::detail::value_t;
    switch (value.type()) {
        case value_t::null:
        case value_t::discarded:
            out += "null";
            return;
        case value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case value_t::number_integer:
            out += std::to_string(value.template get<std::int64_t>());
            return;
        // Kept apart from signed integers, because values above the int64 maximum would turn
        // negative there.
        case value_t::number_unsigned:
            out += std::to_string(value.template get<std::uint64_t>());
            return;
        case value_t::number_float:
            append_float(out, value.template get<double>());
            return;
        case value_t::string:
            append_string(out, value.template get_ref<const std::string&>(), layout.escapes);
            return;
        // The bytes are read as UTF-8 text like any string, so bytes that are not valid UTF-8
        // cannot be recovered from the output.
        case value_t::binary: {
            const auto& bytes = value.get_binary();
            append_string(
                out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                layout.escapes);
            return;
        }
        case value_t::array: {
            // Handled first, so that an empty array stays [] in the indented layout too, with no
            // line break inside.
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += layout.item_separator;
                first = false;
                newline(out, layout, depth + 1);
                write(out, item, layout, depth + 1);
            }
            newline(out, layout, depth);
            out += ']';
            return;
        }
        case value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            // Sorting pointers leaves the value untouched and copies no keys or members; they stay
            // valid because the value is not changed while it is written.
            std::vector<std::pair<const std::string*, const Json*>> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) {
                members.emplace_back(&it.key(), &it.value());
            }
            // Keys sort by code point, which for UTF-8 is the order of their bytes.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out += '{';
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) out += layout.item_separator;
                first = false;
                newline(out, layout, depth + 1);
                append_string(out, *key, layout.escapes);
                out += layout.key_separator;
                write(out, *member, layout, depth + 1);
            }
            newline(out, layout, depth);
            out += '}';
            return;
        }
    }
}

template <class Json>
std::string dump(const Json& value, const Layout& layout) {
    std::string out;
    write(out, value, layout, 0);
    return out;
}

// Changing a layout changes the bytes of all text written with it. For {"b":1,"a":[2]} this one
// gives {"a":[2],"b":1}, and the spaced one {"a": [2], "b": 1}.
constexpr Layout CANONICAL{",", ":", -1, Escapes::PRINTABLE_ASCII};
constexpr Layout CANONICAL_SPACED{", ", ": ", -1, Escapes::SHORT_THEN_U};
constexpr Layout CANONICAL_SHORT{",", ":", -1, Escapes::SHORT_THEN_U};
// The item separator has no trailing space because a line break follows it.
constexpr Layout STATE_FILE{",", ": ", 2, Escapes::SHORT_THEN_U};

}  // namespace

std::string canonical(const nlohmann::json& value) { return dump(value, CANONICAL); }
std::string canonical(const nlohmann::ordered_json& value) { return dump(value, CANONICAL); }

std::string canonical_spaced(const nlohmann::json& value) { return dump(value, CANONICAL_SPACED); }

std::string canonical_short_escapes(const nlohmann::json& value) {
    return dump(value, CANONICAL_SHORT);
}

// Line breaks inside strings are escaped and this layout adds none, so the result is exactly one
// line, ended by the only raw line feed.
std::string evidence_line(const nlohmann::json& value) {
    return dump(value, CANONICAL_SPACED) + "\n";
}

std::string state_file(const nlohmann::json& value) { return dump(value, STATE_FILE) + "\n"; }

// Text outside ASCII stays as UTF-8 here. The strict handler throws on invalid UTF-8, where
// append_string would write a replacement character.
std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
}

}  // namespace quorvanta::json_text
