// The household's legacy monthly expense workbook: one sheet per month, expenses on the left
// (date, store, category, item, cost in A to E) and income on the right (date, source, amount in
// G to I).

#include "ledger/importers/legacy_workbook.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/importers/import_rules.hpp"
#include "ledger/importers/importers.hpp"
#include "ledger/importers/xlsx_reader.hpp"

namespace quorvanta::ledger {

namespace {

constexpr int LAST_COLUMN = 9;  // I

// Accepts a title only in the exact form YYYY-MM: "2024-03" passes, "2024-3" fails on length and
// "2024-13" on the month. The digits are checked before std::stoi runs, so it cannot throw on a
// sheet titled "Summary".
bool is_month_sheet(std::string_view title) {
    if (title.size() != 7 || title[4] != '-') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
        if (title[i] < '0' || title[i] > '9') return false;
    }
    const int year = std::stoi(std::string(title.substr(0, 4)));
    const int month = std::stoi(std::string(title.substr(5, 2)));
    return year >= 2000 && year <= 2099 && month >= 1 && month <= 12;
}

// One half of a sheet row on its way to SheetReader::add. The direction goes into both the warning
// label and the external id, and the sign decides whether the amount is stored as money out or
// money in.
struct Side {
    std::string direction;
    CellValue date;
    CellValue amount;
    std::string merchant;
    std::string category;
    std::string notes;
    int sign = 1;
};

// Drops the sign typed in the cell, so that an expense of 12.50 or -12.50 becomes -1250 once add
// applies the side's sign.
std::int64_t magnitude(std::int64_t cents) { return cents < 0 ? -cents : cents; }

// An unreadable cost counts as no placeholder, so the row goes on to add, which reports the
// problem as a warning.
bool reads_as_one_cent(const CellValue& cost) {
    try {
        return read_amount(cost) == 1;
    } catch (const RowProblem&) {
        return false;
    }
}

// Turns the halves of one sheet's rows into transactions. Rows, warnings and the skip count go
// straight into the caller's result, which must outlive the reader.
class SheetReader {
public:
    SheetReader(std::string sheet, std::string source, ParseResult& result)
        : sheet_(std::move(sheet)), source_(std::move(source)), result_(result) {}

    // Adds one transaction, or one warning and one skip when the date or amount cannot be read or
    // the amount is zero. A bad half never stops the rest of the workbook.
    void add(std::int64_t row_number, const Side& side) {
        const std::string label =
            sheet_ + " row " + std::to_string(row_number) + " " + side.direction + ": ";
        IncomingTransaction row;
        try {
            row.posted_date = read_date(side.date);
            row.amount_cents = magnitude(read_amount(side.amount)) * side.sign;
            if (row.amount_cents == 0) throw RowProblem("amount is zero");
        } catch (const RowProblem& problem) {
            result_.warnings.push_back(label + problem.what());
            ++result_.skipped;
            return;
        }
        // A date in another month only earns a warning; the row is still kept with the date as
        // typed.
        if (row.posted_date.substr(0, 7) != sheet_) {
            result_.warnings.push_back(label + "date " + row.posted_date + " is outside its sheet");
        }
        // The id is built from the position and not from the contents: row 12 of sheet 2024-03
        // gives "legacy:2024-03:expense:12". A corrected amount keeps its id, and the direction
        // keeps the two halves of one row apart.
        row.external_id =
            "legacy:" + sheet_ + ":" + side.direction + ":" + std::to_string(row_number);
        row.merchant = text::trim(side.merchant);
        row.raw_description = row.merchant;
        const std::string category = text::trim(side.category);
        if (!category.empty()) row.category = category;
        row.account = "Legacy workbook";
        row.notes = text::trim(side.notes);
        row.source = source_;
        result_.transactions.push_back(std::move(row));
    }

private:
    std::string sheet_;
    std::string source_;
    ParseResult& result_;
};

}  // namespace

ParseResult parse_legacy_workbook(std::string_view data, std::string_view file_name) {
    XlsxReader reader(data);
    const auto titles = reader.sheet_titles();
    const std::string source = "workbook:" + base_file_name(file_name);
    ParseResult result;
    for (std::size_t index = 0; index < titles.size(); ++index) {
        if (!is_month_sheet(titles[index])) continue;
        SheetReader sheet(titles[index], source, result);
        for (const auto& entry : reader.read_sheet(index, LAST_COLUMN)) {
            const std::int64_t row_number = entry.first;
            const auto& cells = entry.second;
            // Columns the row does not hold read as absent, so the code below can ask for any
            // column without a test.
            auto cell = [&](int column) {
                const auto it = cells.find(column);
                return it == cells.end() ? CellValue::absent() : it->second;
            };
            auto any_value = [&](int first, int last) {
                for (int column = first; column <= last; ++column) {
                    if (!cell(column).is_blank()) return true;
                }
                return false;
            };

            // The two halves are tested separately, so one sheet row can give an expense, an
            // income, both or neither.
            if (any_value(1, 5)) {
                const std::string store = text::trim(cell(2).text);
                const std::string category = text::trim(cell(3).text);
                const std::string item = text::trim(cell(4).text);
                // Rows typed as a one-cent cost and nothing else hold a month's layout open.
                if (store.empty() && category.empty() && item.empty() &&
                    reads_as_one_cent(cell(5))) {
                    ++result.skipped;
                } else {
                    // The merchant is the store, else the item, else a fixed text. The item also
                    // goes to the notes unless it equals the store.
                    sheet.add(row_number, {"expense", cell(1), cell(5),
                                           !store.empty()  ? store
                                           : !item.empty() ? item
                                                           : std::string("Unknown merchant"),
                                           category, item != store ? item : "", -1});
                }
            }
            if (any_value(7, 9)) {
                const std::string income_source = text::trim(cell(8).text);
                sheet.add(row_number,
                          {"income", cell(7), cell(9),
                           income_source.empty() ? std::string("Unknown income") : income_source,
                           "Income", "", 1});
            }
        }
    }
    return result;
}

}  // namespace quorvanta::ledger
