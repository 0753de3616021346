#pragma once
/// The migrations that repair older imports of card and bank exports: Discover card signs and
/// identities, card payments and account-verification rows excluded as transfers, and the sign
/// repair undone on Discover rows that never came from the card.

#include "core/db.hpp"

namespace quorvanta::app::migrations {

/*
** Discover card CSV rows of older imports carry the card's own signs: they are negated, card
** payments and known account-to-account descriptions become excluded transfers, every excluded
** row gets its decision logged, and the card rows get the identities the card parser gives them
** now. Writes `transactions` and `reconciliation_events`. A new identity that another row holds
** already fails with the database's constraint error. Never commits.
*/
void migrate_discover_signs_and_transfer_exclusion(Db& db);

/// Account-verification debits and credits become excluded transfers. Never commits.
void migrate_account_verification_transfers(Db& db);

/*
** Rows of Discover imports that were sign-repaired although they are not card rows get their sign
** back, once; a "Transfers" row without a card-payment marker returns to an open category.
** Never commits.
*/
void migrate_discover_card_scope_correction(Db& db);

}  // namespace quorvanta::app::migrations
