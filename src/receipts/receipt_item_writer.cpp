/*
 * Turns loosely typed receipt lines into stored rows of one receipt. add_receipt_items first
 * checks the receipt and its extraction and, on request, clears the old lines; then it takes each
 * line through parsing, product lookup, effective size, price status, fingerprint, insert and
 * audit entry. The fingerprint is looked up among the receipt's rows before the insert, which is
 * how a repeated import leaves no second copy. A bad line throws after earlier lines may already
 * be written, so the caller has to run the call in a transaction it can roll back.
 */
#include "receipts/receipt_item_writer.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json_text.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "receipts/price_eligibility.hpp"
#include "receipts/products/products.hpp"
#include "receipts/receipt_parsers.hpp"
#include "receipts/receipt_units.hpp"
#include "shell/audit.hpp"

namespace quorvanta::receipts {

namespace {

// Rounds a fraction to whole basis points and holds it within 0 to 10000: 0.875 becomes 8750 and
// 1.2 becomes 10000. NaN counts as missing, since clamping would let it through and converting it
// to an integer is undefined.
std::optional<std::int64_t> basis_points(const std::optional<double>& fraction) {
    if (!fraction || std::isnan(*fraction)) return std::nullopt;
    const double scaled = std::nearbyint(*fraction * 10000.0);
    // The clamp has to come before the cast, because a double outside the 64-bit range has no
    // defined integer value.
    return static_cast<std::int64_t>(std::clamp(scaled, 0.0, 10000.0));
}

// Makes blank text and missing text the same thing, so callers need to test only for an empty
// optional.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string t = text::trim(*value);
    if (t.empty()) return std::nullopt;
    return t;
}

/// The active spending category of that name (any case): (id, stored name), or none.
std::optional<std::pair<std::int64_t, std::string>> spending_category(Db& db,
                                                                      std::string_view name) {
    const std::string wanted = text::casefold(text::trim(name));
    // Transfer categories are left out, so naming one counts as no match. If two names fold to the
    // same text, the first row returned wins.
    for (const auto& row : ledger::active_category_rows(db, /*include_transfers=*/false)) {
        if (text::casefold(row.text("name")) == wanted)
            return {{row.integer("id"), row.text("name")}};
    }
    return std::nullopt;
}

}  // namespace

// Absent optional fields are hashed as JSON null instead of being dropped, so each line hashes the
// same set of keys. Unit price and both confidences are not part of the hash: lines that differ
// only there count as the same. Changing a key or the form of a value changes the result for lines
// already stored, and they would no longer be recognised on re-import.
std::string item_fingerprint(const FingerprintFields& f) {
    const nlohmann::json object = {
        {"source", f.source},
        {"row", f.row},
        {"name", f.name},
        {"sku", f.sku},
        {"quantity_milli", f.quantity_milli},
        {"quantity_unit", f.quantity_unit},
        {"line_total_cents", f.line_total_cents},
        {"size_value_milli",
         f.size_value_milli ? nlohmann::json(*f.size_value_milli) : nlohmann::json()},
        {"size_unit", f.size_unit ? nlohmann::json(*f.size_unit) : nlohmann::json()},
        {"category_id", f.category_id ? nlohmann::json(*f.category_id) : nlohmann::json()},
        {"category_source", f.category_source},
    };
    return crypto::sha256_hex(json_text::canonical(object));
}

int add_receipt_items(Db& db, std::int64_t receipt_id, const std::vector<ItemInput>& items,
                      bool replace, std::string_view source_kind,
                      std::optional<std::int64_t> source_extraction_id,
                      std::string_view fingerprint_source) {
    const auto receipt =
        db.query_one("SELECT * FROM receipts WHERE id = :id", {{":id", receipt_id}});
    if (!receipt) throw ValidationError("Receipt does not exist.");
    // An extraction that does not exist gives a null owner and is refused just like one belonging
    // to another receipt.
    if (source_extraction_id) {
        const auto owner = db.scalar("SELECT receipt_id FROM receipt_extractions WHERE id = :id",
                                     {{":id", *source_extraction_id}});
        if (owner.is_null() || owner.as_int() != receipt_id) {
            throw ValidationError("The receipt extraction source does not belong to this receipt.");
        }
    }
    if (replace) {
        // This check runs before the first delete, so a refused replacement has touched no row.
        const auto split = db.scalar(R"sql(
            SELECT 1 FROM transaction_splits s JOIN receipt_items i ON i.id = s.receipt_item_id
            WHERE i.receipt_id = :id LIMIT 1)sql",
                                     {{":id", receipt_id}});
        if (!split.is_null()) {
            throw ValidationError(
                "Receipt items are linked to transaction splits. Update or remove those split "
                "links before replacing the item evidence.");
        }
        // Rows are deleted one at a time because each needs its own audit entry, which carries the
        // full row as it was before removal.
        for (const auto& row :
             db.query("SELECT * FROM receipt_items WHERE receipt_id = :id ORDER BY id",
                      {{":id", receipt_id}})) {
            db.execute("DELETE FROM receipt_items WHERE id = :id", {{":id", row.integer("id")}});
            record_audit(db, "price_observation", row.integer("id"), "replaced", row_json(row),
                         std::nullopt,
                         "Receipt #" + std::to_string(receipt_id) + " item evidence was replaced.");
        }
    }
    // Worked out once from the receipt row; each line starts from a copy and may then override it.
    const PriceState receipt_state = automatic_price_state(db, *receipt);
    const std::string currency = receipt->text("currency");
    int inserted = 0;
    for (std::size_t position = 0; position < items.size(); ++position) {
        const ItemInput& item = items[position];
        const auto name = trimmed(item.name);
        // Nameless lines, such as blank form rows, are skipped but still use up a position: in the
        // list "", "Milk", the second line is fingerprinted as row 1, not row 0.
        if (!name) continue;
        std::optional<std::pair<std::int64_t, std::string>> category;
        // A blank category leaves the line uncategorised, whereas a name that matches no active
        // spending category stops the whole call.
        if (const auto wanted = trimmed(item.category)) {
            category = spending_category(db, *wanted);
            if (!category) {
                throw ValidationError("Choose an active spending category for " + *name + ".");
            }
        }
        // A default label is filled in only when a category was found and no source was given:
        // kind "manual" gives "manual entry", and any other kind gives "receipt reader". A source
        // given without a category is stored as it stands.
        std::string category_source = text::cut(text::trim(item.category_source.value_or("")), 100);
        if (category && category_source.empty()) {
            category_source = source_kind == "manual" ? "manual entry" : "receipt reader";
        }
        const auto category_confidence = basis_points(item.category_confidence);
        // A blank quantity is read as "1", so a line with only a name and a total counts as a
        // single unit.
        const std::int64_t quantity = item.quantity_milli
                                          ? *item.quantity_milli
                                          : *to_milli(trimmed(item.quantity).value_or("1"), true);
        if (quantity <= 0) throw ValidationError("Quantity must be greater than zero.");
        const std::int64_t line_total = item.line_total_cents
                                            ? *item.line_total_cents
                                            : *parse_cents(item.line_total.value_or(""), true);
        // Zero is accepted here, so a free line can be recorded, while a quantity of zero was
        // refused above.
        if (line_total < 0) throw ValidationError("Receipt item totals cannot be negative.");
        // The unit price is stored as given and is not compared with quantity and line total.
        const auto unit_price = item.unit_price_cents
                                    ? item.unit_price_cents
                                    : parse_cents(item.unit_price.value_or(""), false, true);
        const auto size_value = item.size_value_milli
                                    ? item.size_value_milli
                                    : to_milli(item.size_value.value_or(""), false);
        const auto size_unit_text = trimmed(item.size_unit);
        const std::optional<std::string> size_unit =
            size_unit_text ? std::optional(text::lower(*size_unit_text)) : std::nullopt;
        // A blank unit means "item". The canonical form is what gets stored and hashed, so
        // spellings that map to one unit do not produce different fingerprints.
        std::string quantity_word = text::lower(text::trim(item.quantity_unit.value_or("")));
        if (quantity_word.empty()) quantity_word = "item";
        const auto quantity_unit = canonical_unit(quantity_word);
        if (!quantity_unit)
            throw ValidationError("Unsupported quantity unit '" + quantity_word + "'.");
        // A size counts as explicit only when value and unit are both present; exactly one of them
        // makes it partial. A value of 500000 with no unit gives explicit_size false and partial
        // true.
        const bool explicit_size = size_value && size_unit;
        const bool partial = size_value.has_value() != size_unit.has_value();

        // A partial size is not passed on, so the product is looked up by name alone in that case.
        const auto [product_id, canonical_name] =
            explicit_size ? get_or_create_product(db, *name, size_value, size_unit)
                          : get_or_create_product(db, *name);
        // Picks the size used for price comparison: the line's own pair, else the product's
        // default pair, else nothing with source "none". The line's raw size is stored separately,
        // so a catalogue value can be told apart from one the line stated.
        std::optional<std::int64_t> effective_value;
        std::optional<std::string> effective_unit;
        std::string effective_source = "none";
        if (explicit_size) {
            effective_value = size_value;
            effective_unit = size_unit;
            effective_source = "explicit";
        } else {
            // The dereference relies on get_or_create_product returning the id of a row that
            // exists.
            const auto product = *db.query_one(
                "SELECT default_size_value_milli, default_size_unit FROM products WHERE id = :id",
                {{":id", product_id}});
            if (!product["default_size_value_milli"].is_null() &&
                !product["default_size_unit"].is_null()) {
                effective_value = product["default_size_value_milli"].as_int();
                effective_unit = product["default_size_unit"].as_text();
                effective_source = "catalog";
            }
        }
        // Line rules over the receipt's state; each later rule replaces an earlier reason.
        PriceState state = receipt_state;
        const auto confidence = basis_points(item.confidence);
        const std::string non_product =
            non_product_price_reason(*name, category ? category->second : "");
        // A non-product line is excluded outright and skips the review rules. For other lines the
        // receipt's state stands only if no rule below applies.
        if (!non_product.empty()) {
            state = {"excluded", non_product};
        } else {
            // The order sets which reason is shown: a line with a partial size and a low
            // confidence ends with the low-confidence reason. A missing confidence is not treated
            // as low.
            if (partial) state = {"review", partial_size_reason()};
            if (effective_unit && !is_supported_unit(*effective_unit)) {
                state = {"review", unsupported_unit_reason(*effective_unit)};
            }
            if (confidence && *confidence < CONFIDENT_BASIS_POINTS) {
                state = {"review", low_confidence_reason(*confidence)};
            }
        }
        const std::string sku = text::trim(item.sku.value_or(""));
        const std::optional<std::int64_t> category_id =
            category ? std::optional(category->first) : std::nullopt;
        // The values are positional and must follow the declaration order of FingerprintFields.
        // The line's own size is hashed, not the effective one, so a later change to a product's
        // default size does not alter the fingerprint. Including the position keeps two identical
        // lines of one import, say rows 3 and 4, as separate purchases.
        const std::string fingerprint =
            item_fingerprint({std::string(fingerprint_source), static_cast<std::int64_t>(position),
                              *name, sku, quantity, *quantity_unit, line_total, size_value,
                              size_unit, category_id, category_source});
        // The lookup is limited to this receipt, so the same line may be stored under another
        // receipt.
        const auto seen = db.scalar(
            "SELECT 1 FROM receipt_items WHERE receipt_id = :r AND source_fingerprint = :f",
            {{":r", receipt_id}, {":f", fingerprint}});
        if (!seen.is_null()) continue;
        // An empty SKU is stored as NULL although it was hashed as empty text. The status source
        // is fixed to 'automatic', as the state comes from the rules above.
        db.execute(R"sql(
            INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, product_id, sku,
                category_id, category_source, category_confidence_basis_points, quantity_milli,
                quantity_unit, unit_price_cents, line_total_cents, size_value_milli, size_unit,
                effective_size_value_milli, effective_size_unit, effective_size_source,
                source_kind, source_extraction_id, source_confidence_basis_points,
                source_fingerprint, currency, price_status, price_status_source,
                price_review_reason)
            VALUES (:receipt, :raw, :normalized, :product, :sku, :category, :category_source,
                :category_confidence, :quantity, :quantity_unit, :unit_price, :line_total,
                :size_value, :size_unit, :effective_value, :effective_unit, :effective_source,
                :source_kind, :extraction, :confidence, :fingerprint, :currency, :status,
                'automatic', :reason))sql",
                   {{":receipt", receipt_id},
                    {":raw", *name},
                    {":normalized", canonical_name},
                    {":product", product_id},
                    {":sku", sku.empty() ? Value() : Value(sku)},
                    {":category", category_id},
                    {":category_source", category_source},
                    {":category_confidence", category_confidence},
                    {":quantity", quantity},
                    {":quantity_unit", *quantity_unit},
                    {":unit_price", unit_price},
                    {":line_total", line_total},
                    {":size_value", size_value},
                    {":size_unit", size_unit},
                    {":effective_value", effective_value},
                    {":effective_unit", effective_unit},
                    {":effective_source", effective_source},
                    {":source_kind", source_kind},
                    {":extraction", source_extraction_id},
                    {":confidence", confidence},
                    {":fingerprint", fingerprint},
                    {":currency", currency},
                    {":status", state.status},
                    {":reason", state.reason}});
        // Read straight after the insert, because any further insert on the connection would
        // change the value.
        const std::int64_t item_id = db.last_insert_rowid();
        record_audit(db, "price_observation", item_id, "source_recorded", std::nullopt,
                     nlohmann::json{{"receipt_id", receipt_id},
                                    {"source_kind", source_kind},
                                    {"source_extraction_id",
                                     source_extraction_id ? nlohmann::json(*source_extraction_id)
                                                          : nlohmann::json()},
                                    {"source_fingerprint", fingerprint},
                                    {"price_status", state.status},
                                    {"effective_size_source", effective_source}});
        // Counts rows really written; nameless lines and lines already present are not included.
        ++inserted;
    }
    return inserted;
}

}  // namespace quorvanta::receipts
