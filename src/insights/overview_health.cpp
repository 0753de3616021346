/*
 * Condenses the state of bank imports, receipts and backups into cards with a state, a short value
 * and a line of detail. The bank and receipt cards follow one scheme: open work gives "attention"
 * with its total, finished activity gives "ok", and nothing to report gives "neutral".
 * overview_health picks which cards appear and fixes their order.
 */
#include "insights/overview_health.hpp"

#include <string>

#include "bank/bank_sync_sources.hpp"
#include "bank/simplefin_health.hpp"
#include "ledger/imports/review_queue.hpp"
#include "receipts/receipt_page_sources.hpp"
#include "receipts/receipt_records.hpp"

namespace quorvanta::insights {

// Tests its cases from most to least pressing, and the first match decides the card. An open
// problem therefore hides the time of the last import, even when that import succeeded.
HealthCard bank_activity_card(Db& db) {
    const bank::BrowserConnectionHealth browser = bank::browser_connection_health(db);
    const bank::SimpleFinHealth simplefin = bank::simplefin_health(db);
    const std::int64_t pending = ledger::pending_import_review_count(db);
    // Browser and SimpleFIN errors are merged into one number, so the detail line does not tell
    // them apart.
    const std::int64_t sync_errors =
        browser.errors + simplefin.connection_errors + simplefin.account_errors;
    // With 3 sync errors, 1 overdue connection, 3 pending decisions and no waiting downloads this
    // is 7, and the detail line has three parts.
    const std::int64_t attention =
        sync_errors + simplefin.overdue + pending + browser.waiting_downloads;
    // The comparison is by text, so both sources need the same timestamp form for the later time
    // to win. An empty string sorts first, so `latest` is empty just when neither source has a
    // sync time.
    const std::string latest = std::max(browser.latest_sync_at, simplefin.latest_sync_at);

    HealthCard card{.key = "banks", .label = "Bank activity", .href = "/data-sources"};
    card.attention_count = attention;
    if (attention > 0) {
        std::string detail;
        const auto part = [&](std::int64_t count, std::string text) {
            // Zero counts are left out, and the separator is added only once some text stands
            // before it.
            if (count == 0) return;
            if (!detail.empty()) detail += " \u00b7 ";
            detail += text;
        };
        part(sync_errors, counted(sync_errors, "sync error"));
        part(simplefin.overdue, counted(simplefin.overdue, "automatic connection") + " overdue");
        part(pending, counted(pending, "import decision"));
        part(browser.waiting_downloads,
             counted(browser.waiting_downloads, "download") + " waiting");
        card.state = "attention";
        card.value = std::to_string(attention);
        card.detail = std::move(detail);
    } else if (!latest.empty()) {
        card.state = "ok";
        card.value = "Ready";
        card.detail = "Last import " + _display_timestamp(latest, /*assume_utc=*/true);
    } else if (browser.connections + simplefin.connections > 0) {
        // A connection exists but has no sync time yet, which is not treated as a problem.
        card.state = "neutral";
        card.value = "Ready";
        card.detail = "Connected; no completed import yet";
    } else {
        card.state = "neutral";
        card.value = "Optional";
        card.detail = "No bank connections configured";
    }
    return card;
}

// Uses the same order of cases as the bank card, but its detail line keeps zero counts: 2
// overlaps, no unmatched receipts and 1 draft give the value "3" and "2 overlap · 0 unmatched · 1
// draft".
HealthCard receipt_review_card(Db& db) {
    const receipts::ReceiptStatusCounts receipts = receipts::receipt_status_counts(db);
    const std::int64_t drafts = receipts::receipt_draft_count(db);
    const std::int64_t attention = receipts.needs_review + receipts.unmatched + drafts;
    HealthCard card{.key = "receipts", .label = "Receipt review", .href = "/quality?kind=receipts"};
    card.attention_count = attention;
    if (attention > 0) {
        card.state = "attention";
        card.value = std::to_string(attention);
        card.detail = std::to_string(receipts.needs_review) + " overlap \u00b7 " +
                      std::to_string(receipts.unmatched) + " unmatched \u00b7 " +
                      std::to_string(drafts) + " draft";
    } else if (receipts.total > 0) {
        card.state = "ok";
        card.value = "Clear";
        card.detail = "All " + counted(receipts.total, "receipt") + " resolved";
    } else {
        // The value matches the resolved case above, so the state and the detail are what set an
        // empty archive apart.
        card.state = "neutral";
        card.value = "Clear";
        card.detail = "No receipts uploaded yet";
    }
    return card;
}

// A card that is switched off is not computed at all, so its queries or file reads are skipped.
// The receipt card has no switch, so the list is never empty.
std::vector<HealthCard> overview_health(Db& db, bool show_bank_tools, bool show_backup_status,
                                        const std::filesystem::path& backup_status_path,
                                        const std::filesystem::path& backup_log_path,
                                        double backup_stale_hours) {
    std::vector<HealthCard> cards;
    if (show_bank_tools) cards.push_back(bank_activity_card(db));
    cards.push_back(receipt_review_card(db));
    if (show_backup_status) {
        cards.push_back(
            _read_backup_status(backup_status_path, backup_log_path, backup_stale_hours));
    }
    return cards;
}

}  // namespace quorvanta::insights
