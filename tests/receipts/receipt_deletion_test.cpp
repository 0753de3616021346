/*
 * Checks receipt deletion from the typed confirmation to the last audit entry, through the delete
 * page and against real files in a temporary profile. Tests seed rows with the fixture helpers,
 * commit, post the deletion, then compare the flash, the tables and the receipt folder. They cover
 * what goes with a receipt, what a linked bank transaction keeps, which conditions refuse the
 * deletion, and that a failure midway restores database and file together. The last test ties the
 * temporary file names used during a deletion to the startup recovery that must recognise them.
 */
#include "receipts/deletion/receipt_deletion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "receipts/receipt_records.hpp"
#include "receipts/store/receipt_recovery.hpp"
#include "receipts_fixture.hpp"
#include "shell/audit.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using ::testing::HasSubstr;

// The text that replaces receipt data inside audit JSON. The tests compare against it exactly, so
// it has to stay equal to what the deletion writes.
constexpr const char* SCRUBBED = "[deleted receipt evidence]";

// Seeds receipts and their related rows directly through db, but deletes through the web client,
// so the page's checks and redirects are exercised too. seed_receipt() commits by itself.
// seed_line() and link() do not, so a test commits after using them and before it posts.
class ReceiptDeletion : public ::testing::Test {
protected:
    TestProfile profile;
    TestClient client = profile.client();
    std::unique_ptr<Db> db = profile.db();
    // The app's own receipt folder, so the tests see the same files the deletion moves and
    // removes.
    fs::path folder = profile.app().config().path("RECEIPT_DIR");

    void SetUp() override { client.get("/receipts"); }

    /// A stored receipt; with `provisional`, complete details that make a pending payment.
    std::pair<std::int64_t, std::string> seed_receipt(const std::string& body = "groceries",
                                                      bool provisional = false) {
        // Writes a real file into the folder. The stored name, not "till slip.png", is what the
        // receipt row holds and what this helper returns along with the id.
        const StoredFile stored = store_upload({"till slip.png", png_bytes(body)}, folder);
        ReceiptDetails details;
        details.raw_text = "MILK 3.00";
        // The pending payment needs the merchant, date and total as well as the create_provisional
        // flag below, so both are switched together.
        if (provisional) {
            details.merchant = "Corner Grocer";
            details.purchase_date = "2024-03-05";
            details.total_cents = 1250;
        }
        PaymentDefaults defaults;
        defaults.create_provisional = provisional;
        const auto id = create_receipt(*db, stored, details, defaults).first;
        db->commit();
        return {id, stored.path};
    }
    std::int64_t seed_line(std::int64_t receipt_id, const std::string& name) {
        // The price is fixed at 300 cents, which the split tests rely on when they allocate -300
        // to a line.
        db->execute(R"sql(INSERT INTO receipt_items (receipt_id, raw_name, normalized_name,
            line_total_cents) VALUES (:r, :n, lower(:n), 300))sql",
                    {{":r", receipt_id}, {":n", name}});
        return db->last_insert_rowid();
    }
    // Which category comes back does not matter; the splits just need an id that exists.
    std::int64_t category() { return db->scalar("SELECT id FROM categories LIMIT 1").as_int(); }
    // Sets both sides of the link: the receipt points at the transaction, and the transaction
    // carries the stored file name. The deletion has to clear the second one when it keeps the
    // transaction.
    void link(std::int64_t receipt_id, std::int64_t transaction_id, const std::string& file) {
        db->execute("UPDATE receipts SET transaction_id = :t, status = 'matched' WHERE id = :r",
                    {{":t", transaction_id}, {":r", receipt_id}});
        db->execute("UPDATE transactions SET receipt_path = :p WHERE id = :t",
                    {{":p", file}, {":t", transaction_id}});
    }
    web::Response remove(std::int64_t receipt_id, const std::string& typed = "DELETE") {
        return client.post("/receipts/" + std::to_string(receipt_id) + "/delete",
                           {{"delete_confirmation", typed}});
    }
    // Returns the whole page as HTML, so expected texts must be written in escaped form, for
    // example &apos; for an apostrophe.
    std::string flashed(const web::Response& res) { return client.follow(res).body; }
    // Reads the first value of any query as an integer, so it also serves to fetch a single id.
    std::int64_t count(const std::string& sql, const Params& params = {}) {
        return db->scalar(sql, params).as_int();
    }
    // Counts whatever lies directly in the folder, under any name, so a leftover tombstone shows
    // up as an extra entry.
    std::size_t folder_entries() {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
    }
};

TEST_F(ReceiptDeletion, AnythingButTypedDeleteChangesNothing) {
    const auto [id, file] = seed_receipt();
    // Near misses on purpose: wrong case, nothing, extra words and one letter short. Case and
    // completeness matter, while spaces around the word are accepted, as the next test shows.
    for (const char* typed : {"delete", "", "DELETE it", "DELET"}) {
        const auto res = remove(id, typed);
        EXPECT_EQ(res.header("Location"), "/receipts/" + std::to_string(id)) << typed;
        EXPECT_THAT(flashed(res),
                    HasSubstr("Type DELETE to confirm removal of the receipt and its original "
                              "file."))
            << typed;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), 1);
    EXPECT_TRUE(fs::exists(folder / file));
    // Even with the right word, an unknown id is answered with 404 and not with a redirect.
    EXPECT_EQ(remove(999).status, 404);
}

TEST_F(ReceiptDeletion, AnUnlinkedReceiptGoesWithItsFileLinesCapturesAndAuditEntries) {
    const auto [id, file] = seed_receipt();
    const auto line = seed_line(id, "Milk");
    // Price observations are audited under the id of the receipt line, not of the receipt, so the
    // deletion has to look up the lines to find this entry.
    record_audit(*db, "price_observation", line, "created");
    record_audit(*db, "receipt", id, "created", nlohmann::json{{"file_path", file}});
    db->execute(R"sql(INSERT INTO web_receipt_captures (token, retailer, source_url, download_dir,
        status, receipt_id, expires_at) VALUES ('t', 'Target', 'https://www.target.com/orders', '',
        'captured', :r, '2001-01-01T00:00:00+00:00'))sql",
                {{":r", id}});
    db->commit();

    // The padding is deliberate: the word is trimmed before it is compared.
    const auto res = remove(id, "  DELETE ");
    EXPECT_EQ(res.header("Location"), "/receipts");
    EXPECT_THAT(flashed(res),
                HasSubstr("Receipt and original file removed. No ledger transaction was changed."));
    EXPECT_EQ(folder_entries(), 0u);  // neither the file nor a tombstone is left
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_items"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM web_receipt_captures"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reconciliation_events WHERE receipt_id IS NOT NULL"), 0);
    // Both seeded entries are gone, and the single one left is the record of the deletion itself,
    // which names neither file nor product.
    const auto entries = db->query(
        "SELECT * FROM audit_log WHERE entity_type IN "
        "('receipt', 'price_observation')");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text("action"), "deleted");
    EXPECT_EQ(entries[0].text("details"), "Unlinked receipt evidence was deleted.");
}

// The bank's transaction stays, loses the file, and keeps only audit entries that no longer
// reveal it; splits made from the receipt's lines keep their money and lose the link.
TEST_F(ReceiptDeletion, ALinkedBankTransactionIsKeptAndItsAuditEntriesScrubbed) {
    const auto [id, file] = seed_receipt();
    const auto bank = seed_transaction(*db, -1250, "2024-03-05", "CORNER GROCER");
    // Never linked to the receipt, though an audit entry below mentions its file. It shows that
    // the scrub goes by transaction and not by a search for the file name.
    const auto other = seed_transaction(*db, -500, "2024-03-06", "ELSEWHERE");
    link(id, bank, file);
    const auto milk = seed_line(id, "Milk");
    // The two splits add up to the bank amount: -300 - 950 = -1250. Just the first one comes from
    // a receipt line, so just that one may change.
    db->execute(R"sql(INSERT INTO transaction_splits (transaction_id, category_id, amount_cents,
        receipt_item_id, notes) VALUES (:t, :c, -300, :i, 'Milk'), (:t, :c, -950, NULL, 'rest'))sql",
                {{":t", bank}, {":c", category()}, {":i", milk}});
    // This action exists because of the receipt, so the entry is expected to vanish altogether
    // instead of being scrubbed.
    record_audit(*db, "transaction", bank, "receipt_category_updated", std::nullopt,
                 nlohmann::json{{"category", "Groceries"}});
    // One entry with several cases for the scrub: the file name under an unrelated key, the same
    // name nested in a list and padded with spaces, another file under the same key, and text read
    // from the receipt.
    record_audit(*db, "transaction", bank, "updated",
                 nlohmann::json{{"receipt_path", nullptr}, {"notes", file}},
                 nlohmann::json{{"history", {{{"receipt_path", " " + file + " "}}}},
                                {"receipt_path", "someone-else.png"},
                                {"raw_text", "MILK 3.00"}},
                 "Attached " + file);
    record_audit(
        *db, "transaction_splits", bank, "saved", std::nullopt,
        nlohmann::json{{"splits",
                        {{{"receipt_item_id", milk}, {"notes", "Milk"}, {"amount_cents", -300}},
                         {{"receipt_item_id", nullptr}, {"notes", "rest"}}}}});
    record_audit(*db, "transaction", other, "updated", std::nullopt,
                 nlohmann::json{{"receipt_path", file}}, "Attached " + file);
    db->commit();

    const auto res = remove(id);
    EXPECT_THAT(flashed(res), HasSubstr("The linked ledger transaction was preserved."));
    const auto tx = db->query_one("SELECT * FROM transactions WHERE id = :id", {{":id", bank}});
    ASSERT_TRUE(tx);
    EXPECT_TRUE((*tx)["receipt_path"].is_null());
    const auto splits = db->query(
        "SELECT * FROM transaction_splits WHERE transaction_id = :t ORDER BY id", {{":t", bank}});
    ASSERT_EQ(splits.size(), 2u);
    EXPECT_TRUE(splits[0]["receipt_item_id"].is_null());
    EXPECT_EQ(splits[0].integer("amount_cents"), -300);
    // The original note held the product name, so it is replaced by a neutral one, while the
    // amount stays and the split total still fits the transaction.
    EXPECT_EQ(splits[0].text("notes"), "Receipt-derived allocation (receipt deleted)");
    EXPECT_EQ(splits[1].text("notes"), "rest");

    // Fetches the bank transaction's entry for one action, or nothing if it was deleted. The id is
    // bound as text, as in the other audit look-ups here.
    const auto bank_audit = [&](const std::string& action) {
        return db->query_one(
            "SELECT * FROM audit_log WHERE entity_type = 'transaction' AND entity_id = :id "
            "AND action = :a",
            {{":id", std::to_string(bank)}, {":a", action}});
    };
    EXPECT_FALSE(bank_audit("receipt_category_updated"));
    const auto updated = bank_audit("updated");
    ASSERT_TRUE(updated);
    const auto before = nlohmann::json::parse(updated->text("before_json"));
    const auto after = nlohmann::json::parse(updated->text("after_json"));
    EXPECT_EQ(before["notes"], file);  // not a metadata key, so kept
    // Found although it sits inside a list and has spaces around it, so the scrub walks nested
    // values and trims before comparing.
    EXPECT_EQ(after["history"][0]["receipt_path"], SCRUBBED);
    // The key alone is not enough: a path is replaced when it names the deleted file, and this one
    // names another.
    EXPECT_EQ(after["receipt_path"], "someone-else.png");
    // Replaced whatever it says, since raw text comes from the receipt and has no file name to
    // compare.
    EXPECT_EQ(after["raw_text"], SCRUBBED);
    EXPECT_EQ(updated->text("details"),
              "Receipt attachment details deleted; transaction audit retained.");
    // Parsing the stored text and writing it again with audit_json gives the same string, so a
    // scrubbed entry keeps the log's usual format.
    EXPECT_EQ(updated->text("after_json"), audit_json(after));

    const auto split_audit = db->query_one(
        "SELECT * FROM audit_log WHERE entity_type = 'transaction_splits' AND entity_id = :id",
        {{":id", std::to_string(bank)}});
    const auto split_after = nlohmann::json::parse(split_audit->text("after_json"));
    // Within the list the scrub works per split: the one holding the deleted line's id loses id
    // and note, and the one without an id keeps its note.
    EXPECT_TRUE(split_after["splits"][0]["receipt_item_id"].is_null());
    EXPECT_EQ(split_after["splits"][0]["notes"], SCRUBBED);
    EXPECT_EQ(split_after["splits"][1]["notes"], "rest");
    EXPECT_EQ(split_audit->text("details"), "Receipt-derived split audit (receipt deleted).");

    // A transaction that never carried this receipt is outside the scrub.
    const auto unrelated = db->query_one(
        "SELECT * FROM audit_log WHERE entity_type = 'transaction' AND entity_id = :id",
        {{":id", std::to_string(other)}});
    EXPECT_EQ(unrelated->text("details"), "Attached " + file);
    EXPECT_EQ(nlohmann::json::parse(unrelated->text("after_json"))["receipt_path"], file);
}

TEST_F(ReceiptDeletion, APendingPaymentTheReceiptMadeGoesWithIt) {
    const auto [id, file] = seed_receipt("provisional", /*provisional=*/true);
    const auto payment =
        db->scalar("SELECT transaction_id FROM receipts WHERE id = :id", {{":id", id}});
    // Stops here if no payment was created, because the conversion to an integer below needs a
    // value.
    ASSERT_FALSE(payment.is_null());
    record_audit(*db, "transaction", payment.as_int(), "created", std::nullopt,
                 nlohmann::json{{"receipt_path", file}});
    db->commit();

    const auto res = remove(id);
    EXPECT_THAT(flashed(res), HasSubstr("Its pending receipt-created payment was also removed."));
    // The pending payment was the one transaction in this profile, so nothing may remain.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'transaction'"), 0);
    EXPECT_EQ(
        db->query_one("SELECT details FROM audit_log WHERE action = 'deleted'")->text("details"),
        "Receipt evidence and its pending provisional payment were deleted.");
}

TEST_F(ReceiptDeletion, AProvisionalPaymentFoldedIntoTheBankRowIsDeleted) {
    const auto [id, file] = seed_receipt("folded", /*provisional=*/true);
    const auto provisional =
        db->scalar("SELECT transaction_id FROM receipts WHERE id = :id", {{":id", id}}).as_int();
    const auto bank = seed_transaction(*db, -1250, "2024-03-06", "CORNER GROCER 0042");
    // Linking by hand to the bank row marks the provisional payment as a duplicate of it. From
    // then on two transactions stem from one purchase, and just the bank's own may outlive the
    // receipt.
    manually_link_receipt(*db, id, bank);
    record_audit(*db, "transaction", provisional, "linked_duplicate");
    db->commit();
    // A precondition, not the result under test: unless the provisional row points at the bank
    // row, the checks after the deletion prove nothing about folded payments.
    ASSERT_EQ(
        count("SELECT duplicate_of_id FROM transactions WHERE id = :id", {{":id", provisional}}),
        bank);

    remove(id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = :id", {{":id", provisional}}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = :id", {{":id", bank}}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'transaction' AND "
                    "entity_id = :id",
                    {{":id", std::to_string(provisional)}}),
              0);
}

// Clears one obstacle after another on the same receipt. A sent observation refuses first, then a
// second transaction holding the same file, and with both out of the way the deletion goes
// through.
TEST_F(ReceiptDeletion, LiveSharingEntriesAndOtherAttachmentsRefuseTheDeletion) {
    const auto [id, file] = seed_receipt();
    const auto line = seed_line(id, "Milk");
    db->execute(R"sql(INSERT INTO plovek_contribution_outbox (receipt_item_id, contribution_id,
        product_name, store_name, store_postal_code, observed_date, price_cents, payload_json,
        payload_sha256, status, approved_at) VALUES (:i, 'c-1', 'milk', 'Corner', '12345',
        '2024-03-05', 300, '{}', 'x', 'sent', '2024-03-05'))sql",
                {{":i", line}});
    const auto outbox = db->last_insert_rowid();
    record_audit(*db, "plovek_contribution", outbox, "sent");
    db->commit();

    auto res = remove(id);
    // This refusal leads to the outbox, where the user can act on it, and not back to the receipt
    // as the others do.
    EXPECT_EQ(res.header("Location"), "/cartwhistle-contributions#outbox");
    EXPECT_THAT(flashed(res), HasSubstr("Withdraw or discard this receipt&apos;s Cartwhistle "
                                        "observations before deleting its evidence."));
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), 1);

    // A withdrawn entry no longer blocks the deletion. Its row stays for now and has to disappear
    // with the receipt at the end.
    db->execute("UPDATE plovek_contribution_outbox SET status = 'withdrawn'");
    const auto elsewhere = seed_transaction(*db, -100, "2024-01-01", "OTHER");
    // A transaction the receipt is not linked to now carries the same file. Deleting the file
    // would leave that transaction pointing at nothing.
    db->execute("UPDATE transactions SET receipt_path = :p WHERE id = :t",
                {{":p", file}, {":t", elsewhere}});
    db->commit();
    res = remove(id);
    EXPECT_EQ(res.header("Location"), "/receipts/" + std::to_string(id));
    EXPECT_THAT(flashed(res), HasSubstr("This file is also attached elsewhere. Unlink the other "
                                        "attachment before deleting it."));
    EXPECT_TRUE(fs::exists(folder / file));

    db->execute("UPDATE transactions SET receipt_path = NULL WHERE id = :t", {{":t", elsewhere}});
    db->commit();
    remove(id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), 0);
    // The withdrawn row and its audit entry go too, as both refer to a line that no longer exists.
    EXPECT_EQ(count("SELECT COUNT(*) FROM plovek_contribution_outbox"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'plovek_contribution'"), 0);
}

// A failure at any write inside the deletion leaves receipt, file, ledger and audit log as they
// were: the database rolls back and the tombstone goes back under the stored name.
TEST_F(ReceiptDeletion, AFailureAtAnyStepPutsEverythingBack) {
    // A label for failure messages, paired with the trigger clause that makes this step fail. A
    // new kind of write in the deletion needs its own pair here to be covered.
    const std::pair<const char*, const char*> failing_steps[] = {
        {"clearing the payment's file", "BEFORE UPDATE ON transactions"},
        {"detaching splits", "BEFORE UPDATE ON transaction_splits"},
        {"deleting audit entries", "BEFORE DELETE ON audit_log"},
        {"scrubbing audit entries", "BEFORE UPDATE ON audit_log"},
        {"deleting the receipt row", "BEFORE DELETE ON receipts"},
        {"auditing the deletion", "BEFORE INSERT ON audit_log"},
    };
    // SQLite fires these triggers per affected row, so the seeded data must give each step a row
    // to touch: a payment with the file, a split on the line, a receipt entry to delete and a
    // transaction entry to scrub. Without one of them its step would pass untested.
    const auto [id, file] = seed_receipt();
    const auto bank = seed_transaction(*db, -1250, "2024-03-05", "CORNER GROCER");
    link(id, bank, file);
    const auto line = seed_line(id, "Milk");
    db->execute(R"sql(INSERT INTO transaction_splits (transaction_id, category_id, amount_cents,
        receipt_item_id) VALUES (:t, :c, -1250, :i))sql",
                {{":t", bank}, {":c", category()}, {":i", line}});
    record_audit(*db, "receipt", id, "created");
    record_audit(*db, "transaction", bank, "updated", std::nullopt,
                 nlohmann::json{{"receipt_path", file}});
    db->commit();
    const auto audit_before = count("SELECT COUNT(*) FROM audit_log");

    for (const auto& [step, when] : failing_steps) {
        // RAISE(ABORT) makes the statement fail with this message, which the page must then show,
        // proving that the deletion stopped at the intended write.
        db->execute_script(std::string("CREATE TRIGGER fail_step ") + when +
                           " BEGIN SELECT RAISE(ABORT, 'the disk went away'); END;");
        const auto res = remove(id);
        EXPECT_EQ(res.header("Location"), "/receipts/" + std::to_string(id)) << step;
        EXPECT_THAT(flashed(res), HasSubstr("the disk went away")) << step;
        // The name is reused on the next pass, so the trigger must go before another is created,
        // and before the final deletion that has to succeed.
        db->execute_script("DROP TRIGGER fail_step;");
        EXPECT_TRUE(fs::exists(folder / file)) << step;
        // Together with the check above, one entry means the file is back under its stored name
        // and no tombstone lies beside it.
        EXPECT_EQ(folder_entries(), 1u) << step;
        EXPECT_EQ(count("SELECT COUNT(*) FROM receipt_items"), 1) << step;
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM transactions WHERE receipt_path = :p", {{":p", file}}), 1)
            << step;
        EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_splits WHERE receipt_item_id = :i",
                        {{":i", line}}),
                  1)
            << step;
        // An unchanged count covers both directions: no old entry was lost and no "deleted" entry
        // was left for a deletion that did not happen.
        EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), audit_before) << step;
    }
    // With no trigger in place the same receipt can be deleted, so the refusals above came from
    // the triggers and not from the seeded data.
    remove(id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), 0);
    EXPECT_EQ(folder_entries(), 0u);
}

TEST_F(ReceiptDeletion, UnsafeStoredFilesAreRefusedAndAMissingFileIsNoObstacle) {
    const auto [id, file] = seed_receipt();
    // The first path climbs out of the folder. The second stays below it but has a directory part,
    // and is refused as well: a stored name must be a plain file name.
    const std::pair<const char*, const char*> unsafe[] = {
        {"../x.png", "The stored receipt path is unsafe; no data was deleted."},
        {"sub/x.png", "The stored receipt path is unsafe; no data was deleted."},
    };
    for (const auto& [stored, sentence] : unsafe) {
        db->execute("UPDATE receipts SET file_path = :p WHERE id = :id",
                    {{":p", stored}, {":id", id}});
        db->commit();
        EXPECT_THAT(flashed(remove(id)), HasSubstr(sentence)) << stored;
    }
    const std::string link_name = "link.png";
    // The link has a plain name inside the folder, so it passes the path check and reaches the
    // separate test for symbolic links. It points at the real receipt file, which must still be
    // there afterwards.
    fs::create_symlink(folder / file, folder / link_name);
    db->execute("UPDATE receipts SET file_path = :p WHERE id = :id",
                {{":p", link_name}, {":id", id}});
    db->commit();
    EXPECT_THAT(flashed(remove(id)),
                HasSubstr("The stored receipt is a symbolic link; no data was deleted."));
    EXPECT_TRUE(fs::exists(folder / file));

    // Removing a symbolic link leaves its target alone, so the real file is removed separately.
    // After that the row names a valid file that no longer exists.
    fs::remove(folder / link_name);
    fs::remove(folder / file);
    db->execute("UPDATE receipts SET file_path = :p WHERE id = :id", {{":p", file}, {":id", id}});
    db->commit();
    // The user gets the usual success message even though there was no file to remove; otherwise
    // such a receipt could not be deleted at all.
    EXPECT_THAT(flashed(remove(id)), HasSubstr("Receipt and original file removed."));
    EXPECT_EQ(count("SELECT COUNT(*) FROM receipts"), 0);
}

// A deletion stopped between the rename and the commit is finished or reversed at the next
// start only if the recovery recognises the tombstones the deletion makes.
TEST(DeletionTombstone, IsRecognisedByTheStartupRecovery) {
    const std::string stored = "0123456789abcdef0123456789abcdef.pdf";
    const std::string first = deletion_tombstone_name(stored);
    // The original name must be recoverable from the tombstone alone, extension included, because
    // that is what recovery needs to put the file back.
    EXPECT_EQ(tombstone_stored_name(first), stored) << first;
    // Two calls for the same stored name differ, so a tombstone left by an earlier attempt does
    // not collide with a new one.
    EXPECT_NE(deletion_tombstone_name(stored), first);
}

}  // namespace
}  // namespace quorvanta::receipts
