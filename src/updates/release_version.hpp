#pragma once
/// Release versions of the dotted form "1.2.3" with an optional post-release suffix, compared
/// by number rather than as text.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::updates {

struct ReleaseVersion {
    std::vector<std::int64_t> release;  ///< the dotted numbers, leading zeros dropped
    std::optional<std::int64_t> post;   ///< the post-release number, when given

    /// The normal text: numbers without leading zeros, ".postN" when a post release.
    std::string text() const;
    /// Missing trailing numbers count as zero; a post release follows its base release.
    std::strong_ordering operator<=>(const ReleaseVersion& other) const;
    bool operator==(const ReleaseVersion& other) const { return (*this <=> other) == 0; }
};

/*
** Reads a stable release version (one leading "v" dropped). Throws UpdateError: "The release
** does not have a valid version tag." for text that is no version at all, "Only stable Quorvanta
** releases can be installed automatically." for a pre-release, development or local version.
*/
ReleaseVersion parse_version(std::string_view text);

}  // namespace quorvanta::updates
