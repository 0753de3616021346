#pragma once
/// The profile database's schema: the schema script, the in-place upgrades of older profiles'
/// tables, and the record of the dated data migrations.

#include <string_view>

#include "core/db.hpp"

namespace quorvanta::shell {

/// The whole schema script (schema.sql, embedded at build time).
extern const std::string_view SCHEMA;

/// The points of start-up at which tables of older profiles gain their missing columns and
/// indexes, in the order start-up reaches them.
enum class SchemaStage {
    SCRIPT,                    ///< the schema script, category merges, SimpleFIN comparison columns
    ACCOUNT_FLAGS,             ///< account institution, side, inclusion and reconciliation columns
    ACCOUNT_ORDER,             ///< account order, legacy snapshot key, planning notes
    ITEM_CATEGORIES,           ///< receipt item products and categories, commitment dates
    PROVENANCE_AND_REPORTING,  ///< receipt and item provenance, evidence, reporting columns
    QUEUE_AND_SCHEDULES,       ///< review-queue reporting columns, bank-sync schedules
    SOURCE_FINGERPRINT_INDEX,  ///< the unique index of receipt item source fingerprints
};

/// Adds what the tables of an older profile lack at that stage. Never commits.
void upgrade_schema(Db& db, SchemaStage stage);

/// Whether a data migration of that name has been recorded in app_migrations.
bool is_migration_recorded(Db& db, std::string_view name);
/// Records a data migration as applied. Never commits.
void record_migration(Db& db, std::string_view name);

}  // namespace quorvanta::shell
