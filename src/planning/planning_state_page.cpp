#include "planning/planning_state_page.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/json_text.hpp"
#include "planning/planning_state.hpp"
#include "web/app.hpp"

namespace quorvanta::planning {

namespace {

using web::RequestContext;
using web::Response;

// Answers keep the members of a saved state in their order and its text in UTF-8.
Response answer(const nlohmann::ordered_json& body, int status = 200) {
    return Response::json(json_text::compact(body), status);
}

Response error(int status, const std::string& sentence) {
    return answer({{"error", sentence}}, status);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch())
        .count();
}

/*
** GET answers the saved value and revision (null and 0 before the first write). POST stores the
** body's value by the revision rules of the store, committing what it wrote or rolling back, and
** answers the stored state, a 409 with the newer saved state, or an `error` sentence.
*/
Response planning_state_endpoint(RequestContext& ctx) {
    const std::string key = ctx.view_arg("key");
    if (!is_planning_key(key)) return error(404, "Unknown planning-state key.");
    Db& db = ctx.db();
    if (ctx.method() != "POST") {
        const PlanningState state = read_planning_state(db, key);
        return answer({{"value", state.value}, {"revision", state.revision}});
    }
    const std::int64_t now = now_ms();
    PlanningStateWrite write;
    try {
        write = read_planning_write(ctx.request().content_type(), ctx.request().body, now);
    } catch (const PlanningStateRefused& refused) {
        return error(refused.status(), refused.what());
    }
    const PlanningStateAnswer outcome = store_planning_state(db, key, write, now);
    if (outcome.commit) {
        db.commit();
    } else if (db.in_transaction()) {
        db.rollback();
    }
    return answer(outcome.body, outcome.status);
}

}  // namespace

void register_planning_state_api(web::Blueprint& planning_state) {
    planning_state.route({"GET", "POST"}, "/<key>", "planning_state", planning_state_endpoint);
}

}  // namespace quorvanta::planning
