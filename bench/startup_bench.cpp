// Start-up of the profile database over a large ledger, and what the dated data migrations add.
//
// Fills a fresh profile with generated transactions (100,000 by default), then times, on one
// connection: the whole database start-up (`init_db`) of the profile, which has every migration
// recorded; the dated migrations alone on it (each finds its name recorded); and once, on a copy
// whose dated migrations are forgotten, a start that runs them all over the whole ledger.
//
// Usage: startup_bench [--rows N] [--repeat N]

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/init_db.hpp"
#include "app/migrations/dated_migrations.hpp"
#include "bench_profile.hpp"
#include "core/db.hpp"
#include "served_ledger.hpp"
#include "timing.hpp"

namespace {

using namespace quorvanta;
using bench::time_it;
using bench::Timing;

void print(const char* label, const Timing& t) {
    std::printf("%-52s %10.2f %10.2f\n", label, t.median_ms, t.max_ms);
}

void run_all_phases(Db& db) {
    app::run_dated_migrations(db, app::DatedMigrationPhase::BEFORE_CASH_ACCOUNT);
    app::run_dated_migrations(db, app::DatedMigrationPhase::AFTER_CASH_ACCOUNT);
}

}  // namespace

int main(int argc, char** argv) {
    int rows = 100000;
    int repeat = 25;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--rows" && value > 0) rows = value;
        if (name == "--repeat" && value > 0) repeat = value;
    }

    bench::BenchProfile profile;
    const std::filesystem::path database = profile.app().config().path("DATABASE");
    {
        auto db = Db::open(database);
        bench::fill_ledger(*db, rows);
    }
    auto db = Db::open(database);
    const auto transactions = db->scalar("SELECT COUNT(*) FROM transactions").as_int();
    std::printf("profile: %lld transactions, every migration recorded\n\n",
                static_cast<long long>(transactions));
    std::printf("%-52s %10s %10s\n", "", "median ms", "max ms");

    print("init_db (the whole database start-up)", time_it(repeat, [&] { app::init_db(*db, ""); }));
    print("dated migrations, each already recorded", time_it(repeat, [&] {
              db->begin();
              run_all_phases(*db);
              db->rollback();
          }));

    // Once: the same ledger as an older profile that has never run the dated migrations.
    const std::filesystem::path older = database.parent_path() / "older.db";
    db->execute("VACUUM INTO :path", {{":path", older.string()}});
    auto older_db = Db::open(older);
    older_db->execute_script(R"sql(
        DELETE FROM app_migrations WHERE name NOT IN (
            '2026-08-default-categories-seeded-v1', '2026-08-category-display-order-v1');
    )sql");
    const auto begin = std::chrono::steady_clock::now();
    app::init_db(*older_db, "");
    const auto end = std::chrono::steady_clock::now();
    std::printf("%-52s %10.2f %10s\n", "init_db running every dated migration (once)",
                std::chrono::duration<double, std::milli>(end - begin).count(), "-");
    std::printf("(%d timed runs per line after 2 warm-ups)\n", repeat);
    return 0;
}
