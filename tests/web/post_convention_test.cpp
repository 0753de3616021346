// The POST convention: which failures become an error flash with the work rolled back, which
// reach the 500 page, and where each outcome goes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "web/app.hpp"

using namespace quorvanta;
using namespace quorvanta::web;

namespace {

using Failure = std::function<void()>;

// An application whose POST routes write a row and then fail as the test says; `/flashes` shows
// what the session holds and `/rows` how many rows were kept.
struct ConventionApp {
    // Declared first so that it is destroyed last, after the application that uses the database
    // inside it.
    TempDir dir;
    std::unique_ptr<App> app;
    // Empty means that the work succeeds. The test sets it after construction and before the
    // request.
    Failure failure;

    ConventionApp() {
        Config config;
        config.set("SECRET_KEY", "test-secret");
        config.set("SESSION_COOKIE_NAME", "quorvanta_session");
        config.set("MAX_CONTENT_LENGTH", 1000);
        config.set("DATABASE", (dir.path() / "finance.db").string());
        std::filesystem::create_directories(dir.path() / "templates");
        app = std::make_unique<App>(config, dir.path() / "templates");
        {
            // The context lives only for this block, so the table is committed and the context is
            // gone before a request is served.
            AppContext setup(*app);
            setup.db().execute("CREATE TABLE t (x INTEGER UNIQUE)");
            setup.db().commit();
        }
        // The row is inserted before the failure, so that a missing rollback would show up as a
        // kept row. Capturing this means the failure is looked up when the request runs, which
        // lets a test set it after the routes are registered.
        const auto work = [this](Db& db) {
            db.execute("INSERT INTO t VALUES (1)");
            if (failure) failure();
            return std::string("Saved.");
        };
        // With a single target, success and failure both redirect to it.
        app->route({"POST"}, "/validation", "validation",
                   [work](RequestContext& ctx) { return ctx.commit_or_flash("/back", work); });
        // The storage mode widens the set of failures that are flashed: a locked database and a
        // file error join the refusals and constraint failures.
        app->route({"POST"}, "/storage", "storage", [work](RequestContext& ctx) {
            return ctx.commit_or_flash("/back", work, Flashed::storage);
        });
        // The first target is for success and the second for a flashed failure, so that a refused
        // form can be shown again.
        app->route({"POST"}, "/elsewhere", "elsewhere", [work](RequestContext& ctx) {
            return ctx.commit_or_flash("/back", "/form-again", work);
        });
        app->route({"GET"}, "/flashes", "flashes", [](RequestContext& ctx) {
            std::string out;
            for (const auto& [category, message] : ctx.session().take_flashes()) {
                out += category + ": " + message + "\n";
            }
            return Response::text(out);
        });
        app->route({"GET"}, "/rows", "rows", [](RequestContext& ctx) {
            return Response::text(ctx.db().scalar("SELECT count(*) FROM t").as_text());
        });
    }
};

}  // namespace

TEST(PostConvention, FlashesTheFailuresItNamesAndRollsTheWorkBack) {
    struct Case {
        const char* name;
        Failure failure;
        const char* path;
        int status;
        const char* location;
        const char* flashes;
        const char* rows;
    };
    const Failure none;
    const Failure refused = [] { throw ValidationError("Refused."); };
    // This and the next are the same exception type and differ in the code. The constraint failure
    // is flashed without any special mode, while the locked database needs the storage mode.
    const Failure constraint = [] { throw DbError(2067, "UNIQUE constraint failed: t.x"); };
    const Failure busy = [] { throw DbError(5, "database is locked"); };
    const Failure file = [] {
        throw std::filesystem::filesystem_error("The upload could not be read.",
                                                std::make_error_code(std::errc::io_error));
    };
    // An exception that neither mode names, so it reaches the 500 page even on the storage route.
    const Failure other = [] { throw std::runtime_error("kaput"); };
    // The standard library decides how what() joins the message with the error text, so the
    // expected sentence is taken from an identical exception and not written out.
    const std::string file_sentence =
        std::filesystem::filesystem_error("The upload could not be read.",
                                          std::make_error_code(std::errc::io_error))
            .what();
    // Kept in a named string because the table stores a bare pointer into it, which has to stay
    // valid through the loop.
    const std::string file_flash = "error: " + file_sentence + "\n";
    // A 500 row expects no location, no flash and no row, so the work is rolled back there just as
    // in a flashed failure. The file error appears twice with different outcomes: 500 at
    // /validation, and a redirect with its message at /storage.
    const Case cases[] = {
        {"success", none, "/validation", 302, "/back", "success: Saved.\n", "1"},
        {"refusal", refused, "/validation", 302, "/back", "error: Refused.\n", "0"},
        {"constraint", constraint, "/validation", 302, "/back",
         "error: UNIQUE constraint failed: t.x\n", "0"},
        {"busy database", busy, "/validation", 500, "", "", "0"},
        {"file", file, "/validation", 500, "", "", "0"},
        {"busy database", busy, "/storage", 302, "/back", "error: database is locked\n", "0"},
        {"file", file, "/storage", 302, "/back", file_flash.c_str(), "0"},
        {"other", other, "/storage", 500, "", "", "0"},
        {"success", none, "/elsewhere", 302, "/back", "success: Saved.\n", "1"},
        {"refusal", refused, "/elsewhere", 302, "/form-again", "error: Refused.\n", "0"},
    };
    for (const auto& c : cases) {
        // Each case gets its own database and session, so the counts are 0 or 1 and no flash
        // carries over from the case before.
        ConventionApp convention;
        convention.failure = c.failure;
        TestClient client(*convention.app);
        const auto res = client.post(c.path);
        const std::string label = std::string(c.name) + " at " + c.path;
        EXPECT_EQ(res.status, c.status) << label;
        EXPECT_EQ(res.header("Location"), c.location) << label;
        // The flash lives in the session, so it must be read with the client that made the POST.
        EXPECT_EQ(client.get("/flashes").body, c.flashes) << label;
        EXPECT_EQ(client.get("/rows").body, c.rows) << label;
    }
}
