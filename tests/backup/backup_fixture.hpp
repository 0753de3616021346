#pragma once
/// Shared pieces of the backup tests: a profile with receipt files, hand-made bundles (for
/// tampering), the bundle tools run in process and as programs.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backup/restore_drill.hpp"
#include "core/zip_writer.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::backup_test {

/// The bundle services of the built application (instances from the source tree's templates).
backup::BundleServices services();

/// A profile whose receipts are files in its receipt folder with their rows.
class ReceiptProfile {
public:
    ReceiptProfile();
    TestProfile& profile() { return profile_; }
    const Config& config() { return profile_.app().config(); }
    std::filesystem::path database() { return config().path("DATABASE"); }
    std::filesystem::path receipt_dir() { return config().path("RECEIPT_DIR"); }
    /// Writes `name` with `bytes` into the receipt folder and records its row; returns the id.
    std::int64_t add_receipt(const std::string& name, const std::string& bytes);
    /// Records a transaction whose attachment is `receipt_path`; returns the id.
    std::int64_t add_attachment(const std::string& receipt_path);

private:
    TestProfile profile_;
};

/// The bytes of a small SQLite database made by `sql`.
std::string database_bytes(const std::string& sql = "CREATE TABLE notes (body TEXT);");

/// The manifest that correctly describes `files` (in order).
nlohmann::json manifest_for(const std::vector<zip_writer::Member>& files);

/// Writes a bundle: `files`, then `extra` members, then manifest.json holding `manifest`.
void write_bundle(const std::filesystem::path& path, const std::vector<zip_writer::Member>& files,
                  const nlohmann::json& manifest,
                  const std::vector<zip_writer::Member>& extra = {});

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

/// The members of a ZIP file in archive order, with their uncompressed bytes.
std::vector<zip_writer::Member> zip_members(const std::filesystem::path& path);

/// What a tool run gave: its exit status and its two streams.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

/// `create_backup_bundle` with `args`, in process.
ToolRun bundle_tool(const std::vector<std::string>& args);
/// `backup_sqlite` with `args`, in process.
ToolRun sqlite_tool(const std::vector<std::string>& args);

/// The built `create_backup_bundle` program (beside the built `app`).
std::filesystem::path bundle_tool_program();

/// Starts `program` with `args` as a child process whose standard output goes to `out_file`.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::filesystem::path& out_file);
/// The child's exit status (-1 when a signal ended it).
int wait_child(pid_t pid);

/// The names in `folder`, sorted (none when it is missing).
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace quorvanta::backup_test
