#pragma once
/// What the dated data migrations share: the payment markers of card payments, the categories
/// they must find, the timestamp they write, and the score of the decisions they log.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::app::migrations {

/// Score of every decision the migrations log in `reconciliation_events`.
inline constexpr int MIGRATION_EVENT_SCORE = 100;

/*
** Which card-payment markers a check uses. Every set knows "directpay", "payment received" and
** "online payment"; `THANK_YOU_PAYMENTS` knows "internet payment" only when "thank you" follows
** it, `ANY_INTERNET_PAYMENT` knows it alone; the "autopay" sets also know "autopay payment".
*/
enum class PaymentMarkers {
    THANK_YOU_PAYMENTS,
    THANK_YOU_PAYMENTS_AND_AUTOPAY,
    ANY_INTERNET_PAYMENT_AND_AUTOPAY,
};

/// True when the merchant, lowercased, carries one of the markers of the set.
bool has_payment_marker(std::string_view merchant, PaymentMarkers markers);

/// The merchant lowercased over all of Unicode, as the migrations compare it.
std::string lowered(std::string_view merchant);

/*
** The id of the category of that name (ASCII case ignored). Throws StartupError naming it when
** the profile has no such category: the default categories are seeded before any migration, so
** a missing one means the category namespace was changed by hand.
*/
std::int64_t required_category_id(Db& db, std::string_view name);

/// The database timestamp of now, by the one clock, for `updated_at`.
std::string now_timestamp();

/// Whether the profile holds a table of that name (tables of retired features may be absent).
bool table_exists(Db& db, std::string_view table);

}  // namespace quorvanta::app::migrations
