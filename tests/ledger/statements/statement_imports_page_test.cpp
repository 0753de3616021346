/*
 * Sends requests to the statement import page through a test client and checks redirects, page
 * text, downloads and the rows left in the database. A preview upload answers with a redirect that
 * carries the batch token, and the tests take it from there to show, refresh or approve the batch.
 * Refusals come back as the page itself with status 400 and one sentence. The last test leaves the
 * import flow and checks which files of a folder go into the helper download.
 */
#include "ledger/statements/statement_imports_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ledger/statements/discover_helper.hpp"
#include "ledger/statements/statement_fixtures.hpp"
#include "ledger/transactions/transactions_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::statement_tests;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char* const PAGE = "/statement-imports";

// Every file is declared as plain bytes, so what the page makes of it rests on its name and
// content.
web::UploadedFile upload(const std::string& name, const std::string& bytes) {
    return web::UploadedFile{name, "application/octet-stream", bytes, std::nullopt};
}

// The names of a ZIP's members, in order.
std::vector<std::string> member_names(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    std::vector<std::string> names;
    if (!zip) return {"(not a zip)"};
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        names.emplace_back(zip_get_name(zip, static_cast<zip_uint64_t>(i), 0));
    }
    zip_close(zip);
    return names;
}

// A Discover card whose January statement reconciles with its one charge.
class StatementImportsPage : public ::testing::Test {
protected:
    // The single charge equals January's rise from 100000 to 123456, so the fixture statement
    // reconciles as long as no test adds another posting to its period.
    void SetUp() override {
        auto db = profile.db();
        db->execute(
            "INSERT INTO accounts (name, balance_side, institution) VALUES ('Discover it', "
            "'liability', 'Discover')");
        // Read before the charge is seeded, since a later insert would change the last row id.
        card = db->last_insert_rowid();
        testing_support::seed(
            *db, {.posted_date = "2023-12-20", .amount_cents = -23456, .account = "Discover it"});
        // The page's requests work from committed data.
        db->commit();
        client.get(PAGE);
    }

    // An empty account means the fixture's card. Tests pass their own text to send an account
    // value that is not valid.
    web::Response preview(const std::vector<std::pair<std::string, web::UploadedFile>>& files,
                          const std::string& account = "") {
        return client.post_multipart(
            PAGE,
            {{"action", "preview"},
             {"account_id", account.empty() ? std::to_string(card) : account}},
            files);
    }

    // Cuts the token out between "preview=", which is 8 characters long, and the fragment. In
    // "/statement-imports?preview=abc#preview" the match starts at 19 and the '#' is at 30, so 30
    // - 19 - 8 = 3 characters are taken. Without a preview in the address the result is empty, as
    // after a refusal.
    static std::string token_of(const web::Response& redirect) {
        const std::string location = redirect.header("Location");
        const auto start = location.find("preview=");
        if (start == std::string::npos) return "";
        return location.substr(start + 8, location.find('#') - start - 8);
    }

    // Returns the text of the error paragraph, or "(no error)" if the page has none. Entities are
    // decoded so that tests can compare with the plain sentence.
    static std::string error_of(const web::Response& page) {
        const std::string marker = "id=\"statement-import-error\">";
        const auto at = page.body.find(marker);
        if (at == std::string::npos) return "(no error)";
        const auto start = at + marker.size();
        return testing_support::html_unescape(
            page.body.substr(start, page.body.find("</p>", start) - start));
    }

    std::int64_t count(const std::string& sql) { return profile.db()->scalar(sql).as_int(); }

    // Has to stand before the client, which is made from it: members are initialized in the order
    // of their declaration.
    TestProfile profile;
    TestClient client = profile.client();
    std::int64_t card = 0;
};

TEST_F(StatementImportsPage, PreviewThenApproveSavesTheStatementAndKeepsTheEvidence) {
    // The second part has neither name nor content, like a file field left empty in a form. It is
    // ignored, as the single member of the evidence ZIP confirms further down.
    const auto staged =
        preview({{"files", upload("jan statement.txt", read_fixture("discover_2024_01.txt"))},
                 {"files", upload("", "")}});
    ASSERT_EQ(staged.status, 302) << error_of(staged);
    const std::string token = token_of(staged);
    ASSERT_EQ(token.size(), 43u) << staged.header("Location");
    EXPECT_EQ(staged.header("Location"), "/statement-imports?preview=" + token + "#preview");

    const auto shown = client.get("/statement-imports?preview=" + token);
    EXPECT_EQ(shown.status, 200);
    EXPECT_THAT(shown.body, HasSubstr("2023-12-06 to 2024-01-05"));
    EXPECT_THAT(shown.body, HasSubstr("name=\"selected\" value=\"0\""));
    EXPECT_THAT(shown.body, Not(HasSubstr("Refresh preview")));
    // Showing a preview saves no reconciliation; that waits for the approval.
    EXPECT_EQ(count("SELECT count(*) FROM account_statement_reconciliations"), 0);

    // Without the coverage field the statement would be saved as a draft.
    const auto done = client.post(
        PAGE, {{"action", "approve"}, {"token", token}, {"selected", "0"}, {"coverage", "yes"}});
    ASSERT_EQ(done.status, 302) << error_of(done);
    EXPECT_EQ(done.header("Location"), PAGE);
    const auto listed = client.follow(done);
    // The two balances are the opening on 2023-12-05 and the closing on 2024-01-05.
    EXPECT_EQ(testing_support::only_flash(listed),
              "success: Imported 1 reconciled statements, 0 drafts, and 2 dated balances.");
    // The space in the uploaded name has become an underscore, and the evidence ZIP uses this
    // cleaned name too.
    EXPECT_THAT(listed.body, HasSubstr("jan_statement.txt"));
    EXPECT_EQ(count("SELECT count(*) FROM account_statement_reconciliations WHERE status = "
                    "'reconciled'"),
              1);

    const std::int64_t id = count("SELECT id FROM statement_history_imports");
    const auto evidence = client.get("/statement-imports/" + std::to_string(id) + "/evidence");
    ASSERT_EQ(evidence.status, 200);
    EXPECT_EQ(evidence.header("Content-Type"), "application/zip");
    EXPECT_EQ(evidence.header("Cache-Control"), "no-store");
    EXPECT_EQ(evidence.header("Content-Disposition"),
              "attachment; filename=\"statement-history-" + std::to_string(id) + "-evidence.zip\"");
    EXPECT_EQ(member_names(evidence.body), std::vector<std::string>{"01-jan_statement.txt"});
    // One import exists, so the next id belongs to none.
    EXPECT_EQ(client.get("/statement-imports/" + std::to_string(id + 1) + "/evidence").status, 404);
}

TEST_F(StatementImportsPage, ARefusalShowsThePageWithItsSentenceAndStagesNothing) {
    // Three parts make 10,800,000 bytes, over the limit, while two would make 7,200,000 and fit.
    const std::string big_part(3600000, 'x');
    const std::vector<std::pair<std::string, web::UploadedFile>> too_many(
        25, {"files", upload("s.txt", "Discover")});
    // Holds the request as a function, so that it is sent when the loop reaches the case and not
    // while the table is built.
    struct Case {
        std::function<web::Response()> post;
        std::string sentence;
    };
    const Case cases[] = {
        {[&] {
             return preview({{"files", upload("card.csv", "Date,Amount\n")}});
         },
         "card.csv: Choose Discover PDF/text statements or a Quorvanta history JSON export. "
         "Transaction CSVs do not contain statement balances."},
        {[&] {
             // Nothing usable is left of a name made of non-ASCII letters, so the sentence calls
             // the file "statement".
             return preview({{"files", upload("\xD1\x89\xD1\x89", "Discover")}});
         },
         "statement: Choose Discover PDF/text statements or a Quorvanta history JSON export. "
         "Transaction CSVs do not contain statement balances."},
        {[&] { return preview(too_many); }, "Import up to 24 files at a time."},
        {[&] {
             return preview({{"files", upload("a.txt", big_part)},
                             {"files", upload("b.txt", big_part)},
                             {"files", upload("c.txt", big_part)}});
         },
         "Statement files must total no more than 10 MB."},
        {[&] {
             // An account value that is not a number gets the same sentence as an account that
             // cannot be used.
             return preview({{"files", upload("jan.txt", read_fixture("discover_2024_01.txt"))}},
                            "x1");
         },
         "Choose an active account."},
        {[&] {
             // An unknown token is answered differently by refresh and by approve: the sentence
             // for approve also allows for a batch that was already imported.
             return client.post(PAGE, {{"action", "refresh"}, {"token", "nope"}});
         },
         "This preview expired. Upload the files again."},
        {[&] {
             return client.post(PAGE,
                                {{"action", "approve"}, {"token", "nope"}, {"selected", "0"}});
         },
         "This preview expired or was already imported. Upload the files again."},
        {[&] {
             return client.post(PAGE, {{"action", "delete"}});
         },
         "Choose a valid statement import action."},
    };
    for (const Case& c : cases) {
        const auto page = c.post();
        EXPECT_EQ(page.status, 400) << c.sentence;
        EXPECT_EQ(error_of(page), c.sentence);
    }
    // Checked after all cases, so a batch left behind by any of them would show here.
    EXPECT_EQ(count("SELECT count(*) FROM statement_history_imports"), 0);
}

// Adds a posting between preview and approval, and follows the page from the refusal through the
// refresh to the import.
TEST_F(StatementImportsPage, AStalePreviewIsShownAsSuchAndApprovedOnlyAfterARefresh) {
    const std::string token =
        token_of(preview({{"files", upload("jan.txt", read_fixture("discover_2024_01.txt"))}}));
    ASSERT_FALSE(token.empty());
    {
        auto db = profile.db();
        // Dated inside January's period, so the activity becomes -23456 - 100 = -23556 against a
        // rise of 23456. The statement no longer comes out even, which is why it ends as a draft
        // below despite confirmed coverage.
        testing_support::seed(
            *db, {.posted_date = "2024-01-02", .amount_cents = -100, .account = "Discover it"});
        db->commit();
    }
    EXPECT_THAT(client.get("/statement-imports?preview=" + token).body,
                HasSubstr("Refresh preview"));
    const auto refused =
        client.post(PAGE, {{"action", "approve"}, {"token", token}, {"selected", "0"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused),
              "The ledger, balances, or reconciliation changed after this preview. Refresh the "
              "preview before importing.");
    EXPECT_THAT(refused.body, HasSubstr("Refresh preview")) << "the preview stays in view";

    const auto refreshed = client.post(PAGE, {{"action", "refresh"}, {"token", token}});
    // The token stays the same after a refresh, so the files need no second upload.
    EXPECT_EQ(refreshed.header("Location"), "/statement-imports?preview=" + token + "#preview");
    const auto shown = client.get("/statement-imports?preview=" + token);
    EXPECT_THAT(shown.body, Not(HasSubstr("Refresh preview")));
    const auto done = client.post(
        PAGE, {{"action", "approve"}, {"token", token}, {"selected", "0"}, {"coverage", "yes"}});
    EXPECT_EQ(testing_support::only_flash(client.follow(done)),
              "success: Imported 0 reconciled statements, 1 drafts, and 2 dated balances.");

    // Once imported, the batch can no longer be opened as a preview.
    EXPECT_EQ(error_of(client.get("/statement-imports?preview=" + token)),
              "This preview expired or was already imported. Upload the files again.");
}

// Separates two effects of age: a batch past its day is refused at once when shown, but its row
// stays until a POST succeeds.
TEST_F(StatementImportsPage, EveryPostRemovesStagedBatchesOlderThanADay) {
    const std::string token =
        token_of(preview({{"files", upload("jan.txt", read_fixture("discover_2024_01.txt"))}}));
    {
        auto db = profile.db();
        // Moves the creation time back instead of waiting, which puts the batch past the one-day
        // limit.
        db->execute("UPDATE statement_history_imports SET created_at = datetime('now', '-2 days')");
        db->commit();
    }
    EXPECT_EQ(error_of(client.get("/statement-imports?preview=" + token)),
              "This preview expired or was already imported. Upload the files again.");
    // Viewing the page does not delete anything, so the old row is still there.
    EXPECT_EQ(count("SELECT count(*) FROM statement_history_imports"), 1);
    // A refused POST rolls the removal back with everything else.
    client.post(PAGE, {{"action", "nothing"}});
    EXPECT_EQ(count("SELECT count(*) FROM statement_history_imports"), 1);
    const std::string fresh =
        token_of(preview({{"files", upload("jan.txt", read_fixture("discover_2024_01.txt"))}}));
    // group_concat joins the tokens of all rows, so equality with the new token proves both that
    // the old batch is gone and that one row is left.
    EXPECT_EQ(
        profile.db()->scalar("SELECT group_concat(token) FROM statement_history_imports").as_text(),
        fresh);
}

// Fills a folder with entries that differ in kind and extension. Those that must stay out mostly
// carry a wanted extension, so it is their kind that excludes them.
TEST_F(StatementImportsPage, TheHelperZipHoldsOnlyTheFolderOwnRegularFiles) {
    TempDir dir;
    const std::filesystem::path folder = dir.path() / "helper";
    // Creates the helper folder too, along with a directory whose name looks like a JSON file.
    std::filesystem::create_directories(folder / "nested.json");
    const auto write = [](const std::filesystem::path& path, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next step.
        std::ofstream(path, std::ios::binary) << text;
    };
    write(folder / "popup.js", "console.log(1);\n");
    write(folder / "README.md", "# Helper\n");
    write(folder / "manifest.json", "{}\n");
    write(folder / "notes.txt", "left out\n");
    write(dir.path() / "secret.json", "outside\n");
    // The link has a wanted extension but leads to a file outside the folder, whose content must
    // not reach the download.
    std::filesystem::create_symlink(dir.path() / "secret.json", folder / "linked.json");
    // Opening a pipe for reading normally blocks until something writes to it, so the entry has to
    // be ruled out by its kind before it is opened.
    ASSERT_EQ(::mkfifo((folder / "pipe.js").c_str(), 0600), 0);

    profile.app().set_service(
        std::make_shared<ledger::DiscoverHelperFolder>(ledger::DiscoverHelperFolder{folder}));
    const auto zip = client.get("/statement-imports/discover-helper.zip");
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(zip.header("Content-Type"), "application/zip");
    EXPECT_EQ(zip.header("Content-Disposition"),
              "attachment; filename=\"quorvanta-discover-helper.zip\"");
    // Names come in byte order, capitals before small letters, and not in the order the files were
    // written above.
    EXPECT_EQ(member_names(zip.body),
              (std::vector<std::string>{"README.md", "manifest.json", "popup.js"}));

    // A link to the valid folder is refused just like a folder that does not exist: the folder
    // itself must be a real directory.
    std::filesystem::create_symlink(folder, dir.path() / "linked-folder");
    for (const auto& missing : {dir.path() / "absent", dir.path() / "linked-folder"}) {
        profile.app().set_service(
            std::make_shared<ledger::DiscoverHelperFolder>(ledger::DiscoverHelperFolder{missing}));
        EXPECT_EQ(client.get("/statement-imports/discover-helper.zip").status, 404) << missing;
    }
}

}  // namespace
