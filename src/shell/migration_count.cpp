/*
 * Runs one COUNT query per call and keeps no result between calls.
 */
#include "shell/migration_count.hpp"

namespace quorvanta::shell {

std::int64_t recorded_migration_count(Db& db) {
    return db.scalar("SELECT COUNT(*) FROM app_migrations").as_int();
}

}  // namespace quorvanta::shell
