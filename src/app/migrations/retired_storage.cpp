#include "app/migrations/retired_storage.hpp"

#include <string>

#include "app/migrations/migration_support.hpp"
#include "shell/audit.hpp"

namespace quorvanta::app::migrations {

// Table names below come from the fixed lists of the header, never from input.

void migrate_retire_flyer_cache(Db& db) {
    for (const std::string_view table : RETIRED_FLYER_CACHE_TABLES) {
        if (table_exists(db, table)) db.execute("DELETE FROM \"" + std::string(table) + "\"");
    }
}

void migrate_remove_retired_bank_provider(Db& db, std::string_view migration_name) {
    std::string counts;
    for (const std::string_view table : RETIRED_BANK_PROVIDER_TABLES) {
        if (!table_exists(db, table)) continue;
        const std::string quoted = "\"" + std::string(table) + "\"";
        const std::int64_t rows = db.scalar("SELECT COUNT(*) FROM " + quoted).as_int();
        if (!counts.empty()) counts += ", ";
        counts += std::string(table) + "=" + std::to_string(rows);
        db.execute("DROP TABLE " + quoted);
    }
    // In the pattern the underscore stands for any one character, as it always has.
    db.execute("DELETE FROM app_settings WHERE key LIKE 'teller_%'");
    const int settings = db.changes();
    record_audit(db, "app_migration", migration_name, "provider_removed", std::nullopt,
                 std::nullopt,
                 "Removed retired bank-provider storage (" +
                     (counts.empty() ? std::string("no legacy tables") : counts) + "); removed " +
                     std::to_string(settings) + " public setting(s).");
}

}  // namespace quorvanta::app::migrations
