/*
 * Serves the category settings page and the four form posts that create, update, move and merge
 * categories. The page view turns the managed categories into JSON rows, working out for each
 * which actions to offer, and renders them with the current order revision. Each post reads its
 * form fields, opens a write transaction and calls the matching category function inside
 * commit_or_flash, returning the message to show. Update and move also pass on the order revision
 * sent with the form. The handlers keep no state of their own between requests.
 */
#include "ledger/categories/categories_page.hpp"

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/categories/category_admin.hpp"
#include "ledger/categories/category_merge.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using web::RequestContext;
using web::Response;

// The part after the dot is the endpoint name given to the GET route at the end of the file, so
// the two have to change together.
constexpr const char* PAGE_ENDPOINT = "ledger.category_management";

// A missing field and a blank one both read as an empty string, so the callers can't tell them
// apart.
std::string field(RequestContext& ctx, const std::string& name) {
    return ctx.form_value(name).value_or("");
}

// Browsers leave an unticked checkbox out of the form, so absence means false. Any value other
// than exactly "yes" is false too.
bool checked(RequestContext& ctx, const std::string& name) { return field(ctx, name) == "yes"; }

// An id of 7 gives the anchor "category-7". Only the move action passes one, to point back at the
// row that was moved.
std::string page_url(RequestContext& ctx, std::optional<std::int64_t> anchor_id = std::nullopt) {
    nlohmann::json args = nlohmann::json::object();
    if (anchor_id) args["_anchor"] = "category-" + std::to_string(*anchor_id);
    return ctx.url_for(PAGE_ENDPOINT, args);
}

// Create, update and move read the order and write it inside one immediate transaction.
void begin_write(Db& db) {
    // SQLite refuses to begin a transaction inside another, so one that is already open is reused.
    // A new immediate one takes the write lock before the first read, which keeps other
    // connections from changing the order in between.
    if (!db.in_transaction()) db.begin_immediate();
}

// The position is the number of active categories listed before this one, counted from 0; for an
// inactive category it has no effect, since both move flags also require active.
nlohmann::json category_json(const ManagedCategory& category, std::size_t active_position,
                             std::size_t active_total, const nlohmann::json& merge_targets) {
    const Row& row = category.row;
    const std::int64_t id = row.integer("id");
    const bool active = row.integer("active") == 1;
    const bool merged = category.merged_into_name.has_value();
    const bool is_protected = is_protected_category_name(row.text("name"));
    // A category can't be its own merge target, so its id is dropped from the shared list. If it
    // was the only candidate, the list ends up empty and can_merge is false.
    nlohmann::json targets = nlohmann::json::array();
    for (const auto& target : merge_targets) {
        if (target["id"] != id) targets.push_back(target);
    }
    // With three active categories the positions are 0, 1 and 2: the first can't move up, and the
    // last can't move down because 2 + 1 is not below 3. A merged category stays in the list but
    // is not editable.
    return {{"id", id},
            {"name", row.text("name")},
            {"active", active},
            {"essential", row.integer("essential") == 1},
            {"display_order", row.integer("display_order")},
            {"merged", merged},
            {"merged_into_name", category.merged_into_name.value_or("")},
            {"protected", is_protected},
            {"editable", !merged},
            {"can_merge", active && !merged && !is_protected && !targets.empty()},
            {"merge_targets", targets},
            {"can_move_up", active && active_position > 0},
            {"can_move_down", active && active_position + 1 < active_total},
            {"transaction_count", category.transaction_count},
            {"split_count", category.split_count},
            {"item_count", category.item_count},
            {"commitment_count", category.commitment_count},
            {"aliases", category.aliases},
            {"has_aliases", !category.aliases.empty()}};
}

Response category_management(RequestContext& ctx) {
    Db& db = ctx.db();
    const std::vector<ManagedCategory> categories = managed_categories(db);
    nlohmann::json merge_targets = nlohmann::json::array();
    std::size_t active_total = 0;
    // This separate first pass is needed because even the first row depends on the full active
    // count and the complete target list. Inactive and protected categories are not offered as
    // targets, though protected active ones still count towards the total.
    for (const auto& category : categories) {
        if (category.row.integer("active") != 1) continue;
        ++active_total;
        if (!is_protected_category_name(category.row.text("name"))) {
            merge_targets.push_back(
                {{"id", category.row.integer("id")}, {"name", category.row.text("name")}});
        }
    }
    nlohmann::json rows = nlohmann::json::array();
    std::size_t position = 0;
    for (const auto& category : categories) {
        const bool active = category.row.integer("active") == 1;
        rows.push_back(category_json(category, position, active_total, merge_targets));
        // Inactive rows don't advance the position. For active, inactive, active the values passed
        // are 0, 1 and 1, so the last row is correctly seen as second of two.
        if (active) ++position;
    }
    nlohmann::json protected_names = nlohmann::json::array();
    for (const auto name : PROTECTED_CATEGORY_NAMES) protected_names.push_back(std::string(name));
    return ctx.render("categories.html", {{"page_title", "Categories"},
                                          {"categories", rows},
                                          {"category_order_revision", category_order_revision(db)},
                                          {"active_category_ids", active_category_ids(db)},
                                          {"protected_category_names", protected_names}});
}

Response create_category_action(RequestContext& ctx) {
    return ctx.commit_or_flash(page_url(ctx), [&](Db& db) {
        begin_write(db);
        const SavedCategory saved =
            create_category(db, field(ctx, "name"), checked(ctx, "essential"));
        return "Category " + saved.name + " added.";
    });
}

Response update_category_action(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("category_id");
    // Checked before commit_or_flash, so an unknown id is answered with 404 without a write
    // transaction being opened here.
    if (!category_row(ctx.db(), id)) throw HttpError(404);
    return ctx.commit_or_flash(page_url(ctx), [&](Db& db) {
        begin_write(db);
        CategoryEdit edit;
        edit.name = field(ctx, "name");
        // A form that omits this field therefore asks for the category to be inactive, not for its
        // state to be left alone.
        edit.active = checked(ctx, "active");
        edit.essential = checked(ctx, "essential");
        edit.order_revision = field(ctx, "order_revision");
        // The order and the revision are handed over as the raw form text; nothing is parsed or
        // checked at this point.
        edit.display_order = field(ctx, "display_order");
        const SavedCategory saved = update_category(db, id, edit);
        return "Category " + saved.name + (saved.active ? " is active." : " was archived.");
    });
}

Response move_category_action(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("category_id");
    const std::string direction = field(ctx, "direction");
    // Needed because the call below only tests for "up": without this check, any other text would
    // count as a move down.
    if (direction != "up" && direction != "down") {
        throw HttpError(400, "Choose whether to move the category up or down.");
    }
    return ctx.commit_or_flash(page_url(ctx, id), [&](Db& db) {
        begin_write(db);
        // Unlike update and merge, there is no lookup beforehand; a false result from within the
        // transaction becomes the 404.
        if (!move_category(db, id, direction == "up", field(ctx, "order_revision"))) {
            throw HttpError(404);
        }
        return std::string("Category order updated across pickers and reports.");
    });
}

Response merge_category_action(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("category_id");
    if (!category_row(ctx.db(), id)) throw HttpError(404);
    return ctx.commit_or_flash(page_url(ctx), [&](Db& db) {
        begin_write(db);
        const CategoryMerge merge =
            merge_category(db, id, parse_whole_number(field(ctx, "target_category_id")),
                           field(ctx, "merge_confirmation"));
        return "Merged " + merge.source_name + " into " + merge.target_name +
               "; existing references were moved.";
    });
}

}  // namespace

// The page and the create action share one URL and differ by method, so each needs its own
// endpoint name. The handlers read the id under the name category_id, which must match the
// placeholder in these paths.
void register_categories_page(web::Blueprint& ledger) {
    ledger.get("/settings/categories", "category_management", category_management);
    ledger.post("/settings/categories", "create_category", create_category_action);
    ledger.post("/settings/categories/<int:category_id>", "update_category",
                update_category_action);
    ledger.post("/settings/categories/<int:category_id>/move", "move_category",
                move_category_action);
    ledger.post("/settings/categories/<int:category_id>/merge", "merge_category",
                merge_category_action);
}

}  // namespace quorvanta::ledger
