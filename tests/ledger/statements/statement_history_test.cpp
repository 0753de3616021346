/*
 * Takes statement uploads through staging, preview and approval against a test ledger, then checks
 * the reconciliations, dated balances, audit entry and stored evidence that result. Staging turns
 * the uploads into one batch known by a token. The preview is worked out from the staged
 * statements and the current ledger, and approval takes the token, the chosen row indexes and a
 * coverage flag. Approval goes through only while the digest kept with the batch still matches a
 * new preview, so the tests change the ledger between the two steps to provoke refusals. Dates and
 * amounts are picked so that each row shows a known mix of action, warnings and gaps.
 */
#include "ledger/statements/statement_history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/crypto.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "ledger/importers/importer_fixtures.hpp"
#include "ledger/reconciliation/month_close_fixture.hpp"
#include "ledger/reconciliation/reconciliation.hpp"
#include "ledger/statements/history_store.hpp"
#include "ledger/statements/statement_fixtures.hpp"
#include "ledger/statements/statement_preview.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::statement_tests;
using nlohmann::json;
using testing_support::validation_sentence;

namespace {

// Runs from 2023-12-06 through 2024-01-05 and goes from 1,000.00 to 1,234.56.
const char* const JANUARY = "discover_2024_01.txt";
// Starts on 2024-01-06, the day after January's statement ends, so the two leave no gap between
// them.
const char* const FEBRUARY = "discover_2024_02.txt";

// The statement history of one Discover card (a liability) whose January and February
// statements chain: 1,000.00 -> 1,234.56 -> 980.10.
class StatementHistory : public ::testing::Test {
protected:
    // Gives the card the one posting that each fixture statement needs to come out even. What is
    // owed moves against the sign of the posting: January rises by 123456 - 100000 = 23456, so its
    // charge is -23456. February moves by 98010 - 123456 = -25446, so its posting is +25446.
    // Changing either amount turns the reconciled rows below into drafts.
    void SetUp() override {
        card = ledger.account("Discover it", "liability");
        // Staging compares the account's institution with the one in the statements, so the card
        // has to be a Discover account before anything is uploaded.
        ledger.db().execute("UPDATE accounts SET institution = 'Discover' WHERE id = :id",
                            {{":id", card}});
        charge("2023-12-20", -23456);
        charge("2024-01-20", 25446);
        // Committed so that the begin and rollback around each round of the stale-preview test
        // undo that round and leave these postings in place.
        ledger.commit();
    }

    // Negative cents raise what is owed on the card, positive cents lower it.
    void charge(const char* date, std::int64_t cents) {
        ledger.txn({.posted_date = date, .amount_cents = cents, .account = "Discover it"});
    }

    // Pairs the file name with its bytes. Both matter later: the name goes into the notes and the
    // evidence, and the bytes are what the digest is taken from.
    static StatementUpload fixture(const char* name) { return {name, read_fixture(name)}; }

    // The statements must arrive as a JSON array. Callers with a single statement write
    // json::array({...}), because plain braces around one JSON value may copy that value instead
    // of wrapping it.
    static StatementUpload history(const char* name, const json& statements) {
        return {name, history_file(statements)};
    }

    // Replaces the period and the balances and leaves the rest of valid_statement() alone, so
    // statements made here agree on institution, side, currency and card digits and can be staged
    // together.
    static json statement(const char* start, const char* end, std::int64_t opening,
                          std::int64_t closing) {
        json s = valid_statement();
        s["period_start"] = start;
        s["period_end"] = end;
        s["opening_balance_cents"] = opening;
        s["closing_balance_cents"] = closing;
        return s;
    }

    // Returns the token by which the other steps find the batch.
    std::string stage(const std::vector<StatementUpload>& files) {
        return stage_history(ledger.db(), card, files);
    }

    // Computes the preview afresh from the staged statements and the ledger as it stands now, so a
    // change made after staging shows up in the rows.
    json preview_of(const std::string& token) {
        const auto staged = staged_history(ledger.db(), token);
        EXPECT_TRUE(staged.has_value());
        return preview_history(ledger.db(), card, staged->statements);
    }

    std::int64_t count(const std::string& sql) { return ledger.count(sql); }

    month_close_tests::Ledger ledger;
    std::int64_t card = 0;
};

TEST_F(StatementHistory, ChainedStatementsSaveTwoReconciliationsAndThreeBoundaries) {
    // February goes in first to show that rows follow the period start and not the upload order.
    const std::string token = stage({fixture(FEBRUARY), fixture(JANUARY)});
    EXPECT_EQ(token.size(), 43u);
    const json preview = preview_of(token);
    ASSERT_EQ(preview["rows"].size(), 2u);
    EXPECT_EQ(preview["rows"][0]["period_start"], "2023-12-06") << "ordered by start";
    for (const json& row : preview["rows"]) {
        // The preview takes no coverage flag, so this is the action a row gets if coverage is
        // confirmed at approval.
        EXPECT_EQ(row["action"], "reconciled") << row.dump();
        EXPECT_EQ(row["warnings"], json::array()) << row.dump();
    }
    EXPECT_EQ(preview["rows"][0]["activity_cents"], -23456);
    EXPECT_EQ(preview["gaps"], json::array());

    // The selection is out of order and names row 1 twice. Both statements are still saved once,
    // and the audit entry below lists the indexes as [0, 1].
    const HistoryImportCounts counts = approve_history(ledger.db(), token, {1, 0, 1}, true);
    EXPECT_EQ(counts.reconciled, 2);
    EXPECT_EQ(counts.draft, 0);
    // Two statements have four boundaries, but January's closing and February's opening fall on
    // the same day, 2024-01-05, which leaves three balances.
    EXPECT_EQ(counts.balances, 3);

    const auto batch = ledger.db().query_one(
        "SELECT id, status, imported_at FROM statement_history_imports WHERE token = :t",
        {{":t", token}});
    EXPECT_EQ(batch->text("status"), "imported");
    EXPECT_FALSE(batch->text("imported_at").empty());
    const std::string source = "Historical statement import #" + batch->text("id");
    const auto saved =
        ledger.db().query("SELECT * FROM account_statement_reconciliations ORDER BY period_end");
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].text("status"), "reconciled");
    // With coverage confirmed, postings count as imported up to the end of the statement period.
    EXPECT_EQ(saved[0].text("imported_through"), "2024-01-05");
    EXPECT_EQ(saved[0].text("source"), source);
    // The digest is taken over the raw fixture bytes, which ties the saved reconciliation to the
    // exact file uploaded.
    EXPECT_EQ(saved[0].text("notes"), "Discover \xC2\xB7 discover_2024_01.txt \xC2\xB7 SHA256 " +
                                          crypto::sha256_hex(read_fixture(JANUARY)) +
                                          "\nPosted transaction coverage confirmed at import.");
    // An opening balance is dated the day before its period starts, so the period from 2023-12-06
    // puts 100000 on 2023-12-05. A closing balance is dated on the period's last day.
    const std::pair<const char*, std::int64_t> boundaries[] = {
        {"2023-12-05", 100000}, {"2024-01-05", 123456}, {"2024-02-05", 98010}};
    for (const auto& [date, cents] : boundaries) {
        const auto balance = balance_snapshot(ledger.db(), card, date);
        ASSERT_TRUE(balance.has_value()) << date;
        EXPECT_EQ(balance->integer("balance_cents"), cents) << date;
        EXPECT_EQ(balance->text("source"), source);
        EXPECT_THAT(balance->text("notes"),
                    ::testing::StartsWith("Statement boundary from reconciliation #"));
    }
    // Compared as one string, so key order and spacing count as well as the values.
    EXPECT_EQ(ledger.db()
                  .scalar("SELECT after_json FROM audit_log WHERE entity_type = "
                          "'statement_history_import' AND action = 'imported'")
                  .as_text(),
              R"({"account_id": )" + std::to_string(card) +
                  R"(, "balances": 3, "draft": 0, "reconciled": 2, "selected": [0, 1]})");

    // The first approval used the token up, so a second one cannot save the same statements again.
    EXPECT_EQ(validation_sentence([&] { approve_history(ledger.db(), token, {0}, true); }),
              "This preview expired or was already imported. Upload the files again.");
}

// Stages January and March without February. January comes out even, while March claims no change
// although the ledger has a posting of -100 in its period, so March has a difference of -100 and
// stays a draft whatever the coverage.
TEST_F(StatementHistory, OnlyConfirmedCoverageWithoutDifferenceIsReconciled) {
    charge("2024-02-20", -100);  // March's statement below does not know of it.
    const json march = statement("2024-02-06", "2024-03-05", 98010, 98010);
    for (const bool coverage : {true, false}) {
        SCOPED_TRACE(coverage);
        // Without these two deletions the second round would find January saved by the first, and
        // a statement already saved is refused at approval.
        ledger.db().execute("DELETE FROM account_statement_reconciliations");
        ledger.db().execute("DELETE FROM account_balance_snapshots");
        const std::string token =
            stage({fixture(JANUARY), history("march.json", json::array({march}))});
        const json preview = preview_of(token);
        EXPECT_EQ(preview["rows"][1]["action"], "draft");
        EXPECT_EQ(preview["rows"][1]["difference_cents"], -100);
        // The gap runs from the day after January's end to the day before March's statement
        // starts.
        EXPECT_EQ(preview["gaps"], json::array({"2024-01-06 through 2024-02-05"}));
        // With coverage, January is reconciled and March is a draft. Without it both are drafts,
        // since even a statement without difference needs the confirmation.
        const HistoryImportCounts counts = approve_history(ledger.db(), token, {0, 1}, coverage);
        EXPECT_EQ(counts.reconciled, coverage ? 1 : 0);
        EXPECT_EQ(counts.draft, coverage ? 1 : 2);
        // Drafts save their boundaries too. The two statements share no date, so the balances fall
        // on 2023-12-05, 2024-01-05, 2024-02-05 and 2024-03-05.
        EXPECT_EQ(counts.balances, 4);
        const auto notes = ledger.db().scalar(
            "SELECT notes FROM account_statement_reconciliations WHERE period_end = '2024-03-05'");
        EXPECT_THAT(notes.as_text(),
                    ::testing::EndsWith(
                        coverage ? "Posted transaction coverage confirmed at import."
                                 : "Posted transaction coverage still needs confirmation."));
        // The coverage date depends on the confirmation and not on the status: March is a draft in
        // both rounds, yet has the date set when coverage was confirmed.
        EXPECT_EQ(count("SELECT count(*) FROM account_statement_reconciliations WHERE "
                        "imported_through IS NULL"),
                  coverage ? 0 : 2);
    }
}

// Prepares the ledger so that five uploaded rows each meet a chosen obstacle, then checks that
// approval refuses the rows that are saved or in conflict.
TEST_F(StatementHistory, PreviewMarksSavedOverlappingAndUnchainedStatements) {
    // Same period and balances as the January fixture, which makes that row a repeat and not a
    // conflict, even though the saved one is a draft.
    save_statement_reconciliation(ledger.db(), card, "2023-12-06", "2024-01-05", std::nullopt,
                                  100000, 123456, "draft");
    // Same period as the February fixture but a closing balance of 5 instead of 98010, hence a
    // conflict.
    save_statement_reconciliation(ledger.db(), card, "2024-01-06", "2024-02-05", std::nullopt,
                                  123456, 5, "draft");
    save_balance(ledger.db(), card, "2024-03-05", 1, "manual");
    ledger.close("2024-04");
    // The third statement opens at 98000 where February closes at 98010, which breaks the chain.
    // The last two share 2024-04-01 through 2024-04-10, so both are marked as overlapping.
    const std::string token =
        stage({fixture(JANUARY), fixture(FEBRUARY),
               history("more.json", {statement("2024-02-06", "2024-03-05", 98000, 98000),
                                     statement("2024-03-20", "2024-04-10", 1, 2),
                                     statement("2024-04-01", "2024-04-30", 3, 4)})});
    const json rows = preview_of(token)["rows"];
    ASSERT_EQ(rows.size(), 5u);
    const std::pair<const char*, std::vector<std::string>> expected[] = {
        {"already_saved", {"Existing statement preserved."}},
        {"conflict", {"Conflicts with an existing statement. Review it in Reconciliation first."}},
        {"conflict",
         {"Opening balance does not match the preceding statement's closing balance.",
          "Saved balance on 2024-03-05 differs; it will be preserved. Review that balance "
          "separately."}},
        {"conflict",
         {"Uploaded statement periods overlap. Remove the conflicting file and preview again."}},
        {"conflict",
         {"Uploaded statement periods overlap. Remove the conflicting file and preview again."}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["action"], expected[i].first) << i;
        EXPECT_EQ(rows[i]["warnings"], json(expected[i].second)) << i;
    }
    EXPECT_EQ(rows[0]["existing"]["closing_balance_cents"], 123456);
    EXPECT_EQ(rows[4]["closed_months"], json::array({"2024-04"}));
    // Boundary 1 is the closing one, dated 2024-03-05, where the manual balance of 1 was saved
    // above.
    EXPECT_EQ(rows[2]["boundaries"][1]["existing"]["balance_cents"], 1);

    for (const std::int64_t index : {0, 1, 2}) {
        EXPECT_EQ(validation_sentence([&] { approve_history(ledger.db(), token, {index}, true); }),
                  "Existing or conflicting statements cannot be overwritten by this import.")
            << index;
    }
    // Rows are numbered 0 to 4, so 5 lies just past the end. An index outside the rows gets the
    // same answer as an empty selection.
    for (const std::vector<std::int64_t>& selected :
         {std::vector<std::int64_t>{}, std::vector<std::int64_t>{5},
          std::vector<std::int64_t>{-1}}) {
        EXPECT_EQ(validation_sentence([&] { approve_history(ledger.db(), token, selected, true); }),
                  "Choose at least one statement to import.");
    }
}

// A differing saved balance by itself gives a warning and does not stop the row from being
// reconciled.
TEST_F(StatementHistory, ABoundaryBalanceAlreadySavedIsKeptAndClosedMonthsAreNamed) {
    save_balance(ledger.db(), card, "2024-01-05", 777, "manual", "typed");
    // January's statement starts in December, so its period touches both of these closed months.
    ledger.close("2023-12");
    ledger.close("2024-01");
    const std::string token = stage({fixture(JANUARY)});
    const json row = preview_of(token)["rows"][0];
    EXPECT_EQ(row["action"], "reconciled");
    EXPECT_EQ(
        row["warnings"],
        json::array({"Saved balance on 2024-01-05 differs; it will be preserved. Review that "
                     "balance separately.",
                     "Adding this proof reopens closed months for review: 2023-12, 2024-01."}));
    // Of the two boundaries, just 2023-12-05 is written, because 2024-01-05 already holds the
    // typed 777.
    EXPECT_EQ(approve_history(ledger.db(), token, {0}, true).balances, 1);
    EXPECT_EQ(balance_snapshot(ledger.db(), card, "2024-01-05")->integer("balance_cents"), 777);
    // Approval reopened both months, as the warning announced.
    EXPECT_EQ(ledger.closed_months(), "");
}

// The digest covers the whole preview. Several of these changes leave January's row as it was, for
// example a posting on 2024-01-10, yet approving January alone is refused.
TEST_F(StatementHistory, AnyChangeAfterThePreviewRefusesTheApprovalUntilRefreshed) {
    const std::vector<std::function<void()>> changes = {
        [&] { charge("2024-01-10", -5); },
        [&] { ledger.db().execute("UPDATE transactions SET amount_cents = amount_cents - 1"); },
        [&] { save_balance(ledger.db(), card, "2024-02-05", 98010, "manual"); },
        [&] { ledger.close("2024-01"); },
        [&] {
            // Starts inside February's period and ends with it, so it clashes with that row and
            // leaves January free to be approved after the refresh.
            save_statement_reconciliation(ledger.db(), card, "2024-01-10", "2024-02-05",
                                          std::nullopt, 1, 1, "draft");
        },
        [&] {
            // A new account name alters no amount, but it still makes the preview stale.
            ledger.db().execute("UPDATE accounts SET name = 'Renamed card' WHERE id = :id",
                                {{":id", card}});
        },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        // Each round runs in its own transaction and is rolled back at the end, so every change
        // meets the same starting ledger.
        ledger.db().begin();
        const std::string token = stage({fixture(JANUARY), fixture(FEBRUARY)});
        changes[i]();
        // Counted after the change, because one of the changes saves a reconciliation itself.
        const auto reconciliations =
            count("SELECT count(*) FROM account_statement_reconciliations");
        EXPECT_EQ(validation_sentence([&] { approve_history(ledger.db(), token, {0}, false); }),
                  "The ledger, balances, or reconciliation changed after this preview. Refresh the "
                  "preview before importing.");
        EXPECT_EQ(count("SELECT count(*) FROM account_statement_reconciliations"), reconciliations);
        // A refresh keeps the batch and its token: the preview is rebuilt from the same staged
        // statements and its digest replaces the old one.
        const auto staged = staged_history(ledger.db(), token);
        replace_preview_digest(
            ledger.db(), staged->id,
            preview_digest(preview_history(ledger.db(), card, staged->statements)));
        EXPECT_NO_THROW(approve_history(ledger.db(), token, {0}, false));
        ledger.db().rollback();
    }
}

// Each case breaks one condition, and the sentence shows which check answered. A single bad file
// refuses the whole upload, even beside a good one.
TEST_F(StatementHistory, StagingRefusesWhatIsNotOneAccountsHistory) {
    const std::int64_t checking = ledger.account("Checking");
    const std::int64_t archived = ledger.account("Old card", "liability");
    ledger.db().execute("UPDATE accounts SET active = 0 WHERE id = :id", {{":id", archived}});
    const std::int64_t other_bank = ledger.account("Citi card", "liability");
    ledger.db().execute("UPDATE accounts SET institution = 'Citi' WHERE id = :id",
                        {{":id", other_bank}});
    json other_card = statement("2024-02-06", "2024-03-05", 98010, 98010);
    other_card["account_last4"] = "9999";
    // The card digits are emptied so that the institution, and not another card number, is what
    // disagrees with January.
    json other_institution = other_card;
    other_institution["account_last4"] = "";
    other_institution["institution"] = "Chase";
    const std::vector<StatementUpload> one = {fixture(JANUARY)};
    // Half the limit plus one: each file fits alone, but two together exceed it. With a limit of
    // 10 that would be 6 + 6 = 12.
    const std::string big(MAX_BYTES / 2 + 1, 'x');
    // The counts sit just past their limits: 25 files against 24, and 100 + 21 = 121 statements
    // against 120. Those 121 are identical, so the limit applies before repeats are merged. The
    // oversized files hold no readable statement and still get the size sentence.
    const std::tuple<std::int64_t, std::vector<StatementUpload>, std::string> cases[] = {
        {archived, one, "Choose an active account."},
        {999, one, "Choose an active account."},
        {card, {}, "Import up to 24 files totaling no more than 10 MB at a time."},
        {card, std::vector<StatementUpload>(25, fixture(JANUARY)),
         "Import up to 24 files totaling no more than 10 MB at a time."},
        {card,
         {{"a.txt", big}, {"b.txt", big}},
         "Import up to 24 files totaling no more than 10 MB at a time."},
        {card,
         {fixture(JANUARY), {"notes.csv", "a,b\n"}},
         "notes.csv: Choose Discover PDF/text statements or a Quorvanta history JSON export. "
         "Transaction CSVs do not contain statement balances."},
        {card, {{"broken.json", "{"}}, "broken.json: The statement history JSON is invalid."},
        {card,
         {history("a.json", json(std::vector<json>(100, valid_statement()))),
          history("b.json", json(std::vector<json>(21, valid_statement())))},
         "Import at most 120 statements at a time."},
        {checking, one,
         "These statements do not match the selected account's asset/liability type."},
        {card,
         {fixture(JANUARY), history("c.json", json::array({other_card}))},
         "Import statement history for one institution and account at a time."},
        {card,
         {fixture(JANUARY), history("c.json", json::array({other_institution}))},
         "Import statement history for one institution and account at a time."},
        {other_bank, one, "Choose the Discover account for these statements."},
    };
    for (const auto& [account, files, sentence] : cases) {
        EXPECT_EQ(validation_sentence([&] { stage_history(ledger.db(), account, files); }),
                  sentence);
    }
    EXPECT_EQ(count("SELECT count(*) FROM statement_history_imports"), 0);
}

// Three uploads give two statements, because the export is sent twice, but the file list and the
// ZIP keep all three in upload order.
TEST_F(StatementHistory, RepeatedStatementsAreStagedOnceWithEveryFileKeptAsEvidence) {
    const StatementUpload export_file =
        history("export.json", json::array({statement("2024-02-06", "2024-03-05", 98010, 98010)}));
    const std::vector<StatementUpload> files = {export_file, fixture(JANUARY), export_file};
    const std::string token = stage(files);
    EXPECT_EQ(staged_history(ledger.db(), token)->statements.size(), 2u);
    const auto row = ledger.db().query_one(
        "SELECT filenames, content FROM statement_history_imports WHERE token = :t",
        {{":t", token}});
    EXPECT_EQ(row->text("filenames"), R"(["export.json","discover_2024_01.txt","export.json"])");

    const std::string zip_bytes = (*row)["content"].as_text();
    zip_error_t error;
    zip_error_init(&error);
    // The zero leaves the buffer with the caller and libzip reads straight from it, so zip_bytes
    // has to outlive the open archive.
    zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zip_get_num_entries(zip, 0), 3);
    // The position in front keeps the two copies of export.json apart inside the archive.
    const char* names[] = {"01-export.json", "02-discover_2024_01.txt", "03-export.json"};
    for (zip_uint64_t i = 0; i < 3; ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, i, 0, &stat);
        EXPECT_STREQ(stat.name, names[i]);
        EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
        // stat.size is the uncompressed length, so one read fills the whole string.
        std::string content(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(zip, i, 0);
        zip_fread(file, content.data(), stat.size);
        zip_fclose(file);
        EXPECT_EQ(content, files[i].second) << names[i];
    }
    zip_close(zip);
}

}  // namespace
