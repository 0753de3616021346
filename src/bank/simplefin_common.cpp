/*
 * Cleans provider values into bounded text and derives the identities of accounts and
 * transactions. bounded_member and bounded_text end in bounded_string, which also limits the text
 * of SimpleFinApiError. The identities form a chain: scoped_account_id is hashed into account_key,
 * and that into transaction_key, so changing an earlier step changes the keys after it.
 */
#include "bank/simplefin_common.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"

namespace quorvanta::bank {

namespace {

std::string api_error_text(int status, std::string_view safe) {
    const std::string cleaned = bounded_string(safe, 300);
    return "SimpleFIN Bridge HTTP " + std::to_string(status) + ": " +
           (cleaned.empty() ? std::string("SimpleFIN Bridge rejected the request.") : cleaned);
}

std::string joined_digest(std::string_view first, std::string_view second) {
    std::string material(first);
    // The zero byte marks where the first part ends; without it "ab" with "c" and "a" with "bc"
    // would give the same digest.
    material.push_back('\0');
    material.append(second);
    return crypto::sha256_hex(material);
}

}  // namespace

SimpleFinApiError::SimpleFinApiError(int status, std::string_view safe)
    : SimpleFinError(api_error_text(status, safe)), status_(status) {}

std::string bounded_string(std::string_view value, std::size_t limit) {
    // Collapsing comes before cutting, so runs of blanks do not use up the limit.
    return text::cut(text::collapse_whitespace(text::sanitize_utf8(value)), limit);
}

std::string bounded_text(const nlohmann::json& value, std::size_t limit) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return bounded_string(value.get_ref<const std::string&>(), limit);
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            // Zero counts as no value: an error code of 0 yields no text, 404 yields "404".
            return value == 0 ? std::string() : bounded_string(value.dump(), limit);
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            return number == 0.0 ? std::string()
                                 : bounded_string(text::shortest_number_text(number), limit);
        }
        default:
            return {};
    }
}

std::string bounded_member(const nlohmann::json& object, std::string_view key, std::size_t limit) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found == object.end() ? std::string() : bounded_text(*found, limit);
}

std::string scoped_account_id(std::string_view provider_connection_id,
                              std::string_view provider_account_id) {
    // JSON quoting keeps the pair unambiguous even when an id contains a comma or a quote.
    return json_text::canonical(nlohmann::json::array(
        {std::string(provider_connection_id), std::string(provider_account_id)}));
}

std::string account_key(std::string_view connection_key, std::string_view scoped_account_id) {
    return joined_digest(connection_key, scoped_account_id);
}

std::string transaction_key(std::string_view account_key,
                            std::string_view provider_transaction_id) {
    return joined_digest(account_key, provider_transaction_id);
}

}  // namespace quorvanta::bank
