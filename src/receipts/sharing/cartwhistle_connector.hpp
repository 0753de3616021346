#pragma once
/*
** The exchange with the price-sharing service Cartwhistle: the connector's configuration, the
** checked base address, sending approved outbox rows one by one or in batches, and withdrawing
** a sent observation. Nothing here commits; a failed send has already marked its rows `failed`
** when the error reaches the caller, who commits that.
*/

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/db.hpp"
#include "core/errors.hpp"

namespace quorvanta::receipts {

inline constexpr int CONTRIBUTION_SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 65536;

/// A refusal or failure of price sharing; the text is a sentence for the owner.
class CartwhistleConnectorError : public ValidationError {
public:
    using ValidationError::ValidationError;
};

/// The service cannot be used at all just now (no usable address or token, or it cannot be
/// reached): every other observation would fail the same way.
class CartwhistleUnavailable : public CartwhistleConnectorError {
public:
    using CartwhistleConnectorError::CartwhistleConnectorError;
};

/// Whether the connector can send: both the address and the token are set. The token itself is
/// never part of the status.
struct ConnectorStatus {
    bool configured = false;
    std::string base_url{};  ///< trimmed
    bool token_present = false;

    nlohmann::json to_json() const;
};

ConnectorStatus connector_status(const Config& config);

/*
** The service's base address, trimmed and without trailing "/": http or https with a host, no
** user information, query or fragment, and plain http only to a loopback host. Throws
** CartwhistleConnectorError with the owner's sentence.
*/
std::string validated_base_url(std::string_view address);

/*
** Sends one `pending` or `failed` row as the only observation of a request and returns the row
** as it became (`sent`, or `withdrawn` when the service already withdrew it). Configuration
** refusals leave the row unchanged; every later failure first marks it `failed` with its
** sentence. Throws CartwhistleConnectorError. Does not commit.
*/
Row send_contribution(Db& db, std::int64_t outbox_id, const Config& config);

/*
** Sends 1 to 50 waiting rows in one request, in id order, and returns them as they became, in id
** order. After the configuration checks every failure marks all of them `failed`. Throws
** CartwhistleConnectorError. Does not commit.
*/
std::vector<Row> send_contribution_batch(Db& db, const std::vector<std::int64_t>& outbox_ids,
                                         const Config& config);

/*
** Withdraws a `sent` observation from the service and returns the row, now `withdrawn`. An
** observation the service no longer knows (404 or 410) counts as withdrawn. A failure leaves
** the row `sent`. Throws CartwhistleConnectorError. Does not commit.
*/
Row withdraw_contribution(Db& db, std::int64_t outbox_id, const Config& config);

/// The outbox row `outbox_id` (every column), if it exists. Reads only.
std::optional<Row> find_contribution(Db& db, std::int64_t outbox_id);

/// Keeps `sentence`, cut to 500 characters, as the row's `last_error`. Does not commit.
void record_contribution_error(Db& db, std::int64_t outbox_id, std::string_view sentence);

}  // namespace quorvanta::receipts
