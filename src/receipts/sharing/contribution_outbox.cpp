/*
 * Looks up, counts, deletes and discards outbox rows on behalf of other code. Nothing here
 * commits, so a caller can join these changes with its own in one transaction. A row counts as
 * active until it is withdrawn, and only an unsent row can be discarded here.
 */
#include "receipts/sharing/contribution_outbox.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace quorvanta::receipts {

namespace {

/// A list of ids as the JSON array text that `json_each` reads.
std::string id_array(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

}  // namespace

// The count query below spells out the same three states in SQL, so a change to one must be made
// in both.
bool contribution_state_is_active(const std::string& status) {
    return status == "pending" || status == "sent" || status == "failed";
}

std::vector<ContributionEntryState> contribution_entries_for_items(
    Db& db, const std::vector<std::int64_t>& receipt_item_ids) {
    std::vector<ContributionEntryState> entries;
    if (receipt_item_ids.empty()) return entries;
    // Binding the ids as one JSON text lets a fixed statement serve a list of any length: 4 and 9
    // become "[4,9]".
    for (const Row& row : db.query(R"sql(
            SELECT id, receipt_item_id, status FROM plovek_contribution_outbox
            WHERE receipt_item_id IN (SELECT value FROM json_each(:ids))
            ORDER BY id)sql",
                                   {{":ids", id_array(receipt_item_ids)}})) {
        entries.push_back({.id = row.integer("id"),
                           .receipt_item_id = row.integer("receipt_item_id"),
                           .status = row.text("status")});
    }
    return entries;
}

std::int64_t active_contribution_count_for_receipt(Db& db, std::int64_t receipt_id) {
    // Outbox rows know only their receipt line, so the receipt is reached through `receipt_items`.
    return db
        .scalar(R"sql(
            SELECT count(*) FROM plovek_contribution_outbox o
            JOIN receipt_items i ON i.id = o.receipt_item_id
            WHERE i.receipt_id = :receipt AND o.status IN ('pending', 'sent', 'failed'))sql",
                {{":receipt", receipt_id}})
        .as_int();
}

std::int64_t delete_contribution_entries(Db& db, const std::vector<std::int64_t>& outbox_ids) {
    if (outbox_ids.empty()) return 0;
    db.execute(R"sql(
        DELETE FROM plovek_contribution_outbox
        WHERE id IN (SELECT value FROM json_each(:ids)))sql",
               {{":ids", id_array(outbox_ids)}});
    return db.changes();
}

std::optional<std::string> discard_contribution(Db& db, std::int64_t outbox_id) {
    const Value status = db.scalar("SELECT status FROM plovek_contribution_outbox WHERE id = :id",
                                   {{":id", outbox_id}});
    // A missing row yields no text, so it ends here together with rows already sent or withdrawn.
    if (!status.is_text() || (status.as_text() != "pending" && status.as_text() != "failed")) {
        return std::nullopt;
    }
    db.execute(R"sql(
        UPDATE plovek_contribution_outbox
        SET status = 'withdrawn', withdrawn_at = :now, updated_at = CURRENT_TIMESTAMP
        WHERE id = :id)sql",
               {{":now", clock::iso_utc(clock::now())}, {":id", outbox_id}});
    // `status` was read before the update, so this is still the old state.
    return status.as_text();
}

}  // namespace quorvanta::receipts
