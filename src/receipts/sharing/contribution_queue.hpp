#pragma once
/*
** Which receipt lines may be shared, and approving them into the price-sharing outbox: the
** eligible lines, the candidates the sharing page offers, the frozen payload of an approved
** line with its SHA-256 digest, and the outbox listing. Nothing here commits.
*/

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/*
** Eligible lines without a live outbox entry, newest purchase first, at most 150: each with
** `receipt_item_id`, `raw_name`, `product_name`, `brand`, `line_total_cents`, `quantity_milli`,
** `quantity_unit`, `package_size_milli`, `package_unit`, `confidence_basis_points`,
** `store_name` (canonical), `observed_date` and `receipt_id`. A `query` keeps the lines whose
** product name, raw name and merchant contain it, without regard to case. Reads only.
*/
nlohmann::json contribution_candidates(Db& db, std::string_view query = {});

/// The candidates grouped by receipt in order of first appearance, each with `receipt_id`,
/// `store_name`, `observed_date`, `items` and `total_cents`; a `query` keeps a receipt when its
/// store and line names contain it. Reads only.
nlohmann::json contribution_candidate_receipts(Db& db, std::string_view query = {});

/// At most 200 outbox rows: failed first, then pending, then sent, then the rest, each newest
/// first. Reads only.
std::vector<Row> outbox_entries(Db& db);

/*
** Approves one eligible line for sharing with the store ZIP `postal_code`: freezes its payload
** (canonical JSON) and digest into a new `pending` outbox row, which it returns. Throws
** CartwhistleConnectorError with the owner's sentence. Does not commit.
*/
Row queue_contribution(Db& db, std::int64_t item_id, std::string_view postal_code);

/*
** Approves 1 to 50 lines of one receipt (repeated ids count once, in their first order), all or
** none, and returns the new rows. Throws CartwhistleConnectorError. Does not commit.
*/
std::vector<Row> queue_contributions(Db& db, const std::vector<std::int64_t>& item_ids,
                                     std::string_view postal_code);

/// True when the trimmed text is exactly five ASCII digits.
bool is_postal_code(std::string_view text);

}  // namespace quorvanta::receipts
