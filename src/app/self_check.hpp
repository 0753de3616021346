#pragma once
/// Checks a release tree makes of its own programs before it is installed: that they run here,
/// that its version file and templates are sound, and that the libraries of its locked
/// dependency list are the ones loaded.

#include <filesystem>
#include <iosfwd>

namespace quorvanta::app {

/// The folder of the running program.
std::filesystem::path program_folder();

/*
** `app --self-check` for the tree at `root`: its `quorvanta_version` names a stable release
** version, equal to the version of the manifest beside it when there is one
** (`quorvanta-update.json`, a staged tree), and every template below `quorvanta_app/templates`
** parses. Returns 0, or 1 after writing what failed to `errors`.
*/
int self_check(const std::filesystem::path& root, std::ostream& errors);

/*
** `app --check-dependencies` for the tree at `root`: every line of its `dependencies.lock`
** ("name version") names a library this program uses, loaded at the same major version. Returns
** 0, or 1 after writing what failed to `errors`.
*/
int check_dependencies(const std::filesystem::path& root, std::ostream& errors);

}  // namespace quorvanta::app
