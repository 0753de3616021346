#pragma once
/*
** The price history: included receipt lines of counted purchases, and older grocery purchases
** whose notes name the item, as comparable prices grouped by product, store and unit, with the
** provenance of every observation. Prices are in millicents. Nothing here writes.
*/

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// Where one observation came from: a receipt line or an older purchase's note.
struct PriceProvenance {
    std::string source_kind;
    std::string source_id;  ///< "receipt_item:{id}" or "transaction:{id}"
    std::optional<std::int64_t> receipt_id;
    std::optional<std::int64_t> transaction_id;
    std::optional<std::string> file_sha256;
    std::optional<std::int64_t> extraction_id;
    std::optional<std::string> engine;
    std::optional<std::string> model;
    std::optional<std::int64_t> confidence_basis_points;
    std::int64_t quantity_milli = 1000;
    std::string quantity_unit;
    std::string effective_size_source;
    std::string currency;
    std::string href;
    std::optional<std::string> import_source;  ///< older purchases only: the row's source
};

/// One comparable price, with the product, store and unit it is grouped under.
struct PriceObservation {
    std::string date;  ///< YYYY-MM-DD
    std::int64_t price_millicents = 0;
    std::string raw_name;
    std::string product;
    std::string store;
    std::string unit;
    PriceProvenance provenance;
};

/// The observations of one product at one store in one unit.
struct PriceGroup {
    std::string product;
    std::string store;
    std::string unit;
    std::vector<PriceObservation> observations;  ///< in the order found
    std::int64_t count = 0;
    std::vector<std::string> raw_names;  ///< distinct, sorted without case
    std::int64_t lowest_millicents = 0;
    std::int64_t average_millicents = 0;
    std::int64_t latest_millicents = 0;
    std::string latest_date;
};

/// Identical observations (date, store, unit, price, raw name) of one product, counted once.
struct PriceHistoryEntry {
    std::string date;
    std::string store;
    std::string unit;
    std::int64_t price_millicents = 0;
    std::string raw_name;
    std::int64_t occurrences = 0;
    std::vector<PriceProvenance> provenance;
};

/// A product's figures in one unit, each entry weighed by its occurrences.
struct UnitPriceSummary {
    std::string unit;
    std::int64_t lowest_millicents = 0;
    std::int64_t average_millicents = 0;
    std::int64_t latest_millicents = 0;
};

/// Everything known about one product's prices.
struct ProductPriceHistory {
    std::string product;
    std::vector<std::string> stores;         ///< sorted without case
    std::vector<std::string> raw_names;      ///< sorted without case
    std::vector<UnitPriceSummary> units;     ///< by unit
    std::vector<PriceHistoryEntry> history;  ///< newest first
    std::string latest_date;                 ///< empty when there is none
    std::int64_t count = 0;                  ///< total occurrences
};

/*
** The price groups, sorted by product (code-point order), then lowest price. A non-empty query
** keeps the observations whose product, store and raw name contain it, compared case-folded or
** in normalised form. Only reads.
*/
std::vector<PriceGroup> price_report(Db& db, std::string_view query = "");

/// The price report folded by product, sorted by product name (code-point order). Only reads.
std::vector<ProductPriceHistory> product_price_history(Db& db, std::string_view query = "");

/// One page of the price history by product, with the page clamped to the pages there are.
struct ProductPricePage {
    std::vector<ProductPriceHistory> products;  ///< that page's products, sorted as above
    std::int64_t total = 0;                     ///< products in all
    std::int64_t page = 1;
    std::int64_t pages = 1;  ///< at least one
};

/*
** Page `page` (clamped to 1..pages) of `product_price_history(db, query)`, `per_page` products
** a page; only that page's products are folded and given their provenance. Only reads.
*/
ProductPricePage product_price_page(Db& db, std::string_view query, std::int64_t page,
                                    std::int64_t per_page);

/// The same fold over groups already read.
std::vector<ProductPriceHistory> fold_price_history(const std::vector<PriceGroup>& groups);

nlohmann::json provenance_json(const PriceProvenance& provenance);
nlohmann::json price_group_json(const PriceGroup& group);
nlohmann::json product_history_json(const ProductPriceHistory& product);

}  // namespace quorvanta::receipts
