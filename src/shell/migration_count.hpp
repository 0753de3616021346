#pragma once
/// How many dated data migrations the profile records, for the support diagnostics.

#include <cstdint>

#include "core/db.hpp"

namespace quorvanta::shell {

/// The number of rows in app_migrations. Only reads.
std::int64_t recorded_migration_count(Db& db);

}  // namespace quorvanta::shell
