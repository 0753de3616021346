/*
 * Turns a client's request into a checked planning-state write and stores it with a revision that
 * decides which of two competing writes stands. read_planning_write either returns a complete
 * write or throws a refusal, and store_planning_state then picks one of two strategies by whether
 * a base revision was sent. Both strategies end in a single upsert whose WHERE clause tests the
 * revision again inside the database, and db.changes() right after it tells whether the write took
 * effect. Revisions are mostly millisecond times, so they are compared with `now_ms` to spot
 * clocks running ahead.
 */
#include "planning/planning_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "planning/state_reader.hpp"

namespace quorvanta::planning {

namespace {

using ordered_json = nlohmann::ordered_json;

// Ends with the colon, so the bare scenario key without an account does not match it.
constexpr std::string_view MORTGAGE_KEY_PREFIX = "mortgage-scenario:";
constexpr std::int64_t INT64_LIMIT = std::numeric_limits<std::int64_t>::max();

std::string stored_key(std::string_view key) {
    return std::string(STATE_KEY_PREFIX) + std::string(key);
}

// The `application/json` or `application/...+json` media type, parameters aside.
bool is_json_media_type(std::string_view content_type) {
    // Without a semicolon, find returns npos and substr keeps the whole text. "Application/JSON;
    // charset=utf-8" becomes "application/json".
    const std::string media =
        text::ascii_lower(text::trim(content_type.substr(0, content_type.find(';'))));
    if (media == "application/json") return true;
    return media.starts_with("application/") && media.ends_with("+json");
}

// A whole JSON number of at least 0, exactly; none for anything else (booleans included).
std::optional<Int128> non_negative_whole(const ordered_json& value) {
    // Unsigned values are tested first because they can exceed the signed 64-bit range, which is
    // why the result is an Int128. A number written as 1.0 is a float and yields none.
    if (value.is_number_unsigned()) return static_cast<Int128>(value.get<std::uint64_t>());
    if (value.is_number_integer()) {
        const auto whole = value.get<std::int64_t>();
        if (whole >= 0) return whole;
    }
    return std::nullopt;
}

// Bounds the upper end alone, so the argument must not be negative; both callers pass results of
// non_negative_whole.
std::int64_t clamp_to_int64(Int128 value) {
    return value > INT64_LIMIT ? INT64_LIMIT : static_cast<std::int64_t>(value);
}

// The object's own `updatedAt` as a mutation time: a finite number of at least 0, cut to
// whole milliseconds.
std::optional<std::int64_t> updated_at_of(const ordered_json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find("updatedAt");
    if (found == value.end()) return std::nullopt;
    if (const auto whole = non_negative_whole(*found)) return clamp_to_int64(*whole);
    if (!found->is_number_float()) return std::nullopt;
    const double moment = found->get<double>();
    if (!std::isfinite(moment) || moment < 0) return std::nullopt;
    // Converting a double beyond the 64-bit range is undefined, and the limit sits slightly under
    // 2^63, about 9.223e18. Smaller values are cut, so 1500.9 becomes 1500.
    if (moment >= 9.2e18) return INT64_LIMIT;
    return static_cast<std::int64_t>(moment);
}

// The text stays exactly as stored, since a repeated send is recognised by comparing it with the
// newly encoded text.
struct StoredRow {
    std::string text;
    std::int64_t revision = 0;
};

std::optional<StoredRow> stored_row(Db& db, const std::string& key) {
    const auto row = db.query_one(R"sql(
        SELECT value_text, revision FROM planning_settings WHERE key = :key)sql",
                                  {{":key", key}});
    if (!row) return std::nullopt;
    return StoredRow{row->text("value_text"), row->integer("revision")};
}

// Text that does not parse becomes null instead of throwing, so a damaged row can still be read
// and replaced through its revision.
ordered_json parsed(const std::string& text) {
    ordered_json value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    return value.is_discarded() ? ordered_json() : value;
}

ordered_json accepted(const PlanningStateWrite& write, std::int64_t revision) {
    return {{"value", write.value}, {"revision", revision}};
}

// Sends the stored value and revision along with the 409, so the client can merge and retry
// without another read. A missing row is reported as null at revision 0, the base that creates it.
PlanningStateAnswer stale(const std::optional<StoredRow>& row) {
    ordered_json body = {{"value", row ? parsed(row->text) : ordered_json()},
                         {"revision", row ? row->revision : 0},
                         {"stale", true}};
    return {409, std::move(body), false};
}

std::string timestamp_of(std::int64_t now_ms) {
    return clock::sql_timestamp(clock::TimePoint(std::chrono::milliseconds(now_ms)));
}

// Stores the write if the client has seen the current revision. Requires a base revision, which is
// dereferenced without a test.
PlanningStateAnswer compare_and_set(Db& db, const std::string& key, const PlanningStateWrite& write,
                                    std::int64_t now_ms) {
    const auto row = stored_row(db, key);
    // A key without a row counts as revision 0, so a base of 0 means that the client expects to
    // create it.
    std::int64_t current = row ? row->revision : 0;
    Int128 base = *write.base_revision;
    if (row && row->revision > now_ms + MAX_CLIENT_CLOCK_SKEW_MS) {
        // A revision from a clock far ahead would lock every other writer out until then.
        if (base != row->revision) return stale(row);
        // Brings the stored revision back to the present. `current` and `base` follow it, so the
        // comparison below passes and the upsert's guard matches the row as it now stands.
        db.execute("UPDATE planning_settings SET revision = :now WHERE key = :key",
                   {{":now", now_ms}, {":key", key}});
        current = now_ms;
        base = now_ms;
    }
    if (base != current) {
        // The same text again is a repeated send whose first answer was lost.
        if (row && row->text == write.encoded) return {200, accepted(write, current), false};
        return stale(row);
    }
    // The revision must grow even when two writes fall in one millisecond or the clock steps back:
    // current 5000 at now 5000 gives 5001.
    const std::int64_t revision = std::max(now_ms, current + 1);
    db.execute(R"sql(
        INSERT INTO planning_settings (key, value_text, revision, updated_at)
        VALUES (:key, :text, :revision, :now)
        ON CONFLICT (key) DO UPDATE SET
            value_text = excluded.value_text, revision = excluded.revision,
            updated_at = excluded.updated_at
        WHERE planning_settings.revision = :current)sql",
               {{":key", key},
                {":text", write.encoded},
                {":revision", revision},
                {":now", timestamp_of(now_ms)},
                {":current", current}});
    // No changed row means that the revision moved between the read and the upsert. The row is
    // read again so that the answer carries the winner's value and not the earlier copy.
    if (db.changes() == 0) return stale(stored_row(db, key));
    return {200, accepted(write, revision), true};
}

// Orders writes by the time the client made the change, not by arrival, so a delayed older change
// cannot replace a newer one.
PlanningStateAnswer last_writer_wins(Db& db, const std::string& key,
                                     const PlanningStateWrite& write, std::int64_t now_ms) {
    const auto row = stored_row(db, key);
    const std::int64_t mutation_at = write.mutation_at;
    if (row && row->revision > now_ms + MAX_CLIENT_CLOCK_SKEW_MS) {
        // Lowers a revision from a clock far ahead to just below this write, so that the strict
        // comparison in the upsert lets it through.
        db.execute("UPDATE planning_settings SET revision = :revision WHERE key = :key",
                   {{":revision", mutation_at - 1}, {":key", key}});
    }
    db.execute(R"sql(
        INSERT INTO planning_settings (key, value_text, revision, updated_at)
        VALUES (:key, :text, :revision, :now)
        ON CONFLICT (key) DO UPDATE SET
            value_text = excluded.value_text, revision = excluded.revision,
            updated_at = excluded.updated_at
        WHERE excluded.revision > planning_settings.revision)sql",
               {{":key", key},
                {":text", write.encoded},
                {":revision", mutation_at},
                {":now", timestamp_of(now_ms)}});
    if (db.changes() > 0) return {200, accepted(write, mutation_at), true};
    // The upsert refuses equal times. If the same time also holds the same text, this is a
    // repeated send and is accepted without a new write; different text at the same time is stale.
    const auto now_stored = stored_row(db, key);
    if (now_stored && now_stored->revision == mutation_at && now_stored->text == write.encoded) {
        return {200, accepted(write, mutation_at), false};
    }
    return stale(now_stored);
}

}  // namespace

bool is_planning_key(std::string_view key) {
    if (std::find(ALLOWED_PLANNING_KEYS.begin(), ALLOWED_PLANNING_KEYS.end(), key) !=
        ALLOWED_PLANNING_KEYS.end()) {
        return true;
    }
    if (!key.starts_with(MORTGAGE_KEY_PREFIX)) return false;
    const std::string_view id = key.substr(MORTGAGE_KEY_PREFIX.size());
    // At most 19 digits, the length of the largest signed 64-bit number, and no leading zero, so
    // that an account has a single spelling: "mortgage-scenario:12" passes and
    // "mortgage-scenario:012" does not.
    if (id.empty() || id.size() > 19 || id.front() == '0') return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

PlanningState read_planning_state(Db& db, std::string_view key) {
    const auto row = stored_row(db, stored_key(key));
    if (!row) return {};
    // The final true marks that a row exists, which tells a stored null from a key that was never
    // saved.
    return {parsed(row->text), row->revision, true};
}

std::optional<nlohmann::json> saved_planning_object(Db& db, std::string_view key) {
    const auto row = stored_row(db, stored_key(key));
    if (!row) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(row->text, nullptr, /*allow_exceptions=*/false);
    // A stored list, null or unreadable text counts as nothing saved, while an empty object is
    // still returned.
    if (!value.is_object()) return std::nullopt;
    return value;
}

// Checks run from the envelope inward and the first failure throws, so a returned write has passed
// them all. Nothing is stored here.
PlanningStateWrite read_planning_write(std::string_view content_type, std::string_view body,
                                       std::int64_t now_ms) {
    const PlanningStateRefused value_required(400, "A JSON value field is required.");
    if (!is_json_media_type(content_type)) throw value_required;
    const auto request = read_state_json(body);
    if (!request || !request->is_object() || !request->contains("value")) throw value_required;

    PlanningStateWrite write;
    write.value = request->at("value");
    if (!write.value.is_object() && !write.value.is_array() && !write.value.is_null()) {
        throw PlanningStateRefused(400, "Planning state must be an object or list.");
    }
    if (const auto found = request->find("base_revision"); found != request->end()) {
        // A base revision that is present but malformed, null included, is refused. Treating it as
        // absent would quietly switch the write to last-writer-wins and lose the conflict check
        // the client asked for.
        write.base_revision = non_negative_whole(*found);
        if (!write.base_revision) {
            throw PlanningStateRefused(400,
                                       "Planning base revision must be a non-negative integer.");
        }
    }

    // The time of the change comes from the request, then from the value's own `updatedAt`, then
    // from the server's clock. An unusable time moves on to the next source instead of refusing
    // the write.
    std::optional<std::int64_t> mutation_at;
    if (const auto found = request->find("mutation_at"); found != request->end()) {
        if (const auto whole = non_negative_whole(*found)) mutation_at = clamp_to_int64(*whole);
    }
    if (!mutation_at) mutation_at = updated_at_of(write.value);
    write.mutation_at = mutation_at.value_or(now_ms);
    // A time too far ahead would beat later changes, so it is moved to just before the allowed
    // skew behind now, where it ranks as old. Writes with a base revision are left alone because
    // compare_and_set does not use this time.
    if (!write.base_revision && write.mutation_at > now_ms + MAX_CLIENT_CLOCK_SKEW_MS) {
        write.mutation_at = std::max<std::int64_t>(0, now_ms - MAX_CLIENT_CLOCK_SKEW_MS - 1);
    }

    // Has to come before the encoding, as JSON has no form for infinities or NaN.
    if (holds_non_finite(write.value)) {
        throw PlanningStateRefused(400, "Planning state contains an unsupported value.");
    }
    // The limit applies to this compact text, not to the request body, so whitespace sent by the
    // client does not count. The same text is stored and later compared to recognise a repeated
    // send.
    write.encoded = json_text::compact(write.value);
    if (write.encoded.size() > MAX_STATE_BYTES) {
        throw PlanningStateRefused(413, "Planning state is too large.");
    }
    return write;
}

// The presence of a base revision alone chooses the strategy; a base of 0 is present and still
// goes to compare_and_set.
PlanningStateAnswer store_planning_state(Db& db, std::string_view key,
                                         const PlanningStateWrite& write, std::int64_t now_ms) {
    const std::string stored = stored_key(key);
    if (write.base_revision) return compare_and_set(db, stored, write, now_ms);
    return last_writer_wins(db, stored, write, now_ms);
}

}  // namespace quorvanta::planning
