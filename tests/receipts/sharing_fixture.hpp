#pragma once
// A profile with grocery receipts ready to share and a scripted price-sharing service on
// loopback that acknowledges what it receives unless told otherwise.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/errors.hpp"
#include "receipts_fixture.hpp"
#include "support/fake_https.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::testing_support {

inline constexpr const char* SERVICE_HOST = "prices.cartwhistle.test";
inline constexpr const char* SERVICE_TOKEN = "cw-token-0123456789abcdef";
inline constexpr const char* OBSERVATIONS = "/base/api/v1/price-observations";

class SharingTest : public ::testing::Test {
protected:
    FakeHttpsServer service{{SERVICE_HOST}};
    TestProfile profile{profile_overrides()};
    std::unique_ptr<Db> db = profile.db();
    std::atomic<int> next_observation{100};

    SharingTest() { acknowledge_everything(); }

    nlohmann::json profile_overrides() {
        nlohmann::json values = service.overrides();
        values["CARTWHISTLE_URL"] = std::string("https://") + SERVICE_HOST + "/base/";
        values["CARTWHISTLE_TOKEN"] = SERVICE_TOKEN;
        return values;
    }
    const Config& config() { return profile.app().config(); }

    /// Answers every batch with one "active" acknowledgement per observation.
    void acknowledge_everything() {
        service.on(
            "POST", OBSERVATIONS, [this](const httplib::Request& req, httplib::Response& res) {
                nlohmann::json accepted = nlohmann::json::array();
                const auto sent = nlohmann::json::parse(req.body);
                for (const auto& o : sent["observations"]) {
                    accepted.push_back({{"contribution_id", o["contribution_id"]},
                                        {"observation_id", next_observation++},
                                        {"status", "active"}});
                }
                res.set_content(nlohmann::json{{"accepted", accepted}}.dump(), "application/json");
            });
    }
    /// Answers every request with this status and body.
    void answer(int status, const std::string& body, const std::string& type = "application/json") {
        service.on("POST", OBSERVATIONS, [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
        });
    }

    std::int64_t category(const std::string& name) {
        return db->scalar("SELECT id FROM categories WHERE name = :n", {{":n", name}}).as_int();
    }
    /// A receipt matched to a charge in `payment_category`.
    std::int64_t receipt(const std::string& merchant = "ALDI 4421",
                         const std::string& date = "2024-05-03",
                         const std::string& payment_category = "Groceries") {
        const auto tx = seed_transaction(*db, -2500, date, merchant);
        db->execute("UPDATE transactions SET category_id = :c WHERE id = :id",
                    {{":c", category(payment_category)}, {":id", tx}});
        db->execute(
            R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename,
                          merchant, purchase_date, total_cents, transaction_id, status)
                          VALUES ('r.png', :sha, 'r.png', :m, :d, 2500, :tx, 'matched'))sql",
            {{":sha", "sha-" + std::to_string(tx)}, {":m", merchant}, {":d", date}, {":tx", tx}});
        return db->last_insert_rowid();
    }
    /// An included line; `extra` is an SQL assignment list applied afterwards.
    std::int64_t line(std::int64_t receipt_id, const std::string& name, std::int64_t cents,
                      const std::string& extra = "") {
        db->execute(R"sql(INSERT INTO receipt_items (receipt_id, raw_name, normalized_name,
                          line_total_cents, price_status) VALUES (:r, :n, :k, :c, 'included'))sql",
                    {{":r", receipt_id}, {":n", name}, {":k", name}, {":c", cents}});
        const auto id = db->last_insert_rowid();
        if (!extra.empty()) {
            db->execute("UPDATE receipt_items SET " + extra + " WHERE id = :id", {{":id", id}});
        }
        return id;
    }
    std::string status_of(std::int64_t outbox_id) {
        return db
            ->scalar("SELECT status FROM plovek_contribution_outbox WHERE id = :id",
                     {{":id", outbox_id}})
            .as_text();
    }
    std::string error_of(std::int64_t outbox_id) {
        return db
            ->scalar("SELECT last_error FROM plovek_contribution_outbox WHERE id = :id",
                     {{":id", outbox_id}})
            .as_text();
    }
    std::int64_t count(const std::string& status) {
        return db
            ->scalar("SELECT count(*) FROM plovek_contribution_outbox WHERE status = :s",
                     {{":s", status}})
            .as_int();
    }
};

}  // namespace quorvanta::testing_support
