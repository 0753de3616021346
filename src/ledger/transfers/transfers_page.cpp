#include "ledger/transfers/transfers_page.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "ledger/matching/normalization.hpp"
#include "ledger/transfers/transfers.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using web::RequestContext;
using web::Response;

constexpr std::string_view PAIRED =
    "Transfer relationship saved; neither side counts as spending or income.";
constexpr std::string_view NOTHING_TO_CONFIRM = "No mutually unique transfer suggestions remain.";
// A checked value that is no whole number names no transaction the owner could have chosen.
constexpr std::string_view UNAVAILABLE = "One of the selected transactions is unavailable.";

// The address of an endpoint, or its fixed path while the page that owns it is not registered.
std::string address_of(RequestContext& ctx, const std::string& endpoint, const nlohmann::json& args,
                       std::string_view fixed_path) {
    if (ctx.app().router().has_endpoint(endpoint)) return ctx.url_for(endpoint, args);
    return std::string(fixed_path);
}

std::string transfer_pairing_address(RequestContext& ctx) {
    return address_of(ctx, "ledger.accounts_and_reconciliation",
                      {{"view", "reconciliation"}, {"_anchor", "transfer-pairing"}},
                      TRANSFER_PAIRING_ADDRESS);
}

// A form that names its own return address goes back there when it is a local path; a blank or
// unsafe one is ignored for the quality inbox, where such forms come from, or for the section
// while the inbox is not served. A form without one goes to the section.
std::string address_after_pairing(RequestContext& ctx) {
    const std::string section = transfer_pairing_address(ctx);
    if (const auto return_to = ctx.form_value("return_to")) {
        return safe_return_url(*return_to, address_of(ctx, "ledger.quality_inbox", {}, section));
    }
    return section;
}

std::vector<std::int64_t> checked_transaction_ids(RequestContext& ctx) {
    std::vector<std::int64_t> ids;
    for (const auto& value : ctx.form_values("transaction_id")) {
        const auto id = parse_whole_number(value);
        if (!id) throw ValidationError(std::string(UNAVAILABLE));
        ids.push_back(*id);
    }
    return ids;
}

std::string counted(int n, std::string_view one, std::string_view many) {
    return std::string(n == 1 ? one : many);
}

Response pair_transfer_transactions(RequestContext& ctx) {
    return ctx.commit_or_flash(address_after_pairing(ctx), [&](Db& db) {
        pair_transfers(db, checked_transaction_ids(ctx),
                       ctx.form_value("external").value_or("") == "yes",
                       ctx.form_value("notes").value_or(""));
        return std::string(PAIRED);
    });
}

// Nothing left to confirm is a warning, not a success.
Response pair_suggested_transfer_transactions(RequestContext& ctx) {
    return ctx.commit_or_flash(address_after_pairing(ctx), [&](Db& db) {
        const int n = pair_suggested_transfers(db);
        if (n == 0) {
            ctx.flash("warning", std::string(NOTHING_TO_CONFIRM));
            return std::string();
        }
        return "Confirmed " + std::to_string(n) + counted(n, " transfer pair", " transfer pairs") +
               "; those movements do not count as spending or income.";
    });
}

Response mark_external_transfer_transactions(RequestContext& ctx) {
    return ctx.commit_or_flash(transfer_pairing_address(ctx), [&](Db& db) {
        const int n = mark_transfers_external(db, checked_transaction_ids(ctx));
        return "Marked " + std::to_string(n) + counted(n, " transfer", " transfers") +
               " as one-sided external movements.";
    });
}

// A transaction row for the section: its columns and the texts it is shown with.
nlohmann::json transfer_row_view(const Row& row) {
    nlohmann::json out = row_json(row);
    const auto account = row["account_name"].opt_text();
    out["has_account"] = account.has_value();
    out["account_display"] = account.value_or("No account");
    out["merchant_display"] = display_merchant_name(row["merchant"].as_text());
    out["amount_display"] = filters::money(row["amount_cents"].as_int());
    return out;
}

}  // namespace

/*
** Reads the default suggestions and the newest unpaired rows; never writes.
*/
nlohmann::json transfer_pairing_view(Db& db) {
    nlohmann::json suggestions = nlohmann::json::array();
    for (const auto& suggestion : suggest_transfer_pairs(db)) {
        auto left = transfer_row_view(suggestion.left);
        auto right = transfer_row_view(suggestion.right);
        // The walk leads with the newer row; people read a transfer from the side it left.
        const bool left_is_outflow = suggestion.left["amount_cents"].as_int() < 0;
        suggestions.push_back({{"left", left},
                               {"right", right},
                               {"outflow", left_is_outflow ? left : right},
                               {"inflow", left_is_outflow ? right : left},
                               {"day_difference", suggestion.day_difference},
                               {"amount_cents", suggestion.amount_cents},
                               {"amount", filters::money(suggestion.amount_cents)}});
    }
    nlohmann::json unmatched = nlohmann::json::array();
    for (const auto& row : unpaired_transfers(db, UNMATCHED_TRANSFER_LIMIT)) {
        unmatched.push_back(transfer_row_view(row));
    }
    return {{"transfer_suggestions", suggestions},
            {"has_transfer_suggestions", !suggestions.empty()},
            {"unmatched_transfers", unmatched},
            {"has_unmatched_transfers", !unmatched.empty()},
            {"transfer_return_to", std::string(TRANSFER_PAIRING_ADDRESS)}};
}

void register_transfers_page(web::Blueprint& ledger) {
    ledger.post("/transfers/pair", "pair_transfer_transactions", pair_transfer_transactions);
    ledger.post("/transfers/pair-suggestions", "pair_suggested_transfer_transactions",
                pair_suggested_transfer_transactions);
    ledger.post("/transfers/mark-external", "mark_external_transfer_transactions",
                mark_external_transfer_transactions);
}

}  // namespace quorvanta::ledger
