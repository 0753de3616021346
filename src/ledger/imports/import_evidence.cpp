/*
 * Builds text keys so that statement rows can be compared by plain string equality. Both key
 * builders write numbers as decimal text and pass their fields in a fixed order through one
 * joiner, so reordering or respelling a field stops new keys from matching ones built earlier.
 */
#include "ledger/imports/import_evidence.hpp"

#include "ledger/matching/source_identity.hpp"

namespace quorvanta::ledger::import_detail {

namespace {

constexpr char FIELD_SEPARATOR = '\x1f';

// A row without an account gets a word that no numeric id can equal.
std::string account_text(std::optional<std::int64_t> account_id) {
    return account_id ? std::to_string(*account_id) : std::string("None");
}

}  // namespace

std::string join_fields(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) {
        if (!out.empty()) out += FIELD_SEPARATOR;
        out += part;
    }
    return out;
}

std::vector<std::string> evidence_keys(std::string_view institution_key,
                                       std::optional<std::int64_t> account_id,
                                       std::string_view posted_date, std::int64_t amount_cents,
                                       std::string_view description, std::int64_t canonical_id) {
    const std::string identity = source_description_identity(description);
    if (identity.empty()) return {};
    const std::string account = account_text(account_id);
    const std::string amount = std::to_string(amount_cents);
    const std::string canonical = std::to_string(canonical_id);
    // With account 7, -1250 cents and canonical row 42, the fields run exact, institution, 7,
    // -1250, 42, date, identity.
    std::vector<std::string> keys{
        join_fields({"exact", institution_key, account, amount, canonical, posted_date, identity})};
    const std::string reference = source_reference_identity(description);
    if (!reference.empty()) {
        // Date and identity are left out, so the same reference on another day still gives the
        // same key; the leading word keeps the two kinds apart.
        keys.push_back(
            join_fields({"reference", institution_key, account, amount, canonical, reference}));
    }
    return keys;
}

std::string exact_signature(std::string_view institution_key, std::string_view posted_date,
                            std::int64_t amount_cents, std::string_view description_identity) {
    return join_fields(
        {institution_key, posted_date, std::to_string(amount_cents), description_identity});
}

}  // namespace quorvanta::ledger::import_detail
