#include "bank/bank_sync_sources.hpp"

namespace quorvanta::bank {

BrowserConnectionHealth browser_connection_health(Db&) { return {}; }

}  // namespace quorvanta::bank
