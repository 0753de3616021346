/*
 * Starts the launcher for the default project root with a serve callback that builds and runs the
 * application when called; a standard exception is printed and gives exit status 1.
 */
#include <iostream>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "app/server_entry.hpp"

int main() {
    using namespace quorvanta;
    try {
        const auto install_root = app::default_project_root();
        auto platform = app::system_launcher_platform(install_root);
        platform.serve = [] {
            const Environment env = process_environment();
            auto application = app::create_app(std::nullopt, env);
            app::run(*application, env);
        };
        return app::launcher_main(platform, install_root);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
