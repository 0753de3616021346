/*
 * Turns database rows and saved planning settings into the JSON records of the financial context.
 * Ledger rows pass column by column through context_record, which cleans text and can attach a
 * source label. Planning data takes two routes: known single settings are read by key and paired
 * with a unit, while saved scenarios are decoded from JSON text, checked for shape and limited in
 * size. Text lengths, nesting and counts are capped on the planning routes, because what was
 * stored may be of any size and the result ends up in a prompt.
 */
#include "insights/assistant/context_records.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "insights/assistant/financial_context.hpp"

namespace quorvanta::insights {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t PLANNING_TEXT_LENGTH = 2000;
constexpr std::size_t BOUNDED_TEXT_LENGTH = 500;
constexpr std::size_t BOUNDED_KEY_LENGTH = 100;
// Applies to each object or array separately, not to the value as a whole.
constexpr std::size_t BOUNDED_BREADTH = 100;
constexpr int BOUNDED_DEPTH = 4;
constexpr std::size_t OVERRIDE_FIELD_LENGTH = 100;
constexpr std::size_t OVERRIDE_FIELD_LIMIT = 100;
constexpr std::int64_t SCENARIO_ROW_LIMIT = 100;

constexpr std::string_view STATE_PREFIX = "planning_state:";
constexpr std::string_view MORTGAGE_SCENARIO = "planning_state:mortgage-scenario";
// The prompts explain only amounts whose names end in _cents. Scenario fields do not follow that
// naming, so each scenario carries its own note on units.
constexpr std::string_view UNIT_NOTE =
    "Money values are decimal USD unless the field name says percent, months, years, age, date, "
    "or boolean.";

}  // namespace

// Numbers keep their type, so integer cents stay integers. Whatever is not null, integer or real
// is read as text and cleaned, since invalid UTF-8 would make a default JSON dump throw.
ojson context_value(const Value& value) {
    if (value.is_null()) return nullptr;
    if (value.is_int()) return value.as_int();
    if (value.is_real()) return value.as_double();
    return text::sanitize_utf8(value.as_text());
}

ojson context_record(const Row& row, std::string_view source,
                     std::initializer_list<std::string_view> cut) {
    ojson record = ojson::object();
    const std::vector<std::string>& names = row.names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        ojson value = context_value(row[i]);
        // Only strings are shortened; a number or null in a column listed in `cut` passes
        // unchanged.
        if (value.is_string() && std::find(cut.begin(), cut.end(), names[i]) != cut.end()) {
            value = text::cut(value.get<std::string>(), NOTE_LENGTH);
        }
        record[names[i]] = std::move(value);
    }
    // Written after the columns, so it replaces the value of a column that is also called
    // "source". An empty label adds no key.
    if (!source.empty()) record["source"] = std::string(source);
    return record;
}

ojson context_records(Db& db, std::string_view sql, const Params& params,
                      const std::function<std::string(const Row&)>& source_of,
                      std::initializer_list<std::string_view> cut) {
    // Starting from an array makes a query without rows give [] and not null.
    ojson records = ojson::array();
    for (const Row& row : db.query(sql, params)) {
        records.push_back(context_record(row, source_of(row), cut));
    }
    return records;
}

// Text that is not valid JSON is kept as a shortened string instead of raising an error. "12.5"
// becomes the number 12.5, while "about 12" stays text.
ojson _decode_planning_value(std::string_view text) {
    ojson value = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return text::cut(text::sanitize_utf8(text), PLANNING_TEXT_LENGTH);
    return value;
}

ojson _bounded_planning_value(const ojson& value, int depth) {
    // The depth test comes before the type test, so even a plain number at depth 4 is replaced.
    // Starting at depth 0, {"a":{"b":{"c":{"d":1}}}} keeps a, b and c, and the value of d becomes
    // the note.
    if (depth >= BOUNDED_DEPTH) return "[nested value omitted]";
    if (value.is_object()) {
        ojson bounded = ojson::object();
        std::size_t kept = 0;
        for (const auto& [key, member] : value.items()) {
            // The count is compared before it grows, so exactly 100 members are kept. Keys are cut
            // as well; if two become equal, the later value stands.
            if (kept++ == BOUNDED_BREADTH) break;
            bounded[text::cut(key, BOUNDED_KEY_LENGTH)] =
                _bounded_planning_value(member, depth + 1);
        }
        return bounded;
    }
    if (value.is_array()) {
        ojson bounded = ojson::array();
        for (std::size_t i = 0; i < value.size() && i < BOUNDED_BREADTH; ++i) {
            bounded.push_back(_bounded_planning_value(value[i], depth + 1));
        }
        return bounded;
    }
    if (value.is_string()) return text::cut(value.get<std::string>(), BOUNDED_TEXT_LENGTH);
    if (value.is_null() || value.is_boolean() || value.is_number()) return value;
    return text::cut(value.dump(), BOUNDED_TEXT_LENGTH);
}

ojson planning_inputs(Db& db) {
    ojson inputs = ojson::array();
    // The unit table is in key order, so the rows come out by key.
    for (const PlanningInputUnit& unit : PLANNING_INPUT_UNITS) {
        const std::optional<Row> row = db.query_one(
            "SELECT key, value_text, updated_at FROM planning_settings WHERE key = :key",
            {{":key", unit.key}});
        // A setting that was never saved is left out instead of being reported with a default.
        if (!row) continue;
        inputs.push_back(
            {{"key", row->text("key")},
             {"value", text::cut(text::sanitize_utf8(row->text("value_text")), NOTE_LENGTH)},
             {"unit", std::string(unit.unit)},
             {"updated_at", context_value((*row)["updated_at"])},
             {"source", "planning-setting:" + row->text("key")}});
    }
    return inputs;
}

ojson planning_scenarios(Db& db) {
    // The number 33 is the length of the prefix including its last colon. Comparing with substr
    // takes the underscore literally, where LIKE would treat it as a wildcard.
    const std::vector<Row> rows = db.query(R"sql(
        SELECT key, value_text, revision, updated_at FROM planning_settings
        WHERE key IN ('planning_state:retirement-scenario', 'planning_state:decision-lab',
                      'planning_state:home-buying-scenario', 'planning_state:mortgage-scenario')
           OR substr(key, 1, 33) = 'planning_state:mortgage-scenario:'
        ORDER BY key LIMIT :limit)sql",
                                           {{":limit", SCENARIO_ROW_LIMIT}});
    // A saved per-account mortgage scenario replaces the plain one.
    const bool per_account = std::any_of(rows.begin(), rows.end(), [](const Row& row) {
        const std::string key = row.text("key");
        return key.size() > MORTGAGE_SCENARIO.size() && key.starts_with(MORTGAGE_SCENARIO);
    });
    ojson scenarios = ojson::array();
    for (const Row& row : rows) {
        const std::string stored_key = row.text("key");
        if (per_account && stored_key == MORTGAGE_SCENARIO) continue;
        const ojson envelope = _decode_planning_value(row.text("value_text"));
        // A row whose text is not an object, or has no "scenario" object, is skipped without an
        // error so that the other scenarios still come through.
        if (!envelope.is_object()) continue;
        const auto scenario = envelope.find("scenario");
        if (scenario == envelope.end() || !scenario->is_object()) continue;

        ojson fields = ojson::array();
        ojson overrides = ojson::object();
        const auto listed = envelope.find("overrideFields");
        if (listed != envelope.end() && listed->is_array()) {
            for (const ojson& field : *listed) {
                // The limit counts the fields kept, not those listed, so unknown names do not use
                // it up.
                if (fields.size() == OVERRIDE_FIELD_LIMIT) break;
                // The lookup below reads a const object, so the name must be known to exist. The
                // full name is used for finding the value and the shortened one for the output.
                if (!field.is_string() || !scenario->contains(field.get<std::string>())) continue;
                const std::string name = text::cut(field.get<std::string>(), OVERRIDE_FIELD_LENGTH);
                fields.push_back(name);
                // Depth 1 is the level a scenario's direct member has when the scenario starts at
                // 0, so nested overrides are cut off at the same level.
                overrides[name] = _bounded_planning_value((*scenario)[field.get<std::string>()], 1);
            }
        }
        // Every selected key begins with the prefix. "planning_state:decision-lab" becomes
        // "decision-lab", and its source "planning:decision-lab".
        const std::string key = stored_key.substr(STATE_PREFIX.size());
        scenarios.push_back({{"key", key},
                             {"scenario", _bounded_planning_value(*scenario)},
                             {"explicit_override_fields", fields},
                             {"explicit_user_overrides", overrides},
                             {"unit_note", std::string(UNIT_NOTE)},
                             {"revision", context_value(row["revision"])},
                             {"updated_at", context_value(row["updated_at"])},
                             {"source", "planning:" + key}});
    }
    return scenarios;
}

}  // namespace quorvanta::insights
