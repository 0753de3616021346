/*
 * Serves the support diagnostics document as a JSON download. The GET handler builds it anew for
 * each request from the request's database and configuration and the application's shared AI work
 * slot, and names the file after the current local date.
 */
#include "backup/diagnostics/support_diagnostics_page.hpp"

#include "backup/diagnostics/support_diagnostics.hpp"
#include "core/clock.hpp"
#include "core/json_text.hpp"
#include "shell/ai_work.hpp"
#include "web/app.hpp"

namespace quorvanta::backup {

namespace {

using web::RequestContext;
using web::Response;

// Open to every admitted access, like the settings page: the document names nobody.
Response support_diagnostics(RequestContext& ctx) {
    const nlohmann::json document =
        build_support_diagnostics(ctx.db(), ctx.config(), &ctx.app().service<shell::AIWorkSlot>());
    Response response = Response::json(json_text::state_file(document));
    response.set_header("Content-Type", "application/json");
    // The attachment disposition makes a browser save the document instead of showing it.
    response.set_header("Content-Disposition",
                        "attachment; filename=\"quorvanta-support-diagnostics-" +
                            clock::local_date(clock::now()) + ".json\"");
    return response;
}

}  // namespace

void register_support_diagnostics(web::Blueprint& ledger) {
    ledger.get("/settings/support-diagnostics.json", "support_diagnostics", support_diagnostics);
}

}  // namespace quorvanta::backup
