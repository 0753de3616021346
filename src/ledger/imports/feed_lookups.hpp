#pragma once
/// What a bank feed asks of the ledger before it imports: the account it lands in, the rows
/// already there on one day with one amount, the identity a row was stored under and the
/// latest date of an account. Reads only; the feed's own tables stay with the feed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// A ledger account as a feed sees it.
struct FeedAccount {
    std::int64_t id = 0;
    std::string name;
    std::string kind;
    bool active = false;
};

/// The account with that id, active or not.
std::optional<FeedAccount> feed_account(Db& db, std::int64_t account_id);
/// The active account of that name (compared without regard to case).
std::optional<FeedAccount> active_account_named(Db& db, std::string_view name);

/// The latest posted date of any row of the account.
std::optional<std::string> latest_posted_date(Db& db, std::int64_t account_id);

/// The row stored under that import identity.
std::optional<std::int64_t> transaction_with_external_id(Db& db, std::string_view external_id);

/// True while an import identity waits in the review queue or was dismissed there: the owner's
/// decision, not a later import, settles it.
bool held_for_review(Db& db, std::string_view external_id);

/// A counted row that a feed row may stand for.
struct FeedCandidate {
    std::int64_t id = 0;
    std::string merchant;
};

/// The account's rows that are not soft duplicates, posted on `date` with `amount_cents`, in id
/// order.
std::vector<FeedCandidate> same_day_same_amount_rows(Db& db, std::int64_t account_id,
                                                     std::string_view date,
                                                     std::int64_t amount_cents);

}  // namespace quorvanta::ledger
