#pragma once
/// Text decoding of bank exports and a reader of comma-separated records whose cells are views
/// into the decoded text.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvanta::ledger {

/*
** The text of an export: the bytes themselves when they are UTF-8 (a leading byte-order mark
** left out), else the whole file decoded as Windows-1252 into UTF-8. Throws ValidationError when
** the bytes are neither. Borrows the bytes, which must outlive it.
*/
class ExportText {
public:
    explicit ExportText(std::string_view bytes);
    std::string_view text() const { return decoded_ ? std::string_view(*decoded_) : view_; }

private:
    std::optional<std::string> decoded_;
    std::string_view view_;
};

/// The most cells a record may hold; a wider record is read past and refused.
inline constexpr std::size_t MAX_CSV_CELLS = 1000;

/// The warning text of a record wider than MAX_CSV_CELLS.
inline constexpr std::string_view TOO_MANY_CELLS = "too many cells (more than 1000)";

/*
** One record: its cells, each a view into the text read or, for a cell whose text was changed
** in reading (doubled quotes, text after a closing quote, control characters dropped), into the
** record's own copy. Movable, not copyable: the views would outlive the copies they point into.
*/
class CsvRecord {
public:
    CsvRecord() = default;
    CsvRecord(CsvRecord&&) = default;
    CsvRecord& operator=(CsvRecord&&) = default;
    CsvRecord(const CsvRecord&) = delete;
    CsvRecord& operator=(const CsvRecord&) = delete;

    std::size_t size() const { return cells_.size(); }
    std::string_view operator[](std::size_t i) const { return cells_[i]; }
    const std::vector<std::string_view>& cells() const { return cells_; }
    /// True when the record held more than MAX_CSV_CELLS cells; none of them is kept then.
    bool too_wide() const { return too_wide_; }

private:
    friend class CsvReader;
    std::vector<std::string_view> cells_;
    std::deque<std::string> changed_;  ///< stable addresses for the views into them
    bool too_wide_ = false;
};

/*
** Reads comma-separated records: comma separator, fields in double quotes with doubled quotes
** inside, quoted fields spanning lines; CR LF, LF and a lone CR end a record. Tolerant like the
** common readers: a quote inside an unquoted field is kept as is, text after a closing quote
** joins the field, an unterminated quoted field ends at the end of the text. An empty line is a
** record without cells. NUL and the other C0 control characters but tab are dropped from cell
** text (line breaks inside a quoted field included). The text must outlive the records.
*/
class CsvReader {
public:
    explicit CsvReader(std::string_view text) : text_(text) {}
    /// Reads the next record into `record`; false when the text is used up.
    bool next(CsvRecord& record);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

/// Header cell normalisation: trimmed, lowercased, runs of characters other than a-z and 0-9
/// made one "_", leading and trailing "_" removed ("Amount (total)" gives "amount_total").
std::string normalize_header(std::string_view cell);

/// True when every cell is empty after trimming.
bool is_blank_record(const CsvRecord& record);

/// The field names of a header record: normalised name to cell position. Blank names are left
/// out; of two cells with the same name the later one counts.
class CsvHeader {
public:
    explicit CsvHeader(const CsvRecord& record);
    bool has(std::string_view name) const;
    /// The first of `names` that the header has.
    std::optional<std::string> first_of(const std::vector<std::string_view>& names) const;
    /// The record's cell under `name`; std::nullopt when the header or the record lacks it.
    std::optional<std::string_view> cell(const CsvRecord& record, std::string_view name) const;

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
