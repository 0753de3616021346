/*
 * Writes ledger rows, splits, closed months and reviewed commitments straight into a test
 * profile's database, and fixes the current date for tests that depend on it. LedgerSeed owns the
 * profile and one connection to it; a Txn describes a row, and add() turns its category name into
 * an id. Writes collect on that connection until commit(), which has to come before another
 * connection can read them. A month is closed after its rows are added. PinnedToday is separate
 * and acts through its scope on the shared clock.
 */
#pragma once
// A real profile seeded through SQL for the report tests, with the clock pinned to a day.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::testing {

/// One ledger row; only what a test sets differs from the defaults of the table.
struct Txn {
    // Arguments are positional, so reaching a later one means spelling out those before it:
    // marking a duplicate takes "auto" and false first, and then the id.
    Txn(std::string date_, std::string merchant_, std::int64_t cents_, std::string category_ = "",
        std::string kind_ = "auto", bool excluded_ = false,
        std::optional<std::int64_t> duplicate_of_ = std::nullopt, std::string notes_ = "")
        : date(std::move(date_)),
          merchant(std::move(merchant_)),
          cents(cents_),
          category(std::move(category_)),
          kind(std::move(kind_)),
          excluded(excluded_),
          duplicate_of(duplicate_of_),
          notes(std::move(notes_)) {}

    std::string date;
    std::string merchant;
    // Signed: income and refunds are positive, spending is negative.
    std::int64_t cents;
    std::string category;  ///< empty: no category
    std::string kind;
    bool excluded;
    // The id that add() returned for the original row; empty for an ordinary row, which stores
    // NULL.
    std::optional<std::int64_t> duplicate_of;
    std::string notes;
};

/// Pins "today" at noon UTC of a date, so the local date is that date, and unpins at the end.
class PinnedToday {
public:
    explicit PinnedToday(const std::string& date) {
        std::tm tm{};
        // Expects YYYY-MM-DD, as the parts are cut out by position. std::tm counts years from 1900
        // and months from 0, so "2024-06-15" becomes 124, 5 and 15.
        tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
        tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
        tm.tm_mday = std::stoi(date.substr(8, 2));
        tm.tm_hour = 12;
        // timegm reads the fields as UTC whatever the machine's time zone is; mktime would read
        // them as local time and could move the instant.
        clock::pin(std::chrono::system_clock::from_time_t(timegm(&tm)));
    }
    // Goes back to no pin at all, not to an earlier one, so pins must not be nested.
    ~PinnedToday() { clock::pin(std::nullopt); }
    // A copy would unpin the clock when it is destroyed, while the first object is still in use.
    PinnedToday(const PinnedToday&) = delete;
    PinnedToday& operator=(const PinnedToday&) = delete;
};

class LedgerSeed {
public:
    LedgerSeed() : db_(profile_.db()) {}

    Db& db() { return *db_; }
    TestProfile& profile() { return profile_; }

    /// The id of a category, created (active, at the end of the order) when missing.
    std::int64_t category(const std::string& name) {
        // Looking the name up first lets many rows share a category and reuses any that the
        // profile already has.
        if (auto id =
                db_->scalar("SELECT id FROM categories WHERE name = :name", {{":name", name}});
            !id.is_null()) {
            return id.as_int();
        }
        db_->execute("INSERT INTO categories (name, display_order) VALUES (:name, 500)",
                     {{":name", name}});
        return db_->last_insert_rowid();
    }

    // Returns the new row's id for use as duplicate_of or in split().
    std::int64_t add(const Txn& t) {
        std::optional<std::int64_t> category_id;
        // Runs before the row is inserted, since it may insert a category itself; afterwards it
        // would change the id returned below. An empty name stays without a value and is stored as
        // NULL.
        if (!t.category.empty()) category_id = category(t.category);
        db_->execute(R"sql(
            INSERT INTO transactions (posted_date, merchant, amount_cents, category_id,
                                      reporting_kind, excluded_from_reports, duplicate_of_id, notes)
            VALUES (:date, :merchant, :cents, :category_id, :kind, :excluded, :duplicate_of,
                    :notes))sql",
                     {{":date", t.date},
                      {":merchant", t.merchant},
                      {":cents", t.cents},
                      {":category_id", category_id},
                      {":kind", t.kind},
                      {":excluded", t.excluded},
                      {":duplicate_of", t.duplicate_of},
                      {":notes", t.notes}});
        return db_->last_insert_rowid();
    }

    // The amount is written as given and is not checked against the transaction, so the caller has
    // to choose parts that fit. A new category name is created on the way.
    void split(std::int64_t transaction_id, const std::string& category_name, std::int64_t cents) {
        db_->execute(R"sql(
            INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
            VALUES (:id, :category_id, :cents))sql",
                     {{":id", transaction_id},
                      {":category_id", category(category_name)},
                      {":cents", cents}});
    }

    /// Records a month as closed; transactions written afterwards in that month reopen it.
    void close(const std::string& month) {
        // The month has the form "2024-03". REPLACE lets a test close a month again after later
        // rows have reopened it.
        db_->execute(R"sql(
            INSERT OR REPLACE INTO month_reconciliations (month, note)
            VALUES (:month, 'Reviewed and closed in Quorvanta'))sql",
                     {{":month", month}});
    }

    /// A monthly commitment with an accepted occurrence on `expected_date`.
    std::int64_t accept_occurrence(const std::string& pattern, const std::string& direction,
                                   const std::string& expected_date,
                                   std::optional<std::int64_t> candidate_id = std::nullopt) {
        db_->execute(R"sql(
            INSERT INTO recurring_commitments (name, merchant_pattern, direction,
                                               expected_amount_cents, tolerance_cents, start_date)
            VALUES ('Covered bill', :pattern, :direction, 5000, 100, '2020-01-01'))sql",
                     {{":pattern", pattern}, {":direction", direction}});
        // Read at once, because the next insert changes the last row id. This id links the review
        // to its commitment and is also what the method returns.
        const std::int64_t commitment = db_->last_insert_rowid();
        // The reviewed amount, tolerance and direction repeat the commitment's own values, so the
        // review matches the terms as they stand. Without a candidate, no transaction is attached.
        db_->execute(R"sql(
            INSERT INTO recurring_occurrence_reviews
                (commitment_id, expected_date, reviewed_expected_amount_cents,
                 reviewed_tolerance_cents, reviewed_direction, candidate_transaction_id, reason)
            VALUES (:commitment, :date, 5000, 100, :direction, :candidate, 'Paid in cash'))sql",
                     {{":commitment", commitment},
                      {":date", expected_date},
                      {":direction", direction},
                      {":candidate", candidate_id}});
        return commitment;
    }

    void commit() {
        // The check allows a call when nothing is pending, so tests may commit more than once.
        if (db_->in_transaction()) db_->commit();
    }

private:
    // Must stay above db_, which is opened from it. Destruction runs in reverse, so the connection
    // closes before the profile goes away.
    TestProfile profile_;
    std::unique_ptr<Db> db_;
};

}  // namespace quorvanta::testing
