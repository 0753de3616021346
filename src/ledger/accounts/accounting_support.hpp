#pragma once
/// Small pieces the account modules share: the account row, today's date, and
/// the savepoint that makes a multi-step write all or nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/db.hpp"

namespace quorvanta::ledger::detail {

/// The whole `accounts` row, or std::nullopt when there is none.
std::optional<Row> account_row(Db& db, std::int64_t account_id);

/// Today's local date, "YYYY-MM-DD".
std::string today();

/*
** Runs `work` inside a savepoint: when it throws, everything it wrote is undone before the
** exception goes on, so a failure part-way never leaves half a change in the caller's
** transaction. A transaction is begun first when none is open; it is left open either way.
*/
template <class Work>
auto all_or_nothing(Db& db, Work&& work) -> decltype(work()) {
    if (!db.in_transaction()) db.begin();
    db.execute_script("SAVEPOINT account_change");
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            db.execute_script("RELEASE account_change");
        } else {
            auto result = work();
            db.execute_script("RELEASE account_change");
            return result;
        }
    } catch (...) {
        // Some failures end the whole transaction on their own; then there is
        // nothing to undo.
        if (db.in_transaction()) {
            db.execute_script("ROLLBACK TO account_change; RELEASE account_change");
        }
        throw;
    }
}

}  // namespace quorvanta::ledger::detail
