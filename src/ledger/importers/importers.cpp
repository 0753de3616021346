/*
 * Picks the reader for an uploaded file and supplies the institution-specific knowledge around it.
 * parse_file checks the institution, then chooses by file suffix and, for CSV, also by content
 * through has_venmo_activity_header. Two keyword tables, looked up by institution key with
 * words_for and searched with contains_any, drive the classification of imported rows and the
 * guess at the account they belong to. Both work on casefolded text, so table words have to be
 * written in lowercase.
 */
#include "ledger/importers/importers.hpp"

#include <set>

#include "core/db.hpp"
#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/importers/bank_csv.hpp"
#include "ledger/importers/csv_reader.hpp"
#include "ledger/importers/import_rules.hpp"
#include "ledger/importers/legacy_workbook.hpp"
#include "ledger/importers/ofx.hpp"
#include "ledger/importers/venmo_csv.hpp"

namespace quorvanta::ledger {

namespace {

// The views refer to string literals, so copies of the word lists stay valid anywhere.
struct KeyWords {
    std::string_view key;
    std::vector<std::string_view> words;
};

// Words that identify an institution in an account's label. A key without an entry, such as
// "discover_card", gets no account suggestion.
const std::vector<KeyWords>& account_tokens_table() {
    static const std::vector<KeyWords> table = {
        {"ally", {"ally"}},
        {"bank_of_america", {"bank of america"}},
        {"discover", {"discover"}},
        {"homeloanserv", {"homeloanserv", "home loan serv"}},
        {"merrill_edge", {"merrill"}},
        {"venmo", {"venmo"}},
    };
    return table;
}

// Merchant texts by which an institution marks movements between the household's own accounts.
const std::vector<KeyWords>& transfer_markers_table() {
    static const std::vector<KeyWords> table = {
        {"ally",
         {"bank of america online xfr", "requested transfer to", "wells fargo card ccpymt",
          "acctverify"}},
        {"bank_of_america",
         {"internet payment - thank you", "online payment", "autopay payment",
          "bank of america online xfr", "venmo des:cashout", "wells fargo card ccpymt",
          "acctverify"}},
        {"merrill_edge", {"bank of america online xfr", "requested transfer to", "acctverify"}},
        {"discover",
         {"directpay", "internet payment - thank you", "payment received", "online payment",
          "autopay payment", "discover des:e-payment"}},
        {"discover_card",
         {"directpay", "internet payment - thank you", "payment received", "online payment",
          "autopay payment", "discover des:e-payment"}},
    };
    return table;
}

// An unknown key gives an empty list, for which contains_any is false, so such institutions simply
// have no markers.
std::vector<std::string_view> words_for(const std::vector<KeyWords>& table, std::string_view key) {
    for (const auto& entry : table) {
        if (entry.key == key) return entry.words;
    }
    return {};
}

// Plain substring search, with no regard for word boundaries. An empty word in a table would match
// every text.
bool contains_any(std::string_view haystack, const std::vector<std::string_view>& needles) {
    for (std::string_view needle : needles) {
        if (haystack.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// Expects casefolded text. "return" alone counts unless the text speaks of a "tax return", but the
// stronger words are tested first, so "tax return refund" is still a refund.
bool has_refund_marker(std::string_view folded) {
    static const Regex refund_words(R"(\b(?:refund|refunded|returned|rebate)\b)");
    static const Regex return_word(R"(\breturn\b)");
    static const Regex tax_return(R"(\btax return\b)");
    if (refund_words.contains(folded)) return true;
    return return_word.contains(folded) && !tax_return.contains(folded);
}

}  // namespace

const Institution* find_institution(std::string_view key) {
    for (const auto& institution : INSTITUTIONS) {
        if (institution.key == key) return &institution;
    }
    return nullptr;
}

std::vector<std::string_view> institution_account_tokens(std::string_view key) {
    return words_for(account_tokens_table(), key);
}

// The order of the tests decides. Transfers come first and ignore the sign, so a positive "payment
// received" on "discover_card" is a transfer and not a credit. Refunds and card credits need a
// positive amount: on that key +2500 for "store refund" gives "refund", +2500 for "bonus" gives
// "auto" with "discover_credit", and -2500 for either gives plain "auto".
ReportingClassification reporting_classification_for_import(
    std::string_view institution, std::string_view merchant,
    const std::optional<std::string>& category, std::int64_t amount_cents) {
    const std::string folded_category = category ? text::casefold(text::trim(*category)) : "";
    const std::string folded_merchant = text::casefold(merchant);
    if (folded_category == "transfer" || folded_category == "transfers" ||
        contains_any(folded_merchant, words_for(transfer_markers_table(), institution))) {
        return {"transfer", ""};
    }
    // Merchant and category are searched together, so a category "Refund" is enough by itself. The
    // space keeps their adjoining words apart for the word boundaries in the patterns.
    const std::string folded = text::casefold(std::string(merchant) + " " + category.value_or(""));
    if (amount_cents > 0 && has_refund_marker(folded)) return {"refund", ""};
    if (amount_cents > 0 && institution == "discover_card") return {"auto", "discover_credit"};
    return {"auto", ""};
}

// Returns a name only when exactly one account fits, and "" otherwise, so an ambiguous match is
// never settled by picking one. Accounts linked to an open row in simplefin_accounts are tried
// first, then the accounts' own labels.
std::string preferred_import_account_name(Db& db, std::string_view institution_key) {
    const auto tokens = institution_account_tokens(institution_key);
    if (tokens.empty()) return "";

    // A set, because several linked rows may lead to the same ledger account, which then still
    // counts as one match.
    std::set<std::string> mapped;
    for (const auto& row : db.query(R"sql(
            SELECT DISTINCT a.name AS name, sa.institution_name AS institution_name,
                   sa.account_name AS account_name
            FROM simplefin_accounts sa
            JOIN accounts a ON a.id = sa.ledger_account_id
            WHERE sa.status = 'open' AND a.active = 1)sql")) {
        const std::string label =
            text::casefold(row.text("institution_name") + " " + row.text("account_name"));
        if (contains_any(label, tokens)) mapped.insert(row.text("name"));
    }
    // Both no match and several matches fall through to the second search, whose labels may still
    // single out one account.
    if (mapped.size() == 1) return *mapped.begin();

    std::vector<std::string> matching;
    for (const auto& row : db.query(R"sql(
            SELECT name, institution FROM accounts WHERE active = 1 ORDER BY id)sql")) {
        const std::string label = text::casefold(row.text("institution") + " " + row.text("name"));
        if (contains_any(label, tokens)) matching.push_back(row.text("name"));
    }
    // Counted by row here, so two active accounts of the same name are ambiguous.
    return matching.size() == 1 ? matching.front() : "";
}

// Treats each of the first 50 records as a possible header, since other lines may stand above it.
// The columns may come in any order and among others, but all the names must be in one record.
// Blank and too wide records use up the limit as well.
bool has_venmo_activity_header(std::string_view text) {
    CsvReader reader(text);
    CsvRecord record;
    for (int n = 0; n < 50 && reader.next(record); ++n) {
        if (record.too_wide()) continue;
        const CsvHeader header(record);
        bool all = true;
        for (std::string_view name : VENMO_ACTIVITY_HEADERS) all = all && header.has(name);
        if (all) return true;
    }
    return false;
}

// The reader is chosen by the lowercased suffix, so "May.CSV" works and a name without a suffix is
// refused.
ParseResult parse_file(std::string_view file_name, std::string_view data,
                       std::string_view institution, std::string_view account_label) {
    // Checked before the file is looked at, and for each format. An empty key passes only if
    // INSTITUTIONS lists one.
    if (!find_institution(institution)) throw ValidationError("Choose a supported institution.");
    const std::string suffix = file_suffix(file_name);
    if (suffix == ".csv") {
        // A Venmo export is recognised by its header even when another institution was chosen, and
        // that choice is then not passed on. The temporary ExportText lives until the condition is
        // evaluated, long enough for the views taken from it. Text it cannot decode raises
        // ValidationError here.
        if (institution == "venmo" || has_venmo_activity_header(ExportText(data).text())) {
            return parse_venmo_csv(data, file_name, account_label);
        }
        return parse_csv(data, file_name, institution, account_label);
    }
    if (suffix == ".ofx" || suffix == ".qbo" || suffix == ".qfx") {
        return parse_ofx(data, file_name, institution, account_label);
    }
    if (suffix == ".xlsm" || suffix == ".xlsx") {
        ParseResult result = parse_legacy_workbook(data, file_name);
        if (!institution.empty() || !account_label.empty()) {
            // The owner named where the workbook's rows belong: they then read as that
            // institution's rows rather than as the household's own curated history.
            const std::string label = text::trim(account_label);
            const std::string source = source_for(institution, "workbook", file_name);
            ParsedRows rebuilt;
            for (IncomingTransaction row : result.transactions) {
                // A label of nothing but spaces leaves each row's own account in place, though the
                // source below is still replaced.
                if (!label.empty()) row.account = label;
                // With key "ally" and file "2023.xlsx" every row gets "ally:2023.xlsx"; with only
                // a label given it is "workbook:2023.xlsx".
                row.source = source;
                rebuilt.push_back(row);
            }
            // Only the rows are replaced; whatever else the workbook reader put in the result is
            // returned as it was.
            result.transactions = std::move(rebuilt);
        }
        return result;
    }
    throw ValidationError("Only .csv, .qfx, .qbo, .ofx, and .xlsx files are supported.");
}

}  // namespace quorvanta::ledger
