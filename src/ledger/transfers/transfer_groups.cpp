/*
 * Looks up a transaction's transfer group, dissolves a group, and lists the groups whose members
 * no longer fit together. The lookup gives the group id that the removal takes. The removal writes
 * its delete and its audit row through the caller's connection, so both stand or fall with the
 * caller's transaction. The listing recomputes each verdict from the current transaction rows.
 */
#include "ledger/transfers/transfer_groups.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "core/row_json.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

std::optional<std::int64_t> transfer_group_of(Db& db, std::int64_t transaction_id) {
    return db
        .scalar("SELECT group_id FROM transfer_group_members WHERE transaction_id = :id",
                {{":id", transaction_id}})
        .opt_int();
}

// The members are read for the audit row before the delete takes them along.
void remove_broken_transfer_group(Db& db, std::int64_t group_id, std::int64_t transaction_id) {
    const auto group =
        db.query_one("SELECT * FROM transfer_groups WHERE id = :id", {{":id", group_id}});
    nlohmann::json members = nlohmann::json::array();
    for (const auto& member : db.query(R"sql(
            SELECT transaction_id, role FROM transfer_group_members
            WHERE group_id = :id ORDER BY transaction_id)sql",
                                       {{":id", group_id}})) {
        members.push_back(row_json(member));
    }
    // An unknown group id does not stop the removal: the snapshot is then an empty object plus its
    // members, the delete matches nothing, and the audit row is still written.
    nlohmann::json before = group ? row_json(*group) : nlohmann::json::object();
    before["members"] = members;
    db.execute("DELETE FROM transfer_groups WHERE id = :id", {{":id", group_id}});
    record_audit(db, "transfer_group", group_id, "removed_before_transaction_edit", before,
                 std::nullopt,
                 "Transaction " + std::to_string(transaction_id) + " changed a pairing invariant");
}

std::vector<Row> invalid_transfer_groups(Db& db) {
    // The inner joins give a group without members no row, so it is not listed. Amounts of -5000
    // and 4900 sum to -100, which lists a confirmed pair.
    return db.query(R"sql(
        SELECT * FROM (
            SELECT g.id AS id, g.status AS status, COUNT(*) AS member_count,
                   SUM(t.amount_cents) AS amount_sum_cents,
                   COUNT(DISTINCT t.account_id) AS account_count,
                   (SELECT group_concat(transaction_id, ',') FROM (
                        SELECT transaction_id FROM transfer_group_members
                        WHERE group_id = g.id ORDER BY transaction_id)) AS transaction_ids,
                   MIN(t.posted_date) AS earliest_date
            FROM transfer_groups AS g
            JOIN transfer_group_members AS m ON m.group_id = g.id
            JOIN transactions AS t ON t.id = m.transaction_id
            WHERE g.status IN ('confirmed', 'external')
            GROUP BY g.id, g.status)
        WHERE (status = 'confirmed'
               AND (member_count <> 2 OR amount_sum_cents <> 0 OR account_count <> 2))
           OR (status = 'external' AND member_count <> 1)
        ORDER BY earliest_date DESC, id)sql");
}

}  // namespace quorvanta::ledger
