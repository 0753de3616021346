#include "ledger/transfers/transfers.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/matching/normalization.hpp"
#include "ledger/matching/similarity.hpp"
#include "ledger/transactions/transaction_updates.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

constexpr std::string_view CHOOSE_SIDES =
    "Choose two transfer sides, or one side for an external transfer.";
constexpr std::string_view UNAVAILABLE = "One of the selected transactions is unavailable.";
constexpr std::string_view SAME_ACCOUNT = "The two transfer sides must use different accounts.";
constexpr std::string_view NOT_OPPOSITE = "Transfer sides must have equal and opposite amounts.";
constexpr std::string_view ALREADY_PAIRED = "One of those transactions is already paired.";
constexpr std::string_view SELECT_ONE = "Select at least one one-sided transfer.";
constexpr std::string_view TOO_MANY = "Resolve at most 100 transfers at a time.";

/*
** The transfer class without a group: explicit transfers and rows filed under "Transfers" (the
** category name column compares without regard to case), soft duplicates left out. The class is
** gathered through the partial index of explicit transfers and the category index, so a ledger of
** any size is not read row by row to find its few transfers.
*/
constexpr std::string_view UNPAIRED_TRANSFER_CONDITION = R"sql(
    t.id IN (SELECT id FROM transactions WHERE reporting_kind = 'transfer'
             UNION ALL
             SELECT id FROM transactions
             WHERE category_id IN (SELECT id FROM categories WHERE name = 'Transfers'))
    AND +t.duplicate_of_id IS NULL
    AND NOT EXISTS (SELECT 1 FROM transfer_group_members AS m WHERE m.transaction_id = t.id))sql";

std::vector<std::int64_t> without_repeats(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> out;
    std::unordered_set<std::int64_t> seen;
    for (const auto id : ids) {
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

// Days since 1970-01-01 of a strict "YYYY-MM-DD" date; none for any other text.
std::optional<std::int64_t> day_number(std::string_view date) {
    const auto day = dates::parse(date);
    if (!day) return std::nullopt;
    return day->time_since_epoch().count();
}

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

// One unpaired row as the candidate search sees it.
struct Side {
    std::optional<std::int64_t> account_id;
    std::int64_t amount_cents = 0;
    std::optional<std::int64_t> day;
    std::string merchant;
    std::optional<std::vector<std::string>> words;  // evidence words, made on first use
    std::optional<std::string> key;                 // merchant key, made on first use
};

const std::vector<std::string>& words_of(Side& side) {
    if (!side.words) side.words = transfer_evidence_words(side.merchant);
    return *side.words;
}

const std::string& key_of(Side& side) {
    if (!side.key) side.key = normalize_merchant(side.merchant);
    return *side.key;
}

bool share_a_word(const std::vector<std::string>& left, const std::vector<std::string>& right) {
    for (const auto& word : left) {
        if (std::binary_search(right.begin(), right.end(), word)) return true;
    }
    return false;
}

// What the walk needs to know of a row's candidates: none, exactly one (which), or more.
struct Candidates {
    int count = 0;  // 0, 1 or 2 (two or more)
    std::size_t only = 0;
};

}  // namespace

/*
** One query over transactions, their account and category; a limit of none lists them all.
*/
std::vector<Row> unpaired_transfers(Db& db, std::optional<int> limit) {
    return db.query(std::string(R"sql(
        SELECT t.*, a.name AS account_name
        FROM transactions AS t
        LEFT JOIN accounts AS a ON a.id = t.account_id
        WHERE )sql") + std::string(UNPAIRED_TRANSFER_CONDITION) +
                        R"sql(
        ORDER BY t.posted_date DESC, t.id DESC
        LIMIT :limit)sql",
                    {{":limit", limit ? std::int64_t{*limit} : std::int64_t{-1}}});
}

std::int64_t unpaired_transfer_count(Db& db, std::string_view from, std::string_view to) {
    return db
        .scalar(std::string(R"sql(
        SELECT COUNT(*) FROM transactions AS t
        WHERE t.posted_date >= :from AND t.posted_date < :to AND t.account_id IS NOT NULL
          AND )sql") +
                    std::string(UNPAIRED_TRANSFER_CONDITION),
                {{":from", from}, {":to", to}})
        .as_int();
}

std::map<std::string, std::int64_t> unpaired_transfer_counts(Db& db, const MonthWindows& months) {
    std::map<std::string, std::int64_t> counts;
    // The few unpaired rows are gathered first and then placed in their months.
    for (const Row& row : db.query("WITH " + months.cte + R"sql(,
        unpaired AS MATERIALIZED (
            SELECT t.posted_date AS posted_date FROM transactions AS t
            WHERE t.account_id IS NOT NULL AND )sql" +
                                       std::string(UNPAIRED_TRANSFER_CONDITION) +
                                       R"sql()
        SELECT w.month AS month, COUNT(*) AS n FROM unpaired AS u
        JOIN month_windows AS w ON u.posted_date >= w.month AND u.posted_date < w.next
        GROUP BY w.month)sql",
                                   months.params)) {
        counts[row.text("month")] = row.integer("n");
    }
    return counts;
}

/*
** The evidence words of a merchant text: case-folded, cut into runs of a-z and 0-9, words of
** three or more characters that are not generic transfer words, sorted and distinct.
*/
std::vector<std::string> transfer_evidence_words(std::string_view merchant) {
    const std::string folded = text::casefold(merchant);
    std::vector<std::string> words;
    std::string word;
    auto finish = [&] {
        if (word.size() >= 3 &&
            std::find(TRANSFER_GENERIC_WORDS.begin(), TRANSFER_GENERIC_WORDS.end(), word) ==
                TRANSFER_GENERIC_WORDS.end()) {
            words.push_back(word);
        }
        word.clear();
    };
    for (const char c : folded) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word += c;
        } else {
            finish();
        }
    }
    finish();
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

/*
** Strong evidence: at most 3 days apart, a shared evidence word, and a merchant similarity of
** at least 0.72. Pure.
*/
bool is_strong_transfer_evidence(std::string_view left_merchant, std::string_view right_merchant,
                                 int day_difference) {
    if (day_difference < 0) day_difference = -day_difference;
    if (day_difference > TRANSFER_AUTO_PAIR_WINDOW_DAYS) return false;
    if (!share_a_word(transfer_evidence_words(left_merchant),
                      transfer_evidence_words(right_merchant))) {
        return false;
    }
    return merchant_similarity(left_merchant, right_merchant) >= TRANSFER_EVIDENCE_MIN_SIMILARITY;
}

/*
** Reads the given transactions, checks them in the documented order, then inserts the group
** and its members, marks the members as excluded transfers and audits `transfer_group` /
** `created`. Never commits; nothing is written when a check fails.
*/
std::int64_t pair_transfers(Db& db, const std::vector<std::int64_t>& transaction_ids, bool external,
                            std::string_view notes) {
    const auto ids = without_repeats(transaction_ids);
    if (ids.size() != (external ? 1u : 2u)) throw ValidationError(std::string(CHOOSE_SIDES));

    std::vector<Row> rows;
    for (const auto id : ids) {
        auto row = db.query_one(R"sql(
            SELECT id, account_id, amount_cents, excluded_from_reports, reporting_kind,
                   duplicate_of_id
            FROM transactions WHERE id = :id)sql",
                                {{":id", id}});
        if (!row || !(*row)["duplicate_of_id"].is_null()) {
            throw ValidationError(std::string(UNAVAILABLE));
        }
        rows.push_back(std::move(*row));
    }
    if (!external) {
        // Two sides without an account count as the same account.
        if (rows[0]["account_id"] == rows[1]["account_id"]) {
            throw ValidationError(std::string(SAME_ACCOUNT));
        }
        const std::int64_t first = rows[0]["amount_cents"].as_int();
        const std::int64_t second = rows[1]["amount_cents"].as_int();
        // The smallest 64-bit value has no opposite, so it never cancels out.
        if (first == std::numeric_limits<std::int64_t>::min() || second != -first) {
            throw ValidationError(std::string(NOT_OPPOSITE));
        }
    }
    for (const auto id : ids) {
        if (!db.scalar("SELECT 1 FROM transfer_group_members WHERE transaction_id = :id",
                       {{":id", id}})
                 .is_null()) {
            throw ValidationError(std::string(ALREADY_PAIRED));
        }
    }

    const std::string status = external ? "external" : "confirmed";
    const std::string trimmed_notes = text::trim(notes);
    const std::string now = clock::sql_timestamp(clock::now());
    db.execute(R"sql(
        INSERT INTO transfer_groups (status, notes, created_at, updated_at)
        VALUES (:status, :notes, :now, :now))sql",
               {{":status", status}, {":notes", trimmed_notes}, {":now", now}});
    const std::int64_t group_id = db.last_insert_rowid();

    nlohmann::json originals = nlohmann::json::array();
    for (const auto& row : rows) {
        const std::int64_t amount = row["amount_cents"].as_int();
        const std::string role = external ? "external" : (amount > 0 ? "inflow" : "outflow");
        db.execute(
            R"sql(
            INSERT INTO transfer_group_members (group_id, transaction_id, role)
            VALUES (:group_id, :transaction_id, :role))sql",
            {{":group_id", group_id}, {":transaction_id", row["id"].as_int()}, {":role", role}});
        mark_transfer_side(db, row["id"].as_int());
        originals.push_back({{"transaction_id", row["id"].as_int()},
                             {"excluded_from_reports", row["excluded_from_reports"].as_int()},
                             {"reporting_kind", row["reporting_kind"].as_text()},
                             {"account_id", row["account_id"].is_null()
                                                ? nlohmann::json(nullptr)
                                                : nlohmann::json(row["account_id"].as_int())},
                             {"amount_cents", amount}});
    }
    record_audit(db, "transfer_group", group_id, "created", std::nullopt,
                 nlohmann::json{{"status", status},
                                {"transaction_ids", ids},
                                {"original_transactions", originals},
                                {"notes", trimmed_notes}});
    return group_id;
}

/*
** Loads the search columns of every unpaired transfer-class row once, files the rows that have
** an account and a readable date under their amount, sorted by day, and finds each row's
** candidates in the bucket of the opposite amount within the day window. Rows are compared only
*with rows of
** the exact opposite amount and nearby dates, so the work grows with the rows, not their pairs.
** Then walks the rows newest first, keeps the mutual sole candidates and reads their whole
** rows. Only reads.
*/
std::vector<TransferSuggestion> suggest_transfer_pairs(Db& db, int limit,
                                                       bool require_strong_evidence) {
    std::vector<TransferSuggestion> suggestions;
    if (limit <= 0) return suggestions;

    // Only what the search needs is read for every row; whole rows are read for the winners.
    const std::vector<Row> rows = db.query(std::string(R"sql(
        SELECT t.id, t.account_id, t.amount_cents, t.posted_date, t.merchant
        FROM transactions AS t
        WHERE )sql") + std::string(UNPAIRED_TRANSFER_CONDITION) +
                                           R"sql(
        ORDER BY t.posted_date DESC, t.id DESC)sql");

    std::vector<Side> sides(rows.size());
    std::unordered_map<std::int64_t, std::vector<std::size_t>> by_amount;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Side& side = sides[i];
        side.account_id = rows[i][1].opt_int();
        side.amount_cents = rows[i][2].as_int();
        side.day = day_number(rows[i][3].as_text());
        side.merchant = rows[i][4].as_text();
        if (side.account_id && side.day) by_amount[side.amount_cents].push_back(i);
    }
    for (auto& [amount, members] : by_amount) {
        std::sort(members.begin(), members.end(),
                  [&](std::size_t a, std::size_t b) { return *sides[a].day < *sides[b].day; });
    }

    const int window =
        require_strong_evidence ? TRANSFER_AUTO_PAIR_WINDOW_DAYS : TRANSFER_SUGGESTION_WINDOW_DAYS;
    std::vector<Candidates> candidates(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Side& left = sides[i];
        if (!left.account_id || !left.day) continue;
        // The negation cannot overflow: the smallest 64-bit value has no opposite to look for.
        if (left.amount_cents == std::numeric_limits<std::int64_t>::min()) continue;
        const auto bucket = by_amount.find(-left.amount_cents);
        if (bucket == by_amount.end()) continue;
        const auto& members = bucket->second;
        auto it =
            std::lower_bound(members.begin(), members.end(), *left.day - window,
                             [&](std::size_t m, std::int64_t day) { return *sides[m].day < day; });
        for (; it != members.end() && *sides[*it].day <= *left.day + window; ++it) {
            Side& right = sides[*it];
            if (*right.account_id == *left.account_id) continue;
            // The window already holds strong evidence to its day limit; the words and the
            // similarity are computed once per row and only for rows that meet.
            if (require_strong_evidence && (!share_a_word(words_of(left), words_of(right)) ||
                                            merchant_key_similarity(key_of(left), key_of(right)) <
                                                TRANSFER_EVIDENCE_MIN_SIMILARITY)) {
                continue;
            }
            if (++candidates[i].count == 1) {
                candidates[i].only = *it;
            } else {
                break;  // two are enough to know the row is ambiguous
            }
        }
    }

    std::vector<bool> used(rows.size(), false);
    std::vector<std::pair<std::size_t, std::size_t>> chosen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (used[i] || candidates[i].count != 1) continue;
        const std::size_t j = candidates[i].only;
        if (used[j] || candidates[j].count != 1 || candidates[j].only != i) continue;
        used[i] = used[j] = true;
        chosen.emplace_back(i, j);
        if (static_cast<int>(chosen.size()) >= limit) break;
    }
    if (chosen.empty()) return suggestions;

    nlohmann::json ids = nlohmann::json::array();
    for (const auto& [i, j] : chosen) {
        ids.push_back(rows[i][0].as_int());
        ids.push_back(rows[j][0].as_int());
    }
    std::unordered_map<std::int64_t, Row> full;
    for (auto& row : db.query(R"sql(
            SELECT t.*, a.name AS account_name
            FROM transactions AS t
            LEFT JOIN accounts AS a ON a.id = t.account_id
            WHERE t.id IN (SELECT value FROM json_each(:ids)))sql",
                              {{":ids", ids.dump()}})) {
        const std::int64_t id = row["id"].as_int();
        full.emplace(id, std::move(row));
    }
    for (const auto& [i, j] : chosen) {
        const auto days = *sides[i].day - *sides[j].day;
        const std::int64_t amount = sides[i].amount_cents;
        suggestions.push_back(TransferSuggestion{
            full.at(rows[i][0].as_int()), full.at(rows[j][0].as_int()),
            static_cast<int>(days < 0 ? -days : days), amount < 0 ? -amount : amount});
    }
    return suggestions;
}

/*
** Recomputes the suggestions and pairs each as a two-sided group. Never commits.
*/
int pair_suggested_transfers(Db& db, int limit, std::string_view notes,
                             bool require_strong_evidence) {
    int paired = 0;
    for (const auto& suggestion : suggest_transfer_pairs(db, limit, require_strong_evidence)) {
        pair_transfers(db, {suggestion.left["id"].as_int(), suggestion.right["id"].as_int()},
                       /*external=*/false, notes);
        ++paired;
    }
    return paired;
}

/*
** Reads the SimpleFIN accounts to decide whether a Discover card is mapped and synced but has
** never reported activity; only then makes its overdue payments one-sided groups. Never
** commits.
*/
int auto_confirm_uncovered_discover_payments(Db& db, std::optional<std::string_view> today) {
    int mapped = 0;
    int with_activity = 0;
    for (const auto& account : db.query(R"sql(
            SELECT s.institution_name, s.account_name, s.last_sync_at, s.last_error,
                   s.last_transaction_date, a.name AS ledger_name
            FROM simplefin_accounts AS s
            JOIN accounts AS a ON a.id = s.ledger_account_id
            WHERE s.status = 'open' AND a.active = 1 AND a.kind = 'credit_card')sql")) {
        if (text::trim(account["last_sync_at"].as_text()).empty()) continue;
        if (!text::trim(account["last_error"].as_text()).empty()) continue;
        const bool discover =
            contains(text::lower(account["institution_name"].as_text()), "discover") ||
            contains(text::lower(account["account_name"].as_text()), "discover") ||
            contains(text::lower(account["ledger_name"].as_text()), "discover");
        if (!discover) continue;
        ++mapped;
        if (!text::trim(account["last_transaction_date"].as_text()).empty()) ++with_activity;
    }
    if (mapped == 0 || with_activity > 0) return 0;

    const std::string today_text = today ? std::string(*today) : clock::local_date(clock::now());
    const auto today_number = day_number(today_text);
    if (!today_number) throw std::invalid_argument("today is not a YYYY-MM-DD date");
    const std::string cutoff = dates::format(
        std::chrono::sys_days{std::chrono::days{*today_number - TRANSFER_SETTLEMENT_GRACE_DAYS}});

    int confirmed = 0;
    for (const auto& row : db.query(std::string(R"sql(
            SELECT t.id, t.merchant
            FROM transactions AS t
            JOIN accounts AS a ON a.id = t.account_id
            WHERE t.amount_cents < 0 AND t.posted_date <= :cutoff
              AND a.kind IN ('cash', 'checking', 'savings') AND )sql") +
                                        std::string(UNPAIRED_TRANSFER_CONDITION) + R"sql(
            ORDER BY t.posted_date, t.id)sql",
                                    {{":cutoff", cutoff}})) {
        const std::string merchant = text::lower(row["merchant"].as_text());
        if (!contains(merchant, "discover") || !contains(merchant, "payment")) continue;
        pair_transfers(db, {row["id"].as_int()}, /*external=*/true, DISCOVER_ONE_SIDED_NOTES);
        ++confirmed;
    }
    return confirmed;
}

/*
** The strongly evidenced suggestions first, then the uncovered card payments. Never commits.
*/
TransferResolution auto_reconcile_transfers(Db& db, std::optional<std::string_view> today) {
    TransferResolution result;
    result.paired = pair_suggested_transfers(db, 200, AUTOMATIC_PAIR_NOTES,
                                             /*require_strong_evidence=*/true);
    result.discover_external = auto_confirm_uncovered_discover_payments(db, today);
    result.resolved = 2 * result.paired + result.discover_external;
    return result;
}

/*
** Checks the request size, then makes one external group per id. Never commits.
*/
int mark_transfers_external(Db& db, const std::vector<std::int64_t>& transaction_ids) {
    const auto ids = without_repeats(transaction_ids);
    if (ids.empty()) throw ValidationError(std::string(SELECT_ONE));
    if (ids.size() > MAX_EXTERNAL_TRANSFERS_PER_REQUEST) {
        throw ValidationError(std::string(TOO_MANY));
    }
    for (const auto id : ids) pair_transfers(db, {id}, /*external=*/true, BULK_EXTERNAL_NOTES);
    return static_cast<int>(ids.size());
}

}  // namespace quorvanta::ledger
