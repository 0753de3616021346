/*
 * Starts a real build of the programs as a child process and watches it apply a staged update,
 * probe the new server and then confirm or roll back. built_release makes the file map that is
 * installed as 0.1.1 and, slightly changed, staged as 0.1.2. Bootstrap runs the start script or
 * the updater on a free local port, and the tests learn the outcome by polling the status file and
 * /health. One test follows a good update, the other an app that exits when it should serve.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/process.hpp"
#include "install_fixture.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Finds a program beside the app named by the environment variable. The path is empty when that is
// unset, which the tests rule out first.
fs::path built(const char* name) {
    const char* app = std::getenv("QUORVANTA_APP_BINARY");
    return app ? fs::path(app).parent_path() / name : fs::path();
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
    // then reports in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The programs of this build without their symbols (the code is the same), the real
// bootstrap scripts and templates, and placeholders for the other required files.
std::map<std::string, std::string> built_release(const Installation& install,
                                                 const std::string& version) {
    std::map<std::string, std::string> files = install.release(version);
    const fs::path scratch = install.data() / "stripped";
    fs::create_directories(scratch);
    for (const char* program : {"app", "quorvanta_updates"}) {
        const process::Result stripped = process::run(
            {.program = "strip",
             .args = {"--strip-all", "-o", (scratch / program).string(), built(program).string()}});
        if (stripped.exit_code != 0) throw std::runtime_error("strip: " + stripped.errors);
        files[program] = read_file(scratch / program);
    }
    const fs::path source = QUORVANTA_SOURCE_ROOT;
    for (const char* script : {"scripts/apply_update", "scripts/start_quorvanta"}) {
        files[script] = read_file(source / script);
    }
    for (const auto& entry : fs::recursive_directory_iterator(source / "quorvanta_app")) {
        if (entry.is_regular_file()) {
            // Keys are paths from the source root with forward slashes, such as
            // quorvanta_app/templates/base.html, so they compare equal to those of the installed
            // tree.
            files[fs::relative(entry.path(), source).generic_string()] = read_file(entry.path());
        }
    }
    fs::remove_all(scratch);
    return files;
}

// The installation started by its start script, or by `quorvanta_updates start ROOT DATA`, as
// a process of its own on a free port.
class Bootstrap {
public:
    Bootstrap(const Installation& install, int port, bool by_script) : port_(port) {
        process::Launch launch;
        if (by_script) {
            launch.program = install.root() / "scripts" / "start_quorvanta";
        } else {
            launch.program = install.root() / "quorvanta_updates";
            // Run directly, the updater takes both folders as arguments; the script gets none and
            // has FINANCE_DATA_DIR for the data folder.
            launch.args = {"start", install.root().string(), install.data().string()};
        }
        // The sanitizer options pass through, so that a sanitized build runs in the child with the
        // same settings as here.
        launch.inherit = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
        launch.env = {{"HOME", (install.data() / "home").string()},
                      {"FINANCE_DATA_DIR", install.data().string()},
                      {"FINANCE_PORT", std::to_string(port)},
                      {"FINANCE_AUTO_UPDATE", "0"}};
        launch.output_file = install.data() / "bootstrap.log";
        pid_ = process::launch(launch);
    }
    // The bootstrap passes the signal on to its server and ends with it.
    ~Bootstrap() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Waits up to 300 times 100 ms, or 30 seconds. Once the child is reaped, waitpid returns
        // -1 here and below, so the kill is skipped.
        for (int tries = 0; tries < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ADD_FAILURE() << "the bootstrap did not end with its server";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }

    /// The health answer, once the server gives one for `version` (within two minutes).
    json health_of(const std::string& version) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            httplib::Client client("127.0.0.1", port_);
            client.set_connection_timeout(std::chrono::seconds(1));
            if (const auto res = client.Get("/health"); res && res->status == 200) {
                // Parsing without exceptions turns a broken answer into a value that is no object,
                // and the loop simply asks again.
                const json answer = json::parse(res->body, nullptr, false);
                // The old and the new version may serve on this port in turn, so an answer from
                // the other one does not count.
                if (answer.is_object() && answer.value("application_version", "") == version) {
                    return answer;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return nullptr;
    }

private:
    int port_;
    pid_t pid_ = -1;
};

// The status once its state is `state`, waiting up to two minutes.
json status_when(const Installation& install, const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    json status;
    while (std::chrono::steady_clock::now() < deadline) {
        // Read afresh each round. The last status is returned even after the deadline, so a failed
        // comparison shows where the update got stuck.
        status = install.status();
        if (status.is_object() && status.value("state", "") == state) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return status;
}

void expect_private_modes(const Installation& install) {
    for (const auto& [path, mode] : install.modes()) {
        const bool program =
            path == "app" || path == "quorvanta_updates" ||
            (path.starts_with("scripts/") && path.find('/', 8) == std::string::npos);
        EXPECT_EQ(mode, program ? 0700u : 0600u) << path;
    }
}

TEST(UpdateStart, AppliesProbesAndConfirmsANewBuild) {
    ASSERT_FALSE(built("app").empty()) << "QUORVANTA_APP_BINARY is not set";
    Installation install(false);
    const auto old_release = built_release(install, "0.1.1");
    install.install(old_release);
    // Only the version file differs, so the server can answer 0.1.2 only by taking its version
    // from that file.
    auto new_release = old_release;
    new_release["quorvanta_version"] = version_text("0.1.2");
    install.stage(new_release, "0.1.2");

    // Declared after install, so it is destroyed first and the server has ended before the
    // installation object goes away.
    const Bootstrap bootstrap(install, free_port(), /*by_script=*/true);
    const json status = status_when(install, "up_to_date");
    EXPECT_EQ(status["message"], "Quorvanta 0.1.2 is installed and healthy.");
    EXPECT_FALSE(bootstrap.health_of("0.1.2").is_null());
    EXPECT_EQ(install.tree(), new_release);
    expect_private_modes(install);
    EXPECT_FALSE(fs::exists(install.updates() / "pending.json"));
    EXPECT_FALSE(fs::exists(install.data() / "maintenance-update-pending.json"));
}

TEST(UpdateStart, ANewAppThatFailsItsProbeIsRolledBackAndTheOldVersionServes) {
    ASSERT_FALSE(built("app").empty()) << "QUORVANTA_APP_BINARY is not set";
    Installation install(false);
    const auto old_release = built_release(install, "0.1.1");
    install.install(old_release);
    auto new_release = old_release;
    new_release["quorvanta_version"] = version_text("0.1.2");
    // Passes the checks with status 0 and fails only when run as the server, so the new files are
    // installed before the probe can fail.
    new_release["app"] = fake_program(/*check_status=*/0, /*run_status=*/1);  // exits at once
    install.stage(new_release, "0.1.2");

    const Bootstrap bootstrap(install, free_port(), /*by_script=*/false);
    const json status = status_when(install, "rolled_back");
    EXPECT_EQ(status["blocked_version"], "0.1.2");
    EXPECT_EQ(status["installed_version"], "0.1.1");
    // The same bootstrap has to go on and serve the restored version after the rollback.
    EXPECT_FALSE(bootstrap.health_of("0.1.1").is_null());
    EXPECT_EQ(install.tree(), old_release);
    expect_private_modes(install);
    EXPECT_TRUE(fs::exists(install.updates() / "failed-pending.json"));
}

}  // namespace
}  // namespace quorvanta
