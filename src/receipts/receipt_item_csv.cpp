/*
 * Turns the bytes of an item CSV into item inputs. The text is split into records, the first
 * record's headers are normalized and matched against a table of synonyms, and each later record
 * is read through the columns so chosen. Values stay trimmed text; numbers are not checked here.
 * The first failure throws ValidationError, so the caller gets the full list or nothing.
 */
#include "receipts/receipt_item_csv.hpp"

#include <array>
#include <map>
#include <string>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvanta::receipts {

namespace {

using Record = std::vector<std::string>;

/// Comma-separated records with double-quote quoting ("" inside quotes is one quote).
std::vector<Record> read_records(std::string_view text) {
    std::vector<Record> records;
    Record record;
    std::string field;
    // `any` tells whether characters were read since the last record ended, so a closing line
    // break adds no empty record.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        any = true;
        // Inside quotes, commas and line breaks are plain text. A quote still open at the end
        // takes the rest of the text into its field.
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record.push_back(std::move(field));
            // A moved-from string has no specified content, so it is cleared before reuse.
            field.clear();
        } else if (c == '\r' || c == '\n') {
            // CR LF counts as one line end; a lone CR or LF ends a record too.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            record.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(record));
            record.clear();
            any = false;
        } else {
            field += c;
        }
    }
    // Keeps a last line that has no line break.
    if (any) {
        record.push_back(std::move(field));
        records.push_back(std::move(record));
    }
    return records;
}

// Reduces a header to lower-case ASCII letters and digits, with each run of other characters as
// one underscore and none at the ends: " Unit Price ($)" becomes "unit_price". Bytes of non-ASCII
// letters count as separators. A header without letters or digits gives an empty name, which
// matches no synonym.
std::string normalize_header(std::string_view header) {
    std::string out;
    bool gap = false;
    for (char c : text::lower(text::trim(header))) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap) out += '_';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    if (gap && !out.empty()) out += '_';
    const auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('_') - first + 1);
}

// `fallback` is used when the file has no column for the field, not when a cell is blank.
struct Field {
    std::optional<std::string> ItemInput::*member;
    std::vector<std::string_view> synonyms;
    std::optional<std::string_view> fallback;
};

// Synonyms must be written as normalize_header returns them, and the earlier one wins: with both
// "price" and "unit_price" present, "unit_price" is read. The name has no fallback, so without a
// name column the first item row is refused.
const std::array<Field, 9> FIELDS = {{
    {&ItemInput::name, {"item", "product", "name", "description"}, std::nullopt},
    {&ItemInput::sku, {"sku", "upc", "product_code"}, ""},
    {&ItemInput::category, {"category"}, ""},
    {&ItemInput::quantity, {"quantity", "qty"}, "1"},
    {&ItemInput::quantity_unit, {"quantity_unit", "qty_unit"}, "item"},
    {&ItemInput::unit_price, {"unit_price", "price_each", "price"}, ""},
    {&ItemInput::line_total, {"line_total", "total", "extended_price"}, ""},
    {&ItemInput::size_value, {"size_value", "package_size", "size"}, ""},
    {&ItemInput::size_unit, {"size_unit", "package_unit", "unit"}, ""},
}};

}  // namespace

std::vector<ItemInput> parse_item_csv(std::string_view bytes) {
    // Removed before parsing, so a file holding only this mark is reported as having no header
    // row.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!text::is_valid_utf8(bytes)) throw ValidationError("Item CSV must be UTF-8 encoded.");
    const auto records = read_records(bytes);
    if (records.empty()) throw ValidationError("Item CSV has no header row.");
    std::map<std::string, std::size_t> columns;  // a later column of the same name wins
    for (std::size_t i = 0; i < records[0].size(); ++i)
        columns[normalize_header(records[0][i])] = i;
    // Runs parallel to FIELDS: entry f is the column for FIELDS[f], or empty if no synonym was
    // found.
    std::vector<std::optional<std::size_t>> chosen;
    for (const auto& field : FIELDS) {
        std::optional<std::size_t> column;
        for (auto synonym : field.synonyms) {
            if (auto found = columns.find(std::string(synonym)); found != columns.end()) {
                column = found->second;
                break;
            }
        }
        chosen.push_back(column);
    }
    std::vector<ItemInput> items;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const Record& record = records[r];
        bool any_value = false;
        for (const auto& cell : record) any_value = any_value || !text::trim(cell).empty();
        // Rows of blank cells, such as ",,", are skipped but still counted in the row numbers of
        // errors.
        if (!any_value) continue;
        ItemInput item;
        for (std::size_t f = 0; f < FIELDS.size(); ++f) {
            std::string value;
            if (chosen[f]) {
                // A record shorter than the header reads as blank in its missing cells.
                value = *chosen[f] < record.size() ? text::trim(record[*chosen[f]]) : "";
            } else if (FIELDS[f].fallback) {
                value = std::string(*FIELDS[f].fallback);
            }
            // Every member in the table is set, even to an empty string, which the dereferences
            // below depend on.
            item.*(FIELDS[f].member) = value;
        }
        // The fallbacks cover a missing column; these two lines give the same defaults to a blank
        // cell.
        if (item.quantity->empty()) item.quantity = "1";
        if (item.quantity_unit->empty()) item.quantity_unit = "item";
        if (item.name->empty()) {
            // The header is row 1, so records[1] is reported as row 2. A quoted line break does
            // not start a new row, so this can differ from the line in a text editor.
            throw ValidationError("Item CSV row " + std::to_string(r + 1) +
                                  " has no product name.");
        }
        items.push_back(std::move(item));
    }
    if (items.empty()) throw ValidationError("Item CSV contains no item rows.");
    return items;
}

}  // namespace quorvanta::receipts
