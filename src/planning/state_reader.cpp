/*
 * Parses saved-state text by recursive descent, with a single position moving forward over a
 * borrowed view. It takes standard JSON plus the words NaN, Infinity and -Infinity, so text with
 * such numbers still parses and a separate walk over the result can find them. A mismatch throws
 * an empty internal type that the public function turns into none, so no half-read value gets out.
 */
#include "planning/state_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/text.hpp"

namespace quorvanta::planning {

namespace {

using ordered_json = nlohmann::ordered_json;

// Bounds the recursion so that deep nesting fails instead of exhausting the stack. The outermost
// value is at depth 0 and one at depth 512 is still read.
constexpr int MAX_DEPTH = 512;

struct Failed {};

// Each read method starts on the first character of its item and leaves at_ just past the last
// one. The text must outlive the reader, which holds only a view of it.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    ordered_json document() {
        skip_space();
        ordered_json value = read_value(0);
        skip_space();
        // Anything but white space after the value fails, so "1 2" is not taken as 1.
        if (at_ < text_.size()) throw Failed{};
        return value;
    }

private:
    // substr stops at the end of the text, so a remainder shorter than the word compares unequal.
    bool starts_with(std::string_view word) const { return text_.substr(at_, word.size()) == word; }

    // Running out of text fails here, which lets callers look at the next character without
    // testing for the end.
    char peek() const {
        if (at_ >= text_.size()) throw Failed{};
        return text_[at_];
    }

    void expect(char c) {
        if (peek() != c) throw Failed{};
        ++at_;
    }

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    bool take_word(std::string_view word) {
        if (!starts_with(word)) return false;
        at_ += word.size();
        return true;
    }

    ordered_json read_value(int depth) {
        if (depth > MAX_DEPTH) throw Failed{};
        switch (peek()) {
            case '{':
                return read_object(depth);
            case '[':
                return read_array(depth);
            case '"':
                return read_string();
            default:
                break;
        }
        // The words come before numbers because -Infinity starts with the minus sign that
        // read_number would take. Letters left over, as in "truex", fail in the caller, which
        // finds no separator or end.
        if (take_word("true")) return true;
        if (take_word("false")) return false;
        if (take_word("null")) return nullptr;
        if (take_word("NaN")) return std::numeric_limits<double>::quiet_NaN();
        if (take_word("Infinity")) return std::numeric_limits<double>::infinity();
        if (take_word("-Infinity")) return -std::numeric_limits<double>::infinity();
        return read_number();
    }

    ordered_json read_object(int depth) {
        expect('{');
        ordered_json object = ordered_json::object();
        skip_space();
        if (peek() == '}') {
            ++at_;
            return object;
        }
        while (true) {
            skip_space();
            if (peek() != '"') throw Failed{};
            const std::string key = read_string();
            skip_space();
            expect(':');
            skip_space();
            // A repeated name replaces the value but keeps its first place: {"a":1,"b":2,"a":3}
            // gives a as 3, then b as 2.
            object[key] = read_value(depth + 1);
            skip_space();
            if (peek() == ',') {
                ++at_;
                continue;
            }
            expect('}');
            return object;
        }
    }

    ordered_json read_array(int depth) {
        expect('[');
        ordered_json array = ordered_json::array();
        skip_space();
        if (peek() == ']') {
            ++at_;
            return array;
        }
        while (true) {
            skip_space();
            array.push_back(read_value(depth + 1));
            skip_space();
            if (peek() == ',') {
                // Another value must follow the comma, so "[1,]" fails when read_value meets the
                // bracket.
                ++at_;
                continue;
            }
            expect(']');
            return array;
        }
    }

    unsigned read_hex4() {
        if (at_ + 4 > text_.size()) throw Failed{};
        unsigned unit = 0;
        const auto [end, error] =
            std::from_chars(text_.data() + at_, text_.data() + at_ + 4, unit, 16);
        // from_chars stops quietly at the first character that is no hex digit, so without the end
        // test "12G4" would pass as 0x12.
        if (error != std::errc() || end != text_.data() + at_ + 4) throw Failed{};
        at_ += 4;
        return unit;
    }

    static void append_utf8(std::string& out, char32_t c) {
        out += text::from_u32(std::u32string_view(&c, 1));
    }

    // The escape after a backslash, appended as UTF-8; a surrogate must come as a pair.
    void read_escape(std::string& out) {
        const char c = peek();
        ++at_;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out += c;
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'u':
                break;
            default:
                throw Failed{};
        }
        const unsigned unit = read_hex4();
        // The second half of a surrogate pair cannot stand first.
        if (unit >= 0xDC00 && unit <= 0xDFFF) throw Failed{};
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (!take_word("\\u")) throw Failed{};
            const unsigned low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw Failed{};
            // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            return;
        }
        append_utf8(out, unit);
    }

    std::string read_string() {
        expect('"');
        std::string out;
        const std::size_t start = at_;
        while (true) {
            const char c = peek();
            if (c == '"') break;
            // Control characters must be written as escapes. The cast matters where char is
            // signed, since bytes from 0x80 up would otherwise be negative and be refused too.
            if (static_cast<unsigned char>(c) < 0x20) throw Failed{};
            ++at_;
            if (c == '\\') {
                read_escape(out);
            } else {
                out += c;
            }
        }
        // Checks the raw bytes between the quotes at once, because the loop copies multi-byte
        // characters one byte at a time without looking at their form.
        if (!text::is_valid_utf8(text_.substr(start, at_ - start))) throw Failed{};
        ++at_;
        return out;
    }

    bool take_digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > start;
    }

    ordered_json read_number() {
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        // A leading 0 ends the whole part, so "012" leaves "12" unread and the caller fails on it.
        if (peek() == '0') {
            ++at_;
        } else if (!take_digits()) {
            throw Failed{};
        }
        bool integral = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!take_digits()) throw Failed{};
            integral = false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!take_digits()) throw Failed{};
            integral = false;
        }
        const std::string digits(text_.substr(start, at_ - start));
        if (integral) {
            std::int64_t whole = 0;
            const char* first = digits.data();
            const char* last = first + digits.size();
            // Signed comes first, then unsigned, so 9223372036854775808 stays exact. Whole numbers
            // outside both ranges become doubles and may lose digits.
            if (std::from_chars(first, last, whole).ec == std::errc()) return whole;
            std::uint64_t large = 0;
            if (std::from_chars(first, last, large).ec == std::errc()) return large;
        }
        // Beyond a double's range strtod gives an infinity, which the caller refuses by name.
        return std::strtod(digits.c_str(), nullptr);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<nlohmann::ordered_json> read_state_json(std::string_view text) {
    try {
        return Reader(text).document();
    } catch (const Failed&) {
        return std::nullopt;
    }
}

// Stops at the first hit at any depth. Besides the three words, this also finds a number such as
// 1e999 that overflowed to infinity while being read.
bool holds_non_finite(const nlohmann::ordered_json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (holds_non_finite(item)) return true;
        }
    }
    return false;
}

}  // namespace quorvanta::planning
