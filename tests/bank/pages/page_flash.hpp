#pragma once
/// The flashes a page shows, read back as the owner sees them (entities decoded).

#include <string>
#include <vector>

#include "support/test_client.hpp"

namespace quorvanta {

struct ShownFlash {
    std::string category;
    std::string message;
    bool operator==(const ShownFlash&) const = default;
};

/// The flashes in a rendered page, in order.
std::vector<ShownFlash> shown_flashes(const std::string& html);

/// Follows the redirect of a POST and returns the one flash the page then shows (an empty
/// flash when there is none, or several).
ShownFlash flash_after(TestClient& client, const web::Response& posted);

}  // namespace quorvanta
