#pragma once
/// The transfer actions of the ledger blueprint, and the view of the transfer section that the
/// accounts page shows in its reconciliation view (template partials/transfer_pairing.html).

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::web {
class Blueprint;
}

namespace quorvanta::ledger {

/// Where the transfer section lives; the transfer actions come back here.
inline constexpr std::string_view TRANSFER_PAIRING_ADDRESS =
    "/accounts?view=reconciliation#transfer-pairing";

/// How many unpaired rows the transfer section lists.
inline constexpr int UNMATCHED_TRANSFER_LIMIT = 80;

/// Registers POST /transfers/pair, /transfers/pair-suggestions and /transfers/mark-external.
void register_transfers_page(web::Blueprint& ledger);

/*
** The values of the transfer section: `transfer_suggestions` (the default suggestions, each
** with `left`, `right`, the same two rows as `outflow` and `inflow`, `day_difference`,
** `amount_cents` and `amount`), `unmatched_transfers` (the 80 newest unpaired transfer-class
** rows with `account_name`), `has_transfer_suggestions`, `has_unmatched_transfers` and
** `transfer_return_to`. Every row carries its columns plus
** `merchant_display`, `amount_display`, `account_display` and `has_account`. Only reads.
*/
nlohmann::json transfer_pairing_view(Db& db);

}  // namespace quorvanta::ledger
