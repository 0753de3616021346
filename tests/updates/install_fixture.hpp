#pragma once
/// An installation of version 0.1.1 with its data folder and profile database, and a signed
/// 0.1.2 staged in its updates folder, for tests of applying, confirming and rolling back.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.hpp"
#include "release_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta {

/// A program of a test release: a script that answers both checks of the updater with
/// `check_status`, appends "{option} {working folder}" to `record` (when given), and otherwise
/// exits with `run_status`.
std::string fake_program(int check_status = 0, int run_status = 0, const std::string& record = {});

/// The text of a version file naming `version`.
std::string version_text(const std::string& version);

class Installation {
public:
    /// With `seeded`, the fake 0.1.1 tree is installed and the profile database holds one row;
    /// otherwise both folders are empty.
    explicit Installation(bool seeded = true);

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& data() const { return data_; }
    std::filesystem::path updates() const { return data_ / "updates"; }
    std::filesystem::path database() const { return data_ / "finance.db"; }
    const SigningKey& key() const { return key_; }
    Environment env() const { return {}; }

    /// The files of a release of `version` (every required file, a template, the fake
    /// programs), with `changes` applied (an empty text removes a file).
    std::map<std::string, std::string> release(
        const std::string& version, const std::map<std::string, std::string>& changes = {}) const;
    /// Writes `files` as the installed tree (modes by path).
    void install(const std::map<std::string, std::string>& files);
    /// Verifies and stages a signed archive of `files` as `version` and writes pending.json.
    void stage(const std::map<std::string, std::string>& files, const std::string& version);
    /// The staging folder of the last stage().
    std::filesystem::path staged_folder() const;

    /// Adds a row to the profile database.
    void write_row(const std::string& note);
    /// Every row of the profile database's one table.
    std::string database_rows() const;
    /// The installed tree as path -> bytes (updates data excluded).
    std::map<std::string, std::string> tree() const { return read_tree(root_); }
    /// Each installed file's permission bits.
    std::map<std::string, mode_t> modes() const;

    nlohmann::json status() const;
    nlohmann::json state_file(const std::string& name) const;

private:
    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path data_;
    SigningKey key_;
    std::string stage_name_;
};

}  // namespace quorvanta
