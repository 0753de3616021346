/*
 * Rebuilds what receipt items derive from their raw names, products and payments. The steps build
 * on each other through the tables alone: normalised names come first, the catalogue groups items
 * into products by those names, and the price step then reads default sizes through the product
 * links. Running a step again on unchanged data gives the same result. The price step needs the
 * "Transfers" category and throws before touching any item when it is missing.
 */
#include "app/migrations/receipt_migrations.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/migrations/migration_support.hpp"
#include "core/text.hpp"
#include "ledger/matching/normalization.hpp"

namespace quorvanta::app::migrations {

namespace {

constexpr std::string_view CATALOG_ALIAS_SOURCE = "receipt history";
constexpr std::string_view HALF_SIZE_REASON = "Package size has a value or unit, but not both.";
constexpr std::string_view UNRECONCILED_REASON =
    "Receipt is not reconciled to one canonical counted USD purchase.";
constexpr std::string_view SECOND_RECEIPT_REASON =
    "Another receipt already supplies price observations for this payment.";

bool has_size_value(const Value& value) { return !value.is_null() && value.as_int() != 0; }
bool has_size_unit(const Value& value) {
    return !value.is_null() && !text::trim(value.as_text()).empty();
}

// Whether the receipt's payment is one canonical, counted USD purchase that prices may come from.
bool is_counted_usd_purchase(const Row& row, const std::string& currency,
                             std::int64_t transfers_id) {
    // The currency must be exactly "USD"; the caller has already replaced a blank one.
    if (row.text("receipt_status") != "matched" || currency != "USD") return false;
    // The transaction comes from a left join, so this null check must precede the reads of its
    // other columns, which are null for a receipt without a payment.
    if (row["transaction_id"].is_null() || !row["duplicate_of_id"].is_null()) return false;
    // Purchases are negative amounts, so zero and credits are turned away.
    if (row.integer("excluded_from_reports") != 0 || row.integer("amount_cents") >= 0) {
        return false;
    }
    const std::string kind = row.text("reporting_kind");
    if (kind != "auto" && kind != "expense") return false;
    // A purchase without a category passes, because an empty optional differs from every id.
    return row["category_id"].opt_int() != transfers_id;
}

}  // namespace

void migrate_receipt_product_names(Db& db) {
    for (const Row& row :
         db.query("SELECT id, raw_name, normalized_name, size_value_milli, size_unit "
                  "FROM receipt_items ORDER BY id")) {
        const bool sized =
            has_size_value(row["size_value_milli"]) && has_size_unit(row["size_unit"]);
        // Only a complete size counts here, so an item with a value but no unit has its name
        // normalised as unsized.
        const std::string normalized = ledger::normalize_product(row.text("raw_name"), sized);
        if (normalized == row.text("normalized_name")) continue;
        db.execute("UPDATE receipt_items SET normalized_name = :name WHERE id = :id",
                   {{":name", normalized}, {":id", row.integer("id")}});
    }
}

void migrate_editable_product_catalog(Db& db) {
    for (const Row& name_row : db.query(R"sql(
            SELECT DISTINCT normalized_name FROM receipt_items
            WHERE trim(normalized_name) <> ''
            ORDER BY normalized_name COLLATE NOCASE, normalized_name)sql")) {
        const std::string name = name_row.text("normalized_name");
        // The check ignores ASCII case, so if both "Milk" and "milk" occur, the first creates the
        // product and the second finds it.
        db.execute(R"sql(
            INSERT INTO products (canonical_name) SELECT :name
            WHERE NOT EXISTS (SELECT 1 FROM products WHERE canonical_name = :name COLLATE NOCASE))sql",
                   {{":name", name}});
        const std::int64_t product_id =
            db.scalar("SELECT id FROM products WHERE canonical_name = :name COLLATE NOCASE",
                      {{":name", name}})
                .as_int();
        // Replaces any earlier product link of these items.
        db.execute("UPDATE receipt_items SET product_id = :product WHERE normalized_name = :name",
                   {{":product", product_id}, {":name", name}});
        for (const Row& raw : db.query(R"sql(
                SELECT DISTINCT trim(raw_name) AS alias FROM receipt_items
                WHERE normalized_name = :name AND trim(raw_name) <> '' ORDER BY 1)sql",
                                       {{":name", name}})) {
            // An alias belongs to one product: when the same raw name occurs under two normalised
            // names, the one handled first keeps it, and aliases already in the table keep their
            // product and source.
            db.execute(R"sql(
                INSERT INTO product_aliases (alias_name, product_id, source)
                VALUES (:alias, :product, :source)
                ON CONFLICT (alias_name) DO NOTHING)sql",
                       {{":alias", raw.text("alias")},
                        {":product", product_id},
                        {":source", CATALOG_ALIAS_SOURCE}});
        }
    }
}

void migrate_price_observation_provenance(Db& db) {
    const std::int64_t transfers_id = required_category_id(db, "Transfers");
    for (const Row& row : db.query(R"sql(
            SELECT i.id, i.size_value_milli, i.size_unit,
                   p.default_size_value_milli AS product_size, p.default_size_unit AS product_unit,
                   r.currency AS receipt_currency, r.status AS receipt_status, t.id AS transaction_id,
                   t.duplicate_of_id, t.excluded_from_reports, t.amount_cents, t.reporting_kind,
                   t.category_id
            FROM receipt_items AS i
            JOIN receipts AS r ON r.id = i.receipt_id
            LEFT JOIN products AS p ON p.id = i.product_id
            LEFT JOIN transactions AS t ON t.id = r.transaction_id
            ORDER BY i.id)sql")) {
        const bool own_value = has_size_value(row["size_value_milli"]);
        const bool own_unit = has_size_unit(row["size_unit"]);
        Value size_value;
        Value size_unit;
        std::string size_source = "none";
        // Value and unit are taken as a pair from one source and never mixed. An item with value
        // 500 and no unit, whose product has 1000 and "g", gets 1000 "g" from the catalogue, yet
        // the half size still sends its price to review below.
        if (own_value && own_unit) {
            size_value = row["size_value_milli"];
            size_unit = row["size_unit"];
            size_source = "explicit";
        } else if (has_size_value(row["product_size"]) && has_size_unit(row["product_unit"])) {
            size_value = row["product_size"];
            size_unit = row["product_unit"];
            size_source = "catalog";
        }
        const std::string receipt_currency = row.text("receipt_currency");
        const std::string currency =
            text::trim(receipt_currency).empty() ? "USD" : receipt_currency;

        std::string status = "review";
        std::string_view reason = UNRECONCILED_REASON;
        // Tested first, so a half size is the reason given even when the payment would fail too.
        // An item with neither value nor unit is not a half size and can be included.
        if (own_value != own_unit) {
            reason = HALF_SIZE_REASON;
        } else if (is_counted_usd_purchase(row, currency, transfers_id)) {
            status = "included";
            reason = "";
        }
        db.execute(R"sql(
            UPDATE receipt_items
            SET effective_size_value_milli = :size, effective_size_unit = :unit,
                effective_size_source = :size_source, source_kind = 'legacy receipt item',
                currency = :currency, price_status = :status, price_review_reason = :reason
            WHERE id = :id)sql",
                   {{":size", size_value},
                    {":unit", size_unit},
                    {":size_source", size_source},
                    {":currency", currency},
                    {":status", status},
                    {":reason", reason},
                    {":id", row.integer("id")}});
    }

    // A payment with several matched receipts takes its prices from the oldest one that has any.
    for (const Row& receipt : db.query(R"sql(
            SELECT r.id FROM receipts AS r
            WHERE r.status = 'matched' AND r.transaction_id IS NOT NULL
              AND EXISTS (SELECT 1 FROM receipts AS older
                          JOIN receipt_items AS i ON i.receipt_id = older.id
                          WHERE older.transaction_id = r.transaction_id AND older.id < r.id
                            AND older.status = 'matched' AND i.price_status = 'included')
            ORDER BY r.id)sql")) {
        // Needs the statuses written by the loop above. With receipts 4, 7 and 9 on one payment
        // and only half sizes on receipt 4, receipt 7 keeps its prices and receipt 9 goes to
        // review. Every item of the later receipt changes, and this reason replaces one given
        // before.
        db.execute(R"sql(
            UPDATE receipt_items SET price_status = 'review', price_review_reason = :reason
            WHERE receipt_id = :receipt)sql",
                   {{":reason", SECOND_RECEIPT_REASON}, {":receipt", receipt.integer("id")}});
    }
}

}  // namespace quorvanta::app::migrations
