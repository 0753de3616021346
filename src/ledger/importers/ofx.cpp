// The OFX, QFX and QBO statement reader.

#include "ledger/importers/ofx.hpp"

#include <algorithm>
#include <map>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/importers/csv_reader.hpp"
#include "ledger/importers/import_rules.hpp"
#include "ledger/importers/importers.hpp"
#include "ledger/importers/ofx_tokens.hpp"

namespace quorvanta::ledger {

namespace {

// Matches the upper-case OFX names exactly, so the caller raises the case first. An unknown or
// empty type reads "Account".
std::string account_kind(std::string_view type) {
    static const std::map<std::string_view, std::string_view> kinds = {
        {"CHECKING", "Checking"},
        {"SAVINGS", "Savings"},
        {"MONEYMRKT", "Money market"},
        {"CREDITLINE", "Credit line"},
        {"CREDITCARD", "Credit card"},
        {"INVESTMENT", "Investment"},
        {"CD", "CD"},
    };
    const auto it = kinds.find(type);
    return std::string(it == kinds.end() ? "Account" : it->second);
}

// Works on code points, so white space outside ASCII can be recognised too.
std::string without_white_space(std::string_view value) {
    std::u32string out;
    for (char32_t c : text::to_u32(value)) {
        if (!text::is_space(c)) out.push_back(c);
    }
    return text::from_u32(out);
}

// Counts code points and not bytes, so a multi-byte character is never cut in half. A shorter
// value comes back whole.
std::string last_characters(std::string_view value, std::size_t count) {
    const std::u32string u = text::to_u32(value);
    return text::from_u32(u.size() <= count ? std::u32string_view(u)
                                            : std::u32string_view(u).substr(u.size() - count));
}

// "DIRECT_DEBIT" reads "Direct Debit": each word's first letter upper, the rest lower.
std::string title_words(std::string_view type) {
    std::string out;
    bool in_word = false;
    for (char c : type) {
        if (c == '_') c = ' ';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            out.push_back(in_word ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                  : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        } else {
            out.push_back(c);
        }
        in_word = letter || static_cast<unsigned char>(c) >= 0x80;
    }
    return out;
}

// The posted date: eight leading digits forming a real date; the time and zone after them do
// not matter.
std::string ofx_posted_date(const std::optional<std::string>& value) {
    // The size test comes first because all_of reads eight characters. "20240315120000" gives
    // 2024-03-15.
    if (value && value->size() >= 8 && std::all_of(value->begin(), value->begin() + 8, [](char c) {
            return c >= '0' && c <= '9';
        })) {
        const int year = std::stoi(value->substr(0, 4));
        const int month = std::stoi(value->substr(4, 2));
        const int day = std::stoi(value->substr(6, 2));
        if (is_valid_date(year, month, day)) return format_date(year, month, day);
    }
    // Missing, short and impossible dates all end here; parse_ofx catches the problem and skips
    // only that transaction.
    throw RowProblem("invalid OFX posted date " + value_literal(CellValue::of_optional(value)));
}

// A half-open range of byte offsets into the decoded text, holding what lies between the tags.
struct Block {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Each statement transaction runs from its opening tag to its closing tag, or, in files that
// leave it unclosed, to the next opening tag or the end.
std::vector<Block> statement_blocks(std::string_view text) {
    const auto opens = find_open_tags(text, "STMTTRN");
    const auto closes = find_close_tags(text, "STMTTRN");
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < opens.size(); ++i) {
        const std::size_t begin = opens[i].content;
        const std::size_t next_open = i + 1 < opens.size() ? opens[i + 1].start : text.size();
        // The binary search relies on find_close_tags returning ascending positions. A closing tag
        // found beyond the next opening tag belongs to a later transaction, so this block then
        // ends at that opening tag.
        const auto close = std::lower_bound(closes.begin(), closes.end(), begin);
        const std::size_t end = close != closes.end() && *close < next_open ? *close : next_open;
        // The end must not fall below the begin, since parse_ofx subtracts the two as unsigned
        // sizes.
        blocks.push_back({begin, std::max(begin, end)});
    }
    return blocks;
}

}  // namespace

// Works in two stages: the account's name and fingerprint are settled once from the whole text,
// then each block becomes a transaction or a warning. A bad block is skipped, while a file without
// blocks or without one usable row throws.
ParseResult parse_ofx(std::string_view data, std::string_view file_name,
                      std::string_view institution, std::string_view account_label) {
    const ExportText decoded(data);
    const std::string_view text = decoded.text();

    // Looked up in the whole text, so the first account id and type that have a value apply to
    // every transaction of the file.
    const std::string account_id = ofx_tag_value(text, "ACCTID").value_or("");
    std::string account_type = text::upper(ofx_tag_value(text, "ACCTTYPE").value_or(""));
    // Without a stated type, the tag that encloses the account details tells a card or an
    // investment account.
    if (account_type.empty()) {
        if (find_open_tag(text, "CCACCTFROM")) {
            account_type = "CREDITCARD";
        } else if (find_open_tag(text, "INVACCTFROM")) {
            account_type = "INVESTMENT";
        }
    }

    const Institution* known = find_institution(institution);
    // The empty key has its own entry in INSTITUTIONS, so it is tested separately to keep "Other /
    // existing file" out of account names.
    const std::string institution_name =
        institution.empty() || !known ? std::string("Imported") : std::string(known->name);
    const std::string compact_id = without_white_space(account_id);
    const std::string suffix = account_id.empty() ? "" : " \u2022" + last_characters(compact_id, 4);
    const std::string default_account =
        text::trim(institution_name + " " + account_kind(account_type) + suffix);
    const std::string trimmed_label = text::trim(account_label);
    const std::string row_account = trimmed_label.empty() ? default_account : trimmed_label;

    // The tags are tried in order of preference, and the first one with a value wins.
    std::string financial_institution;
    for (std::string_view tag : {"BANKID", "ORG", "FID"}) {
        if (const auto value = ofx_tag_value(text, tag)) {
            financial_institution = *value;
            break;
        }
    }
    // With an account id the owner's label stays out of the material, so relabelling the account
    // leaves the transaction ids as they were. Without one, the label or default name has to tell
    // accounts apart, and a new label gives new ids.
    const std::string fingerprint_material =
        account_id.empty() ? std::string(institution) + "|" + row_account + "|" + account_type
                           : financial_institution + "|" + account_id + "|" + account_type;
    const std::string fingerprint = crypto::sha256_hex(fingerprint_material).substr(0, 24);

    const auto blocks = statement_blocks(text);
    if (blocks.empty())
        throw ValidationError("The QFX/OFX file contains no statement transactions.");

    // Discover offers both cards and bank accounts; only its card statements get the key under
    // which positive amounts are held for review.
    const std::string classify_as = institution == "discover" && account_type == "CREDITCARD"
                                        ? "discover_card"
                                        : std::string(institution);
    const std::string source = source_for(institution, "ofx", file_name);
    ParseResult result;
    // Counts equal fallback materials within this file, so that identical transactions without a
    // FITID still get different ids.
    std::map<std::string, std::int64_t> occurrences;
    for (std::size_t n = 1; n <= blocks.size(); ++n) {
        const std::string_view block =
            text.substr(blocks[n - 1].begin, blocks[n - 1].end - blocks[n - 1].begin);
        // The number counts blocks and not accepted rows, so it still points to the right place in
        // the file after a skip.
        const std::string label = "Transaction " + std::to_string(n) + ": ";
        IncomingTransaction row;
        try {
            row.posted_date = ofx_posted_date(ofx_tag_value(block, "DTPOSTED"));
            // OFX writes a decimal comma where the locale has one.
            row.amount_cents = read_amount(CellValue::of_optional(ofx_tag_value(block, "TRNAMT")),
                                           /*decimal_comma=*/true);
            if (row.amount_cents == 0) throw RowProblem("amount is zero");
        } catch (const RowProblem& problem) {
            result.warnings.push_back(label + problem.what());
            ++result.skipped;
            continue;
        }

        const std::string type = ofx_tag_value(block, "TRNTYPE").value_or("Transaction");
        const std::string name = ofx_tag_value(block, "NAME").value_or("");
        const std::string memo = ofx_tag_value(block, "MEMO").value_or("");
        const std::string check = ofx_tag_value(block, "CHECKNUM").value_or("");
        row.merchant = !name.empty() ? name : !memo.empty() ? memo : title_words(type);
        // Both texts are kept when they differ; a memo that only repeats the name is not added
        // again.
        if (!name.empty() && !memo.empty() && memo != name) {
            row.raw_description = name + " \u2014 " + memo;
        } else if (!name.empty() || !memo.empty()) {
            row.raw_description = !name.empty() ? name : memo;
        } else {
            row.raw_description = row.merchant;
        }
        row.notes = check.empty() ? "" : "Check " + check;

        const std::string amount = std::to_string(row.amount_cents);
        std::string material;
        // With a FITID the id rests on the fingerprint and that value alone, so a changed name,
        // memo or amount in a later download does not change it.
        if (const auto fitid = ofx_tag_value(block, "FITID")) {
            material = fingerprint + "|" + *fitid;
        } else {
            // Two equal 12.50 purchases on one day share this text and end in "|1" and "|2".
            // Reading the same file again counts them in the same order and gives the same ids.
            const std::string fallback = fingerprint + "|" + row.posted_date + "|" + row.merchant +
                                         "|" + amount + "|" + memo;
            material = fallback + "|" + std::to_string(++occurrences[fallback]);
            result.warnings.push_back(label + "missing FITID; generated a stable fallback ID");
        }

        // No category is passed because none has been read for the row; the category is set
        // afterwards from the kind that comes back.
        const auto classification = reporting_classification_for_import(
            classify_as, row.merchant, std::nullopt, row.amount_cents);
        row.reporting_kind = classification.reporting_kind;
        row.review_reason = classification.review_reason;
        // Transfers stay out of the reports, while refunds only receive a category and still
        // count.
        if (row.reporting_kind == "transfer") {
            row.category = "Transfers";
            row.excluded_from_reports = true;
        } else if (row.reporting_kind == "refund") {
            row.category = "Refunds";
        }
        row.external_id = identity_digest("ofx:", material);
        row.account = row_account;
        row.source = source;
        row.status = "cleared";
        result.transactions.push_back(std::move(row));
    }
    // Blocks were found but each one was skipped, so the first warning is passed on to tell the
    // owner why.
    if (result.transactions.empty()) {
        throw ValidationError("The QFX/OFX file has no importable transactions. " +
                              (result.warnings.empty() ? std::string("No usable rows were found.")
                                                       : result.warnings.front()));
    }
    return result;
}

}  // namespace quorvanta::ledger
