/*
 * Serves the monthly snapshot grid in both directions: two POST handlers write amounts, and one
 * builder reads a year of them back as JSON page values. The form handler gathers a whole month
 * and leaves the transaction to `commit_or_flash`, while the cell handler saves a single amount or
 * account balance and commits or rolls back itself. Both pass the month through `snapshot_month`
 * before any database work. `AMOUNT_LABELS` is matched to the field lists purely by position, so a
 * change of order in one must be made in the other.
 */
#include "ledger/reserves/snapshot_grid_page.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/reserves/reserves.hpp"
#include "ledger/reserves/snapshot_grid.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using web::RequestContext;
using web::Response;

constexpr const char* OVERVIEW = "ledger.dashboard";

// What the grid's column headers and the form's labels call each amount, in
// SNAPSHOT_AMOUNT_FIELDS order.
constexpr std::array<std::string_view, 8> AMOUNT_LABELS = {
    "Leftover", "Cash",        "Ally savings",  "Merrill taxable",
    "Roth IRA", "Roth 401(k)", "Mortgage debt", "Parents debt"};

// Fields of the month form besides the amounts.
constexpr std::array<std::string_view, 2> OTHER_FORM_FIELDS = {"savings_rate", "notes"};

// The year is added only when there is one, so a request whose month was refused returns to the
// page without a `year` argument.
std::string overview_url(RequestContext& ctx, std::optional<std::string_view> year) {
    nlohmann::json args = {{"_anchor", "snapshot-grid"}};
    if (year) args["year"] = std::string(*year);
    return ctx.url_for(OVERVIEW, args);
}

// Callers pass month numbers from 1 to 12, so 3 gives "03" and 12 stays "12". The padding matters
// because the result is part of the text key looked up among the year's rows.
std::string two_digits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// A basis-point rate as the percentage the form takes ("12.35").
std::string rate_input(const Value& basis_points) {
    // An unset rate leaves the input blank, which keeps it apart from a stored 0, shown as "0.00".
    if (basis_points.is_null()) return "";
    const std::int64_t value = basis_points.as_int();
    // Negating as unsigned keeps the lowest 64-bit value well defined, where a plain minus would
    // overflow. The sign is written separately because -50 / 100 is 0 and would lose it; here -50
    // becomes "-0.50".
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // The remainder loses its leading zero as text: 1205 leaves "5", which is padded below to give
    // "12.05" rather than "12.5".
    const std::string fraction = std::to_string(magnitude % 100);
    return (value < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." +
           (fraction.size() == 1 ? "0" : "") + fraction;
}

Response save_financial_snapshot(RequestContext& ctx) {
    const auto month = snapshot_month(ctx.form_value("month").value_or(""));
    if (!month) {
        ctx.flash("error", "Choose a valid snapshot month.");
        return ctx.redirect(overview_url(ctx, std::nullopt));
    }
    SnapshotForm form;
    // Stores each submitted value beside its `_original` companion, so `notes` is paired with
    // `notes_original`. A field left out of the two loops below never reaches the save.
    const auto read = [&](std::string_view name) {
        const std::string key(name);
        form[key] = {ctx.form_value(key), ctx.form_value(key + "_original")};
    };
    for (const auto name : SNAPSHOT_AMOUNT_FIELDS) read(name);
    for (const auto name : OTHER_FORM_FIELDS) read(name);
    // For "2024-03" the redirect goes back to 2024. The year is a temporary string that
    // `overview_url` only views; it lives until the end of this whole expression, so the view
    // stays valid.
    return ctx.commit_or_flash(overview_url(ctx, month->substr(0, 4)), [&](Db& db) {
        try {
            save_snapshot_month(db, *month, form);
        } catch (const DbError& e) {
            // Only a broken constraint is the user's to correct and gets a readable message; other
            // database errors are passed on unchanged.
            if (!e.is_constraint()) throw;
            throw ValidationError(
                "The snapshot could not be saved because a value was outside its valid range.");
        }
        return "Saved the " + *month + " financial snapshot.";
    });
}

// The body's member as text: a string as it is, a number as written, anything else as absent.
std::string member_text(const nlohmann::json& body, const char* name) {
    // A missing member, null, a boolean, an array and an object all give the same empty text as an
    // empty string, so callers cannot tell these apart.
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) return "";
    if (found->is_string()) return found->get<std::string>();
    // The text is printed from the parsed number, so 12.50 in the body arrives as "12.5".
    if (found->is_number()) return found->dump();
    return "";
}

Response update_financial_snapshot_cell(RequestContext& ctx) {
    const auto month = snapshot_month(ctx.view_arg("month"));
    if (!month) return ctx.json({{"ok", false}, {"error", "Invalid snapshot month."}}, 400);
    const nlohmann::json body =
        nlohmann::json::parse(ctx.request().body, nullptr, /*allow_exceptions=*/false);
    // Malformed JSON does not throw here but yields a discarded value, which is not an object
    // either, so this one test covers both cases.
    if (!body.is_object()) {
        return ctx.json({{"ok", false}, {"error", "Send the cell as a JSON object."}}, 400);
    }
    Db& db = ctx.db();
    try {
        nlohmann::json answer = {{"ok", true}, {"month", *month}};
        // `body` is const, and indexing a const object with a missing key is not allowed, so
        // `contains` has to come first. A null `account_id` counts as absent and selects the field
        // branch.
        if (body.contains("account_id") && !body["account_id"].is_null()) {
            const auto& id = body["account_id"];
            // The id may come as the number 7 or the text "7". A fraction such as 7.5, a boolean
            // or an array leaves this empty and ends in the 404.
            std::optional<std::int64_t> account_id;
            if (id.is_number_integer()) account_id = id.get<std::int64_t>();
            if (id.is_string()) account_id = parse_whole_number(id.get<std::string>());
            if (!account_id) throw SnapshotCellError(404, "That balance account is unavailable.");
            const auto result =
                save_snapshot_account_cell(db, *month, *account_id, member_text(body, "value"));
            answer["account_id"] = *account_id;
            // A result without a value is answered as null, which stays distinct from an amount of
            // 0.
            answer["value_cents"] =
                result.value_cents ? nlohmann::json(*result.value_cents) : nullptr;
        } else {
            const std::string field = member_text(body, "field");
            const auto result = save_snapshot_cell(db, *month, field, member_text(body, "value"));
            answer["field"] = field;
            answer["value_cents"] =
                result.value_cents ? nlohmann::json(*result.value_cents) : nullptr;
        }
        // The commit comes before the reply, so the client is told `ok` only after the commit has
        // returned.
        db.commit();
        return ctx.json(answer);
    } catch (const SnapshotCellError& e) {
        // The error can be raised before any save has started, as with an unusable account id,
        // hence the check for an open transaction.
        if (db.in_transaction()) db.rollback();
        return ctx.json({{"ok", false}, {"error", e.what()}}, e.status());
    }
}

}  // namespace

// `form_month` is independent of `year`, so the form may show a month that is not in the grid.
// Account balances are fetched with one query per account and month.
nlohmann::json snapshot_grid_view(Db& db, int year, const std::string& form_month) {
    const std::string first = std::to_string(year) + "-01";
    const std::string last = std::to_string(year) + "-12";
    const std::map<std::string, Row> rows = snapshot_rows(db, first, last);
    const std::vector<Row> accounts = position_accounts(db);

    nlohmann::json months = nlohmann::json::array();
    for (int number = 1; number <= 12; ++number) {
        const std::string month = std::to_string(year) + "-" + two_digits(number);
        const auto found = rows.find(month);
        // All twelve months are emitted even when nothing is stored; a null `row` makes the
        // amounts of that month blank.
        const Row* row = found == rows.end() ? nullptr : &found->second;
        nlohmann::json cells = nlohmann::json::array();
        // Field 0 takes label 1, "Cash", so this list may hold at most seven fields before the
        // label index runs past the array.
        for (std::size_t i = 0; i < SNAPSHOT_BALANCE_FIELDS.size(); ++i) {
            const std::string field(SNAPSHOT_BALANCE_FIELDS[i]);
            const Value value = row ? (*row)[field + "_cents"] : Value();
            // The balance cells follow the leftover in the list of labels.
            cells.push_back({{"field", field},
                             {"label", std::string(AMOUNT_LABELS[i + 1])},
                             {"input", filters::cents_input(value.opt_int())},
                             {"month", month}});
        }
        // The "%" is added only to a rate that exists; otherwise an unset month would show a lone
        // percent sign.
        months.push_back(
            {{"month", month},
             {"label", filters::month_name(month)},
             {"short", filters::month_name(month).substr(0, 3)},
             {"leftover", row && !(*row)["leftover_cents"].is_null()
                              ? filters::money((*row)["leftover_cents"].opt_int())
                              : ""},
             {"savings_rate", row && !(*row)["savings_rate_basis_points"].is_null()
                                  ? rate_input((*row)["savings_rate_basis_points"]) + "%"
                                  : ""},
             {"cells", cells}});
    }

    nlohmann::json balance_accounts = nlohmann::json::array();
    for (const auto& account : accounts) {
        nlohmann::json cells = nlohmann::json::array();
        for (int number = 1; number <= 12; ++number) {
            const std::string month = std::to_string(year) + "-" + two_digits(number);
            // The date must match exactly, so a balance recorded on another day of the month does
            // not appear in its cell.
            const auto balance =
                db.scalar(R"sql(
                SELECT balance_cents FROM account_balance_snapshots
                WHERE account_id = :account AND as_of_date = :date)sql",
                          {{":account", account.integer("id")}, {":date", month_end(month)}});
            cells.push_back({{"month", month},
                             {"label", filters::month_name(month)},
                             {"input", filters::cents_input(balance.opt_int())}});
        }
        balance_accounts.push_back(
            {{"id", account.integer("id")}, {"name", account.text("name")}, {"cells", cells}});
    }

    const auto form_row = db.query_one("SELECT * FROM financial_snapshots WHERE month = :month",
                                       {{":month", form_month}});
    nlohmann::json form_fields = nlohmann::json::array();
    nlohmann::json columns = nlohmann::json::array();
    // Here labels and fields share the same index. Entry 0, the leftover, is a form field but is
    // kept out of `columns`, which therefore lines up with the balance cells.
    for (std::size_t i = 0; i < SNAPSHOT_AMOUNT_FIELDS.size(); ++i) {
        const std::string field(SNAPSHOT_AMOUNT_FIELDS[i]);
        const Value value = form_row ? (*form_row)[field + "_cents"] : Value();
        form_fields.push_back({{"name", field},
                               {"label", std::string(AMOUNT_LABELS[i])},
                               {"value", filters::cents_input(value.opt_int())}});
        if (i > 0) columns.push_back(std::string(AMOUNT_LABELS[i]));
    }
    const std::string rate = form_row ? rate_input((*form_row)["savings_rate_basis_points"]) : "";
    const std::string notes = form_row ? (*form_row)["notes"].as_text() : "";
    // Must be read before the return statement moves the array away, after which it would no
    // longer tell whether accounts exist.
    const bool has_accounts = !balance_accounts.empty();
    return {{"snapshot_grid", std::move(months)},
            {"snapshot_columns", std::move(columns)},
            {"snapshot_balance_accounts", std::move(balance_accounts)},
            {"has_snapshot_balance_accounts", has_accounts},
            {"snapshot_form",
             {{"month", form_month},
              {"fields", std::move(form_fields)},
              {"savings_rate", rate},
              {"notes", notes}}}};
}

// The `<month>` placeholder has to keep the name that the cell handler asks `view_arg` for.
void register_snapshot_grid_page(web::Blueprint& ledger) {
    ledger.post("/financial-snapshots", "save_financial_snapshot", save_financial_snapshot);
    ledger.post("/financial-snapshots/<month>", "update_financial_snapshot_cell",
                update_financial_snapshot_cell);
}

}  // namespace quorvanta::ledger
