#include "core/json_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace quorvanta::json_text {

namespace {

enum class Escapes {
    PRINTABLE_ASCII,  ///< everything outside 0x20-0x7e as \uXXXX (digest form)
    PYTHON_ASCII,     ///< json.dumps(ensure_ascii=True): short escapes, then \uXXXX
    PYTHON_UTF8,      ///< json.dumps(ensure_ascii=False): only control characters escaped
};

struct Layout {
    std::string_view item_separator;
    std::string_view key_separator;
    int indent;  ///< negative: one line
    bool sort_keys;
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
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return nullptr;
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
        } else if (escapes == Escapes::PRINTABLE_ASCII) {
            append_code_point_escape(out, c);
        } else if (const char* e = short_escape(c)) {
            out += e;
        } else if (escapes == Escapes::PYTHON_ASCII || c < 0x20) {
            append_code_point_escape(out, c);
        } else {
            out += text::from_u32(std::u32string_view(&c, 1));
        }
    }
    out += '"';
}

void append_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
    } else {
        out += python_float_repr(d);
    }
}

void newline(std::string& out, const Layout& layout, int depth) {
    if (layout.indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(layout.indent * depth), ' ');
}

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
        case value_t::number_unsigned:
            out += std::to_string(value.template get<std::uint64_t>());
            return;
        case value_t::number_float:
            append_float(out, value.template get<double>());
            return;
        case value_t::string:
            append_string(out, value.template get_ref<const std::string&>(), layout.escapes);
            return;
        case value_t::binary: {
            const auto& bytes = value.get_binary();
            append_string(out, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                bytes.size()),
                          layout.escapes);
            return;
        }
        case value_t::array: {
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
            std::vector<std::pair<const std::string*, const Json*>> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) {
                members.emplace_back(&it.key(), &it.value());
            }
            // Byte order of UTF-8 is code-point order, which is how Python sorts keys.
            if (layout.sort_keys) {
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return *a.first < *b.first; });
            }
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

constexpr Escapes python_escapes(bool ensure_ascii) {
    return ensure_ascii ? Escapes::PYTHON_ASCII : Escapes::PYTHON_UTF8;
}

constexpr Layout CANONICAL{",", ":", -1, true, Escapes::PRINTABLE_ASCII};

Layout one_line(bool sort_keys, bool ensure_ascii) {
    return {", ", ": ", -1, sort_keys, python_escapes(ensure_ascii)};
}

Layout indented(bool ensure_ascii) { return {",", ": ", 2, true, python_escapes(ensure_ascii)}; }

}  // namespace

std::string canonical(const nlohmann::json& value) { return dump(value, CANONICAL); }
std::string canonical(const nlohmann::ordered_json& value) { return dump(value, CANONICAL); }

std::string python_dumps(const nlohmann::json& value, bool sort_keys, bool ensure_ascii) {
    return dump(value, one_line(sort_keys, ensure_ascii));
}

std::string python_dumps(const nlohmann::ordered_json& value, bool sort_keys, bool ensure_ascii) {
    return dump(value, one_line(sort_keys, ensure_ascii));
}

std::string dumps_indent2_sorted(const nlohmann::json& value, bool ensure_ascii) {
    return dump(value, indented(ensure_ascii));
}

std::string dumps_indent2_sorted(const nlohmann::ordered_json& value, bool ensure_ascii) {
    return dump(value, indented(ensure_ascii));
}

std::string python_float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest round-trip digits, then Python's choice between positional and exponent
    // notation: exponent form when the decimal point would sit more than 16 places right of
    // the first digit or 4 or more places left of it.
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return std::to_string(value);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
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
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    const int point = exponent + 1;  // digits are 0.d1d2... times ten to `point`
    const int count = static_cast<int>(digits.size());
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
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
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

}  // namespace quorvanta::json_text
