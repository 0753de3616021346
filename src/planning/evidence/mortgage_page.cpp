/*
 * Serves the mortgage page and handles the three form posts that add, import or remove actual
 * payments. The page handler asks mortgage_defaults for the starting values and picks its account
 * from them, then turns stored cents into display text for the template. The add and import
 * handlers run their checks and writes inside a callback given to commit_or_flash, while the
 * delete handler commits by itself. After a change, control goes back to the page through a URL
 * built from the account id. Handlers keep no state between requests, so the account travels in
 * the query string or the form.
 */
#include "planning/evidence/mortgage_page.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "planning/evidence/mortgage_actuals.hpp"
#include "planning/mortgage_defaults.hpp"
#include "shell/audit.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::planning {

namespace {

using web::RequestContext;
using web::Response;

// Endpoint name passed to url_for. Its last part has to match the "mortgage" name given to the GET
// route in register_mortgage_page, or the links built here stop resolving.
constexpr const char* PAGE = "ledger.mortgage";

// The mortgage page of an account (when the value names one) at its actual payments.
std::string payments_url(RequestContext& ctx, std::optional<std::int64_t> account_id) {
    // The double braces make a JSON object with one member, which is what lets account_id be added
    // by key on a later line. Without an account the URL simply carries no account_id.
    nlohmann::json args = {{"_anchor", "actual-payments"}};
    if (account_id) args["account_id"] = *account_id;
    return ctx.url_for(PAGE, args);
}

// A form without the field is read like a form with a blank one. The result may hold no value, so
// callers test it before dereferencing.
std::optional<std::int64_t> form_account(RequestContext& ctx) {
    return parse_whole_number(ctx.form_value("account_id").value_or(""));
}

// Keeps an unknown amount apart from a zero one: a null column gives empty text, while 0 cents
// still goes through the money formatter.
std::string money_of(const Value& cents) {
    if (cents.is_null()) return "";
    return filters::money(std::optional<std::int64_t>(cents.as_int()));
}

Response mortgage(RequestContext& ctx) {
    Db& db = ctx.db();
    // The query string only proposes an account. The account actually shown is read back from the
    // defaults below, so the form, the payment list and the selected option agree on one id.
    const auto asked = parse_whole_number(ctx.arg("account_id").value_or(""));
    const nlohmann::json defaults = mortgage_defaults(db, asked);
    // The default account id may be something other than an integer in the JSON, such as null.
    // Testing the type first avoids the exception that get would throw, and leaves no account
    // chosen.
    const std::optional<std::int64_t> chosen =
        defaults["mortgageAccountId"].is_number_integer()
            ? std::optional<std::int64_t>(defaults["mortgageAccountId"].get<std::int64_t>())
            : std::nullopt;

    nlohmann::json accounts = nlohmann::json::array();
    // The test of chosen comes first in the selected flag, so an empty optional is never
    // dereferenced; with nothing chosen, no option is marked.
    for (const auto& account : defaults["mortgageAccounts"]) {
        accounts.push_back({{"id", account["id"]},
                            {"name", account["name"]},
                            {"selected", chosen && account["id"] == *chosen}});
    }
    nlohmann::json payments = nlohmann::json::array();
    const bool any_account = defaults["mortgageAccounts"].empty();
    for (const Row& row : mortgage_actual_payments(db, any_account ? std::nullopt : chosen)) {
        payments.push_back({{"id", row.integer("id")},
                            {"account_name", row.text("account_name")},
                            {"payment_date", row.text("payment_date")},
                            {"beginning", money_of(row["beginning_balance_cents"])},
                            {"scheduled_pi", money_of(row["scheduled_pi_cents"])},
                            {"principal", money_of(row["principal_cents"])},
                            {"interest", money_of(row["interest_cents"])},
                            {"escrow", money_of(row["escrow_cents"])},
                            {"extra", money_of(row["extra_principal_cents"])},
                            {"ending", money_of(row["ending_balance_cents"])},
                            {"source", row.text("source")},
                            {"notes", row.text("notes")}});
    }
    // Newest first on the page; the record keeps them oldest first for the calculator.
    std::reverse(payments.begin(), payments.end());
    const bool has_accounts = !accounts.empty();
    // The balance arrives as dollars in a double and is rounded, not truncated, to cents. For
    // example 0.29 * 100 is 28.999999999999996 in floating point, which llround turns into 29
    // where a plain cast would give 28.
    return ctx.render("mortgage.html",
                      {{"page_title", "Mortgage"},
                       {"defaults", defaults},
                       {"defaults_json", filters::json_island(defaults)},
                       {"balance_display", filters::money(std::optional<std::int64_t>(std::llround(
                                               defaults["balance"].get<double>() * 100.0)))},
                       {"mortgage_accounts", accounts},
                       {"has_mortgage_accounts", has_accounts},
                       {"actual_payments", payments},
                       {"has_actual_payments", !payments.empty()}});
}

// The redirect URL is built from the submitted account before any check, so it is ready for a
// rejected form as well as for a saved one.
Response add_mortgage_actual_payment(RequestContext& ctx) {
    const auto account_id = form_account(ctx);
    web::Fields form = ctx.form();
    EvidenceValues values;
    for (const auto& [name, value] : form) values.emplace(name, value);
    return ctx.commit_or_flash(payments_url(ctx, account_id), [&](Db& db) {
        // The optional is tested before it is dereferenced, and the throw comes before any write,
        // so a wrong account leaves both the payments and the audit trail as they were.
        if (!account_id || !is_mortgage_account(db, *account_id)) {
            throw ValidationError("Choose an active mortgage account.");
        }
        const MortgageActual item = _mortgage_actual_values(values, *account_id, "manual");
        _save_mortgage_actual(db, item);
        // A payment is audited under a composite key of account id, colon and payment date, so
        // account 7 gives a key starting with "7:". The item is recorded as the new state, with no
        // earlier state given.
        record_audit(db, "mortgage_payment", std::to_string(*account_id) + ":" + item.payment_date,
                     "saved", std::nullopt, item.to_json());
        return std::string("Actual mortgage payment saved and the loan balance was updated.");
    });
}

Response import_mortgage_actual_payments_page(RequestContext& ctx) {
    const auto account_id = form_account(ctx);
    const auto& files = ctx.files();
    // The lookup may give the end iterator. It is dereferenced only inside the callback, after the
    // comparison with end() has ruled that out.
    const auto file = files.find("file");
    return ctx.commit_or_flash(
        payments_url(ctx, account_id),
        [&](Db& db) {
            // The order of these conditions matters: each one guards the dereference that follows
            // it. An upload with an empty filename counts as no file chosen.
            if (!account_id || !is_mortgage_account(db, *account_id) || file == files.end() ||
                file->second.filename.empty()) {
                throw ValidationError("Choose a mortgage account and CSV file.");
            }
            // Declared outside the call because bytes is only a view and may point into this
            // string, which therefore has to live until the import has finished.
            std::string read;
            const std::string_view bytes = uploaded_file_bytes(file->second, read);
            const std::int64_t count =
                import_mortgage_actual_payments(db, *account_id, file->second.filename, bytes);
            return "Imported or updated " + std::to_string(count) + " actual mortgage payments.";
        },
        web::Flashed::storage);
}

Response delete_mortgage_actual_payment_page(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("payment_id");
    Db& db = ctx.db();
    // The account has to be read before the deletion, since the row that names it is gone
    // afterwards and the redirect still needs it.
    const auto account_id =
        db.scalar("SELECT account_id FROM mortgage_payment_actuals WHERE id = :id", {{":id", id}})
            .opt_int();
    // The result has three outcomes: no value means there was no such payment, and otherwise the
    // bool tells whether the prior balance came back. Testing the optional alone does not tell the
    // last two apart, hence the dereference when choosing the message.
    const auto restored = delete_mortgage_actual_payment(db, id);
    if (!restored) throw HttpError(404);
    // Reached only when a payment was found, because the 404 is thrown first. The success message
    // is queued after the commit, so it is not shown for a deletion that failed to commit.
    db.commit();
    ctx.flash("success",
              *restored
                  ? "Actual mortgage payment removed and its prior balance state was restored."
                  : "Actual mortgage payment removed; the newer balance entry was left unchanged.");
    return ctx.redirect(payments_url(ctx, account_id));
}

}  // namespace

// The <int:payment_id> placeholder must keep the name that the delete handler passes to
// view_arg_int.
void register_mortgage_page(web::Blueprint& ledger) {
    ledger.get("/mortgage", "mortgage", mortgage);
    ledger.post("/mortgage/actual-payments", "add_mortgage_actual_payment",
                add_mortgage_actual_payment);
    ledger.post("/mortgage/actual-payments/import", "import_mortgage_actual_payments",
                import_mortgage_actual_payments_page);
    ledger.post("/mortgage/actual-payments/<int:payment_id>/delete",
                "delete_mortgage_actual_payment", delete_mortgage_actual_payment_page);
}

}  // namespace quorvanta::planning
