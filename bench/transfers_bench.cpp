// Transfer suggestions on a large ledger: builds 100,000-row ledgers in a throwaway profile and
// reports the time of suggest_transfer_pairs (best of three runs) for a typical share of
// transfers and for a ledger where every row is a transfer.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_profile.hpp"
#include "core/db.hpp"
#include "ledger/transfers/transfers.hpp"

namespace {

using quorvanta::Db;
using quorvanta::Params;

constexpr int ROWS = 100000;

std::string date_of(int day) {
    // Months of 28 days keep every date valid; the spread is what matters here.
    const int year = 2016 + day / 336;
    const int month = 1 + (day / 28) % 12;
    const int dom = 1 + day % 28;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year % 10000, month % 100, dom % 100);
    return buf;
}

/*
** Fills the ledger with ROWS rows: `transfer_share` of them transfer sides in pairs between
** six accounts (a fifth of the pairs at a few recurring round amounts, so that some buckets
** are large and many rows ambiguous), the rest ordinary spending.
*/
void build_ledger(Db& db, double transfer_share) {
    db.execute("DELETE FROM transactions");
    db.execute("DELETE FROM accounts WHERE name LIKE 'Bench %'");
    std::vector<std::int64_t> accounts;
    for (const char* name : {"Bench Checking", "Bench Savings", "Bench HYSA", "Bench Brokerage",
                             "Bench Card", "Bench Joint"}) {
        db.execute("INSERT INTO accounts (name, kind) VALUES (:name, 'checking')",
                   {{":name", name}});
        accounts.push_back(db.last_insert_rowid());
    }
    std::mt19937 random(17);
    const int transfer_rows = static_cast<int>(ROWS * transfer_share) / 2 * 2;
    const int days = 3650;
    for (int i = 0; i < transfer_rows; i += 2) {
        const int day = static_cast<int>(random() % days);
        const std::int64_t cents = random() % 5 == 0
                                       ? 10000 * (1 + static_cast<int>(random() % 10))
                                       : 100 + static_cast<std::int64_t>(random() % 500000);
        const auto from = accounts[random() % accounts.size()];
        auto to = accounts[random() % accounts.size()];
        if (to == from)
            to = accounts[(std::find(accounts.begin(), accounts.end(), from) - accounts.begin() +
                           1) %
                          accounts.size()];
        const std::string ref = std::to_string(random() % 10000);
        const Params out = {{":date", date_of(day)},
                            {":merchant", "TRANSFER TO HYSA " + ref},
                            {":cents", -cents},
                            {":account", from}};
        const Params in = {{":date", date_of(day + static_cast<int>(random() % 4))},
                           {":merchant", "TRANSFER FROM CHK HYSA " + ref},
                           {":cents", cents},
                           {":account", to}};
        for (const auto* params : {&out, &in}) {
            db.execute(R"sql(
                INSERT INTO transactions (posted_date, merchant, amount_cents, account_id,
                                          reporting_kind, excluded_from_reports)
                VALUES (:date, :merchant, :cents, :account, 'transfer', 1))sql",
                       *params);
        }
    }
    for (int i = transfer_rows; i < ROWS; ++i) {
        db.execute(R"sql(
            INSERT INTO transactions (posted_date, merchant, amount_cents, account_id)
            VALUES (:date, 'GROCERY STORE', :cents, :account))sql",
                   {{":date", date_of(static_cast<int>(random() % days))},
                    {":cents", -(1 + static_cast<std::int64_t>(random() % 30000))},
                    {":account", accounts[random() % accounts.size()]}});
    }
    db.commit();
}

void measure(Db& db, const char* label, int limit, bool strong) {
    double best = 1e9;
    std::size_t found = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto suggestions = quorvanta::ledger::suggest_transfer_pairs(db, limit, strong);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        found = suggestions.size();
    }
    std::printf("  %-34s %6zu suggestions  best %.3f s\n", label, found, best);
}

}  // namespace

int main() {
    quorvanta::bench::BenchProfile profile;
    auto db = profile.db();
    for (const double share : {0.2, 1.0}) {
        build_ledger(*db, share);
        const auto transfers =
            db->scalar("SELECT COUNT(*) FROM transactions WHERE reporting_kind = 'transfer'")
                .as_int();
        std::printf("%d rows, %lld transfer rows\n", ROWS, static_cast<long long>(transfers));
        measure(*db, "default (limit 40)", 40, false);
        measure(*db, "every suggestion (no limit)", INT_MAX, false);
        measure(*db, "strong evidence (limit 200)", 200, true);
    }
}
