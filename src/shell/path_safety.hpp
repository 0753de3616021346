#pragma once
/// Path helpers shared by the lock, private storage and scratch code: user expansion and the
/// symbolic-link check that every managed location must pass.

#include <filesystem>

namespace quorvanta::shell {

/// `path` with a leading "~" expanded from HOME, made absolute and lexically normal, without a
/// trailing separator.
std::filesystem::path absolute_user_path(const std::filesystem::path& path);

/// True when the absolute `path` itself or any of its parent folders is a symbolic link. Missing
/// components are not links. Reads the file system; never follows a link.
bool has_symlink_component(const std::filesystem::path& path);

}  // namespace quorvanta::shell
