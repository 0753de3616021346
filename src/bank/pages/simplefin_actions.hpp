#pragma once
/// The bridge actions of the bank-sync page: connect a Setup Token, map a provider account,
/// synchronise a connection now, and remove a connection (with the credential key once no
/// connection needs it).

namespace quorvanta::web {
class Blueprint;
}

namespace quorvanta::bank {

/// Registers the four POST /bank-sync/simplefin/... actions, each local only.
void register_simplefin_actions(web::Blueprint& ledger);

}  // namespace quorvanta::bank
