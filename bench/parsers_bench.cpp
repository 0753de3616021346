// Parser throughput: generates a 100,000-row bank CSV and OFX statement in memory and reports
// rows per second for each (best of three runs).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "ledger/importers/importers.hpp"

namespace {

// Builds the two statements as strings from shared merchants and dates, then passes each to
// parse_file through measure, which keeps the fastest run. The strings are complete before measure
// starts its clock, so generating them is not timed. Fixed seeds give the same amounts on every
// run.
constexpr int ROWS = 100000;

const char* const MERCHANTS[] = {
    "COSTCO WHSE #0420",     "TRADER JOE'S #552", "SHELL OIL 57444", "AMAZON MKTP US*2K4",
    "STARBUCKS STORE 1123",  "PG&E WEB ONLINE",   "NETFLIX.COM",     "UBER   *TRIP",
    "WHOLE FOODS MKT 10234", "CHEVRON 0099812"};

// Days stop at 28 so that every month is valid: 27 gives 2025-01-28, 28 gives 2025-02-01, and 336
// wraps to 2025-01-01.
std::string date_of(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "2025-%02d-%02d", 1 + (i / 28) % 12, 1 + i % 28);
    return buf;
}

std::string bank_csv() {
    std::mt19937 random(7);
    std::string out = "Date,Description,Amount,Category\n";
    for (int i = 0; i < ROWS; ++i) {
        // From 1 to 50000 cents; 5 is written as "-0.05" because the remainder is padded to two
        // digits.
        const int cents = static_cast<int>(random() % 50000) + 1;
        char amount[32];
        std::snprintf(amount, sizeof amount, "-%d.%02d", cents / 100, cents % 100);
        out += date_of(i) + ",\"" + MERCHANTS[i % 10] + " " + std::to_string(i) + "\"," + amount +
               ",\n";
    }
    return out;
}

std::string ofx() {
    std::mt19937 random(11);
    std::string out =
        "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\n\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS>"
        "<BANKACCTFROM><ACCTID>123456789</BANKACCTFROM><BANKTRANLIST>\n";
    for (int i = 0; i < ROWS; ++i) {
        const int cents = static_cast<int>(random() % 50000) + 1;
        std::string date = date_of(i);
        // 2025-02-01 becomes 20250201, and the time 120000 is appended to it below.
        date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
        char amount[32];
        std::snprintf(amount, sizeof amount, "-%d.%02d", cents / 100, cents % 100);
        out += "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>" + date + "120000<TRNAMT>" + amount + "<FITID>T" +
               std::to_string(i) + "<NAME>" + MERCHANTS[i % 10] + "</STMTTRN>\n";
    }
    out += "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n";
    return out;
}

// Works with any parser whose result has a transactions container; the row count comes from the
// last run.
template <class Parse>
void measure(const char* label, const std::string& data, Parse&& parse) {
    double best = 1e9;
    std::size_t rows = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = parse(data);
        // Read while result is still alive, so freeing the parsed rows is not counted.
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        rows = result.transactions.size();
    }
    std::printf("%-10s %7zu rows  %6.1f MB  best %.3f s  %10.0f rows/s\n", label, rows,
                static_cast<double>(data.size()) / 1e6, best, static_cast<double>(rows) / best);
}

}  // namespace

int main() {
    using namespace quorvanta::ledger;
    measure("bank CSV", bank_csv(), [](const std::string& d) { return parse_file("bank.csv", d); });
    measure("OFX", ofx(), [](const std::string& d) { return parse_file("bank.ofx", d); });
}
