/*
 * Keeps the fixed table of institutions and answers lookups on it, turns an entry into JSON and
 * tests run states. The table is built on the first call of browser_banks() and lives until the
 * process ends, so the pointers and references handed out by the two lookups stay valid.
 * find_institution scans it and reports an unknown key as null; institution_config builds on that
 * scan and throws instead.
 */
#include "bank/browser/browser_banks.hpp"

#include <algorithm>

#include "core/errors.hpp"

namespace quorvanta::bank {

namespace {

// Designated initializers must follow the field order of BrowserBank. A field left out keeps the
// struct's default: no guided strategy, no native browser, the general calibration tip. The order
// of the entries is the order callers see.
std::vector<BrowserBank> make_banks() {
    std::vector<BrowserBank> banks;
    banks.push_back({
        .key = "ally",
        .name = "Ally Bank",
        .landing_url = "https://secure.ally.com/",
        .allowed_domains = {"ally.com"},
        .note = "Bank-account activity. Quorvanta can guide the documented activity export after "
                "login.",
        .guided_strategy = "ally_activity_export",
    });
    banks.push_back({
        .key = "bank_of_america",
        .name = "Bank of America",
        .landing_url = "https://www.bankofamerica.com/",
        .allowed_domains = {"bankofamerica.com"},
        .note = "Checking, savings, or card activity through normal Firefox. Merrill is "
                "configured separately.",
        .guided_strategy = "native_firefox_download",
        .uses_native_browser = true,
        .calibration_tip =
            "Do not use Statements & Documents; it is PDF-only. Open the individual account's "
            "Activity/Transactions page, then use More, Download, or Download transactions and "
            "choose Microsoft Excel/CSV or Quicken/QuickBooks.",
    });
    // With no guided strategy, this entry gets a routine path only from recorded actions, never
    // from an earlier import alone.
    banks.push_back({
        .key = "merrill_edge",
        .name = "Merrill Edge",
        .landing_url = "https://www.merrilledge.com/",
        .allowed_domains = {"merrilledge.com", "ml.com", "bankofamerica.com"},
        .note = "Use only for downloadable cash activity; trades remain outside the expense "
                "ledger.",
    });
    // For a native-browser entry create_connection stores automatic import as off, and create_run
    // ignores the saved path.
    banks.push_back({
        .key = "discover",
        .name = "Discover",
        .landing_url = "https://www.discover.com/",
        .allowed_domains = {"discover.com", "capitalone.com"},
        .note = "Opens your normal Firefox and captures the next transaction export from "
                "Downloads.",
        .guided_strategy = "native_firefox_download",
        .uses_native_browser = true,
        .calibration_tip = "Use your normal Firefox session, open Recent Activity, and download "
                           "transactions as CSV, QFX, QBO, OFX, or XLSX.",
    });
    banks.push_back({
        .key = "venmo",
        .name = "Venmo",
        .landing_url = "https://account.venmo.com/statement",
        .allowed_domains = {"venmo.com"},
        .note = "Monthly personal-account activity with counterparties and payment notes.",
        .calibration_tip =
            "On Statements, leave the newest month selected and record only Download CSV. "
            "Quorvanta imports named payments and treats Standard Transfers as balance "
            "movements.",
    });
    return banks;
}

}  // namespace

const std::vector<BrowserBank>& browser_banks() {
    // A function-local static is initialized once, even when several threads make the first call
    // together.
    static const std::vector<BrowserBank> banks = make_banks();
    return banks;
}

const BrowserBank* find_institution(std::string_view key) {
    for (const BrowserBank& bank : browser_banks()) {
        // The comparison is exact, so "Venmo" does not find "venmo". The loop variable must stay a
        // reference, since its address is returned.
        if (bank.key == key) return &bank;
    }
    return nullptr;
}

const BrowserBank& institution_config(std::string_view key) {
    const BrowserBank* bank = find_institution(key);
    if (bank == nullptr) throw ValidationError("Choose a supported supervised-sync institution.");
    return *bank;
}

nlohmann::json browser_bank_json(const BrowserBank& bank) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    return {{"key", bank.key},
            {"name", bank.name},
            {"landing_url", bank.landing_url},
            {"allowed_domains", bank.allowed_domains},
            {"note", bank.note},
            {"guided_strategy", bank.guided_strategy},
            {"uses_native_browser", bank.uses_native_browser},
            {"calibration_tip", bank.calibration_tip}};
}

bool is_active_run_status(std::string_view status) {
    return std::find(ACTIVE_RUN_STATUSES.begin(), ACTIVE_RUN_STATUSES.end(), status) !=
           ACTIVE_RUN_STATUSES.end();
}

}  // namespace quorvanta::bank
