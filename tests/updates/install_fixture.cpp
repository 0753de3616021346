/*
 * Builds an installed tree and a separate data folder inside one temporary directory, and changes
 * them on request. release() only produces a map from relative path to bytes; install() writes
 * such a map under the root, while stage() packs it into a signed archive and passes it to the
 * updater's staging code. install() has to run before stage(), because it puts the public key
 * where stage() points the updater. stage_name_ carries the result of the last stage() to
 * staged_folder(), and the database helpers share sql(), which opens a new connection per call.
 */
#include "install_fixture.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "archive_fixture.hpp"
#include "core/crypto.hpp"
#include "updates/release_archive.hpp"
#include "updates/release_version.hpp"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& data, mode_t mode) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    // Replacing the bits outright makes the result independent of the umask and of any earlier
    // file at this path.
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// Runs one or more statements and throws if any fails. With `out`, each cell is appended with a
// trailing "|" and each row ends in a newline, so rowid 1 with text "a" becomes "1|a|".
void sql(const fs::path& database, const std::string& text, std::string* out = nullptr) {
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    const auto collect = [](void* into, int n, char** values, char**) {
        auto* rows = static_cast<std::string*>(into);
        for (int i = 0; i < n; ++i) *rows += std::string(values[i] ? values[i] : "NULL") + "|";
        *rows += "\n";
        return 0;
    };
    // The unary plus turns the lambda into a plain function pointer, which the conditional can
    // pair with nullptr. `out` comes back to the callback as its first argument.
    const int rc = sqlite3_exec(db, text.c_str(), out ? +collect : nullptr, out, nullptr);
    // Closing before the result is examined means a failed statement does not leave the connection
    // open.
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + text);
}

}  // namespace

std::string fake_program(int check_status, int run_status, const std::string& record) {
    std::string script = "#!/bin/sh\ncase \"$1\" in\n--self-check|--check-dependencies)\n";
    // The recording line belongs to the check branch, so an ordinary run leaves nothing in
    // `record`. Appending keeps the checks in the order they ran, and `pwd -P` resolves symbolic
    // links in the folder.
    if (!record.empty()) script += "    echo \"$1 $(pwd -P)\" >> '" + record + "'\n";
    script += "    exit " + std::to_string(check_status) + ";;\nesac\nexit " +
              std::to_string(run_status) + "\n";
    return script;
}

std::string version_text(const std::string& version) {
    return "# The installed Quorvanta version.\nAPPLICATION_VERSION = \"" + version + "\"\n";
}

Installation::Installation(bool seeded)
    : root_(dir_.path() / "install"), data_(dir_.path() / "data") {
    fs::create_directories(data_);
    fs::create_directories(root_);
    if (!seeded) return;
    install(release("0.1.1", {{"quorvanta_app/static/old-only.css", "old\n"}}));
    // WAL mode is stored in the database file, so the later connections use it too. The table must
    // exist before write_row().
    sql(database(), "PRAGMA journal_mode=WAL; CREATE TABLE notes(text TEXT);");
    write_row("before the update");
}

std::map<std::string, std::string> Installation::release(
    const std::string& version, const std::map<std::string, std::string>& changes) const {
    std::map<std::string, std::string> files =
        release_tree({{"app", fake_program()},
                      {"quorvanta_updates", fake_program()},
                      {"quorvanta_version", version_text(version)},
                      {"release-public-key.pem", key_.public_pem()},
                      {"dependencies.lock", "sqlite3 3.40.1\n"},
                      {"quorvanta_app/templates/base.html", "<p>" + version + "</p>\n"}});
    for (const auto& [path, data] : changes) {
        // Empty text means removal, so this map cannot ask for an empty file. Erasing an absent
        // path does nothing.
        if (data.empty()) {
            files.erase(path);
        } else {
            files[path] = data;
        }
    }
    return files;
}

// Overlays the files on what is already there: a path missing from `files` stays in the tree.
void Installation::install(const std::map<std::string, std::string>& files) {
    for (const auto& [path, data] : files) {
        write_file(root_ / path, data, updates::mode_for_path(path));
    }
}

void Installation::stage(const std::map<std::string, std::string>& files,
                         const std::string& version) {
    const std::string archive = signed_archive(key_, files, manifest_for(files, version));
    const std::string sha256 = crypto::sha256_hex(archive);
    // The folder name joins the version and the first 12 hex digits of the archive's digest, so
    // different contents staged under one version get different folders.
    stage_name_ = version + "-" + sha256.substr(0, 12);
    updates::stage_archive(archive,
                           {.version = updates::parse_version(version),
                            .public_key = root_ / "release-public-key.pem"},
                           updates() / "staged", stage_name_);
    const nlohmann::json pending = {{"schema", 1},          {"version", version},
                                    {"tag", "v" + version}, {"sha256", sha256},
                                    {"stage", stage_name_}, {"staged_at", "2026-12-27T06:00:00Z"}};
    // Written last, so if staging throws, no record naming the failed stage is written.
    std::ofstream(updates() / "pending.json") << pending.dump(2) << "\n";
}

fs::path Installation::staged_folder() const { return updates() / "staged" / stage_name_; }

void Installation::write_row(const std::string& note) {
    sql(database(), "INSERT INTO notes VALUES ('" + note + "');");
}

std::string Installation::database_rows() const {
    std::string out;
    sql(database(), "SELECT rowid, text FROM notes ORDER BY rowid;", &out);
    return out;
}

std::map<std::string, mode_t> Installation::modes() const {
    std::map<std::string, mode_t> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (!entry.is_regular_file()) continue;
        struct stat info {};
        ::stat(entry.path().c_str(), &info);
        // The mask drops the file type and keeps the permission and special bits: 0100755 becomes
        // 0755.
        out[fs::relative(entry.path(), root_).generic_string()] = info.st_mode & 07777;
    }
    return out;
}

nlohmann::json Installation::status() const { return state_file("status.json"); }

nlohmann::json Installation::state_file(const std::string& name) const {
    std::ifstream in(updates() / name);
    // A state file that does not exist reads as JSON null, while malformed text makes the parser
    // throw.
    if (!in) return nullptr;
    return nlohmann::json::parse(in);
}

}  // namespace quorvanta
