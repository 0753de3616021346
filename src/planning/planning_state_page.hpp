#pragma once
/// The planning-state interface of the calculators: GET and POST /api/planning-state/<key>,
/// answered in JSON.

namespace quorvanta::web {
class Blueprint;
}

namespace quorvanta::planning {

/// Registers GET and POST /<key> (endpoint `planning_state`) on the `planning_state` blueprint.
void register_planning_state_api(web::Blueprint& planning_state);

}  // namespace quorvanta::planning
