/*
 * Leaves selection, grouping and ordering to two read-only SQL queries and hands their rows back
 * unchanged.
 */
#include "receipts/receipt_reviews.hpp"

namespace quorvanta::receipts {

// Ranks each receipt's extractions so that place 1 is the latest, the higher id deciding between
// equal `created_at` values. Drafts are gathered separately because an older draft may sit behind
// a newer reading: a matched receipt in that state is still listed, with `has_draft` 1 beside the
// newest reading's status.
std::vector<Row> receipts_to_review(Db& db) {
    return db.query(R"sql(
        WITH newest AS (
            SELECT e.receipt_id, e.status, e.validation_json,
                   ROW_NUMBER() OVER (PARTITION BY e.receipt_id
                                      ORDER BY e.created_at DESC, e.id DESC) AS place
            FROM receipt_extractions AS e),
        drafts AS (SELECT DISTINCT receipt_id FROM receipt_extractions WHERE status = 'draft')
        SELECT r.id, r.transaction_id, r.status, r.merchant, r.original_filename,
               r.purchase_date, r.total_cents, r.created_at, r.updated_at,
               (d.receipt_id IS NOT NULL) AS has_draft,
               n.status AS extraction_status, n.validation_json
        FROM receipts AS r
        LEFT JOIN drafts AS d ON d.receipt_id = r.id
        LEFT JOIN newest AS n ON n.receipt_id = r.id AND n.place = 1
        WHERE r.status <> 'matched' OR d.receipt_id IS NOT NULL
        ORDER BY COALESCE(r.purchase_date, r.created_at) DESC, r.id)sql");
}

std::vector<Row> repeated_web_orders(Db& db) {
    // The inner query sorts by id so that `group_concat` receives the ids in ascending order.
    // Receipts 4 and 7 with one digest are left out; adding 9 with another digest lists the group
    // as `4,7,9`, three receipts and two files.
    return db.query(R"sql(
        WITH orders AS (
            SELECT lower(COALESCE(merchant, '')) AS merchant_key, source_order_id AS order_id,
                   MIN(id) AS lowest_id, COUNT(*) AS receipt_count,
                   COUNT(DISTINCT file_sha256) AS distinct_files,
                   group_concat(id, ',') AS receipt_ids
            FROM (SELECT * FROM receipts
                  WHERE source_kind = 'web_download' AND trim(source_order_id) <> ''
                  ORDER BY id)
            GROUP BY merchant_key, order_id
            HAVING COUNT(DISTINCT file_sha256) > 1)
        SELECT o.lowest_id, r.merchant, o.order_id, o.receipt_ids, o.receipt_count,
               o.distinct_files
        FROM orders AS o JOIN receipts AS r ON r.id = o.lowest_id
        ORDER BY o.lowest_id)sql");
}

}  // namespace quorvanta::receipts
