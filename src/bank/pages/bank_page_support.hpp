#pragma once
/// What the bank pages share: the local-only refusal of every bank-sync address, the redirects
/// back to the bank-sync page, and the bridge hooks the application was built with.

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bank/browser/browser_schedules.hpp"
#include "bank/simplefin_client.hpp"
#include "core/db.hpp"
#include "web/router.hpp"

namespace quorvanta::web {
class RequestContext;
}

namespace quorvanta::bank {

/// The refusal of every bank-sync address to anything but the owner's local computer.
inline constexpr std::string_view BANK_SYNC_LOCAL_ONLY =
    "Bank connections and saved browser sessions are available only on the owner's local "
    "computer.";

/// The policy of a bank-sync route: local only with its sentence, and the lease named (if any).
web::RoutePolicy bank_sync_policy(std::string_view lease = {});

/*
** The bank-sync page with the posted `return_to` passed on when it is a local path, then "#"
** and the anchor.
*/
std::string bank_sync_redirect(web::RequestContext& ctx,
                               std::string_view anchor = "simplefin-sync");

/// The bank-sync page without fragment (the supervised actions' way back).
std::string bank_sync_back(web::RequestContext& ctx);

/// Turns the named members that hold empty text into null, so that a template's section on them
/// shows nothing (a section over any text, even empty, is shown).
void blank_to_null(nlohmann::json& object, std::initializer_list<const char*> keys);

/// The worker launcher an embedding caller supplies in place of the real worker, as the
/// application's service; an empty one means the worker program itself.
struct BankSyncLauncher {
    WorkerLauncher launch;
};

/*
** Starts the worker of a run (the application's launcher, else launch_worker), stores its
** process id and commits. On any failure the run becomes `failed` with the failure text
** (or "Could not launch the supervised browser."), that is committed, and BrowserSyncFileError
** with the same text is thrown; the connection's status is left alone.
*/
void launch_bank_worker(web::RequestContext& ctx, std::int64_t run_id);

/*
** The convention of the supervised-browser actions: `work(db)` returns the success sentence
** (empty for none); it is committed and flashed as "success". A validation failure, a
** file-system failure or a worker that cannot start rolls back and flashes its sentence as
** "error". Returns whether the work was committed.
*/
bool commit_supervised(web::RequestContext& ctx, const std::function<std::string(Db&)>& work);

/// The bridge hooks of the application (empty functions mean the bridge itself).
const SimpleFinHooks& simplefin_hooks(web::RequestContext& ctx);

}  // namespace quorvanta::bank
