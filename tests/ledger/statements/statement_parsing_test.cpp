/*
 * Feeds statement files to the parsers and checks either the fields that come out or the exact
 * sentence a refusal carries. The path under test runs from raw bytes and a file name through
 * parse_statement_file, with the Discover text reader, the history JSON reader and the shared
 * field rules of normalize_statement also called directly. Refusal tests are tables of input and
 * sentence compared as whole strings, so a reworded message fails here. Limits are mostly pinned
 * from both sides, with the last accepted value in one check and a refused one in another. Tests
 * of future dates depend on a pinned clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/crypto.hpp"
#include "ledger/importers/importer_fixtures.hpp"
#include "ledger/statements/discover_text.hpp"
#include "ledger/statements/history_json.hpp"
#include "ledger/statements/statement_files.hpp"
#include "ledger/statements/statement_fixtures.hpp"
#include "support/pinned_clock.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::statement_tests;
using nlohmann::json;
using testing_support::validation_sentence;

namespace {

// Expected for wrong types, fractions, negatives and oversized amounts alike, and also for an
// oversized amount read from Discover text.
constexpr const char* BALANCES =
    "Balances must be nonnegative integer cents; credit balances are not supported yet.";
// One sentence covers three faults: an end before the start, a span over 63 days, and a period
// that has not finished yet. Both end dates count, so 2024-01-06 to 2024-03-08 is 26 + 29 + 8 = 63
// days and passes, while an end one day later does not.
constexpr const char* PERIOD = "Import completed statement periods of at most 63 days.";

TEST(StatementFiles, FixturesReadAsTheirGoldenStatements) {
    const std::pair<const char*, const char*> cases[] = {
        {"discover_2024_01.txt", "discover_2024_01.golden.json"},
        {"discover_2024_02.txt", "discover_2024_02.golden.json"},
        {"history_export.json", "history_export.golden.json"},
    };
    for (const auto& [file, golden] : cases) {
        // The same bytes go to the parser and to the hash below, so file_sha256 must describe the
        // file as it was supplied, not text extracted or re-encoded from it.
        const std::string bytes = read_fixture(file);
        const auto statements = parse_statement_file(file, bytes);
        // Goldens hold no file name or hash. Those two depend on the input file, so they are
        // checked on each statement in the loop that follows.
        EXPECT_EQ(without_file(statements), json::parse(read_fixture(golden))) << file;
        for (const auto& s : statements) {
            EXPECT_EQ(s.filename, file);
            EXPECT_EQ(s.file_sha256, crypto::sha256_hex(bytes)) << file;
        }
    }
}

// Wraps each text fixture in a PDF and expects the text file's own golden, so both formats must
// lead to identical statements. The upper-case .PDF suffix also requires the file type to be
// recognised whatever its case.
TEST(StatementFiles, APdfWithATextLayerReadsLikeItsText) {
    for (const char* name : {"discover_2024_01", "discover_2024_02"}) {
        const std::string pdf = fixture_as_pdf(std::string(name) + ".txt");
        const auto statements = parse_statement_file(std::string(name) + ".PDF", pdf);
        EXPECT_EQ(without_file(statements),
                  json::parse(read_fixture(std::string(name) + ".golden.json")))
            << name;
    }
}

TEST(StatementFiles, HostilePdfsGiveTheOwnersSentenceAndNoStatement) {
    const tiny_pdf::Page statement = {"Discover", "Statement Period 1/6/2024 - 2/5/2024",
                                      "Previous Balance $1.00", "New Balance $2.00"};
    // Serves as a good document to damage: the second case keeps only its first third, which loses
    // the end of the file.
    const std::string readable = tiny_pdf::text_document({statement});
    const std::string unreadable =
        "The PDF could not be read. Use an unlocked bank PDF or the Discover helper.";
    const std::string pages = "Use one statement PDF with at most 30 pages.";
    // The first four inputs cannot be opened or are too costly to expand, the next two are well
    // formed but too long, and the last has a page without text. Page count must win over content:
    // 5000 pages of "x" hold no statement, yet the expected sentence is the one about pages.
    const std::pair<std::string, std::string> cases[] = {
        {tiny_pdf::locked_document({statement}), unreadable},
        {readable.substr(0, readable.size() / 3), unreadable},
        {"%PDF-1.7\n" + std::string(2000, '\0'), unreadable},
        {tiny_pdf::form_bomb(9, 10), unreadable},
        {tiny_pdf::text_document(std::vector<tiny_pdf::Page>(31, statement)), pages},
        {tiny_pdf::text_document(std::vector<tiny_pdf::Page>(5000, {"x"})), pages},
        {tiny_pdf::text_document({{}}),
         "This PDF has no readable text. Use the original bank PDF or the Discover helper; "
         "scanned statements are not guessed."},
    };
    // Failures are labelled by position because the inputs are binary and would be unreadable in
    // the test log.
    int i = 0;
    for (const auto& [bytes, sentence] : cases) {
        EXPECT_EQ(validation_sentence([&] { parse_statement_file("s.pdf", bytes); }), sentence)
            << "case " << i++;
    }
    // Thirty pages is the largest accepted count, against 31 in the table. Every page repeats the
    // same period and balances, and these repeats must collapse into one statement instead of
    // thirty or a refusal for ambiguity.
    EXPECT_EQ(parse_statement_file(
                  "s.pdf", tiny_pdf::text_document(std::vector<tiny_pdf::Page>(30, statement)))
                  .size(),
              1u);
}

TEST(StatementFiles, RefusesWhatIsNoStatementFile) {
    // Size, file type, encoding, JSON syntax, export shape and statement count each have a case.
    // The oversized input is one byte over MAX_BYTES. The nested arrays take only 200,000 bytes,
    // so their depth has to be what refuses them, and it must end in the ordinary invalid JSON
    // sentence, not in an exhausted stack.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"empty.txt", "", "Choose a nonempty statement file no larger than 10 MB."},
        {"big.json", std::string(MAX_BYTES + 1, ' '),
         "Choose a nonempty statement file no larger than 10 MB."},
        {"card.csv", "Date,Description,Amount\n",
         "Choose Discover PDF/text statements or a Quorvanta history JSON export. Transaction "
         "CSVs do not contain statement balances."},
        {"noext", "Discover",
         "Choose Discover PDF/text statements or a Quorvanta history JSON "
         "export. Transaction CSVs do not contain statement balances."},
        {"latin1.txt", "Discover \xE9t\xE9", "Statement text must be UTF-8."},
        {"bad.json", "{\"format\": ", "The statement history JSON is invalid."},
        {"transactions.json", "[{\"date\": \"2024-01-01\"}]",
         "Choose a Quorvanta statement history export, not a transaction export."},
        {"none.json", history_file(json::array()),
         "A history export must contain between 1 and 120 statements."},
        {"many.json", history_file(json(std::vector<json>(121, valid_statement()))),
         "A history export must contain between 1 and 120 statements."},
        {"deep.json", std::string(100000, '[') + std::string(100000, ']'),
         "The statement history JSON is invalid."},
    };
    for (const auto& [name, bytes, sentence] : cases) {
        EXPECT_EQ(validation_sentence([&] { parse_statement_file(name, bytes); }), sentence)
            << name;
    }
    // Upper bound of the count, paired with the refused 121 above. The 120 entries are copies of
    // one statement, so the parser has to return repeated statements as they are and leave them
    // unmerged.
    EXPECT_EQ(parse_statement_file("max.json",
                                   history_file(json(std::vector<json>(120, valid_statement()))))
                  .size(),
              120u);
}

// JSON text may come in any Unicode encoding, with or without a byte-order mark.
TEST(HistoryJson, ReadsEveryUnicodeEncoding) {
    const std::string utf8 = history_file(json::array({valid_statement()}));
    // Builds UTF-16 (width 2) or UTF-32 (width 4) by treating each input byte as one code point.
    // That equals a true conversion only while the fixture is plain ASCII.
    const auto encode = [&](int width, bool little, bool mark) {
        std::string out;
        const auto put = [&](char32_t c) {
            for (int k = 0; k < width; ++k) {
                // Picks which byte of the code point goes out at position k. For 0xFEFF at width
                // 2, little-endian shifts by 0 then 8 and writes FF FE, while big-endian shifts by
                // 8 then 0 and writes FE FF.
                const int shift = 8 * (little ? k : width - 1 - k);
                out += static_cast<char>((c >> shift) & 0xFF);
            }
        };
        if (mark) put(0xFEFF);
        // The cast to unsigned char stops a byte above 0x7F from being sign-extended into a huge
        // code point where char is signed.
        for (const char c : utf8) put(static_cast<unsigned char>(c));
        return out;
    };
    for (const int width : {2, 4}) {
        for (const bool little : {true, false}) {
            for (const bool mark : {true, false}) {
                // Without a mark, the reader has only the position of the zero bytes to tell width
                // and byte order apart.
                EXPECT_EQ(parse_history_json(encode(width, little, mark)).size(), 1u)
                    << width << little << mark;
            }
        }
    }
    EXPECT_EQ(parse_history_json("\xEF\xBB\xBF" + utf8).size(), 1u);
    // The explicit length 6 keeps the embedded zero bytes, which would otherwise end the string
    // early. The bytes are a little-endian mark, the unit 0xD800 and then "x"; a high surrogate
    // must be followed by a low one, so there is no valid UTF-8 for it and the result is nullopt.
    EXPECT_EQ(json_text_as_utf8(std::string("\xFF\xFE\x00\xD8x\x00", 6)), std::nullopt)
        << "a lone surrogate";
}

TEST(NormalizeStatement, RefusesEachRuleWithItsSentenceInOrder) {
    // Fixes today as 2024-06-15, so a period ending on 2024-06-16 is still running. With the real
    // clock that case would stop being refused.
    PinnedClock clock("2024-06-15T12:00:00+00:00");
    // Returns the valid statement with a single field changed, so a refusal can be traced to that
    // field. A discarded JSON value means "remove the key", which keeps a missing field distinct
    // from one holding null.
    const auto with = [](const char* key, json value) {
        json s = valid_statement();
        if (value.is_discarded()) {
            s.erase(key);
        } else {
            s[key] = std::move(value);
        }
        return s;
    };
    const json missing = json::value_t::discarded;
    // Number cases turn on how the JSON library stores them: 1e3 and 100.0 are whole in value but
    // parse as floating point, and true is a boolean, so none counts as integer cents.
    // 18446744073709551615 is the largest unsigned 64-bit value and would become -1 if converted
    // to a signed integer before the range check. 2024-02-30 has the right shape but is no
    // calendar day.
    const std::pair<json, std::string> cases[] = {
        {json::array(), "Each statement must be an object."},
        {with("period_start", "2024-1-06"), "Statement dates must use YYYY-MM-DD."},
        {with("period_end", "2024-02-30"), "Statement dates must use YYYY-MM-DD."},
        {with("period_end", 20240205), "Statement dates must use YYYY-MM-DD."},
        {with("period_start", missing), "Statement dates must use YYYY-MM-DD."},
        {with("period_start", "1899-12-31"), "Choose a statement date in 1900 or later."},
        {with("period_end", "2024-01-05"), PERIOD},
        {with("period_end", "2024-03-09"), PERIOD},
        {[] {
             json s = valid_statement();
             s["period_start"] = "2024-06-10";
             s["period_end"] = "2024-06-16";
             return s;
         }(),
         PERIOD},
        {with("currency", "usd"),
         "Statements must specify USD and an asset or liability balance side."},
        {with("balance_side", "credit"),
         "Statements must specify USD and an asset or liability balance side."},
        {with("institution", "  "), "A statement institution is required."},
        {with("institution", std::string(81, 'x')), "A statement institution is required."},
        {with("account_last4", "12a4"), "The optional account suffix must be four digits."},
        {with("account_last4", 4321), "The optional account suffix must be four digits."},
        {with("opening_balance_cents", 12.5), BALANCES},
        {with("opening_balance_cents", true), BALANCES},
        {with("opening_balance_cents", json::parse("1e3")), BALANCES},
        {with("opening_balance_cents", json::parse("100.0")), BALANCES},
        {with("opening_balance_cents", -1), BALANCES},
        {with("closing_balance_cents", 1000000000001), BALANCES},
        {with("closing_balance_cents", json::parse("18446744073709551615")), BALANCES},
        {with("closing_balance_cents", "12000"), BALANCES},
        {with("summary_change_cents", 1.5), "The statement summary activity is invalid."},
        {with("summary_change_cents", false), "The statement summary activity is invalid."},
        {with("summary_change_cents", 1999),
         "The statement summary totals do not add up to its closing balance."},
    };
    for (const auto& [raw, sentence] : cases) {
        EXPECT_EQ(validation_sentence([&] { normalize_statement(raw); }), sentence) << raw.dump();
    }
}

TEST(NormalizeStatement, AcceptsThePeriodsTheRuleAllows) {
    PinnedClock clock("2024-06-15T12:00:00+00:00");
    json s = valid_statement();
    // Edges of the period rule: a single day that ends on the pinned today, exactly 63 days, and
    // the first date allowed by the 1900 limit.
    for (const auto& [start, end] :
         std::vector<std::pair<std::string, std::string>>{{"2024-06-15", "2024-06-15"},
                                                          {"2024-01-06", "2024-03-08"},
                                                          {"1900-01-01", "1900-01-31"}}) {
        s["period_start"] = start;
        s["period_end"] = end;
        EXPECT_EQ(normalize_statement(s).period_end, end) << start << " " << end;
    }
    // Starts again from the fixture because the loop left its last dates in s.
    s = valid_statement();
    // A negative change is legal as long as opening plus change equals closing; here 10000 - 10000
    // = 0, which also shows that a zero closing balance is accepted.
    s["summary_change_cents"] = -10000;
    s["closing_balance_cents"] = 0;
    s.erase("account_last4");
    const Statement out = normalize_statement(s);
    EXPECT_EQ(out.summary_change_cents, -10000);
    // An absent suffix comes out as an empty string, not as an error.
    EXPECT_EQ(out.account_last4, "");
}

TEST(DiscoverText, ReadsOneExplicitPeriodAndItsBalances) {
    // New Balance stands before Previous Balance and appears twice, so the reader must go by label
    // and not by position, and must accept a repeat with the same amount. The minimum payment is a
    // dollar amount that must not be taken for a balance.
    const Statement s = parse_discover_text(
        "DISCOVER\nBilling Period: 03/06/2024 - 04/05/2024\nCard ending in 9876\n"
        "New Balance $1,234.56\nPrevious Balance $1,000.00\nMinimum Payment $25.00\n"
        "New Balance $1,234.56");
    EXPECT_EQ(s.period_start, "2024-03-06");
    EXPECT_EQ(s.period_end, "2024-04-05");
    // Amounts become integer cents with the thousands comma dropped, so $1,000.00 is 100000 and
    // $1,234.56 is 123456.
    EXPECT_EQ(s.opening_balance_cents, 100000);
    EXPECT_EQ(s.closing_balance_cents, 123456);
    EXPECT_EQ(s.account_last4, "9876");
    EXPECT_EQ(s.institution, "Discover");
    EXPECT_EQ(s.balance_side, "liability");
}

TEST(DiscoverText, RefusesWhatItCannotReadUnambiguously) {
    // These two valid fragments are joined with one faulty or missing part per case, so that part
    // alone explains the refusal.
    const std::string period = "Statement Dates 1/6/2024 - 2/5/2024\n";
    const std::string balances = "Previous Balance $1.00\nNew Balance $2.00\n";
    // Conflicts are refused, never settled by taking the first match: two periods, two suffixes or
    // two different previous balances. "Discovery" must not pass as "Discover". A trailing CR gets
    // its own sentence, apart from the minus sign, the parentheses and the one-digit cents of
    // $1.0, which count as ambiguous. The last two cases read well as text but break the amount
    // and period limits, 1/6 to 3/9 being 64 days.
    const std::pair<std::string, std::string> cases[] = {
        {"Discovery Bank\n" + period + balances,
         "PDF/text statement extraction currently supports Discover card statements."},
        {"Discover\n" + balances,
         "Could not identify one explicit statement period. Use a separate PDF per statement or "
         "the Discover helper."},
        {"Discover\n" + period + "Billing Period 2/6/2024 - 3/5/2024\n" + balances,
         "Could not identify one explicit statement period. Use a separate PDF per statement or "
         "the Discover helper."},
        {"Discover\n" + period + "Account ending in 1111\nCard xxxx 2222\n" + balances,
         "This document appears to contain multiple accounts. Split it by account first."},
        {"Discover\n" + period + "Previous Balance $1.00\nNew Balance $12.34 CR\n",
         "Credit balances are not supported yet. Review this statement manually."},
        {"Discover\n" + period + "Previous Balance: $0.00 CR\nNew Balance $12.34\n",
         "Credit balances are not supported yet. Review this statement manually."},
        {"Discover\n" + period + "Previous Balance -$1.00\nNew Balance $2.00\n",
         "A statement balance is ambiguous or negative. Use the statement summary export."},
        {"Discover\n" + period + "Previous Balance $1.0\nNew Balance $2.00\n",
         "A statement balance is ambiguous or negative. Use the statement summary export."},
        {"Discover\n" + period + "Previous Balance $1.00\nNew Balance ($2.00)\n",
         "A statement balance is ambiguous or negative. Use the statement summary export."},
        {"Discover\n" + period +
             "Previous Balance $1.00\nPrevious Balance $1.50\nNew Balance $2.00\n",
         "Could not identify one unambiguous previous balance."},
        {"Discover\n" + period + "Previous Balance $1.00\n",
         "Could not identify one unambiguous new balance."},
        {"Discover\n" + period + "Previous Balance $100,000,000,000.00\nNew Balance $2.00\n",
         BALANCES},
        {"Discover\nStatement Period 1/6/2024 - 3/9/2024\n" + balances, PERIOD},
    };
    for (const auto& [text, sentence] : cases) {
        EXPECT_EQ(validation_sentence([&] { parse_discover_text(text); }), sentence) << text;
    }
}

TEST(DiscoverText, SameSuffixAndSamePeriodTwiceAreOne) {
    // The two periods differ in zero padding and in the dash, an en dash (E2 80 93) against a
    // hyphen, so they match only after being parsed into dates. A no-break space (C2 A0) and a tab
    // stand between one label and its amount, and the issuer name is in lower case.
    const Statement s = parse_discover_text(
        "discover\nStatement Period 01/06/2024 \xE2\x80\x93 02/05/2024\nAccount ending 4321\n"
        "Statement Period 1/6/2024-2/5/2024\nCard Number xxxx 4321\n"
        "Previous Balance:\xC2\xA0\t $0.00\nNew Balance: $10.00");
    EXPECT_EQ(s.period_start, "2024-01-06");
    EXPECT_EQ(s.account_last4, "4321");
    EXPECT_EQ(s.opening_balance_cents, 0);
    EXPECT_EQ(s.closing_balance_cents, 1000);
}

}  // namespace
