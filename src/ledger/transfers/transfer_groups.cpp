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
    nlohmann::json before = group ? row_json(*group) : nlohmann::json::object();
    before["members"] = members;
    db.execute("DELETE FROM transfer_groups WHERE id = :id", {{":id", group_id}});
    record_audit(db, "transfer_group", group_id, "removed_before_transaction_edit", before,
                 std::nullopt,
                 "Transaction " + std::to_string(transaction_id) + " changed a pairing invariant");
}

}  // namespace quorvanta::ledger
