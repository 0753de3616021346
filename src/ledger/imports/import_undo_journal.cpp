/*
 * Checks JSON text against a single canonical writing, and splits journal text into tables, rows
 * and updates by offset instead of building one document tree. The two paths are separate:
 * CanonicalCheck judges each byte, while the skip functions only find where a value ends and rely
 * on compact, well-formed text. read_journal walks the top object and hands table entries to a
 * TableReader, which fills a JournalTable with slices of the text. A malformed part clears a flag
 * and the walk goes on; read_journal turns the flags into an ImportUndoError once the walk is
 * done.
 */
#include "ledger/imports/import_undo_journal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "ledger/imports/import_undo.hpp"

namespace quorvanta::ledger::undo_detail {

namespace {

using nlohmann::json;

constexpr std::string_view INVALID = "That import rollback journal is invalid.";
constexpr std::string_view UNSUPPORTED = "That import rollback journal version is unsupported.";
// Deeper documents are left to the general reader; journals nest five levels.
constexpr int MAX_CHECKED_DEPTH = 64;

bool is_journal_table(std::string_view name) {
    return std::find(JOURNAL_TABLES.begin(), JOURNAL_TABLES.end(), name) != JOURNAL_TABLES.end();
}

// Bytes a canonical string holds as themselves: printable ASCII but the quote and backslash.
constexpr auto PLAIN = [] {
    // Starts all false, so control bytes and bytes above 0x7e end a plain run without being
    // listed. The index must be an unsigned char, since a negative char would fall outside the
    // array.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c <= 0x7e; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// Only gathers a token; whether the characters form a number is decided afterwards by number().
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at `at`, lowercase only when `lowercase`; -1 when they are not.
int hex4(std::string_view s, std::size_t at, bool lowercase) {
    // Checked once for all four digits, so the loop needs no bounds test and callers may pass a
    // position past the end.
    if (at + 4 > s.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int d = hex_digit(s[i]);
        if (d < 0 || (lowercase && s[i] >= 'A' && s[i] <= 'F')) return -1;
        // For 00e9 the value runs 0, 0, 14, then 14 * 16 + 9 = 233.
        value = value * 16 + d;
    }
    return value;
}

// The canonical form checked by descent: each part must be written exactly as the canonical
// writer writes it, so that the text equals the writing of the value it reads as.
class CanonicalCheck {
public:
    // Holds a view, so the text must outlive the check. at_ only moves forward; after a part
    // returns true it stands just past that part, and after false its position means nothing.
    explicit CanonicalCheck(std::string_view text) : t_(text) {}

    // The second test refuses anything left after the value, such as a trailing newline.
    bool whole() { return value(0) && at_ == t_.size(); }

private:
    bool value(int depth) {
        // The outermost value has depth 0, so depth 64 still passes and 65 is refused. This bounds
        // the recursion through object() and array().
        if (at_ >= t_.size() || depth > MAX_CHECKED_DEPTH) return false;
        switch (t_[at_]) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"': {
                bool escaped = false;
                return string(escaped);
            }
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                // Any other byte lands here, a space included; number() then gathers an empty
                // token and refuses it.
                return number();
        }
    }

    bool object(int depth) {
        ++at_;
        // The empty object is settled before the loop, because the loop demands a key on each
        // turn. That is also what refuses a trailing comma.
        if (at_ < t_.size() && t_[at_] == '}') {
            ++at_;
            return true;
        }
        // Keys compare as decoded text; most need no decoding.
        std::string_view previous;
        // Two buffers, because the previous key must survive while the next one is decoded. An
        // unescaped key is a view into the text and needs neither.
        std::string previous_buffer;
        std::string key_buffer;
        bool first = true;
        while (true) {
            if (at_ >= t_.size() || t_[at_] != '"') return false;
            const std::size_t start = at_;
            bool escaped = false;
            if (!string(escaped)) return false;
            // string() leaves at_ past the closing quote, so both quotes come off: for "ab"
            // starting at 10, at_ is 14 and the length is 14 - 10 - 2 = 2.
            std::string_view key = t_.substr(start + 1, at_ - start - 2);
            if (escaped) {
                key_buffer = decode_key(key);
                key = key_buffer;
            }
            // Strictly ascending, so a repeated key fails too. The first key is exempt because an
            // empty key is not greater than the empty starting value.
            if (!first && !(previous < key)) return false;
            if (escaped) {
                // The swap moves the decoded key where the next decode cannot overwrite it. From
                // here key may no longer be read, as its storage has changed hands.
                previous_buffer.swap(key_buffer);
                previous = previous_buffer;
            } else {
                previous = key;
            }
            first = false;
            if (at_ >= t_.size() || t_[at_] != ':') return false;
            ++at_;
            if (!value(depth + 1)) return false;
            if (at_ >= t_.size()) return false;
            if (t_[at_] == '}') {
                ++at_;
                return true;
            }
            if (t_[at_] != ',') return false;
            ++at_;
        }
    }

    bool array(int depth) {
        ++at_;
        if (at_ < t_.size() && t_[at_] == ']') {
            ++at_;
            return true;
        }
        while (true) {
            if (!value(depth + 1)) return false;
            if (at_ >= t_.size()) return false;
            if (t_[at_] == ']') {
                ++at_;
                return true;
            }
            if (t_[at_] != ',') return false;
            ++at_;
        }
    }

    // Printable ASCII as itself; quote and backslash escaped by a backslash; every other code
    // point as \u and four lowercase hex digits, above U+FFFF as a surrogate pair.
    bool string(bool& escaped) {
        ++at_;
        while (at_ < t_.size()) {
            while (at_ < t_.size() && PLAIN[static_cast<unsigned char>(t_[at_])]) ++at_;
            if (at_ >= t_.size()) return false;
            const auto c = static_cast<unsigned char>(t_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20 || c > 0x7e) return false;
            if (c != '\\') {
                ++at_;
                continue;
            }
            escaped = true;
            if (at_ + 1 >= t_.size()) return false;
            const char e = t_[at_ + 1];
            if (e == '"' || e == '\\') {
                at_ += 2;
                continue;
            }
            if (e != 'u') return false;
            const int unit = hex4(t_, at_ + 2, true);
            if (unit < 0 || (unit >= 0x20 && unit <= 0x7e) || (unit >= 0xDC00 && unit <= 0xDFFF)) {
                return false;
            }
            at_ += 6;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (at_ + 1 >= t_.size() || t_[at_] != '\\' || t_[at_ + 1] != 'u') return false;
                const int low = hex4(t_, at_ + 2, true);
                // A failed hex4 gives -1, which the lower bound also catches.
                if (low < 0xDC00 || low > 0xDFFF) return false;
                at_ += 6;
            }
        }
        return false;
    }

    bool literal(std::string_view word) {
        // Near the end substr comes back shorter than the word and so differs. What follows the
        // word is left to the caller: truex fails when the next separator is looked for.
        if (t_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // Whole numbers as their digits (within the 64-bit ranges); others in their shortest form.
    bool number() {
        const std::size_t start = at_;
        bool whole = true;  // digits and a leading minus only
        while (at_ < t_.size() && is_number_char(t_[at_])) {
            const char c = t_[at_];
            // A minus later in the token, as in 1-2, makes it not whole; the floating-point
            // reading then stops at the minus and refuses it.
            whole = whole && ((c >= '0' && c <= '9') || (c == '-' && at_ == start));
            ++at_;
        }
        const std::string_view token = t_.substr(start, at_ - start);
        if (token.empty()) return false;
        const char* begin = token.data();
        const char* end = begin + token.size();
        if (whole) {
            const std::string_view digits = token.front() == '-' ? token.substr(1) : token;
            // Refuses a lone minus, leading zeros such as 007, and -0, each of which differs from
            // the digits of the integer it would stand for.
            if (digits.empty() || (digits.front() == '0' && digits.size() > 1) || token == "-0") {
                return false;
            }
            // Negatives get the signed range and the rest the unsigned one, so
            // 18446744073709551615 passes and -9223372036854775809 does not. Digits out of range
            // are refused, not retried as floating point.
            if (token.front() == '-') {
                std::int64_t v = 0;
                const auto r = std::from_chars(begin, end, v);
                return r.ec == std::errc() && r.ptr == end;
            }
            std::uint64_t v = 0;
            const auto r = std::from_chars(begin, end, v);
            return r.ec == std::errc() && r.ptr == end;
        }
        // Reading and writing back must give the same token: 1.50 reads as 1.5, whose shortest
        // text is not 1.50. A leading plus fails already, since from_chars does not take one.
        double d = 0;
        const auto r = std::from_chars(begin, end, d);
        return r.ec == std::errc() && r.ptr == end && std::isfinite(d) &&
               text::shortest_number_text(d) == token;
    }

    std::string_view t_;
    std::size_t at_ = 0;
};

// Reads one table entry; false when it is malformed.
class TableReader {
public:
    // Fills the caller's table in place, so a failed read may leave it partly filled; ok() must be
    // asked after read(). Once ok_ is false it stays false.
    TableReader(std::string_view text, JournalTable& table) : t_(text), table_(table) {}

    // The entry's members from `at`; returns the end of the entry.
    std::size_t read(std::size_t at) {
        if (t_[at] != '{') return fail(at);
        bool key = false, inserted = false, deleted = false, updated = false;
        const std::size_t end = walk_object(t_, at, [&](std::string_view raw, std::size_t v) {
            // After a failure the remaining members are still stepped over, so that read() can
            // return the true end of the entry.
            if (!ok_) return skip_value(t_, v);
            if (raw == "primary_key") {
                key = true;
                return read_key(v);
            }
            if (raw == "inserted" || raw == "deleted") {
                (raw == "inserted" ? inserted : deleted) = true;
                return read_rows(v, raw == "inserted" ? table_.inserted : table_.deleted);
            }
            if (raw == "updated") {
                updated = true;
                return read_updates(v);
            }
            return skip_value(t_, v);
        });
        // All four members are required, even when a section is empty and written as {}.
        ok_ = ok_ && key && inserted && deleted && updated;
        return end;
    }
    bool ok() const { return ok_; }

private:
    // Records the failure yet still returns the end of the value, which the enclosing walk needs
    // to go on from the right place.
    std::size_t fail(std::size_t at) {
        ok_ = false;
        return skip_value(t_, at);
    }

    std::size_t read_key(std::size_t at) {
        const std::size_t end = skip_value(t_, at);
        const json columns = json::parse(t_.substr(at, end - at));
        // A table without key columns could not identify its rows, so an empty array is malformed.
        // Columns keep their written order.
        if (!columns.is_array() || columns.empty()) return fail(at);
        for (const auto& column : columns) {
            if (!column.is_string()) return fail(at);
            table_.primary_key.push_back(column.get<std::string>());
        }
        return end;
    }

    std::size_t read_rows(std::size_t at, std::vector<JournalRow>& rows) {
        if (t_[at] != '{') return fail(at);
        return walk_object(t_, at, [&](std::string_view raw, std::size_t v) {
            const std::size_t end = skip_value(t_, v);
            // The row is stored even when it is not an object; the cleared flag makes read_journal
            // refuse the whole journal.
            if (t_[v] != '{') ok_ = false;
            rows.push_back({raw, t_.substr(v, end - v)});
            return end;
        });
    }

    std::size_t read_updates(std::size_t at) {
        if (t_[at] != '{') return fail(at);
        return walk_object(t_, at, [&](std::string_view raw, std::size_t v) {
            if (t_[v] != '{') return fail(v);
            JournalUpdate update{raw, {}, {}};
            const std::size_t end = walk_object(t_, v, [&](std::string_view part, std::size_t w) {
                const std::size_t part_end = skip_value(t_, w);
                if (part == "before") update.before = t_.substr(w, part_end - w);
                if (part == "after") update.after = t_.substr(w, part_end - w);
                return part_end;
            });
            // A part that was absent is still empty here, so one test covers both a missing part
            // and one that is not an object.
            if (update.before.empty() || update.before.front() != '{' || update.after.empty() ||
                update.after.front() != '{') {
                ok_ = false;
            }
            table_.updated.push_back(update);
            return end;
        });
    }

    std::string_view t_;
    JournalTable& table_;
    bool ok_ = true;
};

}  // namespace

bool is_canonical_json(std::string_view text) { return CanonicalCheck(text).whole(); }

// Takes the position of the opening quote and returns the one just past the closing quote, or the
// text's size when the string is never closed.
std::size_t skip_string(std::string_view text, std::size_t at) {
    const char* data = text.data();
    std::size_t from = at + 1;
    while (from < text.size()) {
        const void* found = std::memchr(data + from, '"', text.size() - from);
        if (found == nullptr) break;
        const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        // A quote after an odd run of backslashes is escaped; the run cannot reach back past
        // the opening quote.
        std::size_t run = quote;
        while (data[run - 1] == '\\') --run;
        // In "a\\" two backslashes precede the last quote, an even run, so it closes the string;
        // in \" the run is one and the search goes on.
        if ((quote - run) % 2 == 0) return quote + 1;
        from = quote + 1;
    }
    return text.size();
}

// Returns the position just past the value starting at `at`. It finds ends and does not validate:
// both kinds of bracket share one depth count.
std::size_t skip_value(std::string_view text, std::size_t at) {
    const std::size_t size = text.size();
    if (at >= size) return size;
    const char first = text[at];
    if (first == '"') return skip_string(text, at);
    if (first != '{' && first != '[') {
        // A scalar runs up to the next separator, so any space before that separator would count
        // as part of it.
        std::size_t i = at;
        while (i < size && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
        return i;
    }
    int depth = 0;
    std::size_t i = at;
    while (i < size) {
        const char c = text[i];
        if (c == '"') {
            // Strings are jumped whole, so brackets inside them do not disturb the depth.
            i = skip_string(text, i);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
    }
    return size;
}

// Compares the key as written, without decoding, so `name` has to be given in its escaped form. In
// {"a":1,"b":2} the key at 1 ends at 4, the value is at 5, and the next key is at 7.
std::optional<std::string_view> member(std::string_view object, std::string_view name) {
    std::size_t i = 1;
    while (i < object.size() && object[i] == '"') {
        const std::size_t key_end = skip_string(object, i);
        const std::size_t value_end = skip_value(object, key_end + 1);
        if (object.substr(i + 1, key_end - i - 2) == name) {
            return object.substr(key_end + 1, value_end - key_end - 1);
        }
        i = value_end + 1;
    }
    return std::nullopt;
}

// Common scalars are built directly; escaped strings, true, false, fractions and integers beyond
// the signed 64-bit range go to the full parser, which throws on malformed text.
json scalar_json(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.find('\\') == std::string_view::npos) {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value == "null") return nullptr;
    // Digits read whole are an integer; a fraction or exponent stops the reading short.
    if (!value.empty() &&
        (value.front() == '-' || (value.front() >= '0' && value.front() <= '9'))) {
        std::int64_t n = 0;
        const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
        if (r.ec == std::errc() && r.ptr == value.data() + value.size()) return n;
    }
    return json::parse(value);
}

// Accepts more than the canonical form, namely short escapes and uppercase hex. It works in code
// points so that a surrogate pair can be joined before the result is encoded again.
std::string decode_key(std::string_view raw) {
    if (raw.find('\\') == std::string_view::npos) return std::string(raw);
    std::u32string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '\\') {
            const std::size_t next = std::min(raw.find('\\', i), raw.size());
            out += text::to_u32(raw.substr(i, next - i));
            i = next;
            continue;
        }
        // A backslash at the very end has nothing to escape and stands for itself.
        const char e = i + 1 < raw.size() ? raw[i + 1] : '\\';
        i += 2;
        switch (e) {
            case 'b':
                out += U'\b';
                break;
            case 'f':
                out += U'\f';
                break;
            case 'n':
                out += U'\n';
                break;
            case 'r':
                out += U'\r';
                break;
            case 't':
                out += U'\t';
                break;
            case 'u': {
                int unit = hex4(raw, i, false);
                i += 4;
                if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < raw.size() && raw[i] == '\\' &&
                    raw[i + 1] == 'u') {
                    const int low = hex4(raw, i + 2, false);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                // Unreadable hex digits become the replacement character instead of an error.
                out += static_cast<char32_t>(unit < 0 ? 0xFFFD : unit);
                break;
            }
            default:
                out += static_cast<char32_t>(static_cast<unsigned char>(e));
        }
    }
    return text::from_u32(out);
}

// Null when the journal has no such table. The pointer is into `tables`, so another read_journal
// on the same journal invalidates it.
const JournalTable* Journal::table(std::string_view name) const {
    for (const auto& t : tables) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

void read_journal(Journal& journal) {
    const std::string_view text = journal.text;
    if (text.empty() || text.front() != '{') throw ImportUndoError(std::string(UNSUPPORTED));
    std::optional<std::string_view> version;
    bool tables_valid = false;
    // Tables are appended below, so a second read would otherwise add to the first.
    journal.tables.clear();
    // One pass: the version is judged first, but "tables" comes first in the text.
    walk_object(text, 0, [&](std::string_view raw, std::size_t at) {
        if (raw == "version") {
            const std::size_t end = skip_value(text, at);
            version = text.substr(at, end - at);
            return end;
        }
        if (raw != "tables") return skip_value(text, at);
        // Leaves tables_valid false, so "tables" that is not an object is refused just as a
        // missing one is.
        if (text[at] != '{') return skip_value(text, at);
        tables_valid = true;
        return walk_object(text, at, [&](std::string_view name, std::size_t entry) {
            if (!tables_valid) return skip_value(text, entry);
            // The reference holds only until the next emplace_back may move the tables; the reader
            // is finished with it by then.
            JournalTable& table = journal.tables.emplace_back();
            table.name = decode_key(name);
            TableReader reader(text, table);
            const std::size_t end = reader.read(entry);
            // An unknown table name is refused even if its entry reads well, and later entries are
            // then skipped.
            tables_valid = reader.ok() && is_journal_table(table.name);
            return end;
        });
    });
    // Tested before the tables, so a journal of another version is reported as unsupported even if
    // its tables do not fit this layout. A quoted "1" is a string and does not match.
    if (!version || scalar_json(*version) != 1) throw ImportUndoError(std::string(UNSUPPORTED));
    if (!tables_valid) throw ImportUndoError(std::string(INVALID));
}

}  // namespace quorvanta::ledger::undo_detail
