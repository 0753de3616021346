/*
 * Serves the accounts page and the forms that create, update, consolidate and delete accounts. The
 * GET handler gathers account lists, picker options and the data of each section into one JSON
 * object and renders `accounts.html` from it; the `view` argument decides which of the
 * view-specific sections are worked out. The POST handlers read their fields through small shared
 * helpers and call the ledger functions inside commit_or_flash, since those functions do not
 * commit. Each of these callbacks returns the sentence for success or throws ValidationError with
 * the one for refusal. The routes are bound at the very end.
 */
#include "ledger/accounts/accounts_page.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "ledger/accounts/account_cleanup.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/accounts/accounting_support.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/investments/investments_page.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/reconciliation/reconciliation.hpp"
#include "ledger/recurring/recurring.hpp"
#include "ledger/reserves/reserves_page.hpp"
#include "ledger/transfers/transfers_page.hpp"
#include "planning/retirement_defaults.hpp"
#include "shell/audit.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using web::RequestContext;
using web::Response;

// Has to match the name under which register_accounts_page registers the GET handler, because the
// view links and the return addresses are built from it.
constexpr const char* ACCOUNTS_ENDPOINT = "ledger.accounts_and_reconciliation";

// The order here is the order of the view links. The names must stay lower case: requested_view
// lowers the argument before comparing, and the link labels are made by raising the first letter.
constexpr std::array<std::string_view, 3> ACCOUNT_VIEWS = {"accounts", "reserves",
                                                           "reconciliation"};

// Finished months with activity that the month-close list shows, newest first.
constexpr int MONTH_CLOSE_LIST_LIMIT = 6;

// Where the month-close forms of this page come back to.
constexpr const char* MONTH_CLOSE_RETURN = "/accounts?view=reconciliation#statement-reconciliation";

// What the kind pickers show for each kind, in ACCOUNT_KINDS order.
constexpr std::array<std::string_view, 12> ACCOUNT_KIND_LABELS = {
    "Cash",        "Checking",           "Savings",     "Brokerage", "Roth IRA", "Traditional IRA",
    "Roth 401(k)", "Traditional 401(k)", "Credit card", "Mortgage",  "Loan",     "Other"};

// Pairs the two arrays by position, so a kind added to or moved in ACCOUNT_KINDS needs the same
// change in the labels. A stored kind outside the list is shown as it is.
std::string kind_label(std::string_view kind) {
    for (std::size_t i = 0; i < ACCOUNT_KINDS.size(); ++i) {
        if (ACCOUNT_KINDS[i] == kind) return std::string(ACCOUNT_KIND_LABELS[i]);
    }
    return std::string(kind);
}

// Starts from an explicit array, so no rows give an empty list and not a JSON null.
nlohmann::json rows_json(const std::vector<Row>& rows) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : rows) out.push_back(row_json(row));
    return out;
}

// NULL passes on as an absent amount, which keeps it apart from a stored zero.
std::string money(const Value& cents) { return filters::money(cents.opt_int()); }

// At most one option is selected; a kind outside the list selects none.
nlohmann::json kind_options(std::string_view selected) {
    nlohmann::json options = nlohmann::json::array();
    for (std::size_t i = 0; i < ACCOUNT_KINDS.size(); ++i) {
        options.push_back({{"value", std::string(ACCOUNT_KINDS[i])},
                           {"label", std::string(ACCOUNT_KIND_LABELS[i])},
                           {"selected", ACCOUNT_KINDS[i] == selected}});
    }
    return options;
}

// Expects a row of all_accounts, because it reads the two latest-balance columns that query adds.
// It starts from all columns and then replaces or adds the fields the template needs in another
// form.
nlohmann::json account_json(const Row& row) {
    nlohmann::json account = row_json(row);
    const std::string kind = row.text("kind");
    // The database holds these flags as integers; they are replaced by real booleans so that the
    // template's sections and the handler's active test can use them directly.
    for (const char* flag :
         {"include_in_position", "include_in_retirement", "reconciliation_enabled", "active"}) {
        account[flag] = row.integer(flag) == 1;
    }
    account["kind_label"] = kind_label(kind);
    account["kind_options"] = kind_options(kind);
    account["is_liability"] = row.text("balance_side") == "liability";
    account["has_legacy_key"] = !row["legacy_snapshot_key"].is_null();
    account["has_institution"] = !row.text("institution").empty();
    // Tests the date and not the amount, so a latest balance of zero still counts as a balance.
    account["has_balance"] = !row["latest_balance_date"].is_null();
    account["latest_balance"] = money(row["latest_balance_cents"]);
    // The date fields are set again as text so that a form input gets a string even where the
    // column is NULL.
    account["reconciliation_start_date"] = row.text("reconciliation_start_date");
    account["position_start_date"] = row.text("position_start_date");
    return account;
}

// Shows the 40 statements with the latest period ends. The id settles equal dates, so the later
// entry comes first.
nlohmann::json statements_json(Db& db) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : db.query(R"sql(
            SELECT r.*, a.name AS account_name, a.balance_side AS balance_side
            FROM account_statement_reconciliations r
            JOIN accounts a ON a.id = r.account_id
            ORDER BY r.period_end DESC, r.id DESC
            LIMIT 40)sql")) {
        nlohmann::json statement = row_json(row);
        // Widened before the arithmetic, since the sum or difference of two 64-bit amounts may not
        // fit in 64 bits.
        const Int128 opening = row.integer("opening_balance_cents");
        // With an opening of 50,000 cents and activity of 20,000, an asset is expected to close at
        // 70,000 and a debt at 30,000.
        const Int128 activity = row.integer("activity_cents");
        // Activity is signed money in and out; on a debt, money in lowers the
        // balance owed.
        const Int128 expected =
            row.text("balance_side") == "liability" ? opening - activity : opening + activity;
        // Saved statements expect a balance within 64 bits; older rows are shown exactly anyway.
        statement["expected_balance_cents"] =
            expected == static_cast<std::int64_t>(expected)
                ? nlohmann::json(static_cast<std::int64_t>(expected))
                : nlohmann::json(integer_text(expected));
        statement["opening_balance"] = money(row["opening_balance_cents"]);
        statement["closing_balance"] = money(row["closing_balance_cents"]);
        // Formats the wide value itself, so the displayed amount is exact even when the raw field
        // above had to become text.
        statement["expected_balance"] = filters::money(expected);
        statement["difference"] = money(row["difference_cents"]);
        out.push_back(statement);
    }
    return out;
}

// Like the statements, limited to the 40 latest by date, with the id settling ties.
nlohmann::json flows_json(Db& db) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : db.query(R"sql(
            SELECT f.*, a.name AS account_name
            FROM account_external_flows f
            JOIN accounts a ON a.id = f.account_id
            ORDER BY f.effective_date DESC, f.id DESC
            LIMIT 40)sql")) {
        nlohmann::json flow = row_json(row);
        flow["amount"] = money(row["amount_cents"]);
        out.push_back(flow);
    }
    return out;
}

constexpr int RECENT_AUDIT_ENTRIES = 40;

nlohmann::json audit_rows_json(Db& db) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : recent_audit_entries(db, RECENT_AUDIT_ENTRIES)) {
        nlohmann::json entry = row_json(row);
        // Added beside the raw `created_at`, which stays in the entry unchanged.
        entry["when"] = filters::utc_datetime(row.text("created_at"));
        out.push_back(entry);
    }
    return out;
}

// Options of a picker with the stored value selected.
template <std::size_t N>
nlohmann::json choice_options(const std::array<std::string_view, N>& values,
                              std::string_view selected) {
    // The comparison is exact, so a stored value outside the list leaves every option unselected.
    nlohmann::json options = nlohmann::json::array();
    for (const auto value : values) {
        options.push_back({{"value", std::string(value)}, {"selected", value == selected}});
    }
    return options;
}

// Options of a category or account picker (id and name rows) with the stored id selected.
nlohmann::json id_options(const std::vector<Row>& rows, const Value& selected) {
    nlohmann::json options = nlohmann::json::array();
    for (const auto& row : rows) {
        // The NULL test comes first so that a record without a category or account selects no
        // option.
        options.push_back({{"value", row.integer("id")},
                           {"label", row.text("name")},
                           {"selected", !selected.is_null() && row["id"] == selected}});
    }
    return options;
}

// Reads just the id and name that id_options needs, in the same order as the other account lists.
std::vector<Row> picker_accounts(Db& db) {
    return db.query(R"sql(
        SELECT id, name FROM accounts WHERE active = 1
        ORDER BY display_order, name COLLATE NOCASE, id)sql");
}

// The category and account rows are passed in, so the pickers of all commitments share one read of
// each table.
nlohmann::json commitments_json(Db& db, const std::vector<Row>& categories,
                                const std::vector<Row>& accounts) {
    nlohmann::json out = nlohmann::json::array();
    // The comparison in ORDER BY yields 1 or 0, so descending order puts active commitments first.
    // The left joins keep commitments that have no category or no account.
    for (const auto& row : db.query(R"sql(
            SELECT r.*, c.name AS category_name, a.name AS account_name
            FROM recurring_commitments r
            LEFT JOIN categories c ON c.id = r.category_id
            LEFT JOIN accounts a ON a.id = r.account_id
            ORDER BY r.status = 'active' DESC, r.name COLLATE NOCASE, r.id)sql")) {
        nlohmann::json commitment = row_json(row);
        // A commitment may have no expected amount; it then shows as blank and not as a formatted
        // value.
        commitment["expected_amount"] =
            row["expected_amount_cents"].is_null() ? "" : money(row["expected_amount_cents"]);
        // Amounts go out twice, once formatted for reading and once in the form an edit field
        // takes.
        commitment["expected_amount_input"] =
            filters::cents_input(row["expected_amount_cents"].opt_int());
        commitment["tolerance_input"] = filters::cents_input(row["tolerance_cents"].opt_int());
        commitment["start_date"] = row.text("start_date");
        commitment["end_date"] = row.text("end_date");
        commitment["due_day"] = row.text("due_day");
        commitment["cadence_options"] = choice_options(RECURRING_CADENCES, row.text("cadence"));
        commitment["direction_options"] =
            choice_options(RECURRING_DIRECTIONS, row.text("direction"));
        commitment["status_options"] = choice_options(RECURRING_STATUSES, row.text("status"));
        commitment["category_options"] = id_options(categories, row["category_id"]);
        commitment["account_options"] = id_options(accounts, row["account_id"]);
        out.push_back(commitment);
    }
    return out;
}

// A review may have no candidate transaction. The left join keeps it, with `candidate_merchant`
// NULL, while the commitment must exist.
nlohmann::json occurrence_reviews_json(Db& db) {
    return rows_json(db.query(R"sql(
        SELECT v.*, r.name AS commitment_name, t.merchant AS candidate_merchant
        FROM recurring_occurrence_reviews v
        JOIN recurring_commitments r ON r.id = v.commitment_id
        LEFT JOIN transactions t ON t.id = v.candidate_transaction_id
        ORDER BY v.expected_date DESC, v.id DESC)sql"));
}

/*
** The latest finished months that hold counted transactions, each with its close state and the
** open issues that keep it from closing, worded like the refusal.
*/
nlohmann::json month_close_json(Db& db) {
    // The bare month works as an upper bound for full dates compared as text. With "2025-03", the
    // date 2025-02-28 sorts before it and 2025-03-01 after it, because a longer text with the same
    // start is greater. The running month is thus left out.
    const std::string current = clock::local_date(clock::now()).substr(0, 7);
    nlohmann::json out = nlohmann::json::array();
    // Rows marked as duplicates do not count, so a month that holds nothing else is not listed.
    // DISTINCT comes before the limit, which therefore counts months and not transactions.
    for (const auto& row : db.query(R"sql(
            SELECT DISTINCT substr(posted_date, 1, 7) AS month FROM transactions
            WHERE duplicate_of_id IS NULL AND posted_date < :current
            ORDER BY month DESC LIMIT :limit)sql",
                                    {{":current", current}, {":limit", MONTH_CLOSE_LIST_LIMIT}})) {
        const std::string month = row.text("month");
        MonthReconciliationStatus status;
        try {
            status = month_reconciliation_status(db, month);
        } catch (const ValidationError&) {
            continue;  // a posted date that names no month cannot be closed
        }
        nlohmann::json issues = nlohmann::json::array();
        // Entry 0 is the number of active transactions and not an issue, so the walk starts at 1
        // and the matching label sits one place lower. A count of 2 in entry 1 gives "2", then
        // MONTH_CLOSE_LABELS[0], then "s".
        for (std::size_t i = 1; i < status.issues.size(); ++i) {
            const std::int64_t n = status.issues[i].second;
            if (n == 0) continue;
            // The plural is made by adding "s" to the whole label, so each label has to end in a
            // noun that takes one.
            issues.push_back(std::to_string(n) + " " + std::string(MONTH_CLOSE_LABELS[i - 1]) +
                             (n == 1 ? "" : "s"));
        }
        // `has_issues` follows the list built here, while `issue_count` is taken from the status
        // as it stands.
        out.push_back({{"month", month},
                       {"label", filters::month_name(month)},
                       {"closed", status.closed},
                       {"closed_at", filters::utc_datetime(status.closed_at)},
                       {"note", status.note},
                       {"active_transactions", status.issues.front().second},
                       {"issue_count", status.issue_count},
                       {"issues", issues},
                       {"has_issues", !issues.empty()},
                       {"return_to", MONTH_CLOSE_RETURN}});
    }
    return out;
}

// Sections that other page groups fill in. Each starts empty here and is
// replaced by its module's own function when that module is in place.

// The retirement planning defaults with their evidence, and the figures the section shows.
nlohmann::json retirement_evidence_section(Db& db) {
    // Keeps the whole planning object, so the template can show the evidence, and adds formatted
    // figures under names of their own.
    nlohmann::json section = planning::retirement_defaults(db);
    // Dollars become whole cents by rounding, because a product in floating point can fall just
    // short: 0.29 times 100 is slightly under 29, and cutting it off would give 28. The value must
    // be a JSON number, or get throws.
    const auto dollars = [](const nlohmann::json& value) {
        return filters::money(
            std::optional<std::int64_t>(std::llround(value.get<double>() * 100.0)));
    };
    section["starting_balance_display"] = dollars(section["startingBalance"]);
    section["annual_contribution_display"] = dollars(section["annualContribution"]);
    section["annual_spending_display"] = dollars(section["annualRetirementSpending"]);
    return section;
}

// Letter case does not matter, so "Reserves" opens the reserves view. A missing or unknown view
// shows the accounts and raises no error.
std::string requested_view(const std::optional<std::string>& raw) {
    const std::string view = text::lower(raw.value_or(""));
    return std::find(ACCOUNT_VIEWS.begin(), ACCOUNT_VIEWS.end(), view) != ACCOUNT_VIEWS.end()
               ? view
               : "accounts";
}

Response accounts_and_reconciliation(RequestContext& ctx) {
    Db& db = ctx.db();
    const std::string view = requested_view(ctx.arg("view"));
    const auto year_arg = ctx.arg("year");
    const int year =
        selected_report_year(year_arg ? std::optional<std::string_view>(*year_arg) : std::nullopt);
    // Checked here before it goes into the form, and again in create_financial_account, because
    // the posted field comes from the browser and need not be what was rendered.
    const std::string return_to = safe_return_to(ctx.arg("return_to").value_or(""));

    nlohmann::json accounts = nlohmann::json::array();
    nlohmann::json active_accounts = nlohmann::json::array();
    // One read feeds both lists, so they share one order. The copy for the active list must be
    // made before the account is moved into the full one.
    for (const auto& row : all_accounts(db)) {
        nlohmann::json account = account_json(row);
        if (account["active"].get<bool>()) active_accounts.push_back(account);
        accounts.push_back(std::move(account));
    }
    nlohmann::json kinds = nlohmann::json::array();
    for (const auto kind : ACCOUNT_KINDS) kinds.push_back(std::string(kind));

    nlohmann::json view_links = nlohmann::json::array();
    for (const auto name : ACCOUNT_VIEWS) {
        std::string label(name);
        // Raises a lower-case ASCII letter by its offset: 'r' becomes 'R', so "reserves" is
        // labelled "Reserves". Another kind of first character would come out wrong.
        label[0] = static_cast<char>(label[0] - 'a' + 'A');
        view_links.push_back({{"href", ctx.url_for(ACCOUNTS_ENDPOINT, {{"view", name}})},
                              {"label", label},
                              {"current", name == view}});
    }

    // These two flags keep the work of a section from being done for views that do not show it.
    const bool reserves = view == "reserves";
    const bool reconciliation = view == "reconciliation";
    // Read once and used both for the commitment pickers and for the page's own category list.
    const std::vector<Row> categories = ledger::active_category_rows(db, true);
    const std::vector<Row> picker = picker_accounts(db);
    // Most of the data is filled in for every view. The retirement evidence and the month-close
    // list are not: outside their view they are null and an empty array, so the keys exist either
    // way.
    nlohmann::json page = {
        {"page_title", "Accounts"},
        {"accounts", accounts},
        {"active_accounts", active_accounts},
        {"position_accounts", rows_json(position_accounts(db))},
        {"account_kinds", kinds},
        {"new_account_kinds", kind_options("other")},
        {"statements", statements_json(db)},
        {"selected_year", year},
        {"today", detail::today()},
        {"flows", flows_json(db)},
        {"audit_rows", audit_rows_json(db)},
        {"commitments", commitments_json(db, categories, picker)},
        {"occurrence_reviews", occurrence_reviews_json(db)},
        {"categories", rows_json(categories)},
        {"account_return_to", return_to},
        {"account_view", view},
        {"retirement_evidence", reserves ? retirement_evidence_section(db) : nullptr},
        {"view_links", view_links},
        {"is_accounts_view", view == "accounts"},
        {"is_reserves_view", reserves},
        {"is_reconciliation_view", reconciliation},
        {"month_close", reconciliation ? month_close_json(db) : nlohmann::json::array()},
        {"cadences", choice_options(RECURRING_CADENCES, "monthly")},
        {"directions", choice_options(RECURRING_DIRECTIONS, "expense")},
        {"recurring_statuses", choice_options(RECURRING_STATUSES, "active")},
        {"statement_statuses", choice_options(STATEMENT_STATUSES, "draft")},
        {"add_account_open", ctx.arg("add").value_or("") == "1"},
    };
    // Mustache cannot ask whether a list is empty without repeating it, so the tables get flags.
    for (const char* list : {"accounts", "audit_rows", "flows", "statements", "commitments",
                             "occurrence_reviews", "month_close"}) {
        // Each name must be a key set above. Indexing a missing one would add it as null, and its
        // flag would quietly be false.
        page[std::string("has_") + list] = !page[list].empty();
    }
    // The transfer pairing section is shown in the reconciliation view only, and its
    // suggestions walk every unpaired transfer: they are looked for only where they are shown.
    if (reconciliation) page.update(transfer_pairing_view(db));
    // update replaces keys that already exist, so a section that reuses a name from above or from
    // an earlier section overwrites it.
    page.update(investment_section_view(db, year));
    page.update(reserves_section_view(db));
    return ctx.render("accounts.html", page);
}

// Browsers leave an unticked box out of the form altogether, so absence means no. The box has to
// carry the value "yes"; anything else also counts as no.
bool checked(RequestContext& ctx, const std::string& name) {
    return ctx.form_value(name).value_or("") == "yes";
}

// A missing field and an empty one look the same to the callers.
std::string field(RequestContext& ctx, const std::string& name) {
    return ctx.form_value(name).value_or("");
}

// Checks only that the field holds a whole number. Whether such an account exists is for the
// ledger function that receives the id.
std::int64_t account_id_field(RequestContext& ctx, const std::string& name) {
    const auto id = parse_whole_number(field(ctx, name));
    if (!id) throw ValidationError("Choose an account from the list.");
    return *id;
}

/*
** The account settings of the create and update forms. A blank kind is `other`; a blank side
** is the kind's usual side when creating and `asset` when updating.
*/
AccountInput account_form(RequestContext& ctx, bool creating) {
    AccountInput input;
    input.name = field(ctx, "name");
    input.institution = field(ctx, "institution");
    // Trimmed here because save_account compares the kind exactly as it receives it.
    input.kind = text::trim(field(ctx, "kind"));
    if (input.kind.empty()) input.kind = "other";
    input.balance_side = text::trim(field(ctx, "balance_side"));
    if (input.balance_side.empty()) {
        // The kind must be settled before this point. A new "loan" with a blank side becomes a
        // liability. An unknown kind gets "asset" for the moment and is then refused by
        // save_account.
        input.balance_side = creating ? std::string(default_balance_side(input.kind)) : "asset";
    }
    input.include_in_position = checked(ctx, "include_in_position");
    input.include_in_retirement = checked(ctx, "include_in_retirement");
    input.reconciliation_enabled = checked(ctx, "reconciliation_enabled");
    input.reconciliation_start_date = field(ctx, "reconciliation_start_date");
    input.position_start_date = field(ctx, "position_start_date");
    input.planning_notes = field(ctx, "planning_notes");
    // A blank order keeps the default of AccountInput, which is 100. The range is checked later by
    // save_account, so here only text that is not a number is refused.
    const std::string order = text::trim(field(ctx, "display_order"));
    if (!order.empty()) {
        const auto value = parse_whole_number(order);
        if (!value) throw ValidationError("Display order must be a whole number.");
        input.display_order = *value;
    }
    // A new account is active whatever the form says; on an update, an unticked box deactivates
    // it.
    input.active = creating || checked(ctx, "active");
    return input;
}

// The anchor is passed only when there is one, so the plain list address gets no fragment
// argument.
std::string accounts_list_url(RequestContext& ctx, std::string_view anchor = "") {
    nlohmann::json args = {{"view", "accounts"}};
    if (!anchor.empty()) args["_anchor"] = anchor;
    return ctx.url_for(ACCOUNTS_ENDPOINT, args);
}

/*
** Creates the account and, when one is given, its opening balance (source "opening balance"),
** in one commit. A position account without a tracking start starts at the opening balance
** date, else today.
*/
Response create_financial_account(RequestContext& ctx) {
    const std::string return_to = safe_return_to(field(ctx, "return_to"));
    // Without a place to return to, success and refusal both lead to the accounts list.
    const std::string back = return_to.empty() ? accounts_list_url(ctx) : return_to;
    // A refused form opens the add form again, keeping where it should return.
    const std::string back_on_failure =
        return_to.empty() ? back
                          : ctx.url_for(ACCOUNTS_ENDPOINT, {{"view", "accounts"},
                                                            {"add", "1"},
                                                            {"return_to", return_to},
                                                            {"_anchor", "add-account"}});
    // The form is read inside the callback, so that its refusals reach commit_or_flash in the same
    // way as those of the ledger functions.
    return ctx.commit_or_flash(back, back_on_failure, [&](Db& db) {
        AccountInput input = account_form(ctx, /*creating=*/true);
        const auto opening = parse_money_cents(ctx.form_value("opening_balance"), true);
        const std::string opening_date = text::trim(field(ctx, "opening_balance_date"));
        // An amount needs a date. A date without an amount is accepted and can still serve as the
        // tracking start below.
        if (opening && opening_date.empty()) {
            throw ValidationError("Choose the date for the opening balance.");
        }
        // Filled in before the date checks, which then see the value that will be saved. With an
        // opening date of 2025-03-01 and no start given, tracking starts on 2025-03-01, and the
        // comparison below accepts equal dates.
        if (input.include_in_position && text::trim(input.position_start_date).empty()) {
            input.position_start_date = opening_date.empty() ? detail::today() : opening_date;
        }
        // Both dates are parsed before they are compared, since text order equals date order only
        // for trimmed dates in the fixed form.
        if (opening) {
            const auto date = parse_iso_date(opening_date);
            if (!date) throw ValidationError("Choose a valid opening balance date.");
            if (input.include_in_position) {
                const auto start = parse_iso_date(input.position_start_date);
                if (!start) throw ValidationError("Choose a valid position tracking start date.");
                // A start of 2025-03-02 with a balance dated 2025-03-01 is refused, because the
                // opening balance would lie before the tracked period.
                if (*start > *date) {
                    throw ValidationError(
                        "Position tracking cannot begin after the opening balance date.");
                }
            }
        }
        // The account is saved first because save_balance needs its id.
        const std::int64_t id = save_account(db, std::nullopt, input);
        if (opening) save_balance(db, id, opening_date, opening, "opening balance");
        return std::string("Account added to this profile.");
    });
}

// The id comes from the address and not from the form. The submitted settings replace the old ones
// as a whole: an unticked box switches its setting off and a missing institution or note is saved
// as blank, so the form has to send every field.
Response update_financial_account(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("account_id");
    return ctx.commit_or_flash(accounts_list_url(ctx), [&](Db& db) {
        save_account(db, id, account_form(ctx, /*creating=*/false));
        return std::string("Account settings saved.");
    });
}

Response consolidate_financial_accounts(RequestContext& ctx) {
    return ctx.commit_or_flash(accounts_list_url(ctx, "account-cleanup"), [&](Db& db) {
        // The confirmation is checked before the account ids are read, so without it nothing is
        // looked up or moved.
        if (field(ctx, "confirm_consolidation") != "yes") {
            throw ValidationError(
                "Confirm that the source and destination are "
                "the same logical account.");
        }
        const std::int64_t source = account_id_field(ctx, "source_account_id");
        const std::int64_t target = account_id_field(ctx, "target_account_id");
        // The references were counted before the move, so their total is the number of linked
        // records taken over from the source. Counting the source afterwards would not give that
        // figure.
        const ConsolidationResult result = consolidate_accounts(db, source, target);
        return "Consolidated " + result.source_name + " into " + result.target_name + "; moved " +
               std::to_string(result.references.total()) +
               " linked record(s) and archived the empty source.";
    });
}

Response delete_financial_account(RequestContext& ctx) {
    return ctx.commit_or_flash(accounts_list_url(ctx, "account-cleanup"), [&](Db& db) {
        const std::int64_t id = account_id_field(ctx, "delete_account_id");
        // The typed confirmation goes on untrimmed, as delete_empty_account is the one that holds
        // it against the account's name.
        const DeletedAccount deleted = delete_empty_account(db, id, field(ctx, "confirmation"));
        // Uses the name from the result, because the row can no longer be read once it is deleted.
        return "Permanently deleted the empty account " + deleted.name + ".";
    });
}

}  // namespace

// The handlers are private to this source, so a new route has to be added here. The words
// "consolidate" and "delete" cannot be taken for an account id, because the last route accepts
// only an integer in that place.
void register_accounts_page(web::Blueprint& ledger) {
    ledger.get("/accounts", "accounts_and_reconciliation", accounts_and_reconciliation,
               {.nav = {"Accounts", 30}});
    ledger.post("/accounts", "create_financial_account", create_financial_account);
    ledger.post("/accounts/consolidate", "consolidate_financial_accounts",
                consolidate_financial_accounts);
    ledger.post("/accounts/delete", "delete_financial_account", delete_financial_account);
    ledger.post("/accounts/<int:account_id>", "update_financial_account", update_financial_account);
}

}  // namespace quorvanta::ledger
