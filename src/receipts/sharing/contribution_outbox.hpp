#pragma once
/*
** The price-sharing outbox as the rest of the receipts area sees it: which outbox entries belong
** to given receipt lines, and removing entries that are no longer needed. The outbox table has
** this one writer; the connector and receipt deletion go through these functions.
*/

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// One outbox entry of a receipt line, with its state (`pending`, `sent`, `failed` or
/// `withdrawn`).
struct ContributionEntryState {
    std::int64_t id = 0;
    std::int64_t receipt_item_id = 0;
    std::string status{};
    bool operator==(const ContributionEntryState&) const = default;
};

/// True for the states that keep a line's entry alive on the service or in the outbox:
/// `pending`, `sent` and `failed`.
bool contribution_state_is_active(const std::string& status);

/// The outbox entries of the receipt lines `receipt_item_ids`, in id order. Reads only.
std::vector<ContributionEntryState> contribution_entries_for_items(
    Db& db, const std::vector<std::int64_t>& receipt_item_ids);

/// The outbox entries in `pending`, `sent` or `failed` of a receipt's lines. Reads only.
std::int64_t active_contribution_count_for_receipt(Db& db, std::int64_t receipt_id);

/*
** Deletes the outbox entries `outbox_ids` (ids that no longer exist are ignored) and returns how
** many were deleted. Leaves the commit to the caller.
*/
std::int64_t delete_contribution_entries(Db& db, const std::vector<std::int64_t>& outbox_ids);

/*
** Discards an unsent entry: a `pending` or `failed` row becomes `withdrawn` (nothing is sent).
** Returns its state before, or none when there is no such row waiting to be sent. Leaves the
** commit to the caller.
*/
std::optional<std::string> discard_contribution(Db& db, std::int64_t outbox_id);

}  // namespace quorvanta::receipts
