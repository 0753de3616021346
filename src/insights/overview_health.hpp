#pragma once
/// The overview's health cards: bank activity, receipt review and backup health.

#include <filesystem>
#include <vector>

#include "core/db.hpp"
#include "insights/backup_status.hpp"
#include "insights/status_cards.hpp"

namespace quorvanta::insights {

/*
** The bank activity card ("banks"): sync errors, overdue automatic connections, pending import
** decisions and waiting downloads, else the last import or whether anything is connected.
** Only reads.
*/
HealthCard bank_activity_card(Db& db);

/// The receipt review card ("receipts"): overlaps, unmatched receipts and drafts. Only reads.
HealthCard receipt_review_card(Db& db);

/*
** The health cards in their order: the bank card when `show_bank_tools`, the receipt card
** always, the backup card when `show_backup_status`. Only reads; the backup files never make it
** fail.
*/
std::vector<HealthCard> overview_health(Db& db, bool show_bank_tools, bool show_backup_status,
                                        const std::filesystem::path& backup_status_path,
                                        const std::filesystem::path& backup_log_path,
                                        double backup_stale_hours = DEFAULT_BACKUP_STALE_HOURS);

}  // namespace quorvanta::insights
