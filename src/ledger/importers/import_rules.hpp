#pragma once
/// Rules that every bank-file reader shares: cell values, the date and amount rules, the
/// identity digest and the source form.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvanta::ledger {

/// A row-level problem: its text becomes a warning and the row is skipped.
class RowProblem : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One value read from a file: text from a CSV or OFX file, or a typed workbook cell.
struct CellValue {
    enum class Type { ABSENT, TEXT, INTEGER, REAL, BOOLEAN, DATE };
    Type type = Type::ABSENT;
    /// The value as text: the text itself, a number in its shortest decimal form ("12.5",
    /// "45000"), "True"/"False", or a date (a date-time already cut to its date) as YYYY-MM-DD.
    std::string text;

    static CellValue absent() { return {}; }
    static CellValue of_text(std::string value) { return {Type::TEXT, std::move(value)}; }
    static CellValue of_optional(const std::optional<std::string>& value) {
        return value ? of_text(*value) : absent();
    }
    static CellValue of_optional(std::optional<std::string_view> value) {
        return value ? of_text(std::string(*value)) : absent();
    }
    bool is_absent() const { return type == Type::ABSENT; }
    /// Absent, or text that is empty after trimming.
    bool is_blank() const;
};

/// The value as it is quoted in a warning: text in single quotes (double quotes when it holds a
/// single quote), anything else bare; an absent value as ''.
std::string value_literal(const CellValue& value);
/// Text in quotes with quotes, backslashes and control characters escaped.
std::string quoted_literal(std::string_view text);

/// True for a real calendar date.
bool is_valid_date(int year, int month, int day);
/// YYYY-MM-DD.
std::string format_date(int year, int month, int day);

/*
** The date rule: a date value is taken as it is; text is trimmed and read as YYYY-MM-DD, M/D/YYYY,
** M/D/YY (69-99 are 1969-1999, 00-68 are 2000-2068) or YYYY/M/D, month and day with or without a
** leading zero. Returns YYYY-MM-DD. Throws RowProblem "invalid date {value}".
*/
std::string read_date(const CellValue& value);

/*
** The amount rule: blank fails with "amount is blank"; otherwise the text is trimmed, "$" and ","
** removed, a value in parentheses negated, and the result made cents with halves away from zero.
** With `decimal_comma` (OFX amounts), a comma in a value that holds no period is its decimal
** separator instead ("-200,00" is -20000 cents). Throws RowProblem "amount is blank" or
** "invalid amount {value}: {reason}".
*/
std::int64_t read_amount(const CellValue& value, bool decimal_comma = false);

/// `text` trimmed as text::trim trims it, without decoding text that needs no trimming.
std::string trimmed(std::string_view text);

/// Text read out of a file with NUL and the other C0 control characters but tab dropped.
std::string without_control_characters(std::string_view text);

/// "csv:"/"ofx:" style identity: the prefix and the SHA-256 of the material in lowercase hex.
std::string identity_digest(std::string_view prefix, std::string_view material);

/// The last component of a file name (either kind of slash separates components).
std::string base_file_name(std::string_view file_name);
/// The lowercased suffix of the file name's last component (".csv"), or "" when it has none.
std::string file_suffix(std::string_view file_name);

/// "{key, or fallback when the key is empty}:{base file name}".
std::string source_for(std::string_view institution, std::string_view fallback,
                       std::string_view file_name);

}  // namespace quorvanta::ledger
