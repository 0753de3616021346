#pragma once
/// The part of the ledger an import run compares its rows with, read once at the start of the
/// run and kept up to date with the rows the run inserts, so that no incoming row costs a query.

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger::import_detail {

/*
** A ledger row as the duplicate checks read it. Its texts point into the window's own store for
** rows read from the ledger, and into the caller's incoming row for rows the run inserted.
*/
struct LedgerRow {
    std::int64_t id = 0;
    std::string_view source;
    std::optional<std::int64_t> account_id;
    std::string_view posted_date;
    std::int64_t day = 0;  ///< day number of `posted_date`
    std::int64_t amount_cents = 0;
    std::string_view merchant;
    std::string_view raw_description;
    std::optional<std::int64_t> duplicate_of_id;
    bool provisional = false;  ///< hand-made, receipt-made or workbook row

    std::string_view description() const;
    bool counted() const { return !duplicate_of_id; }
};

/// Texts kept for as long as the store lives, packed into large blocks.
class TextStore {
public:
    /// A copy of `text` that stays put until the store goes.
    std::string_view keep(std::string_view text);

private:
    static constexpr std::size_t BLOCK_SIZE = 1 << 16;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t left_ = 0;  ///< free bytes at the end of the last block
    char* next_ = nullptr;
};

/*
** Every row dated within a span of days, found by day and amount in id order, plus every import
** identity of the ledger. Rows the run adds are recorded with `add`; nothing else may change
** `transactions` while a window is in use.
*/
class LedgerWindow {
public:
    using Rows = std::vector<const LedgerRow*>;

    /// Reads the rows dated `first_day`..`last_day` (none when `first_day > last_day`).
    LedgerWindow(Db& db, std::int64_t first_day, std::int64_t last_day);

    /// Every row of that day and amount, lowest id first. The span must cover `day`.
    const Rows& on(std::int64_t day, std::int64_t amount_cents) const;
    /// The same, only rows that were in the ledger before the window was read.
    const Rows& earlier_on(std::int64_t day, std::int64_t amount_cents) const;
    /// The same, only hand-made, receipt-made and workbook rows.
    const Rows& provisional_on(std::int64_t day, std::int64_t amount_cents) const;

    /// The lowest id stored under any of the identities, else none.
    std::optional<std::int64_t> identity_owner(std::initializer_list<std::string_view> ids) const;

    /// The row with that id (read from the database when it lies outside the span), else null.
    const LedgerRow* row(std::int64_t id);

    /// The end of the soft-duplicate chain from `id`, as `canonical_transaction_id` walks it.
    std::int64_t canonical(std::int64_t id);

    /// Records a row the run has just inserted under `external_id`. The row's texts must
    /// outlive the window.
    void add(LedgerRow row, const std::string& external_id);
    /// Records the identity of an inserted row whose date is no date (never found by day).
    void add_identity(const std::string& external_id, std::int64_t id);

private:
    struct DayAmount {
        std::int64_t day;
        std::int64_t amount_cents;
        bool operator==(const DayAmount&) const = default;
    };
    struct DayAmountHash {
        std::size_t operator()(const DayAmount& key) const {
            return std::hash<std::int64_t>()(key.day * 1000003 ^ key.amount_cents);
        }
    };
    using Index = std::unordered_map<DayAmount, Rows, DayAmountHash>;

    std::optional<LedgerRow> read_row(const RowView& stored);
    const LedgerRow* keep(const LedgerRow& row, bool earlier);
    static const Rows& find(const Index& index, std::int64_t day, std::int64_t amount_cents);

    std::string_view kept_source(std::string_view source);

    Db& db_;
    TextStore texts_;  ///< the texts of rows read from the ledger, and every identity
    std::unordered_set<std::string_view> sources_;  ///< each source text once
    /// Rows in increasing id order (read by id, then added by the run), found by binary search;
    /// a row that would break the order is kept in `others_` and found through `by_id_`.
    std::deque<LedgerRow> rows_;
    std::deque<LedgerRow> others_;
    std::unordered_map<std::int64_t, const LedgerRow*> by_id_;
    Index all_;
    Index earlier_;
    Index provisional_;
    std::unordered_map<std::string_view, std::int64_t> identities_;
};

}  // namespace quorvanta::ledger::import_detail
