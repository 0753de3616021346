/*
 * Follows a receipt line on its way to a price-sharing service: it is queued as a frozen JSON
 * payload in an outbox row, posted alone or in a batch, and later withdrawn. The tests build
 * receipts and lines with the fixture's helpers, act on its database and its local HTTP service,
 * then read back the row's status and last error. The refusal helper yields the sentence of a
 * refused call, or an empty string when the call goes through. Order matters: a row must be queued
 * before it can be sent, and sent before it can be withdrawn.
 */
#include "receipts/sharing/cartwhistle_connector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "receipts/sharing/contribution_queue.hpp"
#include "sharing_fixture.hpp"

namespace quorvanta::receipts {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

class CartwhistleConnector : public SharingTest {
protected:
    // Returns the id of the outbox row, not of the receipt line. Each call queues a new line, so
    // it can be repeated in one test without meeting the refusal for lines already queued. The
    // tampering test relies on the price 399 appearing in the payload.
    std::int64_t queued(const std::string& name = "Whole Milk") {
        return queue_contribution(*db, line(receipt(), name, 399), "02139").integer("id");
    }
};

TEST_F(CartwhistleConnector, ApprovalFreezesTheFourteenFieldPayloadWithItsDigest) {
    // The doubled and outer spaces are deliberate: the payload below must hold "Oat Milk" and
    // "Oatly Inc".
    db->execute(
        R"sql(INSERT INTO products (canonical_name, brand) VALUES ('Oat  Milk', ' Oatly  Inc '))sql");
    // Read at once, because the receipt and line inserted next would change the last row id.
    const auto product = db->last_insert_rowid();
    // Every value here is normalised on the way to the payload: the linked product's name replaces
    // "OATMLK 64OZ", " Each " becomes "item", "Ounces" becomes "oz" and the store "ALDI 4421"
    // becomes "Aldi". Quantities are in thousandths, so 2000 is two items and 64000 is 64 oz.
    const auto item =
        line(receipt("ALDI 4421", "2024-05-03"), "OATMLK 64OZ", 449,
             "product_id = " + std::to_string(product) +
                 ", quantity_milli = 2000, quantity_unit = ' Each ',"
                 " effective_size_value_milli = 64000, effective_size_unit = 'Ounces',"
                 " source_confidence_basis_points = 9500");
    const Row row = queue_contribution(*db, item, " 02139 ");

    // The id differs from row to row, so its form is checked first and its value is then spliced
    // into the expected JSON.
    const std::string cid = row.text("contribution_id");
    EXPECT_THAT(cid, ::testing::MatchesRegex("fin_[A-Za-z0-9_-]{24}"));
    // Compared as text rather than as parsed JSON, because the digest covers the exact characters:
    // another key order or one extra space would change it. The keys are in alphabetical order,
    // and a missing UPC is an empty string.
    EXPECT_EQ(
        row.text("payload_json"),
        R"({"brand":"Oatly Inc","confidence_basis_points":9500,"contribution_id":")" + cid +
            R"(","observed_date":"2024-05-03","package_size_milli":64000,"package_unit":"oz",)"
            R"("price_cents":449,"product_name":"Oat Milk","quantity_milli":2000,)"
            R"("quantity_unit":"item","source_kind":"receipt","store_name":"Aldi",)"
            R"("store_postal_code":"02139","upc":""})");
    EXPECT_EQ(row.text("payload_sha256"), crypto::sha256_hex(row.text("payload_json")));
    EXPECT_EQ(row.text("status"), "pending");
    EXPECT_EQ(row.text("store_postal_code"), "02139");
    EXPECT_EQ(row.integer("price_cents"), 449);
    EXPECT_FALSE(row.text("approved_at").empty());

    // Without a product, a size or a confidence: the line's own name, nulls and 7000.
    const Row plain =
        queue_contribution(*db, line(receipt("Corner Grocer"), "eggs  dozen", 300), "02139");
    const auto payload = nlohmann::json::parse(plain.text("payload_json"));
    EXPECT_EQ(payload["product_name"], "eggs dozen");
    EXPECT_EQ(payload["brand"], "");
    // A missing size or unit is null, while a missing brand is an empty string. The two forms are
    // not interchangeable in the payload.
    EXPECT_TRUE(payload["package_size_milli"].is_null());
    EXPECT_TRUE(payload["package_unit"].is_null());
    EXPECT_EQ(payload["confidence_basis_points"], 7000);
    // Absent values keep their keys, so the payload has the same 14 fields as the fully described
    // one.
    EXPECT_EQ(payload.size(), 14u);
}

// Each excluded line breaks one condition while the rest of it is acceptable, so a condition
// dropped from the filter shows up as one particular extra id.
TEST_F(CartwhistleConnector, OnlyGroceryAndPreparedFoodLinesOfCountedPurchasesAreCandidates) {
    const auto groceries = receipt("ALDI", "2024-05-01");
    const auto plain = line(groceries, "Bread", 250);
    // A line's own category outweighs that of its receipt: Sponges are excluded from a grocery
    // receipt, while Soup below is accepted from a receipt filed under Home.
    const auto home_line =
        line(groceries, "Sponges", 300, "category_id = " + std::to_string(category("Home")));
    const auto review = line(groceries, "Rice", 500, "price_status = 'review'");
    const auto eating_out = line(receipt("Cafe", "2024-05-02", "Home"), "Soup", 650,
                                 "category_id = " + std::to_string(category("Eating Out")));
    // Nails has no category of its own, so the receipt's Home category decides and the line is
    // excluded.
    const auto elsewhere = line(receipt("Hardware", "2024-05-04", "Home"), "Nails", 900);
    const auto duplicate_receipt = receipt("ALDI", "2024-05-05");
    const auto duplicate = line(duplicate_receipt, "Jam", 400);
    // Marks the purchase behind the Jam receipt as a duplicate of the earliest transaction. Jam
    // would otherwise pass, so this flag alone keeps it out.
    db->execute(R"sql(UPDATE transactions SET duplicate_of_id = (SELECT min(id) FROM transactions)
                      WHERE id = (SELECT transaction_id FROM receipts WHERE id = :r))sql",
                {{":r", duplicate_receipt}});

    std::vector<std::int64_t> ids;
    for (const auto& c : contribution_candidates(*db)) ids.push_back(c["receipt_item_id"]);
    // The order is part of the check: Soup, bought on 2 May, comes before Bread, bought on 1 May.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{eating_out, plain}));
    // Queueing applies the same conditions itself, so passing an id directly cannot get round the
    // candidate list.
    for (const auto refused : {home_line, review, elsewhere, duplicate}) {
        EXPECT_EQ(refusal([&] { queue_contribution(*db, refused, "02139"); }),
                  "Only an included grocery or prepared-food item from a matched USD receipt can "
                  "be contributed.")
            << refused;
    }

    // The search term is trimmed and matched without regard to case, so "  BREAD " finds "Bread".
    EXPECT_EQ(contribution_candidates(*db, "  BREAD ").size(), 1u);
    // The term matches a line, but the result is the receipt that holds it.
    const auto receipts = contribution_candidate_receipts(*db, "soup");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0]["total_cents"], 650);
    EXPECT_EQ(receipts[0]["store_name"], "Cafe");

    queue_contribution(*db, plain, "02139");
    EXPECT_EQ(contribution_candidates(*db).size(), 1u) << "a queued line is no candidate";
}

// Covers input that passes the candidate conditions but cannot be turned into a valid payload.
// Each refusal must happen before an outbox row is written.
TEST_F(CartwhistleConnector, ApprovalRefusesWhatTheServiceMustNotReceive) {
    const auto r = receipt();
    struct Case {
        // SQL assignments applied to the test line; when empty, the line stays valid and only the
        // ZIP is at fault. In the last case both units are acceptable on their own, and the
        // refusal comes from combining a weight quantity with a package size.
        std::string extra;
        std::string zip;
        std::string sentence;
    } cases[] = {
        {"", "1234", "Enter the five-digit ZIP of the store on this receipt."},
        {"", "0213a", "Enter the five-digit ZIP of the store on this receipt."},
        {"normalized_name = 'x'", "02139",
         "Correct the product and store names before contributing."},
        {"quantity_unit = 'bunch'", "02139",
         "Normalize the receipt quantity unit before contributing."},
        {"effective_size_value_milli = 500, effective_size_unit = 'jar'", "02139",
         "Normalize the package unit before contributing."},
        {"quantity_unit = 'lb', effective_size_value_milli = 500, effective_size_unit = 'oz'",
         "02139", "Use an item/package quantity when a package size is recorded."},
    };
    // The cases share one receipt but get a new line each, so no case depends on what an earlier
    // one did.
    for (const auto& c : cases) {
        const auto item = line(r, "Butter", 300, c.extra);
        EXPECT_EQ(refusal([&] { queue_contribution(*db, item, c.zip); }), c.sentence) << c.extra;
    }
    // The date has the right shape but names month 13 and day 40, so checking the pattern alone
    // would let it through. It is changed after the loop because the cases above need the
    // receipt's valid date.
    db->execute("UPDATE receipts SET purchase_date = '2024-13-40' WHERE id = :r", {{":r", r}});
    EXPECT_EQ(refusal([&] { queue_contribution(*db, line(r, "Jam", 300), "02139"); }),
              "Correct the receipt purchase date before contributing.");
    EXPECT_EQ(count("pending"), 0);
}

TEST_F(CartwhistleConnector, ApprovingAReceiptsLinesIsAllOrNothing) {
    const auto first = receipt("ALDI", "2024-05-01");
    const auto second = receipt("Big Y", "2024-05-02");
    const auto a = line(first, "Apples", 300);
    const auto b = line(first, "Pears", 200);
    const auto c = line(second, "Plums", 100);

    // Both lines are valid by themselves; they are refused together because they belong to
    // different receipts.
    EXPECT_EQ(refusal([&] {
                  queue_contributions(*db, {a, c}, "02139");
              }),
              "Review and approve one receipt at a time.");
    // One more than the limit of 50. The ids belong to real lines of one receipt, so only the size
    // of the selection can cause the refusal.
    std::vector<std::int64_t> many(51);
    for (auto& id : many) id = line(first, "Grapes", 100);
    EXPECT_EQ(refusal([&] { queue_contributions(*db, many, "02139"); }),
              "Approve between 1 and 50 receipt items at a time.");
    EXPECT_EQ(refusal([&] { queue_contributions(*db, {}, "02139"); }),
              "Approve between 1 and 50 receipt items at a time.");
    // Proves that the mixed selection was refused as a whole: the first line was not queued before
    // the second one failed.
    EXPECT_EQ(count("pending"), 0);

    // A repeated id is collapsed, so three ids give two rows instead of a refusal for an item
    // already queued.
    EXPECT_EQ(queue_contributions(*db, {b, a, b}, "02139").size(), 2u);
    // The single and the grouped call word this refusal differently, so both are checked.
    EXPECT_EQ(refusal([&] { queue_contribution(*db, a, "02139"); }),
              "That receipt item is already in the contribution outbox.");
    EXPECT_EQ(refusal([&] { queue_contributions(*db, {a}, "02139"); }),
              "One or more selected items are already in the contribution outbox.");
}

TEST_F(CartwhistleConnector, SendPostsTheExactBodyAndHeadersAndRecordsTheAcknowledgement) {
    const auto id = queued();
    // Read before sending, so the request can be compared with what was stored at approval.
    const std::string payload =
        db->scalar("SELECT payload_json FROM plovek_contribution_outbox WHERE id = :id",
                   {{":id", id}})
            .as_text();
    const Row row = send_contribution(*db, id, config());

    ASSERT_EQ(service.request_count(), 1u);
    const RecordedRequest request = service.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, OBSERVATIONS);
    // The stored payload is embedded character for character, so the service receives the same
    // text the digest was computed over. A single contribution still travels in an array, as a
    // batch does.
    EXPECT_EQ(request.body, R"({"observations":[)" + payload + R"(],"schema_version":1})");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + SERVICE_TOKEN);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Quorvanta-Cartwhistle-Connector/1.0");
    EXPECT_EQ(row.text("status"), "sent");
    EXPECT_EQ(row.text("remote_observation_id"), "100");
    EXPECT_EQ(row.text("last_error"), "");
    EXPECT_FALSE(row["sent_at"].is_null());
    // A sent row cannot be sent again, which keeps one approval from being posted twice.
    EXPECT_EQ(refusal([&] { send_contribution(*db, id, config()); }),
              "That contribution is not waiting to be sent.");
}

// A 200 status is not enough for success: the answer must be small enough, parse as JSON, and name
// this contribution with an integer observation id and a known status.
TEST_F(CartwhistleConnector, EveryFaultyAnswerLeavesTheRowFailedWithItsSentence) {
    // Service error text is added to the sentence only when it is short enough. At 301 characters
    // it is dropped entirely rather than cut, leaving the general sentence.
    const std::string long_error(301, 'x');
    struct Case {
        int status;
        // CID is a placeholder for the contribution id, which is known only once the row is
        // queued. The observation ids true, 1.5 and "7" check that booleans, fractions and numeric
        // strings are not converted to integers.
        std::string body;
        std::string sentence;
    } cases[] = {
        {200,
         R"({"accepted":[{"contribution_id":"fin_other","observation_id":1,"status":"active"}]})",
         "Cartwhistle acknowledged a different contribution."},
        {200, R"({"accepted":[{"contribution_id":"CID","observation_id":true,"status":"active"}]})",
         "Cartwhistle returned an invalid observation identifier."},
        {200, R"({"accepted":[{"contribution_id":"CID","observation_id":1.5,"status":"active"}]})",
         "Cartwhistle returned an invalid observation identifier."},
        {200, R"({"accepted":[{"contribution_id":"CID","observation_id":"7","status":"active"}]})",
         "Cartwhistle returned an invalid observation identifier."},
        {200, R"({"accepted":[{"contribution_id":"CID","observation_id":7,"status":"gone"}]})",
         "Cartwhistle returned an invalid observation status."},
        {200, R"({"accepted":[]})", "Cartwhistle did not acknowledge the contribution."},
        {200, R"({"accepted":[7]})", "Cartwhistle returned an invalid acknowledgement."},
        {200, R"([1])", "Cartwhistle returned an invalid acknowledgement."},
        {200, "", "Cartwhistle returned an invalid acknowledgement."},
        {200, "{not json", "Cartwhistle returned an invalid response."},
        {200, std::string(70000, ' '), "Cartwhistle returned an unexpectedly large response."},
        {500, R"({"error":"Store ZIP unknown."})",
         "Cartwhistle rejected the contribution. Store ZIP unknown."},
        {500, R"({"error":")" + long_error + R"("})", "Cartwhistle rejected the contribution."},
        {401, "denied", "Cartwhistle rejected the contribution."},
        {302, "", "Cartwhistle redirected the connector request; the token was not forwarded."},
    };
    for (const auto& c : cases) {
        // A new row for each case, so its status and error cannot be left over from the previous
        // one.
        const auto id = queued();
        const std::string cid =
            db->scalar("SELECT contribution_id FROM plovek_contribution_outbox WHERE id = :id",
                       {{":id", id}})
                .as_text();
        std::string body = c.body;
        // Puts this row's id in place of the placeholder. Bodies without it, such as the one
        // naming fin_other, are served unchanged.
        for (auto at = body.find("CID"); at != std::string::npos; at = body.find("CID")) {
            body.replace(at, 3, cid);
        }
        // The handler refers to this round's case and body. That works because the send below
        // waits for the answer, and the next round registers a new handler before it sends.
        service.on("POST", OBSERVATIONS, [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            // Gives a client that follows redirects somewhere to go, so the refusal shows that the
            // connector stops at the 302 instead of passing its token on.
            if (c.status == 302) res.set_header("Location", "https://elsewhere.test/");
            res.set_content(body, "application/json");
        });
        EXPECT_EQ(refusal([&] { send_contribution(*db, id, config()); }), c.sentence) << c.body;
        EXPECT_EQ(status_of(id), "failed") << c.body;
        // The row stores the same sentence the caller receives, so the reason can still be read
        // later.
        EXPECT_EQ(error_of(id), c.sentence) << c.body;
    }
}

TEST_F(CartwhistleConnector, AServiceThatCannotBeReachedKeepsTheContributionLocal) {
    const auto id = queued();
    Config down = config();
    // Loopback passes the address checks even over plain HTTP, so the attempt gets as far as
    // connecting, and nothing is expected to listen on port 1.
    down.set("CARTWHISTLE_URL", "http://127.0.0.1:1");
    EXPECT_EQ(refusal([&] { send_contribution(*db, id, down); }),
              "Cartwhistle could not be reached; the contribution remains local.");
    EXPECT_EQ(status_of(id), "failed");
    // A later send uses the same contribution id.
    const auto before = db->scalar(
        "SELECT contribution_id FROM plovek_contribution_outbox WHERE id = :id", {{":id", id}});
    // This also shows that a failed row can be sent again directly, without being queued anew.
    EXPECT_EQ(send_contribution(*db, id, config()).text("contribution_id"), before.as_text());
}

TEST_F(CartwhistleConnector, ATamperedPayloadIsNeverSent) {
    const auto id = queued();
    // Changes the price from 399 to 1 but leaves the stored digest alone, so the digest recomputed
    // at sending no longer matches.
    db->execute(R"sql(UPDATE plovek_contribution_outbox
                      SET payload_json = replace(payload_json, '399', '1') WHERE id = :id)sql",
                {{":id", id}});
    EXPECT_EQ(refusal([&] { send_contribution(*db, id, config()); }),
              "The approved contribution payload failed its local integrity check.");
    EXPECT_EQ(status_of(id), "failed");
    // The digest is checked before any network traffic, so the altered payload never leaves the
    // machine.
    EXPECT_EQ(service.request_count(), 0u);
}

// Settings are checked before the row is touched. A configuration mistake therefore leaves it
// pending, unlike a failed delivery, which marks it failed.
TEST_F(CartwhistleConnector, ConfigurationRefusalsLeaveTheRowUntouched) {
    const auto id = queued();
    struct Case {
        std::string url;
        std::string token;
        std::string sentence;
    } cases[] = {
        {"https://prices.cartwhistle.test", "short-token",
         "Configure a Cartwhistle connector token before sending."},
        {"http://prices.cartwhistle.test", SERVICE_TOKEN,
         "Cartwhistle contributions require HTTPS."},
        {"https://user:pw@prices.cartwhistle.test", SERVICE_TOKEN,
         "Cartwhistle address cannot contain credentials, a query, or a fragment."},
        {"https://prices.cartwhistle.test/?a=1", SERVICE_TOKEN,
         "Cartwhistle address cannot contain credentials, a query, or a fragment."},
        {"ftp://prices.cartwhistle.test", SERVICE_TOKEN,
         "Configure a complete Cartwhistle HTTPS address."},
        {"", SERVICE_TOKEN, "Configure a complete Cartwhistle HTTPS address."},
    };
    // Starts from the working settings each time and overrides the address and token, so each case
    // has a single fault.
    for (const auto& c : cases) {
        Config changed = config();
        changed.set("CARTWHISTLE_URL", c.url);
        changed.set("CARTWHISTLE_TOKEN", c.token);
        EXPECT_EQ(refusal([&] { send_contribution(*db, id, changed); }), c.sentence) << c.url;
        EXPECT_EQ(status_of(id), "pending") << c.url;
    }
    EXPECT_EQ(service.request_count(), 0u);

    for (const char* accepted : {"http://127.0.0.1:8080/", "http://LOCALHOST", "http://[::1]:9",
                                 "https://prices.cartwhistle.test/base///"}) {
        EXPECT_EQ(refusal([&] { validated_base_url(accepted); }), "") << accepted;
    }
    // Outer spaces and the trailing slash are removed, so a path can be appended without doubling
    // the slash.
    EXPECT_EQ(validated_base_url(" https://prices.cartwhistle.test/base/ "),
              "https://prices.cartwhistle.test/base");
    const auto status = connector_status(config()).to_json();
    EXPECT_EQ(status["configured"], true);
    EXPECT_EQ(status["token_present"], true);
    // The whole dump is searched, so the token may not appear under any field; a flag alone tells
    // that it is set.
    EXPECT_THAT(status.dump(), Not(HasSubstr(SERVICE_TOKEN)));
}

TEST_F(CartwhistleConnector, ABatchIsSentInIdOrderAndFailsWhollyOnAnIncompleteAnswer) {
    const auto r = receipt();
    std::vector<std::int64_t> ids;
    for (const char* name : {"Apples", "Pears", "Plums"}) {
        ids.push_back(queue_contribution(*db, line(r, name, 300), "02139").integer("id"));
    }
    // The ids are given out of order and with one repeat. They are reduced to three and sorted, so
    // the rows come back as ids[0], ids[1], ids[2].
    const auto rows = send_contribution_batch(*db, {ids[2], ids[0], ids[1], ids[0]}, config());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].integer("id"), ids[0]);
    // Queueing sends nothing, so the first recorded request is the batch, with all three payloads
    // in one body.
    const auto body = nlohmann::json::parse(service.requests()[0].body);
    ASSERT_EQ(body["observations"].size(), 3u);
    EXPECT_EQ(body["observations"][0]["product_name"], "Apples");
    for (const auto id : ids) EXPECT_EQ(status_of(id), "sent");

    std::vector<std::int64_t> next;
    for (const char* name : {"Kiwis", "Limes", "Figs"}) {
        next.push_back(queue_contribution(*db, line(r, name, 300), "02139").integer("id"));
    }
    // Acknowledges the first two of three observations with well-formed entries, so the missing
    // third is the only fault in the answer.
    service.on("POST", OBSERVATIONS, [](const httplib::Request& req, httplib::Response& res) {
        const auto sent = nlohmann::json::parse(req.body)["observations"];
        nlohmann::json accepted = nlohmann::json::array();
        for (int i = 0; i < 2; ++i) {
            accepted.push_back({{"contribution_id", sent[i]["contribution_id"]},
                                {"observation_id", i + 1},
                                {"status", "active"}});
        }
        res.set_content(nlohmann::json{{"accepted", accepted}}.dump(), "application/json");
    });
    EXPECT_EQ(refusal([&] { send_contribution_batch(*db, next, config()); }),
              "Cartwhistle did not acknowledge the complete contribution batch.");
    // The two acknowledged rows fail along with the third: a partial answer is not applied row by
    // row.
    for (const auto id : next) {
        EXPECT_EQ(status_of(id), "failed");
        EXPECT_EQ(error_of(id), "Cartwhistle did not acknowledge the complete contribution batch.");
    }

    // next[0] has failed and could be sent again, but ids[0] has already been sent, and one
    // unsuitable row refuses the whole selection.
    EXPECT_EQ(refusal([&] {
                  send_contribution_batch(*db, {ids[0], next[0]}, config());
              }),
              "Every selected contribution must be waiting to be sent.");
    // These ids match no rows, so getting the size sentence shows that the limit is checked before
    // the rows are looked up.
    std::vector<std::int64_t> too_many(51);
    for (std::size_t i = 0; i < too_many.size(); ++i)
        too_many[i] = 1000 + static_cast<std::int64_t>(i);
    EXPECT_EQ(refusal([&] { send_contribution_batch(*db, too_many, config()); }),
              "Send between 1 and 50 approved observations at a time.");
}

TEST_F(CartwhistleConnector, BatchAnswersMustNameExactlyTheRowsSent) {
    const auto r = receipt();
    std::vector<std::int64_t> ids;
    for (const char* name : {"Apples", "Pears"}) {
        ids.push_back(queue_contribution(*db, line(r, name, 300), "02139").integer("id"));
    }
    // The refused shapes come first because they leave both rows failed and so ready to send
    // again. The accepted one must be last, since it moves them to states that can no longer be
    // sent.
    struct Case {
        const char* shape;
        std::string sentence;
    } cases[] = {
        {"repeat", "Cartwhistle returned an invalid batch acknowledgement."},
        {"stranger", "Cartwhistle acknowledged a different contribution batch."},
        {"boolean", "Cartwhistle returned an invalid batch acknowledgement."},
        {"withdrawn", ""},
    };
    for (const auto& c : cases) {
        const std::string shape = c.shape;
        service.on(
            "POST", OBSERVATIONS, [shape](const httplib::Request& req, httplib::Response& res) {
                const auto sent = nlohmann::json::parse(req.body)["observations"];
                nlohmann::json first = {{"contribution_id", sent[0]["contribution_id"]},
                                        {"observation_id", 1},
                                        {"status", shape == "withdrawn" ? "withdrawn" : "active"}};
                nlohmann::json second = {{"contribution_id", sent[1]["contribution_id"]},
                                         {"observation_id", 2},
                                         {"status", "active"}};
                // Both entries are present in every shape, so the count alone cannot expose the
                // fault. With "repeat", the first row is named twice and the second not at all.
                if (shape == "repeat") second["contribution_id"] = sent[0]["contribution_id"];
                if (shape == "stranger") second["contribution_id"] = "fin_stranger";
                if (shape == "boolean") second["observation_id"] = false;
                res.set_content(nlohmann::json{{"accepted", {first, second}}}.dump(),
                                "application/json");
            });
        EXPECT_EQ(refusal([&] { send_contribution_batch(*db, ids, config()); }), c.sentence)
            << shape;
    }
    // The service may report an observation as withdrawn in its answer to a send, and each row
    // takes the status given for it.
    EXPECT_EQ(status_of(ids[0]), "withdrawn");
    EXPECT_EQ(status_of(ids[1]), "sent");
}

TEST_F(CartwhistleConnector, WithdrawalDeletesTheObservationAndAGoneOneCountsAsWithdrawn) {
    const auto r = receipt();
    std::vector<std::int64_t> ids;
    for (const char* name : {"Apples", "Pears", "Plums", "Figs"}) {
        const auto id = queue_contribution(*db, line(r, name, 300), "02139").integer("id");
        // Withdrawal needs a sent row, so each one is first sent and acknowledged by the service.
        send_contribution(*db, id, config());
        ids.push_back(id);
    }
    // Matched to the ids by position: 204 is a normal deletion, 404 and 410 mean the observation
    // is already gone, and 500 is a real failure.
    const int statuses[] = {204, 404, 410, 500};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string cid =
            db->scalar("SELECT contribution_id FROM plovek_contribution_outbox WHERE id = :id",
                       {{":id", ids[i]}})
                .as_text();
        const int status = statuses[i];
        // Each contribution has its own path and handler. The status is captured by value because
        // the handlers run after this loop has ended.
        service.on(
            "DELETE", std::string(OBSERVATIONS) + "/" + cid,
            [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
    }
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(withdraw_contribution(*db, ids[i], config()).text("status"), "withdrawn")
            << statuses[i];
    }
    EXPECT_EQ(refusal([&] { withdraw_contribution(*db, ids[3], config()); }),
              "Cartwhistle rejected the contribution.");
    // A failed withdrawal leaves the row sent rather than failed. The observation may still exist
    // remotely, and only a sent row can be withdrawn on a later attempt.
    EXPECT_EQ(status_of(ids[3]), "sent");
    const auto deletes = service.requests();
    EXPECT_EQ(deletes.back().method, "DELETE");
    EXPECT_EQ(deletes.back().header("Authorization"), std::string("Bearer ") + SERVICE_TOKEN);
    // The first row is already withdrawn, so a second withdrawal is refused.
    EXPECT_EQ(refusal([&] { withdraw_contribution(*db, ids[0], config()); }),
              "Only a sent contribution can be withdrawn remotely.");
}

}  // namespace
}  // namespace quorvanta::receipts
