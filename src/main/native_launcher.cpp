#include <iostream>

#include "shell/app_factory.hpp"
#include "shell/launcher.hpp"
#include "shell/server_entry.hpp"

int main() {
    using namespace quorvanta;
    try {
        const auto install_root = shell::default_project_root();
        auto platform = shell::system_launcher_platform(install_root);
        platform.serve = [] {
            const Environment env = process_environment();
            auto app = shell::create_app(std::nullopt, env);
            shell::run(*app, env);
        };
        return shell::launcher_main(platform, install_root);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
