#pragma once
/// Signed release archives for tests: ZIP files built member by member, release trees and their
/// manifests.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "release_fixture.hpp"

namespace quorvanta {

/// One member of a test archive.
struct ArchiveMember {
    std::string name;
    std::string data;
    /// The external attributes' upper 16 bits (the file type and mode); regular file by default.
    std::uint32_t unix_mode = 0100644;
    bool directory = false;
};

/// The bytes of a ZIP archive holding `members` in order.
std::string zip_archive(const std::vector<ArchiveMember>& members);

/// A release tree: every required file with small distinct contents, plus `extra`.
std::map<std::string, std::string> release_tree(
    const std::map<std::string, std::string>& extra = {});
/// The manifest listing `files` (digests of their bytes) for `version`.
nlohmann::json manifest_for(const std::map<std::string, std::string>& files,
                            const std::string& version);
/// A signed archive of the tree: the files, the manifest and its signature.
std::string signed_archive(const SigningKey& key, const std::map<std::string, std::string>& files,
                           const nlohmann::json& manifest);

/// Publishes a good signed release of `version` under `tag`; returns the archive.
std::string publish_good(FakeGitHub& github, const std::string& tag, const std::string& version);

}  // namespace quorvanta
