/*
 * Builds the application on a temporary folder and opens further connections to the same database
 * file.
 */
#include "support/test_profile.hpp"

#include "app/app_factory.hpp"

namespace quorvanta {

TestProfile::TestProfile(nlohmann::json overrides, Environment env) {
    env["FINANCE_DATA_DIR"] = dir_.path().string();
    nlohmann::json values = {{"TESTING", true},
                             {"DATABASE", (dir_.path() / "finance.db").string()}};
    // Overrides come last so that a test can replace even DATABASE.
    for (const auto& [k, v] : overrides.items()) values[k] = v;
    app_ = app::create_app(values, env, app::default_project_root());
}

std::unique_ptr<Db> TestProfile::db() { return Db::open(app_->config().path("DATABASE")); }

}  // namespace quorvanta
