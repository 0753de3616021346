/*
 * Starts the real application as separate processes and talks to it over loopback sockets, to
 * check what happens when a port is taken and when slow clients outnumber the request threads.
 * Each test takes a free port, hands it over through FINANCE_PORT and waits until the server
 * answers before going on. Standard error is added to the failure message when that wait runs out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/app_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;

namespace {

constexpr auto START_LIMIT = std::chrono::seconds(60);

}  // namespace

TEST(ServerProcess, ASecondServerOnTheSameAddressStopsWithASentenceAndTheFirstServesOn) {
    const TempDir data;
    const int port = free_loopback_port();
    const std::vector<std::string> env = {"FINANCE_PORT=" + std::to_string(port)};
    AppProcess first(data.path(), {}, env);
    ASSERT_TRUE(first.wait_until_serving(port, START_LIMIT)) << first.standard_error();

    // The second server gets its own data folder, so the port is the one thing the two processes
    // compete for.
    const TempDir other_data;
    AppProcess second(other_data.path(), {}, env);
    EXPECT_EQ(second.wait_for_exit(START_LIMIT), 1);
    EXPECT_THAT(second.standard_error(),
                HasSubstr("Quorvanta could not start: another server is already listening on "
                          "127.0.0.1:" +
                          std::to_string(port) + "."));
    // Asked again after the second process has ended, since its failed start must not disturb the
    // first.
    EXPECT_TRUE(first.wait_until_serving(port, START_LIMIT)) << "the first server still answers";
}

TEST(ServerProcess, MoreSlowClientsThanRequestThreadsDoNotLockOthersOut) {
    const TempDir data;
    const int port = free_loopback_port();
    AppProcess app(data.path(), {},
                   {"FINANCE_PORT=" + std::to_string(port), "FINANCE_SERVER_THREADS=2"});
    ASSERT_TRUE(app.wait_until_serving(port, START_LIMIT)) << app.standard_error();

    // Six bodies that have barely begun and two heads that have not ended, all still open.
    std::vector<std::unique_ptr<RawConnection>> slow;
    // The head promises 1000 body bytes and one is sent, so the server is left waiting for 999
    // more.
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        slow.back()->send(
            "POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\nx");
    }
    for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        slow.back()->send("GET /health HTTP/1.1\r\nHost: 127");
    }

    for (const std::string target : {"/health", "/", "/transactions"}) {
        // Five seconds bound the wait for an answer, so a server held up by the eight open
        // connections fails here instead of hanging the test.
        RawConnection other(port, std::chrono::seconds(5));
        other.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto answer = other.answer();
        ASSERT_TRUE(answer) << target << " was not answered while slow clients were connected";
        EXPECT_LT(answer->status, 400) << target;
    }
}
