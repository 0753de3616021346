#pragma once
/// The planning calculators' pages: retirement, decision lab and home buying. Each page hands
/// its starting values to the page's script as a JSON island; the scripts save scenarios through
/// the planning-state interface.

namespace quorvanta::web {
class Blueprint;
}

namespace quorvanta::planning {

/// Registers GET /retirement, /decision-lab and /home-buying on the `ledger` blueprint.
void register_planning_pages(web::Blueprint& ledger);

}  // namespace quorvanta::planning
