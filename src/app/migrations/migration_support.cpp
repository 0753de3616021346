/*
 * Helpers that the migrations call to read merchants, find categories and tables, and stamp rows.
 * They keep no state, and the ones that take a database only read from it.
 */
#include "app/migrations/migration_support.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvanta::app::migrations {

std::string lowered(std::string_view merchant) { return text::lower(merchant); }

bool has_payment_marker(std::string_view merchant, PaymentMarkers markers) {
    const std::string text = lowered(merchant);
    // The merchant is already lowercased, so each marker must be written in lowercase to be found.
    const auto holds = [&](std::string_view marker) {
        return text.find(marker) != std::string::npos;
    };
    if (holds("directpay") || holds("payment received") || holds("online payment")) return true;
    constexpr std::string_view internet_payment = "internet payment";
    const auto internet = text.find(internet_payment);
    if (internet != std::string::npos) {
        if (markers == PaymentMarkers::ANY_INTERNET_PAYMENT_AND_AUTOPAY) return true;
        // The search starts after the phrase, so "Internet Payment - Thank You" passes this test,
        // while "Thank You Internet Payment" does not.
        if (text.find("thank you", internet + internet_payment.size()) != std::string::npos) {
            return true;
        }
    }
    return markers != PaymentMarkers::THANK_YOU_PAYMENTS && holds("autopay payment");
}

std::int64_t required_category_id(Db& db, std::string_view name) {
    const Value id =
        db.scalar("SELECT id FROM categories WHERE name = :name COLLATE NOCASE", {{":name", name}});
    // Throwing here keeps callers from comparing or writing rows with a missing category id.
    if (id.is_null()) {
        throw StartupError("The category " + std::string(name) +
                           " is missing, so the data migrations cannot run.");
    }
    return id.as_int();
}

std::string now_timestamp() { return clock::sql_timestamp(clock::now()); }

bool table_exists(Db& db, std::string_view table) {
    return db
        .query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :name",
                   {{":name", table}})
        .has_value();
}

}  // namespace quorvanta::app::migrations
