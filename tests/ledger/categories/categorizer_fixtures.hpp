/*
 * Writes rows with direct inserts, so a test can set up states such as soft duplicates or legacy
 * provenance column by column. A transaction starts as a plain value from txn, is adjusted through
 * copies and reaches the database in Ledger::add. The inserting helpers return row ids that feed
 * later calls, and none of those inserts is followed by a commit here, so a test commits when
 * another connection must see the rows. The comparison helpers at the end work on any suggestion
 * type with the right members.
 */
#pragma once
/// A small ledger on the full profile schema for the categoriser tests, with
/// helpers to add transactions, events, receipts and items by name.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "app/init_db.hpp"
#include "core/db.hpp"
#include "ledger/categories/categories.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::testing_support {

/// The date `offset` days from 2024-05-10.
inline std::string day_at(int offset) {
    using namespace std::chrono;
    // Going through sys_days makes the arithmetic cross month ends correctly: offset -2 gives
    // 2024-05-08 and offset -40 gives 2024-03-31.
    const year_month_day date{sys_days{year{2024} / 5 / 10} + days{offset}};
    // A date takes ten characters plus the terminator, so 16 leaves some room.
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return out;
}

/// One transaction to add; the defaults make a curated, hand-made row of -42.17 on day 0.
struct TransactionSeed {
    std::string merchant;
    // Absent means uncategorised and is stored as NULL.
    std::optional<std::string> category;
    int day = 0;  ///< offset from 2024-05-10
    std::int64_t amount_cents = -4217;
    std::string source = "manual";
    bool excluded = false;
    bool legacy_item_provenance = false;
    // Set to another transaction's id to make this row a soft duplicate of it.
    std::optional<std::int64_t> duplicate_of_id;

    // Returns a changed copy and leaves the original alone, so calls can be chained on a
    // temporary, as in txn("Joe Coffee").cents(-550).from("csv:a.csv"), and a shared seed can be
    // varied.
    TransactionSeed cents(std::int64_t amount) const {
        auto out = *this;
        out.amount_cents = amount;
        return out;
    }
    TransactionSeed from(std::string text) const {
        auto out = *this;
        out.source = std::move(text);
        return out;
    }
};

/// A hand-made row at `merchant`, in `category` (none when absent), `day` days from 2024-05-10.
inline TransactionSeed txn(std::string merchant, std::optional<std::string> category = {},
                           int day = 0) {
    TransactionSeed out;
    out.merchant = std::move(merchant);
    out.category = std::move(category);
    out.day = day;
    return out;
}

// Owns its connection in both cases: one constructor opens a database inside the temporary
// directory, the other takes over a connection handed to it.
class Ledger {
public:
    /// A fresh database of its own with the full profile schema.
    Ledger() : db_(Db::open(dir_.path() / "finance.db")) { app::init_db(*db_, "Test"); }
    /// Works on a connection to an existing profile.
    explicit Ledger(std::unique_ptr<Db> db) : db_(std::move(db)) {}

    Db& db() { return *db_; }

    /// The id of an active category of that name, created when missing.
    std::int64_t category(const std::string& name) {
        // Finding before creating lets many rows name the same category and share one id.
        return ledger::get_or_create_category(*db_, name).value();
    }

    std::int64_t add(const TransactionSeed& t) {
        // Resolved before the insert, because creating a category may itself insert a row and the
        // id returned at the end must be the transaction's.
        const std::optional<std::int64_t> category_id =
            t.category ? std::optional<std::int64_t>(category(*t.category)) : std::nullopt;
        db_->execute(R"sql(
            INSERT INTO transactions (posted_date, merchant, amount_cents, category_id, source,
                                      excluded_from_reports, legacy_item_provenance,
                                      duplicate_of_id)
            VALUES (:date, :merchant, :amount, :category_id, :source, :excluded, :legacy,
                    :duplicate_of_id))sql",
                     {{":date", day_at(t.day)},
                      {":merchant", t.merchant},
                      {":amount", t.amount_cents},
                      {":category_id", category_id},
                      {":source", t.source},
                      {":excluded", t.excluded},
                      {":legacy", t.legacy_item_provenance},
                      {":duplicate_of_id", t.duplicate_of_id}});
        return db_->last_insert_rowid();
    }

    // Sets only the transaction and the action; the remaining columns take their schema defaults.
    void event(std::int64_t transaction_id, const std::string& action) {
        db_->execute(R"sql(
            INSERT INTO reconciliation_events (transaction_id, action) VALUES (:id, :action))sql",
                     {{":id", transaction_id}, {":action", action}});
    }

    std::int64_t receipt(const std::optional<std::string>& merchant) {
        db_->execute(R"sql(
            INSERT INTO receipts (file_path, file_sha256, original_filename, merchant)
            VALUES (:path, :sha, 'receipt.png', :merchant))sql",
                     {{":path", std::to_string(++receipts_) + ".png"},
                      {":sha", std::to_string(receipts_)},
                      {":merchant", merchant}});
        return db_->last_insert_rowid();
    }

    // The raw name is filled with the normalised one and each item costs 100 cents, as callers
    // choose only the name, category, category source and product.
    std::int64_t item(std::int64_t receipt_id, const std::string& normalized_name,
                      const std::optional<std::string>& category,
                      const std::string& category_source = "",
                      std::optional<std::int64_t> product_id = std::nullopt) {
        // The parameter hides the method of the same name, hence the explicit this->. As with
        // transactions, the category is settled before the insert so the returned id is the
        // item's.
        const std::optional<std::int64_t> category_id =
            category ? std::optional<std::int64_t>(this->category(*category)) : std::nullopt;
        db_->execute(R"sql(
            INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, category_id,
                                       category_source, line_total_cents, product_id)
            VALUES (:receipt_id, :name, :name, :category_id, :source, 100, :product_id))sql",
                     {{":receipt_id", receipt_id},
                      {":name", normalized_name},
                      {":category_id", category_id},
                      {":source", category_source},
                      {":product_id", product_id}});
        return db_->last_insert_rowid();
    }

    std::int64_t product(const std::string& canonical_name, bool active = true) {
        db_->execute(R"sql(
            INSERT INTO products (canonical_name, active) VALUES (:name, :active))sql",
                     {{":name", canonical_name}, {":active", active}});
        return db_->last_insert_rowid();
    }

    // Takes the id returned by product, so the product has to be added first.
    void alias(const std::string& alias_name, std::int64_t product_id) {
        db_->execute(R"sql(
            INSERT INTO product_aliases (alias_name, product_id) VALUES (:alias, :product))sql",
                     {{":alias", alias_name}, {":product", product_id}});
    }

private:
    // Declared before the connection, since the path is needed to open the database and members
    // are destroyed in reverse, which closes the database before its directory is removed.
    TempDir dir_;
    std::unique_ptr<Db> db_;
    // Grows with each receipt and so keeps the made-up paths and hashes distinct within one
    // ledger.
    int receipts_ = 0;
};

/// What a test expects of a suggestion, printable in failure messages.
struct Expected {
    std::string category;
    int score = 0;
    std::string method;
    int evidence = 0;
};

// Works for any type with category_name, score, method and evidence_count. For Expected, whose
// members are named differently, the non-template overload below is chosen.
template <class Suggestion>
std::string describe(const std::optional<Suggestion>& s) {
    if (!s) return "nothing";
    return s->category_name + " " + std::to_string(s->score) + " by " + s->method + " from " +
           std::to_string(s->evidence_count);
}

// Uses the same wording as the template above, so expected and actual values line up in a failure
// message.
inline std::string describe(const std::optional<Expected>& e) {
    if (!e) return "nothing";
    return e->category + " " + std::to_string(e->score) + " by " + e->method + " from " +
           std::to_string(e->evidence);
}

template <class Suggestion>
bool same(const std::optional<Suggestion>& s, const std::optional<Expected>& e) {
    // If either side is empty, they match only when both are; past this line both hold a value and
    // can be dereferenced.
    if (!s || !e) return !s && !e;
    return s->category_name == e->category && s->score == e->score && s->method == e->method &&
           s->evidence_count == e->evidence;
}

}  // namespace quorvanta::testing_support
