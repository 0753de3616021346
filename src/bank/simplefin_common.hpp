#pragma once
/// What every SimpleFIN Bridge module shares: the limits, the failure types whose texts are
/// safe to show the owner, the text cleaning of provider values and the derived identities.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace quorvanta::bank {

/// Largest reply body accepted from the bridge (4 MiB).
inline constexpr std::size_t MAX_RESPONSE_BYTES = 4194304;
/// Longest Setup Token (after removing white space) and longest bridge URL accepted.
inline constexpr std::size_t MAX_SETUP_TOKEN_LENGTH = 16384;
/// Widest date window of one accounts request, in days.
inline constexpr int MAX_TRANSACTION_RANGE_DAYS = 45;

/// Every failure of the bridge client and the synchronisation: `what()` is a complete sentence
/// that holds no reply body, address, credential or token.
class SimpleFinError : public ValidationError {
public:
    using ValidationError::ValidationError;
};

/// A non-success HTTP answer of the bridge.
class SimpleFinApiError : public SimpleFinError {
public:
    /// `safe` is the bridge's error text, cleaned and cut to 300 characters here.
    SimpleFinApiError(int status, std::string_view safe);
    int status() const noexcept { return status_; }
    /// True when the access was revoked, unpaid, forbidden or gone (401, 402, 403, 410).
    bool disconnected() const noexcept {
        return status_ == 401 || status_ == 402 || status_ == 403 || status_ == 410;
    }

private:
    int status_;
};

/*
** A provider value as cleaned text: strings as they are and numbers as their decimal text;
** absent values, null, booleans, zero, empty values, objects and lists count as empty text.
** Runs of white space become one blank, the ends are trimmed, and the result is cut to `limit`
** characters.
*/
std::string bounded_text(const nlohmann::json& value, std::size_t limit);
/// The same cleaning for a text.
std::string bounded_string(std::string_view value, std::size_t limit);
/// The member `key` of an object cleaned as above; empty when `object` is no object.
std::string bounded_member(const nlohmann::json& object, std::string_view key, std::size_t limit);

/// The compact JSON array (non-ASCII as \u escapes) of the provider connection and account ids.
std::string scoped_account_id(std::string_view provider_connection_id,
                              std::string_view provider_account_id);
/// Lowercase hex SHA-256 of the connection key, a zero byte and the scoped account id.
std::string account_key(std::string_view connection_key, std::string_view scoped_account_id);
/// Lowercase hex SHA-256 of the account key, a zero byte and the provider transaction id.
std::string transaction_key(std::string_view account_key, std::string_view provider_transaction_id);

}  // namespace quorvanta::bank
