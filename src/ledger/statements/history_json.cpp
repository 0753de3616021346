/*
 * Turns raw JSON bytes into a list of normalised statements. The bytes first become valid UTF-8,
 * with the encoding judged from a byte order mark or from where zero bytes fall. The text is then
 * parsed under a depth limit, and the format name and statement count are checked before
 * `normalize_statement` sees any entry. Entries keep their order, and one that throws ends the
 * whole read, so callers never get a partial list.
 */
#include "ledger/statements/history_json.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvanta::ledger {

namespace {

using nlohmann::json;

constexpr const char* INVALID_JSON = "The statement history JSON is invalid.";
// Deeper nesting than any export has is refused while parsing, before it costs anything.
constexpr int MAX_JSON_DEPTH = 64;

// Thrown out of the parser callback to stop parsing at once. It is unrelated to the JSON library's
// exceptions, so it needs its own catch.
struct TooDeep {};

enum class Encoding { utf8, utf16le, utf16be, utf32le, utf32be };

// Plain `char` may be signed, in which case 0xFF would read as -1 and spoil the comparisons and
// shifts.
unsigned char byte_at(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

// Expects a valid code point; both decoders reject stray surrogates and values above 0x10FFFF
// first. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::string> from_utf16(std::string_view bytes, bool little) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto unit = [&](std::size_t i) -> char32_t {
        const auto a = byte_at(bytes, i);
        const auto b = byte_at(bytes, i + 1);
        return little ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // A low surrogate met here has no high one before it, since proper pairs are consumed
        // together below.
        if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The second unit occupies bytes i + 2 and i + 3, so text that ends after a high
            // surrogate is refused before reading past the end.
            if (i + 3 >= bytes.size()) return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, c);
    }
    return out;
}

std::optional<std::string> from_utf32(std::string_view bytes, bool little) {
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        char32_t c = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Bytes are taken from most to least significant in either order, so little-endian
            // input is read from i + 3 down to i.
            const char32_t b = byte_at(bytes, little ? i + 3 - k : i + k);
            c = (c << 8) | b;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        append_utf8(out, c);
    }
    return out;
}

// `substr` clamps to the available length, so input shorter than the mark simply compares unequal.
bool starts_with_bytes(std::string_view bytes, std::string_view mark) {
    return bytes.substr(0, mark.size()) == mark;
}

}  // namespace

std::optional<std::string> json_text_as_utf8(std::string_view bytes) {
    using namespace std::string_view_literals;
    Encoding encoding = Encoding::utf8;
    std::size_t mark = 0;
    // The four-byte marks must be tested before the two-byte ones, because FF FE 00 00 also begins
    // with FF FE. The `sv` suffix keeps the zero bytes, which would otherwise end the literal.
    if (starts_with_bytes(bytes, "\x00\x00\xFE\xFF"sv)) {
        encoding = Encoding::utf32be, mark = 4;
    } else if (starts_with_bytes(bytes, "\xFF\xFE\x00\x00"sv)) {
        encoding = Encoding::utf32le, mark = 4;
    } else if (starts_with_bytes(bytes, "\xFE\xFF"sv)) {
        encoding = Encoding::utf16be, mark = 2;
    } else if (starts_with_bytes(bytes, "\xFF\xFE"sv)) {
        encoding = Encoding::utf16le, mark = 2;
    } else if (starts_with_bytes(bytes, "\xEF\xBB\xBF"sv)) {
        mark = 3;
    } else if (bytes.size() >= 4) {
        // JSON starts with an ASCII character, so without a mark the zeros reveal the width. An
        // opening brace and quote give 00 7B 00 22 in big-endian UTF-16, while a brace alone gives
        // 00 00 00 7B in UTF-32.
        if (byte_at(bytes, 0) == 0) {
            encoding = byte_at(bytes, 1) != 0 ? Encoding::utf16be : Encoding::utf32be;
        } else if (byte_at(bytes, 1) == 0) {
            // The same brace gives 7B 00 22 00 in UTF-16 but 7B 00 00 00 in UTF-32, so bytes 2 and
            // 3 decide.
            encoding = byte_at(bytes, 2) != 0 || byte_at(bytes, 3) != 0 ? Encoding::utf16le
                                                                        : Encoding::utf32le;
        }
    } else if (bytes.size() == 2) {
        // Two bytes can hold a single UTF-16 character, such as the digit 7 as 37 00. With no zero
        // byte they remain UTF-8, as do unmarked inputs of zero, one or three bytes.
        if (byte_at(bytes, 0) == 0) encoding = Encoding::utf16be;
        if (byte_at(bytes, 1) == 0) encoding = Encoding::utf16le;
    }
    const std::string_view body = bytes.substr(mark);
    switch (encoding) {
        case Encoding::utf16le:
            return from_utf16(body, true);
        case Encoding::utf16be:
            return from_utf16(body, false);
        case Encoding::utf32le:
            return from_utf32(body, true);
        case Encoding::utf32be:
            return from_utf32(body, false);
        case Encoding::utf8:
            break;
    }
    // Only this path copies its input, so it needs an explicit validity check; the other decoders
    // check while converting.
    if (!text::is_valid_utf8(body)) return std::nullopt;
    return std::string(body);
}

std::vector<Statement> parse_history_json(std::string_view bytes) {
    const auto text = json_text_as_utf8(bytes);
    if (!text) throw ValidationError(INVALID_JSON);
    json document;
    try {
        // Returning true keeps every parsed element; the callback exists only to watch the depth.
        document = json::parse(*text, [](int depth, json::parse_event_t, json&) {
            if (depth > MAX_JSON_DEPTH) throw TooDeep{};
            return true;
        });
    } catch (const json::exception&) {
        throw ValidationError(INVALID_JSON);
    } catch (const TooDeep&) {
        throw ValidationError(INVALID_JSON);
    }
    // The tests below run left to right, so `format` is read only once it is known to exist and to
    // be text. A number there gets the same message as a missing member.
    const auto format = document.is_object() ? document.find("format") : document.end();
    if (!document.is_object() || format == document.end() || !format->is_string() ||
        format->get_ref<const std::string&>() != FORMAT) {
        throw ValidationError(
            "Choose a Quorvanta statement history export, not a transaction export.");
    }
    const auto statements = document.find("statements");
    // The count is checked before any entry is normalised, so an oversized list is refused without
    // that work.
    if (statements == document.end() || !statements->is_array() || statements->empty() ||
        statements->size() > MAX_STATEMENTS) {
        throw ValidationError("A history export must contain between 1 and 120 statements.");
    }
    std::vector<Statement> out;
    out.reserve(statements->size());
    for (const json& raw : *statements) out.push_back(normalize_statement(raw));
    return out;
}

}  // namespace quorvanta::ledger
