/*
 * Gives the deduplication tests a ledger to fill, run and read back. A test describes rows with
 * chained setters, inserts them through the fixture and keeps the returned row ids. It then runs
 * deduplication on the fixture's connection and reads the links and reconciliation events by those
 * ids. The helpers and the code under test share that one connection. GoogleTest builds a new
 * fixture object for each test, so row ids held in its members are not carried from one test to
 * the next.
 */
#pragma once
// A real profile seeded by SQL, with the reads the deduplication tests check.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/dedupe/dedupe.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::dedupe_test {

/// One transaction to seed, a bank row of no account unless told otherwise; an empty raw
/// description repeats the merchant.
struct Tx {
    // Date, merchant and amount have no sensible default, so they must be given; the setters below
    // change the rest.
    Tx(std::string date_, std::string merchant_, std::int64_t cents_)
        : date(std::move(date_)), merchant(std::move(merchant_)), cents(cents_) {}

    // Returns the object itself so that calls chain on a temporary. The reference dies with that
    // temporary at the end of the full expression, so pass the chain straight to add() or copy it.
    Tx& with_source(std::string value) {
        source = std::move(value);
        return *this;
    }
    Tx& with_account(std::optional<std::int64_t> value) {
        account = value;
        return *this;
    }
    Tx& with_category(std::optional<std::int64_t> value) {
        category = value;
        return *this;
    }
    Tx& with_raw(std::string value) {
        raw = std::move(value);
        return *this;
    }
    Tx& with_notes(std::string value) {
        notes = std::move(value);
        return *this;
    }

    std::string date;
    std::string merchant;
    // Signed: the tests use negative amounts for spending and positive ones for income.
    std::int64_t cents = 0;
    // The part before the colon tells the institution and the rest the file, so two files of one
    // bank share the prefix.
    std::string source = "chase:statement.csv";
    // Unset is stored as SQL NULL, which is not the same as belonging to one of the fixture's two
    // accounts.
    std::optional<std::int64_t> account;
    std::optional<std::int64_t> category;
    std::string raw;
    std::string notes;
};

// Fills the result by position, so the arguments must keep the order in which DedupeResult
// declares its fields.
inline ledger::DedupeResult counts(int repeated_imports, int historical_overlaps,
                                   int split_overlaps) {
    return {repeated_imports, historical_overlaps, split_overlaps};
}

// Equality compares all three fields, which lets a test compare a whole vector of events at once.
struct Event {
    std::int64_t transaction_id = 0;
    std::int64_t score = 0;
    std::string details;

    bool operator==(const Event&) const = default;
};

// GoogleTest finds this by argument lookup and prints readable events when a comparison fails.
inline std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << "{#" << e.transaction_id << ", " << e.score << ", \"" << e.details << "\"}";
}

class DedupeFixture : public ::testing::Test {
protected:
    // Reads profile_, which is already built because it is declared before db_.
    DedupeFixture() : db_(profile_.db()) {
        checking_ = account("Checking");
        savings_ = account("Savings");
    }

    std::int64_t account(const std::string& name) {
        db_->execute("INSERT INTO accounts (name) VALUES (:name)", {{":name", name}});
        return db_->last_insert_rowid();
    }

    // Reuses the row if the profile already holds that name, so a test need not know which
    // categories exist beforehand.
    std::int64_t category(const std::string& name) {
        if (const auto id =
                db_->scalar("SELECT id FROM categories WHERE name = :name", {{":name", name}});
            !id.is_null()) {
            return id.as_int();
        }
        db_->execute("INSERT INTO categories (name) VALUES (:name)", {{":name", name}});
        return db_->last_insert_rowid();
    }

    // Unset account and category become NULL, while empty notes stay an empty string.
    std::int64_t add(const Tx& tx) {
        db_->execute(R"sql(
            INSERT INTO transactions (posted_date, merchant, raw_description, amount_cents,
                                      source, account_id, category_id, notes)
            VALUES (:date, :merchant, :raw, :cents, :source, :account, :category, :notes))sql",
                     {{":date", tx.date},
                      {":merchant", tx.merchant},
                      {":raw", tx.raw.empty() ? tx.merchant : tx.raw},
                      {":cents", tx.cents},
                      {":source", tx.source},
                      {":account", tx.account},
                      {":category", tx.category},
                      {":notes", tx.notes}});
        // Must be read before another insert on this connection, which would replace the value.
        return db_->last_insert_rowid();
    }

    /// A bank row of the checking account from `source`.
    std::int64_t bank(const std::string& date, const std::string& merchant, std::int64_t cents,
                      const std::string& source = "chase:statement.csv") {
        return add(Tx(date, merchant, cents).with_source(source).with_account(checking_));
    }

    // Reads one step of a chain, not its end. NULL becomes nullopt, meaning the row stands for
    // itself.
    std::optional<std::int64_t> link_of(std::int64_t id) {
        return db_->scalar("SELECT duplicate_of_id FROM transactions WHERE id = :id", {{":id", id}})
            .opt_int();
    }

    // Writes the link alone, without the event a deduplication run would record.
    void link(std::int64_t duplicate, std::int64_t canonical) {
        db_->execute("UPDATE transactions SET duplicate_of_id = :c WHERE id = :d",
                     {{":c", canonical}, {":d", duplicate}});
    }

    /// What the owner's restore leaves behind: no link, and the event that remembers it.
    void restore(std::int64_t id) {
        db_->execute("UPDATE transactions SET duplicate_of_id = NULL WHERE id = :id",
                     {{":id", id}});
        db_->execute(R"sql(
            INSERT INTO reconciliation_events (transaction_id, action, score, details)
            VALUES (:id, 'duplicate_restored', 100, 'Restored'))sql",
                     {{":id", id}});
    }

    std::vector<Event> events(const std::string& action) {
        std::vector<Event> out;
        // Ordering by id returns events as they were inserted, so expected lists can rely on that
        // order.
        for (const auto& row : db_->query(R"sql(
                SELECT transaction_id, score, details FROM reconciliation_events
                WHERE action = :action ORDER BY id)sql",
                                          {{":action", action}})) {
            out.push_back(
                {row.integer("transaction_id"), row.integer("score"), row.text("details")});
        }
        return out;
    }

    // The query must yield a single integer that is not NULL.
    std::int64_t count(const std::string& sql) { return db_->scalar(sql).as_int(); }

    // Events are compared by their full text, so this wording must match the recorded details
    // character for character.
    static std::string linked(std::int64_t duplicate, std::int64_t keeper) {
        return "Linked duplicate transaction " + std::to_string(duplicate) + " to canonical " +
               std::to_string(keeper);
    }

    // Keep this order: members are destroyed in reverse, so the connection closes before the
    // profile behind it goes away.
    TestProfile profile_;
    std::unique_ptr<Db> db_;
    std::int64_t checking_ = 0;
    std::int64_t savings_ = 0;
};

}  // namespace quorvanta::dedupe_test
