#pragma once
/// The migrations that give older ledgers today's reporting meaning: legacy item provenance,
/// explicit reporting kinds (transfers, bond sales, refunds), past months closed as an upgrade
/// baseline, and the default essential categories.

#include "core/db.hpp"

namespace quorvanta::app::migrations {

/*
** Recomputes `legacy_item_provenance`: workbook rows, and imported grocery rows with notes that
** were merged from the workbook's item history. Never commits.
*/
void migrate_legacy_item_provenance(Db& db);

/*
** Gives rows their explicit reporting kind: ambiguous Discover credits go back to excluded
** transfers, transfers and card payments become `transfer`, bond proceeds `asset_sale`, and
** merchant refunds `refund` in the category of the one purchase they clearly return (else
** "Refunds"). Logs each decision in `reconciliation_events`. Never commits.
*/
void migrate_reporting_kinds(Db& db);

/*
** Closes every finished month with counted activity that is not closed yet, with the upgrade
** baseline note, so that an upgraded household keeps its averages. Text that is not a
** "YYYY-MM" month is left alone. Never commits.
*/
void migrate_explicit_month_reconciliation(Db& db);

/// Marks the default essential categories when the household has chosen none. Never commits.
void migrate_default_essential_categories(Db& db);

}  // namespace quorvanta::app::migrations
