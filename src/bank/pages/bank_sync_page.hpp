#pragma once
/// The bank-sync page (its bridge and supervised-browser sections) and the registration of
/// every bank page and action. Every bank-sync address is for the owner's local computer only.

namespace quorvanta::web {
class Blueprint;
}

namespace quorvanta::bank {

/// Registers GET /data-sources, GET /bank-sync and every /bank-sync action and endpoint.
void register_bank_pages(web::Blueprint& ledger);

}  // namespace quorvanta::bank
