#pragma once
/// The dated data migrations: each brings data of an older profile to its present meaning once,
/// inside start-up's one transaction, and is recorded by name in `app_migrations`.

#include <span>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::app {

/// The two points of start-up where the dated migrations run.
enum class DatedMigrationPhase {
    BEFORE_CASH_ACCOUNT,  ///< after the category steps, before the Cash account is ensured
    AFTER_CASH_ACCOUNT,   ///< after the Cash account, before receipt item de-duplication
};

/// One dated migration: its recorded name and its change.
struct DatedMigration {
    std::string_view name;
    void (*apply)(Db& db, std::string_view name);
};

/// The migrations of a phase, in the order they run.
std::span<const DatedMigration> dated_migrations(DatedMigrationPhase phase);

/*
** Runs each migration of the phase whose name is not yet in `app_migrations`, and records it.
** Runs inside start-up's transaction and never commits, so a failure keeps nothing of the start.
** A migration that meets data it cannot bring over (a constraint it would break, a damaged
** legacy value) stops start-up with StartupError naming the migration; other database failures
** propagate as they are.
*/
void run_dated_migrations(Db& db, DatedMigrationPhase phase);

}  // namespace quorvanta::app
