/*
 * Collects the priced lines behind the price history into one FoundPrices, in two passes over the
 * database. The receipt pass loads the receipts that count and ranks them by date, then prices
 * their included items and sorts them; the legacy pass appends older purchases, already ordered by
 * their query. Both store repeating texts as numbers from the shared pool, so a line can only be
 * read together with the FoundPrices that holds it. Receipt lines also point into its receipt map,
 * whose entries must outlive them.
 */
#include "receipts/prices/price_sources.hpp"

#include <algorithm>

#include "core/money.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "receipts/price_eligibility.hpp"
#include "receipts/prices/store_names.hpp"
#include "receipts/prices/unit_prices.hpp"
#include "receipts/receipt_units.hpp"

namespace quorvanta::receipts {

namespace {

/*
** Matched USD receipts whose payment is one canonical counted purchase, by id, each ranked by
** its purchase date.
*/
void counted_receipts(Db& db, FoundPrices& found) {
    std::unordered_map<std::string, std::string, PriceTextHash, std::equal_to<>> stores;
    db.for_each_view(
        R"sql(
        SELECT r.id, r.purchase_date, r.merchant, r.transaction_id, r.file_sha256
        FROM receipts r
        JOIN transactions t ON t.id = r.transaction_id
        LEFT JOIN categories c ON c.id = t.category_id
        WHERE r.status = 'matched' AND r.currency = 'USD'
          AND t.duplicate_of_id IS NULL AND t.excluded_from_reports = 0 AND t.amount_cents < 0
          AND t.reporting_kind IN ('auto', 'expense')
          AND (c.name IS NULL OR c.name <> 'Transfers'))sql",
        {}, [&](const RowView& row) {
            CountedReceipt receipt;
            receipt.id = row.integer(0);
            // Zero only marks that a date is present until the real rank is assigned below; -1
            // stays, and sorts after every dated receipt when ranks are taken in descending order.
            receipt.date_rank = row.is_null(1) ? -1 : 0;
            receipt.date = found.pool.id(row.text(1));
            // Store names repeat across receipts; each is made canonical once.
            const std::string_view merchant = row.text(2);
            auto store = stores.find(merchant);
            if (store == stores.end()) {
                store = stores.emplace(std::string(merchant), canonical_store_name(merchant)).first;
            }
            receipt.store = found.pool.id(store->second);
            receipt.transaction_id = row.integer(3);
            receipt.file_sha256 = std::string(row.text(4));
            found.receipts.emplace(receipt.id, std::move(receipt));
        });
    // Purchase dates compare as text; a receipt without one comes after all that have one.
    std::vector<std::uint32_t> dates;
    for (const auto& [id, receipt] : found.receipts) {
        if (receipt.date_rank == 0) dates.push_back(receipt.date);
    }
    // Pool numbers follow the order in which texts were first met, so the texts themselves are
    // compared.
    std::sort(dates.begin(), dates.end(),
              [&](std::uint32_t a, std::uint32_t b) { return found.pool[a] < found.pool[b]; });
    // Equal dates share one pool number, so after sorting they are adjacent and comparing numbers
    // is enough. Receipts of the same day thus share a rank: dates 2024-01-05, 2024-01-05 and
    // 2024-02-01 give ranks 0, 0 and 1.
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    std::unordered_map<std::uint32_t, std::int64_t> rank;
    for (std::size_t i = 0; i < dates.size(); ++i) rank[dates[i]] = static_cast<std::int64_t>(i);
    for (auto& [id, receipt] : found.receipts) {
        if (receipt.date_rank == 0) receipt.date_rank = rank[receipt.date];
    }
}

/*
** Included USD lines of counted receipts, newest purchase first, then line id descending. The
** product is the line's active catalogue product, else its normalised name. Lines whose package
** unit is not a unit word, or that cannot be priced, are left out.
*/
void receipt_lines(Db& db, FoundPrices& found) {
    // Must come first: each item below is matched against this map, and lines keep pointers to its
    // entries. Growing an unordered_map does not move its entries, but erasing one would leave its
    // lines dangling.
    counted_receipts(db, found);
    if (found.receipts.empty()) return;
    std::unordered_map<std::int64_t, std::uint32_t> products;
    db.for_each_view(
        "SELECT id, canonical_name FROM products WHERE active = 1", {},
        [&](const RowView& row) { products.emplace(row.integer(0), found.pool.id(row.text(1))); });
    db.for_each_view(
        "SELECT id, engine, model FROM receipt_extractions", {}, [&](const RowView& row) {
            found.engines.emplace(row.integer(0),
                                  std::pair(std::string(row.text(1)), std::string(row.text(2))));
        });
    // Package sizes repeat across lines; each is made comparable once.
    std::unordered_map<std::string, std::unordered_map<std::int64_t, ComparableSize>, PriceTextHash,
                       std::equal_to<>>
        comparable_sizes;
    const ComparableSize no_size = canonical_size(std::nullopt, std::nullopt);
    // A missing or zero size value, or a missing or empty unit, counts as no size at all. The
    // returned reference stays valid while the cache grows, since unordered_map entries do not
    // move.
    const auto sizes = [&](const PricedLine& line) -> const ComparableSize& {
        const auto& value = line.effective_size_value_milli;
        const auto& unit = line.effective_size_unit;
        if (!value || *value == 0 || !unit || unit->empty()) return no_size;
        auto by_unit = comparable_sizes.find(*unit);
        if (by_unit == comparable_sizes.end()) by_unit = comparable_sizes.try_emplace(*unit).first;
        auto size = by_unit->second.find(*value);
        if (size == by_unit->second.end()) {
            size = by_unit->second.emplace(*value, canonical_size(value, *unit)).first;
        }
        return size->second;
    };
    // Kinds, units and currencies mostly repeat from one line to the next.
    const auto same_or_pooled = [&](std::uint32_t& last, std::string_view text) {
        if (found.pool[last] != text) last = found.pool.id(text);
        return last;
    };
    // Each starts from a number the pool already knows, because the first comparison reads
    // pool[last].
    std::uint32_t kind = found.pool.id(""), quantity_unit = kind, size_source = kind,
                  currency = kind;
    const std::size_t first = found.lines.size();
    db.for_each_view(
        R"sql(
        SELECT id, receipt_id, raw_name, normalized_name, quantity_milli, quantity_unit,
               line_total_cents, effective_size_value_milli, effective_size_unit,
               effective_size_source, source_kind, source_extraction_id,
               source_confidence_basis_points, currency, product_id
        FROM receipt_items
        WHERE price_status = 'included' AND currency = 'USD')sql",
        {}, [&](const RowView& row) {
            // The receipt conditions are not repeated in the query; an item whose receipt was not
            // counted is dropped here.
            const auto receipt = found.receipts.find(row.integer(1));
            if (receipt == found.receipts.end()) return;
            std::optional<std::string> size_unit;
            if (!row.is_null(8)) size_unit = std::string(row.text(8));
            // An unknown unit drops the line, while a null or empty one lets it go on to be priced
            // without a size.
            if (size_unit && !size_unit->empty() && !is_supported_unit(*size_unit)) return;
            const PricedLine priced{row.integer(6), row.integer(4), std::string(row.text(5)),
                                    row.opt_int(7), size_unit};
            // With no size and the quantity unit "item", 399 cents for a quantity of 2000
            // thousandths gives 399 × 1000000 / 2000 = 199500 millicents each; a size divides that
            // again. There is no price for a negative total or a quantity of zero or less.
            const auto price = comparable_unit_price(priced, sizes(priced));
            if (!price) return;
            FoundPriceLine& line = found.lines.emplace_back();
            line.id = row.integer(0);
            line.receipt = &receipt->second;
            line.price_millicents = price->millicents;
            line.raw_name = found.pool.id(row.text(2));
            // Only active products were loaded, so a line tied to an inactive one falls back to
            // its normalised name, just like a line with no product.
            const auto product = row.is_null(14) ? products.end() : products.find(row.integer(14));
            line.product = product != products.end() ? product->second : found.pool.id(row.text(3));
            line.unit = found.pool.id(price->unit);
            line.source_kind = same_or_pooled(kind, row.text(10));
            line.quantity_unit = same_or_pooled(quantity_unit, priced.quantity_unit);
            line.size_source = same_or_pooled(size_source, row.text(9));
            line.currency = same_or_pooled(currency, row.text(13));
            line.quantity_milli = row.integer(4);
            line.extraction_id = row.opt_int(11);
            line.confidence = row.opt_int(12);
        });
    // The query sets no order, so the id breaks ties between lines of the same rank and keeps the
    // result the same from run to run.
    std::sort(found.lines.begin() + static_cast<std::ptrdiff_t>(first), found.lines.end(),
              [](const FoundPriceLine& a, const FoundPriceLine& b) {
                  if (a.receipt->date_rank != b.receipt->date_rank) {
                      return a.receipt->date_rank > b.receipt->date_rank;
                  }
                  return a.id > b.id;
              });
}

/*
** Older grocery purchases (workbook rows and rows kept with their item note) whose note names a
** product, newest first; a purchase whose receipt already supplies included lines is left out.
*/
void legacy_lines(Db& db, FoundPrices& found) {
    // The NOT EXISTS test looks for included items, not for priced ones: a purchase stays out even
    // if receipt_lines could price none of them.
    db.for_each_view(
        R"sql(
        SELECT t.id, t.posted_date, t.merchant, t.notes, t.amount_cents, t.source
        FROM transactions t JOIN categories c ON c.id = t.category_id
        WHERE (substr(t.source, 1, 9) = 'workbook:' OR t.legacy_item_provenance = 1)
          AND t.amount_cents < 0 AND t.excluded_from_reports = 0 AND t.duplicate_of_id IS NULL
          AND c.name = 'Groceries' AND t.notes <> ''
          AND NOT EXISTS (
              SELECT 1 FROM receipts r JOIN receipt_items i ON i.receipt_id = r.id
              WHERE r.transaction_id = t.id AND r.status = 'matched' AND r.currency = 'USD'
                AND i.price_status = 'included')
        ORDER BY t.posted_date DESC, t.id DESC)sql",
        {}, [&](const RowView& row) {
            const std::string note = text::trim(row.text(3));
            if (note.empty()) return;
            const std::string merchant(row.text(2));
            const auto product = legacy_price_product(note, merchant);
            if (!product) return;
            FoundPriceLine& line = found.lines.emplace_back();
            const std::string date(row.text(1));
            // The wide type keeps the negation and the scaling from overflowing: -1299 cents
            // becomes 1299000 millicents.
            const Int128 amount = row.integer(4);
            line.id = row.integer(0);
            line.date = found.pool.id(date);
            line.price_millicents =
                static_cast<std::int64_t>((amount < 0 ? -amount : amount) * 1000);
            line.raw_name = found.pool.id(row.text(3));
            line.product = found.pool.id(*product);
            line.store = found.pool.id(canonical_store_name(merchant));
            line.unit = found.pool.id("purchase");
            // Taken before the entry is added, so the size is the index the new entry gets.
            line.legacy = found.legacy.size();
            PriceProvenance& p = found.legacy.emplace_back();
            p.source_kind = "legacy transaction note";
            p.source_id = "transaction:" + std::to_string(line.id);
            p.transaction_id = line.id;
            p.quantity_milli = 1000;
            p.quantity_unit = "purchase";
            p.effective_size_source = "legacy purchase";
            p.currency = "USD";
            // A posted date of 2024-03-15 gives month 2024-03; the search text is the payee as
            // stored, not the canonical store name.
            p.href = "/transactions?" +
                     url::form_encode({{"month", date.substr(0, 7)}, {"q", merchant}});
            p.import_source = std::string(row.text(5));
        });
}

}  // namespace

// The receipt pass sorts and the legacy pass only appends, so this order puts receipt lines first.
// Returning by move or elision keeps the map entries in place; a copy of the result would have
// lines pointing into the receipts of the original.
FoundPrices read_price_lines(Db& db) {
    FoundPrices found;
    receipt_lines(db, found);
    legacy_lines(db, found);
    return found;
}

}  // namespace quorvanta::receipts
