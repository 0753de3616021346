/*
 * Serves the owner's page for sharing receipt prices with Cartwhistle and handles its forms. The
 * page handler gathers candidates, outbox rows and sharing state into one JSON view; the form
 * handlers change rows through the outbox and connector functions, flash a sentence and redirect
 * back to the page. Queueing, sending, withdrawing and discarding write their audit rows through
 * the same database handle, before the commit. The connector never commits, so the handlers
 * decide: sends run through one helper that commits even after a connector failure, to keep the
 * `failed` marks, while a withdrawal rolls back. The sharing switch commits its preference first
 * and then starts a synchronization run.
 */
#include "receipts/sharing/cartwhistle_page.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "receipts/sharing/cartwhistle_connector.hpp"
#include "receipts/sharing/cartwhistle_sync.hpp"
#include "receipts/sharing/contribution_outbox.hpp"
#include "receipts/sharing/contribution_queue.hpp"
#include "shell/audit.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"

namespace quorvanta::receipts {

namespace {

using web::RequestContext;
using web::Response;

// The audit rows written here share this key. Changing it would split a contribution's history
// between two names.
constexpr const char* ENTITY = "plovek_contribution";
constexpr const char* SHARING_DISABLED =
    "Cartwhistle sharing is disabled for this Quorvanta profile.";
constexpr const char* STATE_NOT_SAVED = "The local contribution state could not be saved.";
constexpr const char* BATCH_NOT_SAVED = "The local contribution batch state could not be saved.";

// The fragment brings the browser back to the outbox section instead of the top of the page.
std::string outbox_address(RequestContext& ctx) {
    return ctx.url_for("ledger.cartwhistle_contributions") + "#outbox";
}

// Only exactly 1 takes the singular, so an empty result reads "0 contributions". The words may
// carry their own full stop, as the batch sentence does.
std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/// A text for a page section: none when empty, so the section is left out.
nlohmann::json shown(const std::string& value) {
    // JSON null, not an empty string, is what marks the value as absent for the page.
    return value.empty() ? nlohmann::json() : nlohmann::json(value);
}

/// The ids of a repeated form field; none when one of them is not a whole number.
std::optional<std::vector<std::int64_t>> form_ids(RequestContext& ctx, const std::string& name) {
    std::vector<std::int64_t> ids;
    for (const auto& value : ctx.form_values(name)) {
        // All or nothing: the values "7" and "x" give nullopt, not a list holding 7, so a damaged
        // form never acts on part of the selection. Surrounding spaces are trimmed before parsing.
        const auto id = parse_whole_number(text::trim(value));
        if (!id) return std::nullopt;
        ids.push_back(*id);
    }
    // With no values at all the result is an empty list, which callers must tell apart from
    // nullopt; queueing uses the difference to choose its fallback field.
    return ids;
}

// Called first inside the queue and send callbacks, before a row is touched, and refuses by
// throwing. Withdrawing and discarding do not call it, so both stay possible while sharing is off.
void require_sharing_enabled(RequestContext& ctx) {
    if (!sharing_status(ctx.db(), ctx.config()).enabled) {
        throw CartwhistleConnectorError(SHARING_DISABLED);
    }
}

nlohmann::json outbox_view(RequestContext& ctx) {
    nlohmann::json rows = nlohmann::json::array();
    for (const Row& row : outbox_entries(ctx.db())) {
        const std::int64_t id = row.integer("id");
        const std::string status = row.text("status");
        // These are the two states the connector accepts for sending, so a failed row can be sent
        // again. A withdrawn row is neither waiting nor sent, and both flags are false for it.
        const bool waiting = status == "pending" || status == "failed";
        rows.push_back(
            {{"id", id},
             {"contribution_id", row.text("contribution_id")},
             {"product_name", row.text("product_name")},
             {"store_name", row.text("store_name")},
             {"store_postal_code", row.text("store_postal_code")},
             {"observed_date", row.text("observed_date")},
             {"price", filters::money(row.integer("price_cents"))},
             {"status", status},
             {"remote_observation_id", shown(row.text("remote_observation_id"))},
             {"last_error", shown(row.text("last_error"))},
             {"is_waiting", waiting},
             {"is_sent", status == "sent"},
             {"send_url", ctx.url_for("ledger.send_cartwhistle_contribution", {{"outbox_id", id}})},
             {"withdraw_url",
              ctx.url_for("ledger.withdraw_cartwhistle_contribution", {{"outbox_id", id}})},
             {"discard_url",
              ctx.url_for("ledger.discard_cartwhistle_contribution", {{"outbox_id", id}})}});
    }
    return rows;
}

Response cartwhistle_contributions(RequestContext& ctx) {
    const std::string query = text::trim(ctx.arg("q").value_or(""));
    Db& db = ctx.db();
    nlohmann::json candidates = contribution_candidates(db, query);
    // The formatted amount is added beside the cents, which stay in the object unchanged.
    for (auto& c : candidates)
        c["line_total"] = filters::money(c["line_total_cents"].get<std::int64_t>());
    nlohmann::json receipts = contribution_candidate_receipts(db, query);
    for (auto& r : receipts) {
        r["total"] = filters::money(r["total_cents"].get<std::int64_t>());
        // Items are nested one level down in each receipt and need their own pass; the receipt's
        // total is formatted separately above.
        for (auto& item : r["items"]) {
            item["line_total"] = filters::money(item["line_total_cents"].get<std::int64_t>());
            item["has_brand"] = !item["brand"].get<std::string>().empty();
        }
    }
    nlohmann::json outbox = outbox_view(ctx);
    // Both outbox flags must be worked out before the view is built, because the view takes the
    // array by move and leaves nothing dependable to inspect afterwards.
    const bool has_waiting =
        std::any_of(outbox.begin(), outbox.end(),
                    [](const nlohmann::json& row) { return row["is_waiting"].get<bool>(); });
    const SharingStatus sharing = sharing_status(db, ctx.config());
    const bool has_outbox = !outbox.empty();
    nlohmann::json view = {
        {"query", query},
        {"has_outbox", has_outbox},
        {"default_postal_code", sharing.postal_code},
        {"has_postal_code", !sharing.postal_code.empty()},
        {"last_run", shown(sharing.last_run)},
        {"last_error", shown(sharing.last_error)},
        {"candidates", std::move(candidates)},
        {"candidate_receipts", std::move(receipts)},
        {"outbox", std::move(outbox)},
        {"has_waiting", has_waiting},
        {"connector", connector_status(ctx.config()).to_json()},
        {"sharing", sharing.to_json()},
        {"queue_url", ctx.url_for("ledger.queue_cartwhistle_contribution")},
        {"send_batch_url", ctx.url_for("ledger.send_cartwhistle_contribution_batch")},
        {"sharing_url", ctx.url_for("ledger.save_cartwhistle_sharing")},
        {"search_url", ctx.url_for("ledger.cartwhistle_contributions")},
    };
    return ctx.render("cartwhistle_contributions.html", std::move(view));
}

Response queue_cartwhistle_contribution(RequestContext& ctx) {
    return ctx.commit_or_flash(outbox_address(ctx), [&](Db& db) {
        require_sharing_enabled(ctx);
        auto ids = form_ids(ctx, "receipt_item_ids");
        // The single-item field is read only when the plural one brought no values. A malformed
        // plural value gives nullopt and is refused below, without trying the fallback. If both
        // fields are absent, an empty list goes on to `queue_contributions`.
        if (ids && ids->empty()) ids = form_ids(ctx, "receipt_item_id");
        if (!ids) {
            throw CartwhistleConnectorError(
                "Only an included grocery or prepared-food item from a matched USD receipt can "
                "be contributed.");
        }
        const auto rows =
            queue_contributions(db, *ids, ctx.form_value("store_postal_code").value_or(""));
        for (const Row& row : rows) {
            // One audit row per queued row, holding the values the owner approved, so the record
            // does not depend on the outbox row staying as it is.
            record_audit(db, ENTITY, row.integer("id"), "approved", std::nullopt,
                         nlohmann::json{{"product_name", row.text("product_name")},
                                        {"store_name", row.text("store_name")},
                                        {"store_postal_code", row.text("store_postal_code")},
                                        {"observed_date", row.text("observed_date")},
                                        {"price_cents", row.integer("price_cents")}},
                         "Owner approved this minimal receipt-derived payload for Cartwhistle as "
                         "part of a reviewed receipt batch.");
        }
        return plural(rows.size(), "contribution", "contributions") +
               " placed in the local outbox. Review once more before sending.";
    });
}

/// The audit row of an acknowledged send.
void audit_acknowledged(Db& db, const Row& row, const char* sent_details) {
    // A send can succeed and still return a `withdrawn` row, when the service had already
    // withdrawn the observation. That gets its own audit action, so the history does not claim a
    // fresh send.
    const bool withdrawn = row.text("status") == "withdrawn";
    record_audit(db, ENTITY, row.integer("id"), withdrawn ? "remote_already_withdrawn" : "sent",
                 std::nullopt,
                 nlohmann::json{{"remote_observation_id", row.text("remote_observation_id")}},
                 withdrawn ? "Cartwhistle reported that this previously submitted observation was "
                             "already withdrawn."
                           : sent_details);
}

/*
** Runs a send: success commits and flashes `work`'s sentence; a connector failure commits the
** rows it marked `failed` and flashes its sentence; a database failure rolls back and flashes
** `not_saved`.
*/
template <class Work>
Response sending(RequestContext& ctx, const char* not_saved, Work&& work) {
    Db& db = ctx.db();
    try {
        // The sentence is held back until the commit has succeeded; flashing earlier could
        // announce a send whose local state was then lost.
        std::string done = work(db);
        db.commit();
        ctx.flash("success", done);
    } catch (const CartwhistleConnectorError& error) {
        try {
            // A rollback here would erase the `failed` status and the error sentence the connector
            // has just written. If the refusal came before any change, such as sharing being
            // disabled, there are no marks to keep.
            db.commit();
            ctx.flash("error", error.what());
        } catch (const DbError&) {
            // The inner try is needed because an exception thrown inside one handler is not caught
            // by the next handler of the same try; without it a failing commit would leave this
            // function.
            db.rollback();
            ctx.flash("error", not_saved);
        }
    } catch (const DbError&) {
        db.rollback();
        ctx.flash("error", not_saved);
    }
    return ctx.redirect(outbox_address(ctx));
}

Response send_cartwhistle_contribution(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("outbox_id");
    return sending(ctx, STATE_NOT_SAVED, [&](Db& db) {
        require_sharing_enabled(ctx);
        const Row row = send_contribution(db, id, ctx.config());
        audit_acknowledged(db, row, "Cartwhistle accepted the reviewed minimal price payload.");
        return std::string(
            row.text("status") == "withdrawn"
                ? "Cartwhistle confirmed that this observation was already withdrawn."
                : "Price observation sent to Cartwhistle.");
    });
}

Response send_cartwhistle_contribution_batch(RequestContext& ctx) {
    return sending(ctx, BATCH_NOT_SAVED, [&](Db& db) {
        require_sharing_enabled(ctx);
        // An empty selection is not nullopt and passes this check; the range of 1 to 50 rows
        // belongs to `send_contribution_batch`.
        const auto ids = form_ids(ctx, "outbox_ids");
        if (!ids) {
            throw CartwhistleConnectorError(
                "Every selected contribution must be waiting to be sent.");
        }
        const auto rows = send_contribution_batch(db, *ids, ctx.config());
        for (const Row& row : rows) {
            audit_acknowledged(db, row,
                               "Cartwhistle acknowledged this reviewed observation in a batch.");
        }
        // The count covers the returned rows, including those the service reported as already
        // withdrawn. Three rows give "Cartwhistle acknowledged 3 observations."
        return "Cartwhistle acknowledged " + plural(rows.size(), "observation.", "observations.");
    });
}

Response withdraw_cartwhistle_contribution(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("outbox_id");
    Db& db = ctx.db();
    try {
        // The service is contacted before the local commit. If that commit fails, the row stays
        // `sent` here although the service has withdrawn it; a later attempt answered with 404 or
        // 410 still ends as withdrawn.
        withdraw_contribution(db, id, ctx.config());
        record_audit(db, ENTITY, id, "withdrawn", std::nullopt, std::nullopt,
                     "Cartwhistle confirmed that the contributed observation was withdrawn.");
        db.commit();
        ctx.flash("success", "The observation was withdrawn from Cartwhistle.");
    } catch (const CartwhistleConnectorError& error) {
        // Unlike a failed send, a failed withdrawal leaves the row `sent`, so there is no new
        // status to commit.
        db.rollback();
        ctx.flash("error", error.what());
    } catch (const DbError&) {
        db.rollback();
        ctx.flash("error", STATE_NOT_SAVED);
    }
    return ctx.redirect(outbox_address(ctx));
}

Response discard_cartwhistle_contribution(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("outbox_id");
    Db& db = ctx.db();
    const auto before = discard_contribution(db, id);
    // Without a previous status nothing was discarded, so the request ends before an audit row is
    // written. Otherwise that status becomes the audit row's old value.
    if (!before) throw HttpError(404);
    record_audit(db, ENTITY, id, "discarded", nlohmann::json{{"status", *before}}, std::nullopt,
                 "Unsent local contribution was discarded.");
    db.commit();
    ctx.flash("success", "Unsent contribution discarded; nothing was transmitted.");
    return ctx.redirect(outbox_address(ctx));
}

/// The flash after the switch and the run it started: its category and sentence.
std::pair<std::string, std::string> switch_outcome(bool enabled, const SharingRunReport& report) {
    // The order matters: a connector that is not configured is reported ahead of the last error,
    // since no send can succeed until it is set up.
    if (enabled) {
        if (!report.status.connector_configured) {
            return {"warning",
                    "Automatic sharing is enabled, but the deployment still needs its Cartwhistle "
                    "connector token."};
        }
        if (!report.status.last_error.empty()) {
            return {"warning",
                    "Automatic sharing is enabled, but Cartwhistle could not accept the current "
                    "batch. Quorvanta will retry without exposing private ledger data."};
        }
        return {"success", "Automatic sharing enabled; " +
                               plural(static_cast<std::size_t>(report.sent),
                                      "reviewed price observation", "reviewed price observations") +
                               " synchronized."};
    }
    // Looks at the rows still `sent` after the run. With 12 sent rows and a pass that withdraws at
    // most 5, at least 7 remain and the warning is chosen; the success sentence needs the count to
    // reach zero.
    if (report.status.sent_count > 0) {
        return {"warning",
                "Sharing is disabled. New observations are blocked, but some prior observations "
                "could not yet be withdrawn; Quorvanta will retry."};
    }
    return {"success", "Sharing is disabled and previously shared observations were withdrawn."};
}

Response save_cartwhistle_sharing(RequestContext& ctx) {
    // Browsers leave an unticked checkbox out of the form, so a missing field means off, as does
    // any value other than "on".
    const bool enabled = ctx.form_value("automatic_sharing").value_or("") == "on";
    const std::string zip = ctx.form_value("store_postal_code").value_or("");
    const std::string back =
        ctx.url_for("ledger.cartwhistle_contributions") + "#sharing-preference";
    Db& db = ctx.db();
    try {
        save_sharing_preference(db, enabled, zip);
        // Committed before the run, so that a rollback after a failing run cannot undo the owner's
        // choice. This counts most when switching off, which must hold even if the service cannot
        // be reached.
        db.commit();
        // The switch's own pass withdraws only a few observations, so the request stays short;
        // the background cycles withdraw the rest.
        const SharingRunReport report =
            sync_automatic_sharing(db, ctx.config(), MAX_QUEUE_PER_RUN, MAX_SEND_PER_RUN, 5);
        const auto [category, sentence] = switch_outcome(enabled, report);
        ctx.flash(category, sentence);
    } catch (const CartwhistleConnectorError& error) {
        // Reached from either step: if saving was refused, the old preference stays; if the run
        // failed, only its uncommitted work is dropped and the new preference stays.
        db.rollback();
        ctx.flash("error", error.what());
    } catch (const DbError&) {
        db.rollback();
        ctx.flash("error", STATE_NOT_SAVED);
    }
    return ctx.redirect(back);
}

}  // namespace

// Puts the same status object under the same key as the contributions page, replacing any
// "sharing" entry already in the view.
void add_sharing_settings(RequestContext& ctx, nlohmann::json& view) {
    view["sharing"] = sharing_status(ctx.db(), ctx.config()).to_json();
}

void register_cartwhistle_page(web::Blueprint& ledger) {
    // Both prefixes lead to the same handlers under the same endpoint names. The loop variable is
    // a std::string because the list holds plain literals, and two of those cannot be joined with
    // +. The `outbox_id` in the patterns must match the name the handlers read and the outbox
    // links pass.
    for (const std::string prefix : {"/cartwhistle-contributions", "/plovek-contributions"}) {
        ledger.get(prefix, "cartwhistle_contributions", cartwhistle_contributions);
        ledger.post(prefix + "/queue", "queue_cartwhistle_contribution",
                    queue_cartwhistle_contribution);
        ledger.post(prefix + "/<int:outbox_id>/send", "send_cartwhistle_contribution",
                    send_cartwhistle_contribution);
        ledger.post(prefix + "/send-batch", "send_cartwhistle_contribution_batch",
                    send_cartwhistle_contribution_batch);
        ledger.post(prefix + "/<int:outbox_id>/withdraw", "withdraw_cartwhistle_contribution",
                    withdraw_cartwhistle_contribution);
        ledger.post(prefix + "/<int:outbox_id>/discard", "discard_cartwhistle_contribution",
                    discard_cartwhistle_contribution);
    }
    // Outside the loop, so the switch is registered under one address only.
    ledger.post("/cartwhistle-contributions/sharing", "save_cartwhistle_sharing",
                save_cartwhistle_sharing);
}

}  // namespace quorvanta::receipts
