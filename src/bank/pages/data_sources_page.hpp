#pragma once
/// The data-sources overview: how many bridge accounts synchronise, are ignored or unavailable,
/// how many supervised connections are ready for unattended use, what has failed, and how many
/// imported rows wait for review. Open to every admitted access (it holds only counts).

namespace quorvanta::web {
class Blueprint;
}

namespace quorvanta::bank {

/// Registers GET /data-sources with its navigation entry.
void register_data_sources_page(web::Blueprint& ledger);

}  // namespace quorvanta::bank
