/*
 * Turns price data into the JSON views of two pages and handles one form action. The page handlers
 * ask for product histories or the curation queue, add display texts and links to each row, and
 * pass the result to a template. The action changes one item's status, records its states before
 * and after, and hands over the curation page's address. Links are built from route names, so the
 * handlers and the registration at the end must agree on them.
 */
#include "receipts/prices/prices_page.hpp"

#include <nlohmann/json.hpp>

#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/matching/normalization.hpp"
#include "receipts/prices/price_curation.hpp"
#include "receipts/prices/price_history.hpp"
#include "receipts/products/products.hpp"
#include "shell/audit.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"

namespace quorvanta::receipts {

namespace {

using web::RequestContext;
using web::Response;

constexpr std::int64_t PRODUCTS_PER_PAGE = 40;

/// A product's history with the shown forms of its prices added.
nlohmann::json price_row_view(const ProductPriceHistory& product) {
    nlohmann::json row = product_history_json(product);
    row["product_label"] = ledger::display_product_name(product.product);
    std::string stores;
    for (const auto& store : product.stores) stores += (stores.empty() ? "" : " · ") + store;
    row["stores_text"] = stores;
    // Bound by reference so the texts land in `row` itself; the raw millicent numbers stay beside
    // them. A missing or non-numeric value makes `get` throw.
    for (auto& unit : row["units"]) {
        unit["lowest"] = filters::unit_price(unit["lowest_millicents"].get<std::int64_t>());
        unit["average"] = filters::unit_price(unit["average_millicents"].get<std::int64_t>());
        unit["latest"] = filters::unit_price(unit["latest_millicents"].get<std::int64_t>());
    }
    for (auto& entry : row["history"]) {
        entry["price"] = filters::unit_price(entry["price_millicents"].get<std::int64_t>());
        entry["repeated"] = entry["occurrences"].get<std::int64_t>() > 1;
    }
    return row;
}

Response prices(RequestContext& ctx) {
    const std::string query = text::trim(ctx.arg("q").value_or(""));
    const auto requested = parse_whole_number(ctx.arg("page").value_or(""));
    const auto shown =
        product_price_page(ctx.db(), query, requested.value_or(1), PRODUCTS_PER_PAGE);
    // The page number comes from the result, not from the request, so the links below are worked
    // out from the page that was actually reported.
    const std::int64_t page = shown.page;
    const std::int64_t pages = shown.pages;
    const std::int64_t total = shown.total;
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& product : shown.products) rows.push_back(price_row_view(product));
    // Each link carries the trimmed search text if there is one; without it, moving to another
    // page would drop the search.
    const auto address = [&](std::int64_t number) -> nlohmann::json {
        nlohmann::json args = {{"page", number}};
        if (!query.empty()) args["q"] = query;
        return ctx.url_for("ledger.prices", args);
    };
    // A neighbour that does not exist is null rather than a link: on page 1 of 3, `previous` is
    // null and `next` leads to page 2.
    nlohmann::json view = {
        {"price_rows", std::move(rows)},
        {"query", query},
        {"pagination",
         {{"page", page},
          {"pages", pages},
          {"total", total},
          {"previous", page > 1 ? address(page - 1) : nlohmann::json()},
          {"next", page < pages ? address(page + 1) : nlohmann::json()}}},
        {"curation_url", ctx.url_for("ledger.price_curation")},
    };
    return ctx.render("prices.html", std::move(view));
}

/// True when the curation page's filter shows the line.
bool shown(const std::string& filter, const PriceCurationRow& row) {
    const std::string status = row.line.text("price_status");
    // Besides every line that is not included, this takes in included lines that lack a unit or
    // whose reason contains "stale" in any letter case.
    if (filter == "actionable") {
        return status != "included" || row.missing_unit ||
               text::casefold(row.curation_reason).find("stale") != std::string::npos;
    }
    if (filter == "all") return true;
    return status == filter;
}

Response price_curation(RequestContext& ctx) {
    std::string filter = ctx.arg("status").value_or("actionable");
    // No status means "actionable", while an unknown one such as status=old becomes "all", so the
    // filter is always one of the five choices offered below.
    if (filter != "actionable" && filter != "review" && filter != "excluded" &&
        filter != "included") {
        filter = "all";
    }
    nlohmann::json items = nlohmann::json::array();
    nlohmann::json counts = {{"included", 0}, {"review", 0}, {"excluded", 0}};
    for (const auto& row : price_curation_queue(ctx.db())) {
        const std::string status = row.line.text("price_status");
        // Counted before the filter is applied, so the totals cover the whole queue whichever
        // filter is chosen. A status outside the three starting keys adds no count and no new key.
        if (counts.contains(status)) counts[status] = counts[status].get<std::int64_t>() + 1;
        if (!shown(filter, row)) continue;
        nlohmann::json item = curation_row_json(row);
        item["product_label"] = ledger::display_product_name(row.line.text("product_name"));
        item["line_total"] = filters::money(row.line["line_total_cents"].opt_int());
        item["store"] =
            row.line.text("merchant").empty() ? "Unknown store" : row.line.text("merchant");
        // A status of "review" sets is_review to true and the other two to false; a status outside
        // the three leaves all of them false.
        for (const char* choice : {"included", "review", "excluded"}) {
            item[std::string("is_") + choice] = status == choice;
        }
        item["status_url"] =
            ctx.url_for("ledger.curate_price_item", {{"item_id", row.line.integer("id")}});
        item["receipt_url"] =
            ctx.url_for("ledger.receipt_detail", {{"receipt_id", row.line.integer("receipt_id")}});
        items.push_back(std::move(item));
    }
    nlohmann::json duplicates = nlohmann::json::array();
    // The suggestions do not depend on the filter. Nothing is merged here: each one only gets a
    // link to the product catalogue that carries both ids.
    for (const auto& d : product_duplicate_suggestions(ctx.db())) {
        duplicates.push_back(
            {{"source_id", d.source_id},
             {"source_name", d.source_name},
             {"source_count", d.source_count},
             {"target_id", d.target_id},
             {"target_name", d.target_name},
             {"target_count", d.target_count},
             {"score", d.score},
             {"reason", d.reason},
             {"merge_url", ctx.url_for("ledger.product_catalog",
                                       {{"source", d.source_id}, {"target", d.target_id}})}});
    }
    nlohmann::json filters_view = nlohmann::json::array();
    for (const char* choice : {"actionable", "review", "excluded", "included", "all"}) {
        filters_view.push_back(
            {{"value", choice},
             {"selected", filter == choice},
             {"url", ctx.url_for("ledger.price_curation", {{"status", choice}})}});
    }
    nlohmann::json view = {
        {"items", std::move(items)},           {"item_counts", std::move(counts)},
        {"selected_status", filter},           {"status_filters", std::move(filters_view)},
        {"duplicates", std::move(duplicates)}, {"prices_url", ctx.url_for("ledger.prices")}};
    return ctx.render("price_curation.html", std::move(view));
}

Response curate_price_item(RequestContext& ctx) {
    const std::int64_t item_id = ctx.view_arg_int("item_id");
    const std::string status = ctx.form_value("status").value_or("");
    const std::string reason = ctx.form_value("reason").value_or("");
    return ctx.commit_or_flash(ctx.url_for("ledger.price_curation"), [&](Db& db) {
        // The change and its audit record use the same Db given to the callback. The audit takes
        // both states of the item from the result of the change, so the change has to run first.
        const auto [before, after] = set_price_item_status(db, item_id, status, reason);
        record_audit(db, "price_observation", item_id, "curated", row_json(before),
                     row_json(after));
        return std::string("Price observation status saved.");
    });
}

}  // namespace

// The second argument is the route name that url_for uses with the ledger prefix, as in
// ledger.price_curation; renaming one here breaks the links built above. Likewise, item_id in the
// path is the name curate_price_item reads.
void register_prices_page(web::Blueprint& ledger) {
    ledger.get("/prices", "prices", prices);
    ledger.get("/prices/curation", "price_curation", price_curation);
    ledger.post("/receipt-items/<int:item_id>/price-status", "curate_price_item",
                curate_price_item);
}

}  // namespace quorvanta::receipts
