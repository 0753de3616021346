// The Venmo monthly statement reader.

#include "ledger/importers/venmo_csv.hpp"

#include <map>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/importers/csv_reader.hpp"
#include "ledger/importers/import_rules.hpp"
#include "ledger/importers/importers.hpp"

namespace quorvanta::ledger {

namespace {

// A header further down than this many records is not found, and the file is refused.
constexpr int HEADER_SEARCH_RECORDS = 50;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
std::optional<int> digits_at(std::string_view s, std::size_t& pos, std::size_t count) {
    // Every failure returns before `pos` moves, so a failed read leaves the caller's position at
    // the start of the digits.
    if (pos + count > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_digit(s[pos + i])) return std::nullopt;
        value = value * 10 + (s[pos + i] - '0');
    }
    pos += count;
    return value;
}

// Steps over `c` only if it is next. The result lets callers treat it as optional (a fraction's
// point) or required (the second dash of a date).
bool skip(std::string_view s, std::size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// A time of day HH[:MM[:SS[.fraction]]] (or the same without colons) at `pos`.
bool read_time(std::string_view s, std::size_t& pos) {
    const auto hour = digits_at(s, pos, 2);
    if (!hour || *hour > 23) return false;
    // A time may stop after the hour. Any other character is left for the caller, so "09Z" reads
    // as hour 9 with `pos` at the Z.
    if (pos == s.size() || !(s[pos] == ':' || is_digit(s[pos]))) return true;
    const bool colons = skip(s, pos, ':');
    const auto minute = digits_at(s, pos, 2);
    if (!minute || *minute > 59) return false;
    // The first separator fixes the style. In "09:3015" the 1 after the minute is not a colon, so
    // reading stops there and iso_calendar_date rejects the leftover "15".
    if (pos == s.size() || !((colons && s[pos] == ':') || (!colons && is_digit(s[pos])))) {
        return true;
    }
    if (colons) ++pos;
    const auto second = digits_at(s, pos, 2);
    if (!second || *second > 59) return false;
    if (skip(s, pos, '.') || skip(s, pos, ',')) {
        const std::size_t start = pos;
        while (pos < s.size() && is_digit(s[pos])) ++pos;
        // A decimal separator needs at least one digit after it, so "10:00:00." fails.
        if (pos == start) return false;
    }
    return true;
}

// The calendar date of an ISO 8601 date or date-time, as written (no time-zone conversion).
std::optional<std::string> iso_calendar_date(std::string_view s) {
    std::size_t pos = 0;
    const auto year = digits_at(s, pos, 4);
    if (!year) return std::nullopt;
    // The first dash decides the form: "2024-01-15" and "20240115" pass, while "2024-0115" fails
    // for want of the second dash.
    const bool extended = skip(s, pos, '-');
    const auto month = digits_at(s, pos, 2);
    if (!month || (extended && !skip(s, pos, '-'))) return std::nullopt;
    const auto day = digits_at(s, pos, 2);
    if (!day || !is_valid_date(*year, *month, *day)) return std::nullopt;
    // The time and offset are checked although only the date is returned, so trailing text that is
    // no time makes the whole value fail and the caller falls back to read_date.
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
        ++pos;
        if (!read_time(s, pos)) return std::nullopt;
        if (skip(s, pos, 'Z') || skip(s, pos, 'z')) {
            // UTC, nothing follows
        } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
            // An offset has the shape of a time of day, so the same reader takes "+05:30", "-0800"
            // and "+02".
            ++pos;
            if (!read_time(s, pos)) return std::nullopt;
        }
        if (pos != s.size()) return std::nullopt;
    }
    // The offset never moves the day: "2024-01-31T23:30:00-08:00" gives 2024-01-31, although it is
    // already February in UTC.
    return format_date(*year, *month, *day);
}

// Removes every white space character and reads U+2212 as the ASCII minus sign.
std::string compact_amount(std::string_view value) {
    // Works on code points so that U+2212, several bytes long in UTF-8, is compared as one
    // character. "- $25.00" comes out as "-$25.00".
    std::u32string out;
    for (char32_t c : text::to_u32(value)) {
        if (text::is_space(c)) continue;
        out.push_back(c == U'\u2212' ? U'-' : c);
    }
    return text::from_u32(out);
}

// Matches anywhere in the type and ignores case, so "Standard Transfer" and "Instant Transfer"
// both count.
bool is_balance_movement(std::string_view type) {
    const std::string folded = text::casefold(type);
    for (std::string_view word : {"transfer", "cashout", "cash out", "add funds"}) {
        if (folded.find(word) != std::string::npos) return true;
    }
    return false;
}

// Compares the whole status, unlike the type test above. A blank status is not final, so its row
// is skipped with a warning.
bool is_final_status(std::string_view status) {
    const std::string folded = text::casefold(status);
    return folded == "issued" || folded == "settled" || folded == "complete" ||
           folded == "completed";
}

}  // namespace

// Finds the header first, then turns each later record into a transaction, a counted warning or
// nothing. Only a missing header refuses the file here; a problem in one row costs that row alone.
ParseResult parse_venmo_csv(std::string_view data, std::string_view file_name,
                            std::string_view account_label) {
    const ExportText decoded(data);
    // The header is looked for among the first records; the rows after it are read one by one.
    CsvReader reader(decoded.text());
    std::vector<CsvRecord> head;
    // The size test must come before reader.next(): the other way round, a record would be taken
    // from the reader and then dropped when `head` is full.
    for (CsvRecord record; head.size() < HEADER_SEARCH_RECORDS && reader.next(record);) {
        head.push_back(std::move(record));
    }
    std::optional<std::size_t> header_index;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i].too_wide()) continue;
        const CsvHeader candidate(head[i]);
        bool all = true;
        // Every required column must be present in the same record, and the first such record
        // wins, so title lines above the header are passed over.
        for (std::string_view name : VENMO_ACTIVITY_HEADERS) all = all && candidate.has(name);
        if (all) {
            header_index = i;
            break;
        }
    }
    if (!header_index) {
        throw ValidationError(
            "Venmo CSV requires the statement activity columns ID, Datetime, Type, Status, and "
            "Amount (total).");
    }
    const CsvHeader header(head[*header_index]);
    const std::string trimmed_label = text::trim(account_label);
    // The label goes into the digest material below, so importing the same statement under another
    // label gives its rows other external ids.
    const std::string account = trimmed_label.empty() ? "Venmo" : trimmed_label;
    const std::string source = "venmo:" + base_file_name(file_name);

    ParseResult result;
    std::map<std::string, std::int64_t> occurrences;
    CsvRecord record;
    // `i` runs on from the buffered records into those still in the reader, so warnings count
    // records from the top of the file. With the header at index 2, the first row after it is "Row
    // 4".
    for (std::size_t i = *header_index + 1;; ++i) {
        if (i < head.size()) {
            record = std::move(head[i]);
        } else if (!reader.next(record)) {
            break;
        }
        const std::string row_label = "Row " + std::to_string(i + 1) + ": ";
        if (record.too_wide()) {
            result.warnings.push_back(row_label + std::string(TOO_MANY_CELLS));
            ++result.skipped;
            continue;
        }
        auto trimmed = [&](std::string_view name) {
            return ledger::trimmed(header.cell(record, name).value_or(""));
        };
        const std::string venmo_id = trimmed("id");
        const std::string type = trimmed("type");
        // Kept as an optional so that read_amount can tell an absent cell from a blank one.
        const auto amount_cell = header.cell(record, "amount_total");
        // Statement metadata and balance lines carry none of these.
        if (venmo_id.empty() && type.empty() && text::trim(amount_cell.value_or("")).empty()) {
            // These lines leave without a warning and are not counted as skipped.
            continue;
        }
        const std::string status = trimmed("status");
        // Tested before date and amount, so an unfinished payment is reported by its status and
        // not by whatever else it lacks.
        if (!is_final_status(status)) {
            result.warnings.push_back(row_label + "skipped Venmo activity with status " +
                                      (status.empty() ? "blank" : status));
            ++result.skipped;
            continue;
        }

        IncomingTransaction row;
        // A RowProblem from the date or the amount becomes this row's warning, and reading goes on
        // with the next record. Other exceptions leave the function.
        try {
            const std::string when = trimmed("datetime");
            if (when.empty()) throw RowProblem("date is blank");
            const auto iso = iso_calendar_date(when);
            row.posted_date = iso ? *iso : read_date(CellValue::of_text(when));
            row.amount_cents =
                read_amount(amount_cell ? CellValue::of_text(compact_amount(*amount_cell))
                                        : CellValue::absent());
            // IncomingTransaction requires a non-zero amount.
            if (row.amount_cents == 0) throw RowProblem("amount is zero");
        } catch (const RowProblem& problem) {
            result.warnings.push_back(row_label + problem.what());
            ++result.skipped;
            continue;
        }

        const std::string note = trimmed("note");
        const std::string from = trimmed("from");
        const std::string to = trimmed("to");
        const std::string funding = trimmed("funding_source");
        const std::string destination = trimmed("destination");

        // Moving money between Venmo and another account is neither income nor spending, so these
        // rows stay out of reports and bypass the classifier, which leaves review_reason empty.
        if (is_balance_movement(type)) {
            row.merchant = "Venmo " + type;
            row.category = "Transfers";
            row.reporting_kind = "transfer";
            row.excluded_from_reports = true;
        } else {
            // Money in came from `from`, and money out went to `to`. At -2500 cents the To cell
            // names the merchant; if it is blank, the note, the type and finally "Venmo" stand in.
            const std::string& counterparty = row.amount_cents > 0 ? from : to;
            row.merchant = !counterparty.empty() ? counterparty
                           : !note.empty()       ? note
                           : !type.empty()       ? type
                                                 : std::string("Venmo");
            const auto classification = reporting_classification_for_import(
                "venmo", row.merchant + " " + note, std::nullopt, row.amount_cents);
            row.reporting_kind = classification.reporting_kind;
            row.review_reason = classification.review_reason;
            if (row.reporting_kind == "refund") row.category = "Refunds";
        }

        // Joins the non-empty cells as evidence, for example "Payment | Lunch | From: A | To: B".
        std::string raw = type;
        auto add = [&](std::string_view prefix, const std::string& value) {
            if (!value.empty()) raw += " | " + std::string(prefix) + value;
        };
        add("", note);
        add("From: ", from);
        add("To: ", to);
        add("Funding: ", funding);
        add("Destination: ", destination);
        row.raw_description = raw;

        // Content identity for rows without an ID. It leaves the account out because identity_key
        // must not depend on it; `material` adds the account.
        const std::string stable = row.posted_date + "|" + type + "|" + row.merchant + "|" +
                                   std::to_string(row.amount_cents) + "|" + note;
        std::string material;
        if (!venmo_id.empty()) {
            material = "venmo|" + account + "|" + venmo_id;
            row.identity_key = "native:" + venmo_id;
        } else {
            // Numbers identical rows without an ID from 1 in file order, so two equal payments on
            // one day end in "|1" and "|2" and keep separate ids. Reading the same file again
            // repeats the numbers. Skipped rows never reach this count.
            const std::string k = std::to_string(++occurrences[stable]);
            material = "venmo|" + account + "|" + stable + "|" + k;
            row.identity_key = "row:" + stable + "|" + k;
        }
        row.external_id = identity_digest("csv:", material);
        row.account = account;
        row.notes = note;
        row.native_id = venmo_id;
        row.source = source;
        // Rows that are not final were skipped above, so none is pending here.
        row.status = "cleared";
        result.transactions.push_back(std::move(row));
    }
    return result;
}

}  // namespace quorvanta::ledger
