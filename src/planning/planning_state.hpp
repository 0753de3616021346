#pragma once
/// The planning-state store: the calculators' saved states, one `planning_settings` row per key
/// under "planning_state:", with revisions in milliseconds so that writes from two tabs or two
/// devices are decided by revision (compare-and-set on a base revision, else the later mutation
/// time wins). This module is the one writer of `planning_settings`.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/money.hpp"

namespace quorvanta::planning {

/// The keys a calculator may save under, besides the per-account mortgage keys.
inline constexpr std::array<std::string_view, 5> ALLOWED_PLANNING_KEYS = {
    "decision-lab", "mortgage-scenario", "retirement-scenario", "home-buying-scenario",
    "home-buying-checklist"};
/// The largest stored text, in UTF-8 bytes.
inline constexpr std::size_t MAX_STATE_BYTES = 65536;
/// How far ahead of the server a client's clock may run before its times are distrusted.
inline constexpr std::int64_t MAX_CLIENT_CLOCK_SKEW_MS = 300000;
/// The stored key of a planning state is this prefix and the key.
inline constexpr std::string_view STATE_KEY_PREFIX = "planning_state:";

/// True for an allowed key and for "mortgage-scenario:{id}" with an id of 1 to 19 decimal
/// digits without a leading zero (`MORTGAGE_ACCOUNT_KEY`).
bool is_planning_key(std::string_view key);

/// A saved state: the parsed value (null without a row) and its revision (0 without a row).
struct PlanningState {
    nlohmann::ordered_json value;
    std::int64_t revision = 0;
    bool exists = false;
};

/// The saved state of a key. Only reads; unreadable stored text reads as null.
PlanningState read_planning_state(Db& db, std::string_view key);

/// The saved value of a key when it is a JSON object (a scenario envelope); none for a missing
/// row, unreadable text or another JSON type. Only reads.
std::optional<nlohmann::json> saved_planning_object(Db& db, std::string_view key);

/// A write refused before the store is read: the status and its sentence.
class PlanningStateRefused : public std::runtime_error {
public:
    PlanningStateRefused(int status, const std::string& sentence)
        : std::runtime_error(sentence), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

/// A write as a request asks it, checked.
struct PlanningStateWrite {
    nlohmann::ordered_json value;
    /// The compact text that would be stored.
    std::string encoded;
    /// The base revision of a compare-and-set write (may lie beyond 64 bits); none for a
    /// last-writer-wins write.
    std::optional<Int128> base_revision;
    /// The write's mutation time in milliseconds, already pulled back when it lay far ahead.
    std::int64_t mutation_at = 0;
};

/*
** Checks a POST body against the store's rules, with `now_ms` the server's clock read once for
** the request: a JSON media type, a JSON object with a `value` that is an object, a list or null,
** a non-negative whole `base_revision` when present, the mutation time (`mutation_at`, else the
** object's `updatedAt`, else now; a time more than five minutes ahead is distrusted without a
** base revision), only finite numbers and at most MAX_STATE_BYTES once encoded. Throws
** PlanningStateRefused with 400 or 413 and its sentence.
*/
PlanningStateWrite read_planning_write(std::string_view content_type, std::string_view body,
                                       std::int64_t now_ms);

/// The outcome of a write: the JSON answer, its status (200 or 409) and whether the work done
/// must be committed (otherwise it is rolled back).
struct PlanningStateAnswer {
    int status = 200;
    nlohmann::ordered_json body;
    bool commit = false;
};

/*
** Stores a checked write under the key. Compare-and-set with a base revision: the write lands
** only on the current revision, with a revision of at least now and above the old one; a repeat
** of the stored text answers 200 unchanged; anything else answers 409 with the stored state and
** `stale` true. Without a base revision the write lands only when its mutation time is later
** than the stored revision. A stored revision far in the future is pulled back first. Every
** overwrite is conditional on the revision read, so a writer outside the request lease loses
** with 409. Leaves the commit or rollback to the caller, as the answer says.
*/
PlanningStateAnswer store_planning_state(Db& db, std::string_view key,
                                         const PlanningStateWrite& write, std::int64_t now_ms);

}  // namespace quorvanta::planning
