/*
 * Makes the data that backup tests work on and runs the bundle tools against it. Receipts get a
 * file and a matching row, while bundles are put together from members in memory, with a manifest
 * that the caller may falsify before writing. Tools run either in process, with their streams
 * captured, or as a child that spawn() starts and wait_child() must collect. The read helpers
 * return plain bytes, members or names for comparison.
 */
#include "backup_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/app_factory.hpp"
#include "app/backup_tools.hpp"
#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "shell/storage_security.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::backup_test {

namespace fs = std::filesystem;

backup::BundleServices services() {
    return app::bundle_services(std::make_shared<shell::PosixStoragePlatform>(),
                                app::default_project_root());
}

ReceiptProfile::ReceiptProfile() = default;

// The hash in the row is taken from the same bytes as the file, so the two agree until a test
// changes one of them. The stored path is the bare name, relative to the receipt folder.
std::int64_t ReceiptProfile::add_receipt(const std::string& name, const std::string& bytes) {
    write_bytes(receipt_dir() / name, bytes);
    auto db = profile_.db();
    db->execute(
        "INSERT INTO receipts (file_path, file_sha256, original_filename) VALUES (:p, :s, :p)",
        {{":p", name}, {":s", crypto::sha256_hex(bytes)}});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
}

// Only the row is written; whether a file exists at receipt_path is not checked, so a test can
// record an attachment without one.
std::int64_t ReceiptProfile::add_attachment(const std::string& receipt_path) {
    auto db = profile_.db();
    db->execute(
        "INSERT INTO transactions (posted_date, merchant, amount_cents, receipt_path)"
        " VALUES ('2026-03-01', 'Corner shop', -1250, :p)",
        {{":p", receipt_path}});
    const std::int64_t id = db->last_insert_rowid();
    db->commit();
    return id;
}

std::string database_bytes(const std::string& sql) {
    TempDir dir;
    const fs::path file = dir.path() / "made.db";
    {
        auto db = Db::open(file);
        db->execute_script(sql);
        // Leaving write-ahead mode moves all content into the main file. Together with the end of
        // this scope before the read, that makes the bytes a complete database.
        db->execute_script("PRAGMA journal_mode = DELETE");
    }
    return read_bytes(file);
}

nlohmann::json manifest_for(const std::vector<zip_writer::Member>& files) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [name, bytes] : files) {
        // The size and the hash are those of the uncompressed bytes.
        entries.push_back(
            {{"path", name}, {"sha256", crypto::sha256_hex(bytes)}, {"size", bytes.size()}});
    }
    return {{"created_at", "2026-03-05T14:07:09.123456+00:00"},
            {"files", entries},
            {"format", "quorvanta-backup"},
            {"version", 1}};
}

// The manifest is written as given and not checked against the members, so a test can pass one
// that disagrees with them, or add extra members that it does not list.
void write_bundle(const fs::path& path, const std::vector<zip_writer::Member>& files,
                  const nlohmann::json& manifest, const std::vector<zip_writer::Member>& extra) {
    std::vector<zip_writer::Member> members = files;
    members.insert(members.end(), extra.begin(), extra.end());
    members.emplace_back("manifest.json", json_text::state_file(manifest));
    write_bytes(path, zip_writer::deflated_zip(members));
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // A bare file name has no parent, and creating an empty path would fail.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<zip_writer::Member> zip_members(const fs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) throw std::runtime_error("not a zip: " + path.string());
    std::vector<zip_writer::Member> members;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, i, 0, &stat);
        // stat.size is the uncompressed size, so the buffer fits the whole member.
        std::string bytes(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, i, 0);
        zip_fread(file, bytes.data(), bytes.size());
        zip_fclose(file);
        // The name belongs to the archive and is copied here, before the archive is released.
        members.emplace_back(stat.name, bytes);
    }
    // Frees the archive without writing anything back.
    zip_discard(archive);
    return members;
}

namespace {

ToolRun run_tool(int (*tool)(int, const char* const*, std::ostream&, std::ostream&),
                 const char* name, const std::vector<std::string>& args) {
    // The tool's name takes the first place, as in a real command line, so two arguments give a
    // count of 3. The pointers borrow from args, which outlives the call.
    std::vector<const char*> argv = {name};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out, err;
    ToolRun run;
    run.status = tool(static_cast<int>(argv.size()), argv.data(), out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

}  // namespace

ToolRun bundle_tool(const std::vector<std::string>& args) {
    return run_tool(&app::run_create_backup_bundle, "create_backup_bundle", args);
}

ToolRun sqlite_tool(const std::vector<std::string>& args) {
    return run_tool(&app::run_backup_sqlite, "backup_sqlite", args);
}

fs::path bundle_tool_program() {
    const char* app = std::getenv("QUORVANTA_APP_BINARY");
    if (!app) throw std::runtime_error("QUORVANTA_APP_BINARY is not set");
    return fs::path(app).parent_path() / "create_backup_bundle";
}

pid_t spawn(const fs::path& program, const std::vector<std::string>& args,
            const fs::path& out_file) {
    // execv wants writable strings, hence the copies. The pointers are taken only once the vector
    // is complete, since its growth would move the strings.
    std::vector<std::string> owned = {program.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // In the child, standard output is redirected before the program replaces the process. If that
    // fails, _exit(127) ends it at once, without flushing buffers or running exit handlers
    // inherited from the test.
    if (pid == 0) {
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets ec, so the loop does not start and the list stays empty.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); ++it) {
        names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quorvanta::backup_test
