#pragma once
/// Text decoding of bank exports and a reader of comma-separated records.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvanta::ledger {

/*
** Decodes the bytes of a text export: UTF-8 with a leading byte-order mark removed, or, when the
** bytes are not valid UTF-8, the whole file as Windows-1252. Returns UTF-8. Throws
** ValidationError when the bytes are neither.
*/
std::string decode_export_text(std::string_view bytes);

/*
** Reads comma-separated records: comma separator, fields in double quotes with doubled quotes
** inside, quoted fields spanning lines; CR LF, LF and a lone CR end a record. Tolerant like the
** common readers: a quote inside an unquoted field is kept as is, text after a closing quote
** joins the field, an unterminated quoted field ends at the end of the text. An empty line is a
** record without cells.
*/
class CsvReader {
public:
    explicit CsvReader(std::string_view text) : text_(text) {}
    /// Reads the next record into `record`; false when the text is used up.
    bool next(std::vector<std::string>& record);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

/// Header cell normalisation: trimmed, lowercased, runs of characters other than a-z and 0-9
/// made one "_", leading and trailing "_" removed ("Amount (total)" gives "amount_total").
std::string normalize_header(std::string_view cell);

/// The field names of a header record: normalised name to cell position. Blank names are left
/// out; of two cells with the same name the later one counts.
class CsvHeader {
public:
    explicit CsvHeader(const std::vector<std::string>& record);
    bool has(std::string_view name) const;
    /// The first of `names` that the header has.
    std::optional<std::string> first_of(const std::vector<std::string_view>& names) const;
    /// The record's cell under `name`; std::nullopt when the header or the record lacks it.
    std::optional<std::string> cell(const std::vector<std::string>& record,
                                    std::string_view name) const;

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>()(name);
        }
    };
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

}  // namespace quorvanta::ledger
