/*
 * Serves the catalogue page and its edit, merge and undo actions. The GET handler turns product
 * and merge rows into JSON, adds flags and URLs, and renders the template. The POST handlers read
 * the route and form, then call the catalogue functions inside commit_or_flash, which supplies the
 * commit those functions leave out. The endpoint names given at registration are the ones passed
 * to url_for, so both must change together.
 */
#include "receipts/products/products_page.hpp"

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "receipts/products/products.hpp"
#include "receipts/receipt_units.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::receipts {

namespace {

using web::RequestContext;
using web::Response;

// A missing field reads like a blank one. In an edit that clears the brand or size, and for the
// active field it means deactivating the product.
std::string field(RequestContext& ctx, const std::string& name) {
    return ctx.form_value(name).value_or("");
}

Response product_catalog(RequestContext& ctx) {
    Db& db = ctx.db();
    nlohmann::json products = nlohmann::json::array();
    // The inner select sorts the aliases before group_concat joins them. Inactive products are
    // listed too, after the active ones.
    for (const auto& row : db.query(R"sql(
            SELECT p.*,
                   (SELECT COUNT(*) FROM receipt_items i WHERE i.product_id = p.id) AS item_count,
                   (SELECT COUNT(*) FROM product_aliases a WHERE a.product_id = p.id) AS alias_count,
                   (SELECT group_concat(alias_name, ' · ') FROM
                        (SELECT alias_name FROM product_aliases a WHERE a.product_id = p.id
                         ORDER BY alias_name COLLATE NOCASE)) AS aliases
            FROM products p ORDER BY p.active DESC, p.canonical_name COLLATE NOCASE, p.id)sql")) {
        nlohmann::json product = row_json(row);
        // group_concat yields null for a product without aliases; the template gets an empty
        // string instead.
        if (product["aliases"].is_null()) product["aliases"] = "";
        const auto size = row["default_size_value_milli"].opt_int();
        product["default_size_value"] = size ? milli_text(*size) : "";
        product["is_active"] = row.integer("active") == 1;
        product["update_url"] =
            ctx.url_for("ledger.update_product", {{"product_id", row.integer("id")}});
        products.push_back(std::move(product));
    }
    nlohmann::json merges = nlohmann::json::array();
    // The 30 newest merges, undone ones included; is_active below tells them apart.
    for (const auto& row : db.query(R"sql(
            SELECT m.*, s.canonical_name AS source_name, t.canonical_name AS target_name
            FROM product_merges m JOIN products s ON s.id = m.source_product_id
            JOIN products t ON t.id = m.target_product_id
            ORDER BY m.id DESC LIMIT 30)sql")) {
        nlohmann::json merge = row_json(row);
        merge["is_active"] = row.text("status") == "active";
        merge["undo_url"] =
            ctx.url_for("ledger.undo_product_merge", {{"merge_id", row.integer("id")}});
        merges.push_back(std::move(merge));
    }
    // Reads a preselected product id from the query string. An absent or unreadable value becomes
    // JSON null.
    const auto whole = [&](const char* name) -> nlohmann::json {
        const auto value = ctx.arg(name);
        const auto number = value ? parse_whole_number(*value) : std::nullopt;
        return number ? nlohmann::json(*number) : nlohmann::json();
    };
    nlohmann::json view = {{"products", products},
                           {"merges", merges},
                           {"suggested_source", whole("source")},
                           {"suggested_target", whole("target")},
                           {"merge_url", ctx.url_for("ledger.merge_products")}};
    // Works on the copy inside view, because changes to the local products array would no longer
    // reach the template. A null suggestion equals no integer id, so without a query argument no
    // product is marked.
    for (auto& product : view["products"]) {
        product["is_suggested_source"] = product["id"] == view["suggested_source"];
        product["is_suggested_target"] = product["id"] == view["suggested_target"];
    }
    return ctx.render("products.html", view);
}

Response update_product_page(RequestContext& ctx) {
    const std::int64_t product_id = ctx.view_arg_int("product_id");
    // Answers 404 for an unknown product before the form is read or any write begins.
    if (ctx.db().scalar("SELECT 1 FROM products WHERE id = :id", {{":id", product_id}}).is_null()) {
        throw HttpError(404);
    }
    // Filled by position, so the order must follow the members of ProductEdit. All are strings,
    // and the compiler would not notice two being swapped.
    ProductEdit edit{
        field(ctx, "canonical_name"),    field(ctx, "brand"),  field(ctx, "default_size_value"),
        field(ctx, "default_size_unit"), field(ctx, "active"), field(ctx, "new_alias")};
    return ctx.commit_or_flash(ctx.url_for("ledger.product_catalog"), [&](Db& db) {
        receipts::update_product(db, product_id, edit);
        return std::string("Product catalog entry saved.");
    });
}

// Text that is not a whole number becomes an empty optional, which merge_products rejects with its
// request to choose two different products.
Response merge_products_page(RequestContext& ctx) {
    const auto source = parse_whole_number(field(ctx, "source_product_id"));
    const auto target = parse_whole_number(field(ctx, "target_product_id"));
    return ctx.commit_or_flash(ctx.url_for("ledger.product_catalog"), [&](Db& db) {
        return receipts::merge_products(db, source, target);
    });
}

Response undo_product_merge_page(RequestContext& ctx) {
    const std::int64_t merge_id = ctx.view_arg_int("merge_id");
    // The ownership checks run inside the callback, so they see the same database state as the
    // writes that follow them.
    return ctx.commit_or_flash(ctx.url_for("ledger.product_catalog"), [&](Db& db) {
        receipts::undo_product_merge(db, merge_id);
        return std::string("Product merge undone.");
    });
}

}  // namespace

// The placeholder names in the paths must match those the handlers pass to view_arg_int and those
// given to url_for.
void register_products_page(web::Blueprint& ledger) {
    ledger.get("/products", "product_catalog", product_catalog);
    ledger.post("/products/merge", "merge_products", merge_products_page);
    ledger.post("/products/<int:product_id>", "update_product", update_product_page);
    ledger.post("/products/merges/<int:merge_id>/undo", "undo_product_merge",
                undo_product_merge_page);
}

}  // namespace quorvanta::receipts
