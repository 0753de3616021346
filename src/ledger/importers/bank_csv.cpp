// The generic bank CSV reader.

#include "ledger/importers/bank_csv.hpp"

#include <algorithm>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/importers/csv_reader.hpp"
#include "ledger/importers/import_rules.hpp"
#include "ledger/importers/importers.hpp"

namespace quorvanta::ledger {

namespace {

// The stable material of a row without a native id and its account, trimmed and case-folded:
// rows with the same key are the same charge met again.
std::string occurrence_key(const IncomingTransaction& row) {
    const std::string stable =
        text::join({row.posted_date, row.merchant, std::to_string(row.amount_cents),
                    row.category.value_or(""), row.notes},
                   "|");
    // The length prefix marks where the account begins. Without it, notes "x" with account "yz"
    // and notes "xy" with account "z" would end in the same text.
    return text::concat({std::to_string(stable.size()), ":", stable,
                         text::casefold(text::trim(row.account.value_or("")))});
}

/*
** How often each occurrence key has been met so far in the file. The table holds no texts: each
** slot names the kept row that first carried its key, and a key is compared exactly by making
** that row's key again, so a file of half a million distinct rows costs a few bytes a row.
*/
class Occurrences {
public:
    // Keeps a reference to the caller's rows, which must outlive this table and stay in place by
    // index. The slot count must be a power of two because probing masks with size minus one; grow
    // preserves this by doubling.
    explicit Occurrences(const ParsedRows& rows) : rows_(rows) { slots_.resize(1024); }

    /// Counts `key` once more; `next_row` is the index the row meeting it will be kept at.
    std::int64_t count(const std::string& key, std::size_t next_row) {
        // Keeps at least a quarter of the slots free, which is also what guarantees that the probe
        // below ends. With 1024 slots, the table grows once 768 are used and another key comes in.
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        const std::uint64_t hash = std::hash<std::string>()(key);
        for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[i];
            if (slot.count == 0) {
                // Only the index is stored, so the caller must append the row at next_row before
                // the next call; a later key with the same hash reads it back from there.
                slot = {hash, static_cast<std::uint32_t>(next_row), 1};
                ++used_;
                return 1;
            }
            // Comparing hashes first keeps the costly rebuilding of keys rare, and the rebuilt key
            // then settles real collisions. Fields that go into the key must not change once a row
            // is kept.
            if (slot.hash == hash && occurrence_key(rows_[slot.row]) == key) return ++slot.count;
        }
    }

private:
    struct Slot {
        // Kept in full so that grow can place the slot again without rebuilding its key.
        std::uint64_t hash = 0;
        std::uint32_t row = 0;
        std::uint32_t count = 0;  ///< 0 for a free slot
    };

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        // After the swap slots_ is the empty table of double size and `old` holds the entries to
        // move.
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.count == 0) continue;
            // The entries are already distinct, so finding a free slot is enough and no keys are
            // compared.
            std::size_t i = slot.hash & (slots_.size() - 1);
            while (slots_[i].count != 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = slot;
        }
    }

    const ParsedRows& rows_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Column synonyms, in order of preference.
const std::vector<std::string_view> DATE_NAMES = {
    "date",       "posted_date",  "post_date",  "transaction_date",
    "trans_date", "payment_date", "trade_date", "settlement_date"};
const std::vector<std::string_view> MERCHANT_NAMES = {
    "merchant",    "payee",   "description", "transaction_description",
    "transaction", "details", "store",       "source"};
const std::vector<std::string_view> AMOUNT_NAMES = {"amount", "transaction_amount",
                                                    "payment_amount", "net_amount"};
const std::vector<std::string_view> DEBIT_NAMES = {"debit", "withdrawal", "charge"};
const std::vector<std::string_view> CREDIT_NAMES = {"credit", "deposit"};
const std::vector<std::string_view> DIRECTION_NAMES = {"type", "direction", "transaction_type"};
const std::vector<std::string_view> CATEGORY_NAMES = {"category"};
const std::vector<std::string_view> ACCOUNT_NAMES = {"account", "account_name"};
const std::vector<std::string_view> NOTES_NAMES = {"notes", "memo"};
const std::vector<std::string_view> RAW_DESCRIPTION_NAMES = {"original_description",
                                                             "raw_description"};
const std::vector<std::string_view> NATIVE_ID_NAMES = {"external_id", "transaction_id", "id"};

// Allows for lines above the header. A header further down than this is not found, and parse_csv
// then rejects the file.
constexpr int HEADER_SEARCH_RECORDS = 50;

// Header names of the columns to read. columns_of only hands this out with date, merchant and at
// least one of amount, debit and credit set.
struct Columns {
    std::string date, merchant;
    std::optional<std::string> amount, debit, credit, direction, category, account, notes,
        raw_description, native_id;
};

std::optional<Columns> columns_of(const CsvHeader& header) {
    Columns c;
    const auto date = header.first_of(DATE_NAMES);
    const auto merchant = header.first_of(MERCHANT_NAMES);
    c.amount = header.first_of(AMOUNT_NAMES);
    c.debit = header.first_of(DEBIT_NAMES);
    c.credit = header.first_of(CREDIT_NAMES);
    // An empty result is how parse_csv learns that a record is not the header. One money column is
    // enough, so date, payee and debit will do.
    if (!date || !merchant || !(c.amount || c.debit || c.credit)) return std::nullopt;
    c.date = *date;
    c.merchant = *merchant;
    c.direction = header.first_of(DIRECTION_NAMES);
    c.category = header.first_of(CATEGORY_NAMES);
    c.account = header.first_of(ACCOUNT_NAMES);
    c.notes = header.first_of(NOTES_NAMES);
    c.raw_description = header.first_of(RAW_DESCRIPTION_NAMES);
    c.native_id = header.first_of(NATIVE_ID_NAMES);
    return c;
}

// Reads one record's cell as a value; a column the header lacks gives an absent value.
struct RecordCells {
    // Both are references, so this must not be used after the loop in parse_csv has replaced the
    // record.
    const CsvHeader& header;
    const CsvRecord& record;

    CellValue value(const std::optional<std::string>& column) const {
        return column ? CellValue::of_optional(header.cell(record, *column)) : CellValue::absent();
    }
    std::string trimmed(const std::optional<std::string>& column) const {
        // A missing column and a missing cell both come out as empty text. The qualification is
        // needed because this member hides the free function of the same name.
        return column ? ledger::trimmed(header.cell(record, *column).value_or("")) : "";
    }
};

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
        if (w == word) return true;
    }
    return false;
}

std::int64_t magnitude(std::int64_t cents) { return cents < 0 ? -cents : cents; }

// Money out is negative and money in positive. A filled amount cell decides alone; debit and
// credit are consulted only when it is blank or its column is missing.
std::int64_t csv_amount(const Columns& c, const RecordCells& cells) {
    const CellValue amount = cells.value(c.amount);
    if (c.amount && !amount.is_blank()) {
        const std::int64_t cents = read_amount(amount);
        // A known direction word overrides the sign in the file: 12.50 marked "Debit" gives -1250,
        // and -12.50 marked "credit" gives 1250. With any other word, or none, the file's sign
        // stands.
        const std::string direction = text::lower(cells.trimmed(c.direction));
        if (is_one_of(direction, {"debit", "charge", "expense", "outflow", "withdrawal"})) {
            return -magnitude(cents);
        }
        if (is_one_of(direction, {"credit", "income", "inflow", "deposit"})) {
            return magnitude(cents);
        }
        return cents;
    }
    const CellValue debit = cells.value(c.debit);
    const CellValue credit = cells.value(c.credit);
    // Debit is tried before credit, so a non-zero debit wins when both are filled. A debit of 0.00
    // beside a blank credit returns 0, which parse_csv refuses as a zero amount.
    if (!debit.is_blank()) {
        const std::int64_t cents = read_amount(debit);
        // Exports with both columns often fill the unused one with 0.00: beside a credit such a
        // debit means "no debit", not an amount of zero.
        if (!(cents == 0 && !credit.is_blank())) return -magnitude(cents);
    }
    // A debit of 0.00 beside a credit of 40.00 arrives here and gives 4000.
    if (!credit.is_blank()) return magnitude(read_amount(credit));
    throw RowProblem("amount is blank");
}

bool is_balance_line(const Columns& c, const RecordCells& cells) {
    const std::string trimmed = cells.trimmed(c.merchant);
    // Only "b" and "e" lower to "b" and "e": most rows are refused without lowering them.
    if (trimmed.empty() || std::string_view("bBeE").find(trimmed.front()) == std::string::npos) {
        return false;
    }
    const std::string merchant = text::lower(trimmed);
    if (!merchant.starts_with("beginning balance") && !merchant.starts_with("ending balance")) {
        return false;
    }
    // The wording alone is not enough: a row that carries an amount is kept as a transaction even
    // if its merchant starts with "Ending balance".
    for (const auto* column : {&c.amount, &c.debit, &c.credit}) {
        if (*column && !cells.value(*column).is_blank()) return false;
    }
    return true;
}

}  // namespace

// Fails as a whole when no header is found, while a row that raises RowProblem costs only itself,
// as a warning and one more skipped. Other exceptions pass through to the caller.
ParseResult parse_csv(std::string_view data, std::string_view file_name,
                      std::string_view institution, std::string_view account_label) {
    const ExportText decoded(data);
    // The header is looked for among the first records; the rows after it are read one by one.
    CsvReader reader(decoded.text());
    std::vector<CsvRecord> head;
    // The size test comes first so that no record is read and then lost once the head is full.
    for (CsvRecord record; head.size() < HEADER_SEARCH_RECORDS && reader.next(record);) {
        head.push_back(std::move(record));
    }
    std::size_t header_index = 0;
    std::optional<CsvHeader> header;
    std::optional<Columns> columns;
    for (std::size_t i = 0; i < head.size(); ++i) {
        // Such a record cannot be the header, but it still counts towards the row numbers.
        if (head[i].too_wide()) continue;
        CsvHeader candidate(head[i]);
        if (auto found = columns_of(candidate)) {
            header_index = i;
            header.emplace(std::move(candidate));
            columns = std::move(found);
            break;
        }
    }
    if (!columns) {
        throw ValidationError(
            "CSV requires date, merchant/payee/description, and amount (or debit/credit) "
            "columns.");
    }
    const Columns& c = *columns;
    // Recognised by its columns, because the sign flip and category changes below must not touch
    // other exports of the same institution.
    const bool discover_card = institution == "discover" && header->has("trans_date") &&
                               header->has("post_date") && header->has("category");
    // Used for classification only; the source and the external id are still built from the plain
    // institution.
    const std::string classify_as = discover_card ? "discover_card" : std::string(institution);
    const std::string label = text::trim(account_label);
    const std::string base = base_file_name(file_name);
    const std::string source = source_for(institution, "csv", file_name);

    ParseResult result;
    // Watches the rows as they are kept, so it must refer to the very vector the loop appends to.
    Occurrences occurrences(result.transactions);
    CsvRecord record;
    IncomingTransaction row;
    // One index runs over the buffered head and then the reader, so row numbers continue without a
    // break where one gives way to the other.
    for (std::size_t i = header_index + 1;; ++i) {
        if (i < head.size()) {
            record = std::move(head[i]);
        } else if (!reader.next(record)) {
            break;
        }
        // Counts from 1 and includes the header and whatever stood above it: with the header
        // first, the first data row is row 2.
        const std::size_t row_number = i + 1;
        if (record.too_wide()) {
            result.warnings.push_back("Row " + std::to_string(row_number) + ": " +
                                      std::string(TOO_MANY_CELLS));
            ++result.skipped;
            continue;
        }
        const RecordCells cells{*header, record};
        // Counted as skipped but given no warning, unlike rows with a fault.
        if (is_blank_record(record) || is_balance_line(c, cells)) {
            ++result.skipped;
            continue;
        }

        // The object is reused, so without this a category or account from the previous row would
        // carry over to one that has none.
        row = IncomingTransaction();
        try {
            row.posted_date = read_date(cells.value(c.date));
            row.merchant = cells.trimmed(c.merchant);
            if (row.merchant.empty()) throw RowProblem("merchant is blank");
            row.amount_cents = csv_amount(c, cells);
            if (row.amount_cents == 0) throw RowProblem("amount is zero");
        } catch (const RowProblem& problem) {
            // A refused row leaves before its occurrence is counted, so it does not shift the
            // numbers of later rows.
            result.warnings.push_back("Row " + std::to_string(row_number) + ": " + problem.what());
            ++result.skipped;
            continue;
        }

        const std::string category = cells.trimmed(c.category);
        if (!category.empty()) row.category = category;
        // Must come before classification, which takes both the sign and the category: a charge
        // written as 25.00 reaches it as -2500.
        if (discover_card) {
            // Discover's card export writes charges as positive numbers.
            row.amount_cents = -row.amount_cents;
            const std::string folded = text::casefold(category);
            if (folded == "restaurants") row.category = "Eating Out";
            if (folded == "merchandise") row.category.reset();
        }

        const auto classification = reporting_classification_for_import(
            classify_as, row.merchant, row.category, row.amount_cents);
        row.reporting_kind = classification.reporting_kind;
        row.review_reason = classification.review_reason;
        // The category set here enters the occurrence key and, for a row without a native id, the
        // external id. A change to the classification rules can therefore give the same row a new
        // id.
        if (row.reporting_kind == "transfer") {
            row.excluded_from_reports = true;
            row.category = "Transfers";
        } else if (row.reporting_kind == "refund") {
            row.category = "Refunds";
        }

        const std::string account_cell = cells.trimmed(c.account);
        // The caller's label beats the account cell for every row; with both empty the account
        // stays absent.
        if (!label.empty()) {
            row.account = label;
        } else if (!account_cell.empty()) {
            row.account = account_cell;
        }
        row.notes = cells.trimmed(c.notes);
        const std::string raw = cells.trimmed(c.raw_description);
        row.raw_description = raw.empty() ? row.merchant : raw;
        row.native_id = cells.trimmed(c.native_id);

        const std::string account = row.account.value_or("");
        const std::string amount = std::to_string(row.amount_cents);
        // A cell may be as long as the file, so each key is made in one exact allocation.
        const std::string_view category_text = row.category ? *row.category : std::string_view();
        std::string material;
        if (!row.native_id.empty()) {
            // Without an account the file's base name takes its place, so the same native id in
            // differently named files gives different external ids.
            material =
                text::join({institution, account.empty() ? base : account, row.native_id}, "|");
            row.identity_key = "native:" + row.native_id;
        } else {
            // Two equal purchases on one day get 1 and 2, and so different external ids, while
            // reading the same file again gives the same pair. The size passed is the index at
            // which this row is appended below, with no way out of the loop in between.
            const std::string k =
                std::to_string(occurrences.count(occurrence_key(row), result.transactions.size()));
            // The digest depends on every field and its order, so changing this list would stop
            // rows from matching those imported before.
            material = text::join({institution, account, row.posted_date, row.merchant, amount,
                                   category_text, account, row.notes, k},
                                  "|");
            row.identity_key = text::concat({"row:", row.posted_date, "|", row.merchant, "|",
                                             amount, "|", category_text, "|", row.notes, "|", k});
        }
        row.external_id = identity_digest("csv:", material);
        row.source = source;
        row.status = "cleared";
        // Has to stay the only append, once per accepted row, to agree with the index given to the
        // occurrence count.
        result.transactions.push_back(row);
    }
    // A file with a header and no usable rows ends here with no transactions rather than an error.
    return result;
}

}  // namespace quorvanta::ledger
