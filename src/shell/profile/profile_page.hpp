#pragma once
/// The household-identity and display-preference forms, and the settings page that holds them.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "web/router.hpp"

namespace quorvanta::web {
class RequestContext;
}

namespace quorvanta::shell {

/// Adds the values of one area's settings forms to the settings page's view.
using SettingsSection = std::function<void(web::RequestContext&, nlohmann::json&)>;

/*
** The settings page's sections that other areas own, held as an application service
** (`app.service<SettingsSections>()`) and filled while the pages are registered.
*/
struct SettingsSections {
    std::vector<SettingsSection> sections;
};

void register_profile_pages(web::Blueprint& ledger);

}  // namespace quorvanta::shell
