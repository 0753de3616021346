#pragma once
/// The website receipt capture actions and page, for the owner's local computer only.

#include <string>

#include "web/http.hpp"
#include "web/router.hpp"

namespace quorvanta::receipts {

/*
** True when the client prefers a JSON answer to a page: the Accept header gives
** application/json a higher quality than text/html. A tie, or no Accept header, is a page.
*/
bool prefers_json(const web::Request& request);

/// Registers /receipts/web-capture and its capture page, poll and cancel actions.
void register_web_capture_page(web::Blueprint& ledger);

}  // namespace quorvanta::receipts
