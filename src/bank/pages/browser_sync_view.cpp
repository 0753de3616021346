/*
 * Turns stored connections and runs into the JSON that the page template reads. Connections are
 * enriched with their schedule state, form choices and institution details, all judged at the one
 * time passed in as now. Runs get a bank name, and those with status "downloaded" also have their
 * file read and parsed again on each call. A file that cannot be read becomes an error entry in
 * its own run, so the remaining runs are still listed.
 */
#include "bank/pages/browser_sync_view.hpp"

#include <string>

#include "bank/browser/browser_banks.hpp"
#include "bank/browser/browser_connections.hpp"
#include "bank/browser/browser_runs.hpp"
#include "bank/browser/browser_schedules.hpp"
#include "bank/pages/bank_page_support.hpp"
#include "bank/pages/supervised_import.hpp"
#include "core/errors.hpp"
#include "ledger/importers/importers.hpp"
#include "shell/filters.hpp"

namespace quorvanta::bank {

namespace {

using nlohmann::json;

// Rows of a waiting file shown before approval; the approval imports the whole file.
constexpr std::size_t PREVIEW_ROWS = 20;

// Pairs two parallel arrays by index, so labels needs at least as many entries as values. The
// selection compares JSON values, so types matter: the text "1" does not match the number 1. If
// current matches nothing, no choice is selected.
json choices(const json& values, const json& labels, const json& current) {
    json out = json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
        out.push_back(
            {{"value", values[i]}, {"label", labels[i]}, {"selected", values[i] == current}});
    }
    return out;
}

// An institution that is not in the bank table is shown by its stored key, so its runs still have
// a name.
std::string bank_name(std::string_view institution) {
    const BrowserBank* bank = find_institution(institution);
    return bank ? bank->name : std::string(institution);
}

json connection_view(const BrowserConnection& connection, clock::TimePoint now) {
    json view = connection_json(connection);
    // The stored macro is kept out of the data given to the page.
    view.erase("macro_json");
    view["auto_import"] = connection.auto_import;
    view["latest_run_status"] =
        connection.latest_run_status ? json(*connection.latest_run_status) : json(nullptr);
    view["latest_run_id"] =
        connection.latest_run_id ? json(*connection.latest_run_id) : json(nullptr);
    json schedule = schedule_state_json(scheduled_sync_state(connection, now));
    blank_to_null(schedule, {"blocked_reason"});
    // Copied before the next line, because that line moves schedule away and its fields can no
    // longer be read from it.
    view["routine_ready"] = schedule["routine_ready"];
    view["schedule"] = std::move(schedule);
    const BrowserBank* bank = find_institution(connection.institution);
    // The template can test this flag; the name then falls back to the stored key, the tip is null
    // and the native-browser flag is false.
    view["unknown_institution"] = bank == nullptr;
    view["bank_name"] = bank ? bank->name : connection.institution;
    view["calibration_tip"] = bank ? json(bank->calibration_tip) : json(nullptr);
    view["uses_native_browser"] = bank != nullptr && bank->uses_native_browser;
    view["needs_recalibration"] = connection_needs_recalibration(connection);
    json cadences = json::array();
    json cadence_labels = json::array();
    for (const auto cadence : SCHEDULE_CADENCES) {
        cadences.push_back(cadence);
        std::string label(cadence);
        // Uppercases the first ASCII letter, so "off" is labelled "Off" while the submitted value
        // stays lowercase. Each cadence must start with a to z.
        label[0] = static_cast<char>(label[0] - 'a' + 'A');
        cadence_labels.push_back(label);
    }
    view["cadence_choices"] = choices(cadences, cadence_labels, connection.schedule_cadence);
    json weekdays = json::array();
    json weekday_labels = json::array();
    for (std::size_t day = 0; day < SCHEDULE_WEEKDAYS.size(); ++day) {
        // The position in SCHEDULE_WEEKDAYS is the value that is submitted and compared with the
        // stored weekday. Reordering that list would change the meaning of schedules already
        // saved.
        weekdays.push_back(static_cast<std::int64_t>(day));
        weekday_labels.push_back(SCHEDULE_WEEKDAYS[day]);
    }
    view["weekday_choices"] = choices(weekdays, weekday_labels, connection.schedule_weekday);
    blank_to_null(view, {"last_error"});
    return view;
}

// The parsed rows of a waiting file, or the reason it cannot be read.
json preview(const BrowserRun& run, const Config& config) {
    try {
        // The stored path goes through safe_download_path together with the configured download
        // directory before anything is read from it.
        const auto path =
            safe_download_path(run.downloaded_path, config.path("BANK_SYNC_DOWNLOAD_DIR"));
        const std::string filename = approval_file_name(run, path);
        const ledger::ParseResult parsed =
            ledger::parse_file(filename, read_download(path), run.institution, run.account_label);
        json rows = json::array();
        for (const auto& t : parsed.transactions) {
            // Limits only the rows shown. The count below uses the full parse, so a file of 35
            // transactions gives 20 rows and a count of 35.
            if (rows.size() == PREVIEW_ROWS) break;
            rows.push_back({{"posted_date", t.posted_date},
                            {"merchant", t.merchant},
                            {"amount", filters::money(t.amount_cents)}});
        }
        return {{"parsed",
                 {{"filename", filename},
                  {"rows", rows},
                  {"count", parsed.transactions.size()},
                  {"skipped", parsed.skipped},
                  {"warnings", parsed.warnings},
                  {"has_warnings", !parsed.warnings.empty()}}}};
    } catch (const ValidationError& e) {
        // Validation messages are written for the user and are shown as they are. The filesystem
        // case uses a fixed sentence, since the text of such an exception can contain local paths.
        // Other exceptions are not caught here.
        return {{"error", e.what()}};
    } catch (const std::filesystem::filesystem_error&) {
        return {{"error", "The downloaded file could not be read."}};
    }
}

}  // namespace

json browser_sync_view(Db& db, const Config& config, clock::TimePoint now) {
    json connections = json::array();
    json recalibration = json::array();
    for (const BrowserConnection& connection : list_connections(db)) {
        json view = connection_view(connection, now);
        if (view["needs_recalibration"].get<bool>()) recalibration.push_back(connection.id);
        connections.push_back(std::move(view));
    }
    json runs = json::array();
    json active = nullptr;
    for (const BrowserRun& run : recent_runs(db, RECENT_BROWSER_RUNS)) {
        json view = run_json(run);
        view["bank_name"] = bank_name(run.institution);
        view["preview"] = run.status == "downloaded" ? preview(run, config) : json(nullptr);
        blank_to_null(view, {"message"});
        // The first active run in list order wins. It is copied after the name and preview are
        // filled in and before the view is moved into runs.
        if (active.is_null() && is_active_run_status(run.status)) active = view;
        runs.push_back(std::move(view));
    }
    json banks = json::array();
    for (const BrowserBank& bank : browser_banks()) banks.push_back(browser_bank_json(bank));
    json weekdays = json::array();
    for (const auto day : SCHEDULE_WEEKDAYS) weekdays.push_back(day);
    // The runs array is copied, not moved, because has_runs reads it later in the same list; a
    // moved-from array would make the flag false.
    return {{"connections", std::move(connections)},
            {"recalibration_connection_ids", std::move(recalibration)},
            {"runs", runs},
            {"has_runs", !runs.empty()},
            {"active_run", std::move(active)},
            {"banks", std::move(banks)},
            {"schedule_weekdays", std::move(weekdays)}};
}

}  // namespace quorvanta::bank
