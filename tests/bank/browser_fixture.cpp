/*
 * Seeds a test profile with connections and runs, reads their columns back, and installs a shell
 * script where the launcher looks for the worker. The installation root enters the configuration
 * before the profile is created, and the script is written under that same root. When launched it
 * records what it received in the record folder and, by default, reports a download into the
 * database; wait_for_record reads those files. The seeding helpers commit at once, so other
 * connections and the worker process can see the rows.
 */
#include "browser_fixture.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvanta {

namespace fs = std::filesystem;

// Overrides are copied after the installation root, so an override with the same key wins.
// Replacing the root that way would not move the fake worker or its records, which use root_
// directly.
BrowserFixture::BrowserFixture(const nlohmann::json& overrides) {
    nlohmann::json values = {{"INSTALLATION_ROOT", root_.path().string()}};
    for (const auto& [k, v] : overrides.items()) values[k] = v;
    profile_ = std::make_unique<TestProfile>(values);
    db_ = profile_->db();
}

fs::path BrowserFixture::downloads() const {
    return profile_->app().config().path("BANK_SYNC_DOWNLOAD_DIR");
}

// Selectors count from zero, so n = 2 gives #download-0 and #download-1, and n = 0 gives an empty
// array. The fingerprint is what the tests' older paths lack, and those are refused for replay.
std::string BrowserFixture::export_path(int n) {
    nlohmann::json actions = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
        actions.push_back({{"kind", "click"},
                           {"selector", "#download-" + std::to_string(i)},
                           {"label", "Download transactions"},
                           {"fingerprint", {{"tag", "button"}, {"role", ""}, {"type", "button"}}}});
    }
    return actions.dump();
}

// Columns not named here, such as status, take the schema's defaults.
std::int64_t BrowserFixture::connection(const std::string& institution,
                                        const std::string& macro_json,
                                        const std::optional<std::string>& last_sync_at,
                                        const std::string& label) {
    db_->execute(R"sql(
        INSERT INTO bank_sync_connections (institution, account_label, macro_json, last_sync_at)
        VALUES (:i, :l, :m, :s))sql",
                 {{":i", institution}, {":l", label}, {":m", macro_json}, {":s", last_sync_at}});
    const std::int64_t id = db_->last_insert_rowid();
    db_->commit();
    return id;
}

// Inserting directly bypasses the checks of create_run, so tests can hold several active runs at
// once or store an unreadable start time.
std::int64_t BrowserFixture::run(std::int64_t connection_id, const std::string& status,
                                 const std::optional<std::string>& heartbeat_at,
                                 std::optional<std::int64_t> worker_pid,
                                 const std::string& started_at) {
    db_->execute(R"sql(
        INSERT INTO bank_sync_runs (connection_id, mode, status, heartbeat_at, worker_pid,
                                    started_at)
        VALUES (:c, 'replay', :s, :h, :p, :at))sql",
                 {{":c", connection_id},
                  {":s", status},
                  {":h", heartbeat_at},
                  {":p", worker_pid},
                  {":at", started_at}});
    const std::int64_t id = db_->last_insert_rowid();
    db_->commit();
    return id;
}

// A missing row gives a visible placeholder, so a comparison fails with readable text instead of
// an exception.
std::string BrowserFixture::run_text(std::int64_t run_id, const std::string& column) {
    for (const auto& row :
         db_->query("SELECT * FROM bank_sync_runs WHERE id = :id", {{":id", run_id}})) {
        return row.text(column);
    }
    return "<no run>";
}

std::string BrowserFixture::connection_text(std::int64_t connection_id, const std::string& column) {
    for (const auto& row : db_->query("SELECT * FROM bank_sync_connections WHERE id = :id",
                                      {{":id", connection_id}})) {
        return row.text(column);
    }
    return "<no connection>";
}

// The tail runs after the script has parsed its arguments, so it can use $database, $run and
// $downloads.
void BrowserFixture::install_fake_worker(const std::string& script_tail) {
    const fs::path program = root_.path() / "quorvanta_app" / "bank_sync_worker";
    fs::create_directories(program.parent_path());
    // The timeout lets sqlite3 wait up to five seconds for a lock held by another connection
    // instead of failing at once.
    const std::string report = R"sh(
printf 'Date,Description,Amount\n2001-02-01,Coffee,-3.00\n' > "$downloads/export.csv"
sqlite3 -cmd '.timeout 5000' "$database" "UPDATE bank_sync_runs SET status = 'downloaded',
  heartbeat_at = datetime('now'), downloaded_path = '$downloads/export.csv',
  original_filename = 'export.csv', action_count = 2 WHERE id = $run"
)sh";
    // Arguments go to args.tmp and are renamed after the tail, so the presence of args means the
    // report has been made. Inside $(...) the shell keeps $$ as the script's own pid, so the links
    // describe the script's streams and not the pipe of the substitution.
    std::ofstream(program) << R"sh(#!/bin/sh
record="$(pwd)/record"
mkdir -p "$record"
for argument in "$@"; do printf '%s\n' "$argument"; done > "$record/args.tmp"
env > "$record/env"
stdin="$(readlink /proc/$$/fd/0)"
stdout="$(readlink /proc/$$/fd/1)"
echo "$stdin" > "$record/stdin"
echo "$stdout" > "$record/stdout"
echo "$$ $(cut -d' ' -f6 /proc/$$/stat)" > "$record/session"
while [ $# -gt 0 ]; do
  case "$1" in
    --database) database="$2"; shift ;;
    --run-id) run="$2"; shift ;;
    --download-dir) downloads="$2"; shift ;;
  esac
  shift
done
)sh" << (script_tail.empty() ? report : script_tail)
                           << "\nmv \"$record/args.tmp\" \"$record/args\"\n";
    // The unnamed stream closes at the end of the statement above, so the script is complete
    // before it becomes executable.
    fs::permissions(program, fs::perms::owner_all);
}

// Returns as soon as the file exists. Since args is the one renamed into place whole, a test that
// compares other records should wait for args first. On a timeout the placeholder makes the
// comparison fail.
std::string BrowserFixture::wait_for_record(const std::string& name) {
    const fs::path file = record() / name;
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(file)) {
            std::ostringstream text;
            text << std::ifstream(file).rdbuf();
            return text.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<never written>";
}

}  // namespace quorvanta
