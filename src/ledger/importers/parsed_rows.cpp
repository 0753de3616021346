/*
 * Keeps parsed transactions packed as bytes in large blocks and rebuilds a full record whenever
 * one is read. push_back writes a row as flags followed by its fields, leaving out what can be
 * derived from other fields, and operator[] reads them back through RowReader. The two must agree
 * on flags and field order, since the bytes carry no field names. Frequent values are stored once
 * in a shared table that belongs to the container, so a row's bytes mean nothing without it.
 * Copying, comparing and converting all go through whole decoded rows.
 */
#include "ledger/importers/parsed_rows.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/text.hpp"

namespace quorvanta::ledger {

namespace {

// Rows are packed into blocks of this size; a longer row gets a block of its own.
constexpr std::size_t BLOCK_SIZE = 1u << 20;
// Shared values are kept once up to this many; a file with more distinct ones keeps the rest
// in the rows themselves, so that a hostile file costs no more than its texts.
constexpr std::size_t MAX_SHARED = 4096;
// An identity's 64 hexadecimal digits are stored as 32 bytes, two digits to a byte.
constexpr std::size_t DIGEST_HEX = 64;
constexpr std::size_t DIGEST_BYTES = 32;

// The first number of each packed row. EXCLUDED holds a field's value; the others tell the reader
// which fields follow and in which form. The two KEY flags are never set together.
enum Flag : std::uint64_t {
    EXCLUDED = 1,
    HAS_CATEGORY = 2,
    HAS_ACCOUNT = 4,
    RAW_IS_MERCHANT = 8,
    KEY_IS_ROW_MATERIAL = 16,
    KEY_IS_NATIVE = 32,
    DIGEST_IDENTITY = 64,
    PACKED_DATE = 128,
};

// Text tags: 0 is the empty text, 1 a text written in the row, n >= 2 shared value n - 2.
constexpr std::uint64_t EMPTY_TEXT = 0;
// The tag is followed by the length and then the bytes.
constexpr std::uint64_t INLINE_TEXT = 1;
constexpr std::uint64_t FIRST_SHARED = 2;

// Writes seven bits at a time, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// Interleaves negative and positive numbers so that small amounts stay short: -1 gives 1, 1 gives
// 2 and -1250 gives 2499, which fits two bytes. A negative number written directly would take ten.
std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

// Reverses zigzag: 2499 halves to 1249, and its odd last bit flips all bits to give -1250.
std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// Upper-case digits count as invalid, because digest_hex writes lower case and could not give such
// an identity back unchanged.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The prefix of an identity written as a prefix and 64 lowercase hexadecimal digits, else none.
std::optional<std::string_view> digest_prefix(std::string_view id) {
    if (id.size() < DIGEST_HEX) return std::nullopt;
    for (std::size_t i = id.size() - DIGEST_HEX; i < id.size(); ++i) {
        if (hex_value(id[i]) < 0) return std::nullopt;
    }
    return id.substr(0, id.size() - DIGEST_HEX);
}

bool digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Expects text that digits has accepted and that is short enough for unsigned; the callers pass at
// most four digits.
unsigned number(std::string_view text) {
    unsigned value = 0;
    for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

// A YYYY-MM-DD text with a month up to 12 and a day up to 31 as one number, else none.
std::optional<std::uint64_t> packed_date(std::string_view date) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
    const std::string_view year = date.substr(0, 4), month = date.substr(5, 2),
                           day = date.substr(8, 2);
    if (!digits(year) || !digits(month) || !digits(day)) return std::nullopt;
    // Month 00 and day 00 are let through. They need no special case, because the packing reserves
    // 13 months and 32 days.
    if (number(month) > 12 || number(day) > 31) return std::nullopt;
    // 2024-03-15 gives (2024 * 13 + 3) * 32 + 15 = 842095, three bytes as a varint in place of ten
    // characters.
    return (std::uint64_t{number(year)} * 13 + number(month)) * 32 + number(day);
}

// Undoes packed_date: 842095 % 32 is day 15, 842095 / 32 is 26315, and that leaves month 3 and
// year 2024 when divided by 13. The padding restores leading zeros.
std::string unpacked_date(std::uint64_t packed) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", static_cast<unsigned>(packed / 32 / 13),
                  static_cast<unsigned>(packed / 32 % 13), static_cast<unsigned>(packed % 32));
    return text;
}

// The identity key a CSV row without a native id carries: its stable material and occurrence.
std::string row_material_prefix(const IncomingTransaction& row) {
    // A missing category and an empty one give the same text here; the HAS_CATEGORY flag is what
    // keeps them apart in the row.
    const std::string_view category = row.category ? *row.category : std::string_view();
    return text::concat({"row:", row.posted_date, "|", row.merchant, "|",
                         std::to_string(row.amount_cents), "|", category, "|", row.notes, "|"});
}

// The occurrence at the end of an identity key made of the row's own fields, else none.
std::optional<std::uint64_t> row_material_occurrence(const IncomingTransaction& row) {
    const std::string& key = row.identity_key;
    if (!key.starts_with("row:")) return std::nullopt;
    const std::string prefix = row_material_prefix(row);
    if (!key.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    // Accepts only what std::to_string would print again, so an occurrence of "007" keeps its key
    // as text. Up to 18 digits also fit the 64-bit number without overflow.
    if (!digits(rest) || rest.size() > 18 || (rest.size() > 1 && rest.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t k = 0;
    for (const char c : rest) k = k * 10 + static_cast<std::uint64_t>(c - '0');
    return k;
}

// Reads one row back from its bytes.
class RowReader {
public:
    // Reads from a bare pointer without a length, so its calls must follow the order in which
    // push_back wrote the fields. It borrows the block and the shared table and must not outlive
    // either.
    RowReader(const char* at, const std::vector<std::unique_ptr<std::string>>& shared)
        : at_(reinterpret_cast<const unsigned char*>(at)), shared_(shared) {}

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char byte = *at_++;
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
    }

    std::string text() {
        const std::uint64_t tag = varint();
        if (tag == EMPTY_TEXT) return {};
        // Shared tags start at 2, so tag 5 means shared value 3. The caller gets a copy.
        if (tag >= FIRST_SHARED) return *shared_[tag - FIRST_SHARED];
        const std::size_t length = varint();
        std::string out(reinterpret_cast<const char*>(at_), length);
        at_ += length;
        return out;
    }

    std::string digest_hex() {
        static constexpr char HEX[] = "0123456789abcdef";
        std::string out(DIGEST_HEX, '0');
        for (std::size_t i = 0; i < DIGEST_BYTES; ++i) {
            out[2 * i] = HEX[at_[i] >> 4];
            out[2 * i + 1] = HEX[at_[i] & 0xf];
        }
        at_ += DIGEST_BYTES;
        return out;
    }

private:
    const unsigned char* at_;
    const std::vector<std::unique_ptr<std::string>>& shared_;
};

}  // namespace

ParsedRows::ParsedRows(std::initializer_list<IncomingTransaction> rows) {
    for (const auto& row : rows) push_back(row);
}

ParsedRows::ParsedRows(const std::vector<IncomingTransaction>& rows) {
    for (const auto& row : rows) push_back(row);
}

// The blocks belong to unique pointers, so the rows are decoded and packed again, which gives the
// copy blocks and a shared table of its own.
ParsedRows::ParsedRows(const ParsedRows& other) {
    for (std::size_t i = 0; i < other.size(); ++i) push_back(other[i]);
}

ParsedRows& ParsedRows::operator=(const ParsedRows& other) {
    if (this == &other) return *this;
    // The copy is finished before anything is replaced, so a failed allocation leaves this object
    // as it was.
    ParsedRows copy(other);
    *this = std::move(copy);
    return *this;
}

// Rows, blocks and shared values go together, since each refers to the others by number.
void ParsedRows::clear() { *this = ParsedRows(); }

// Writes a text as an empty tag, a shared number or inline bytes. Callers ask for sharing on
// fields whose values tend to repeat, such as category and account, and not on merchants or notes.
void ParsedRows::put_text(std::string& out, std::string_view text, bool shared) {
    if (text.empty()) {
        put_varint(out, EMPTY_TEXT);
        return;
    }
    if (shared) {
        const auto found = shared_index_.find(text);
        if (found != shared_index_.end()) {
            put_varint(out, FIRST_SHARED + found->second);
            return;
        }
        // A full table only stops new entries; values already in it are still found above and
        // written as numbers.
        if (shared_.size() < MAX_SHARED) {
            const auto index = static_cast<std::uint32_t>(shared_.size());
            // Each value has its own allocation, so its address stays the same when the vector
            // grows.
            shared_.push_back(std::make_unique<std::string>(text));
            shared_index_.emplace(*shared_.back(), index);
            put_varint(out, FIRST_SHARED + index);
            return;
        }
    }
    put_varint(out, INLINE_TEXT);
    put_varint(out, text.size());
    out.append(text);
}

// Packs the row into a scratch buffer first, because its size must be known before a place in a
// block can be chosen. A new field has to be added here and at the same point in operator[].
void ParsedRows::push_back(const IncomingTransaction& row) {
    std::string& out = scratch_;
    out.clear();
    const auto prefix = digest_prefix(row.external_id);
    const auto date = packed_date(row.posted_date);
    const auto occurrence = row_material_occurrence(row);
    // "native:" has seven characters. With the exact length, the beginning and the end all
    // matching, the key is just that word and the native id, so it can be left out.
    const bool native_key = !occurrence && !row.native_id.empty() &&
                            row.identity_key.size() == 7 + row.native_id.size() &&
                            row.identity_key.starts_with("native:") &&
                            row.identity_key.ends_with(row.native_id);
    std::uint64_t flags = 0;
    if (row.excluded_from_reports) flags |= EXCLUDED;
    // An absent category is recorded by its flag and an empty one by an empty text, so the
    // difference survives the round trip.
    if (row.category) flags |= HAS_CATEGORY;
    if (row.account) flags |= HAS_ACCOUNT;
    if (row.raw_description == row.merchant) flags |= RAW_IS_MERCHANT;
    if (occurrence) flags |= KEY_IS_ROW_MATERIAL;
    if (native_key) flags |= KEY_IS_NATIVE;
    if (prefix) flags |= DIGEST_IDENTITY;
    if (date) flags |= PACKED_DATE;
    put_varint(out, flags);
    if (prefix) {
        put_text(out, *prefix, true);
        const std::string_view hex = std::string_view(row.external_id).substr(prefix->size());
        for (std::size_t i = 0; i < DIGEST_BYTES; ++i) {
            // Joins two digits into one byte: "a7" becomes 10 << 4 | 7, which is 0xa7.
            out += static_cast<char>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
        }
    } else {
        put_text(out, row.external_id, false);
    }
    if (date) {
        put_varint(out, *date);
    } else {
        put_text(out, row.posted_date, false);
    }
    put_text(out, row.merchant, false);
    put_varint(out, zigzag(row.amount_cents));
    if (row.category) put_text(out, *row.category, true);
    if (row.account) put_text(out, *row.account, true);
    put_text(out, row.notes, false);
    if (!(flags & RAW_IS_MERCHANT)) put_text(out, row.raw_description, false);
    put_text(out, row.source, true);
    put_text(out, row.status, true);
    put_text(out, row.reporting_kind, true);
    put_text(out, row.review_reason, true);
    put_text(out, row.native_id, false);
    // The identity key comes last because rebuilding it needs the date, merchant, amount,
    // category, notes and native id that are read before it.
    if (occurrence) {
        put_varint(out, *occurrence);
    } else if (!native_key) {
        put_text(out, row.identity_key, false);
    }

    // A row never spans two blocks, which lets RowReader run along one pointer. Whatever space is
    // left in the old block stays unused.
    if (out.size() > block_left_) {
        const std::size_t size = std::max(BLOCK_SIZE, out.size());
        blocks_.push_back(std::make_unique<char[]>(size));
        block_left_ = size;
        block_size_ = size;
    }
    const std::size_t offset = block_size_ - block_left_;
    std::memcpy(blocks_.back().get() + offset, out.data(), out.size());
    block_left_ -= out.size();
    // The offset fits 32 bits: a block above the usual size is filled by its single row, whose
    // offset is 0, and elsewhere it stays below BLOCK_SIZE.
    rows_.push_back(
        {static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(offset)});
    if (out.capacity() > BLOCK_SIZE) std::string().swap(out);  // a huge row leaves no slack
}

// Decodes the row anew on each call and returns it by value, so changes to the result do not reach
// the container. The index is not checked here; at does that.
IncomingTransaction ParsedRows::operator[](std::size_t i) const {
    const Where where = rows_[i];
    RowReader in(blocks_[where.block].get() + where.offset, shared_);
    IncomingTransaction row;
    const std::uint64_t flags = in.varint();
    if (flags & DIGEST_IDENTITY) {
        row.external_id = in.text();
        // Appended in a separate statement because the prefix must be read before the digest, and
        // the operands of a single + could be evaluated in either order.
        row.external_id += in.digest_hex();
    } else {
        row.external_id = in.text();
    }
    row.posted_date = (flags & PACKED_DATE) ? unpacked_date(in.varint()) : in.text();
    row.merchant = in.text();
    row.amount_cents = unzigzag(in.varint());
    if (flags & HAS_CATEGORY) row.category = in.text();
    if (flags & HAS_ACCOUNT) row.account = in.text();
    row.notes = in.text();
    row.raw_description = (flags & RAW_IS_MERCHANT) ? row.merchant : in.text();
    row.source = in.text();
    row.status = in.text();
    row.excluded_from_reports = (flags & EXCLUDED) != 0;
    row.reporting_kind = in.text();
    row.review_reason = in.text();
    row.native_id = in.text();
    if (flags & KEY_IS_ROW_MATERIAL) {
        // Uses the fields already restored above, so this must stay after them. The occurrence is
        // the last number in the row.
        row.identity_key = row_material_prefix(row) + std::to_string(in.varint());
    } else if (flags & KEY_IS_NATIVE) {
        row.identity_key = "native:" + row.native_id;
    } else {
        row.identity_key = in.text();
    }
    return row;
}

IncomingTransaction ParsedRows::at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("no parsed row " + std::to_string(i));
    return (*this)[i];
}

// Unpacks every row at once, so the result takes the full memory that the packed form avoids.
ParsedRows::operator std::vector<IncomingTransaction>() const {
    std::vector<IncomingTransaction> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
    return out;
}

bool ParsedRows::operator==(const ParsedRows& other) const {
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i) {
        // Compares decoded rows and not bytes, because the same text can be stored under different
        // shared numbers in two containers, depending on what was added before it.
        if ((*this)[i] != other[i]) return false;
    }
    return true;
}

}  // namespace quorvanta::ledger
