/*
 * Keeps deep-dive reports in the table insight_analysis_runs and lists, loads and deletes them. An
 * answer passes through normalize_answer both on its way in and on its way out, so a stored row is
 * held to the current rules whenever it is loaded. Of the snapshot only a digest and a
 * closed-month count are kept. The reads share one column list and one step that turns a row into
 * metadata.
 */
#include "insights/assistant/saved_analyses.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "insights/assistant/financial_assistant.hpp"
#include "insights/assistant/insight_analysis_settings.hpp"

namespace quorvanta::insights {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t PROVIDER_LENGTH = 100;
constexpr std::size_t MODEL_LENGTH = 200;
constexpr std::int64_t HISTORY_LIMIT = 200;

// metadata() reads each of these by name, so a column dropped here breaks the history, load and
// delete queries alike.
constexpr std::string_view METADATA_COLUMNS =
    "id, year, provider, model, context_digest, reconciled_months, created_at";

// The provider's label is not a stored column: it is looked up at each read, so old reports show
// the label in use now.
SavedAnalysis metadata(const Row& row) {
    SavedAnalysis m;
    m.id = row.integer("id");
    m.year = static_cast<int>(row.integer("year"));
    m.provider = row.text("provider");
    m.provider_label = insight_provider_label(m.provider);
    m.model = row.text("model");
    m.context_digest = row.text("context_digest");
    m.reconciled_months = row.integer("reconciled_months");
    m.created_at = row.text("created_at");
    return m;
}

// Gives 0 when the member is missing or not an object, or its count is not a whole number. A
// negative count, say -3, is raised to 0 as well.
std::int64_t closed_month_count(const ojson& context) {
    const auto year = context.find("requested_insight_year");
    if (year == context.end() || !year->is_object()) return 0;
    const auto count = year->find("reconciled_month_count");
    if (count == year->end() || !count->is_number_integer()) return 0;
    return std::max<std::int64_t>(0, count->get<std::int64_t>());
}

}  // namespace

nlohmann::json SavedAnalysis::to_json() const {
    return {{"id", id},
            {"year", year},
            {"provider", provider},
            {"provider_label", provider_label},
            {"model", model},
            {"context_digest", context_digest},
            {"reconciled_months", reconciled_months},
            {"created_at", created_at}};
}

std::string insight_context_digest(const ojson& context) {
    // Reparsing into nlohmann::json, whose objects are sorted maps, makes the digest independent
    // of member order: {"b":1,"a":2} and {"a":2,"b":1} hash alike. The replace handler substitutes
    // invalid UTF-8, where the default one would throw.
    const nlohmann::json sorted =
        nlohmann::json::parse(context.dump(-1, ' ', false, ojson::error_handler_t::replace));
    return crypto::sha256_hex(json_text::canonical_short_escapes(sorted));
}

std::int64_t save_insight_analysis_result(Db& db, int year, std::string_view provider_text,
                                          std::string_view model_text, const ojson& analysis,
                                          const ojson& context) {
    if (year < 2000 || year > 2100) throw ValidationError("Choose a valid insight year.");
    // Comes before the insert, so a rejected answer throws while the table is still untouched.
    const ojson answer = normalize_answer(analysis);
    std::string provider = text::cut(text::trim(provider_text), PROVIDER_LENGTH);
    // A blank provider is stored as "unknown", whereas a blank model stays empty.
    if (provider.empty()) provider = "unknown";
    db.execute(R"sql(
        INSERT INTO insight_analysis_runs
            (year, provider, model, answer_json, context_digest, reconciled_months)
        VALUES (:year, :provider, :model, :answer, :digest, :months))sql",
               {{":year", year},
                {":provider", provider},
                {":model", text::cut(text::trim(model_text), MODEL_LENGTH)},
                {":answer", json_text::compact(answer)},
                {":digest", insight_context_digest(context)},
                {":months", closed_month_count(context)}});
    // Must directly follow the insert, since another insert on the connection would change the
    // value.
    return db.last_insert_rowid();
}

std::vector<SavedAnalysis> insight_analysis_history(Db& db, int year, std::int64_t limit) {
    std::vector<SavedAnalysis> list;
    // The id settles the order of reports created at the same time, the higher one first. A limit
    // of 0 fetches 1 row and a limit of 500 fetches 200.
    for (const Row& row : db.query(
             "SELECT " + std::string(METADATA_COLUMNS) + R"sql(
             FROM insight_analysis_runs WHERE year = :year
             ORDER BY created_at DESC, id DESC LIMIT :limit)sql",
             {{":year", year}, {":limit", std::clamp<std::int64_t>(limit, 1, HISTORY_LIMIT)}})) {
        list.push_back(metadata(row));
    }
    return list;
}

std::pair<std::optional<ojson>, std::optional<SavedAnalysis>> load_insight_analysis_result(
    Db& db, int year, std::optional<std::int64_t> analysis_id) {
    const std::string columns = std::string(METADATA_COLUMNS) + ", answer_json";
    std::optional<Row> row;
    if (analysis_id) {
        // The year is part of the condition, so an id that belongs to another year finds nothing
        // and falls through to the newest report below.
        row = db.query_one(
            "SELECT " + columns + " FROM insight_analysis_runs WHERE id = :id AND year = :year",
            {{":id", *analysis_id}, {":year", year}});
    }
    if (!row) {
        row = db.query_one("SELECT " + columns + R"sql(
            FROM insight_analysis_runs WHERE year = :year
            ORDER BY created_at DESC, id DESC LIMIT 1)sql",
                           {{":year", year}});
    }
    if (!row) return {std::nullopt, std::nullopt};
    SavedAnalysis meta = metadata(*row);
    const ojson stored = ojson::parse(text::sanitize_utf8(row->text("answer_json")), nullptr,
                                      /*allow_exceptions=*/false);
    // The metadata still goes back, so the caller can tell an unreadable report from a year
    // without one.
    if (stored.is_discarded()) return {std::nullopt, std::move(meta)};
    try {
        // The pair moves from `meta` only after normalize_answer has returned, so `meta` is still
        // whole in the handler below when it throws.
        return {normalize_answer(stored), std::move(meta)};
    } catch (const FinancialAssistantError&) {
        return {std::nullopt, std::move(meta)};
    }
}

std::optional<SavedAnalysis> delete_insight_analysis_result(Db& db, std::int64_t analysis_id) {
    // Read before the delete, because the row is the only source of the metadata returned.
    const std::optional<Row> row = db.query_one(
        "SELECT " + std::string(METADATA_COLUMNS) + " FROM insight_analysis_runs WHERE id = :id",
        {{":id", analysis_id}});
    if (!row) return std::nullopt;
    db.execute("DELETE FROM insight_analysis_runs WHERE id = :id", {{":id", analysis_id}});
    return metadata(*row);
}

}  // namespace quorvanta::insights
