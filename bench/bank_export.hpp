#pragma once
// Bank exports shaped like real checking-account files, generated from a fixed seed so that every
// run measures the same bytes: a few hundred merchant lines as card networks print them, about
// thirty rows a day from 2018-01-01, mostly debits with some pay, refunds and interest, and now
// and then the same charge twice on one day (two coffees, two parking tickets).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace quorvanta::bench {

/// One statement line: the bank's date, its description and the signed amount.
struct BankRow {
    std::string date;  ///< YYYY-MM-DD
    std::string description;
    std::int64_t cents = 0;  ///< negative for money out
};

namespace detail {

/// A merchant line template: '~' becomes a digit and '^' a capital letter or digit, so that one
/// template yields several stores of one chain.
struct MerchantPattern {
    const char* pattern;
    int variants;
    int min_cents;
    int max_cents;
};

// Frequent merchants first: rows favour the front of the list.
constexpr MerchantPattern DEBITS[] = {
    {"STARBUCKS STORE ~~~~~", 14, 325, 1850},
    {"AMAZON MKTP US*^^^ ~~~", 30, 599, 15999},
    {"TRADER JOE'S #~~~", 8, 1250, 14800},
    {"SHELL OIL ~~~~~", 12, 2000, 7500},
    {"UBER   *TRIP ^^^^^", 16, 780, 6400},
    {"WHOLE FOODS MKT #10~~~", 8, 850, 18900},
    {"SQ *^^^^ CAFE, OAKLAND CA", 10, 450, 3200},
    {"CHEVRON 00~~~~~", 10, 2200, 8100},
    {"SAFEWAY #~~~~", 8, 700, 16500},
    {"MCDONALD'S F~~~~~", 10, 399, 2100},
    {"CHIPOTLE ~~~~", 8, 925, 3400},
    {"DOORDASH*^^^^^, SAN FRANCISCO", 12, 1800, 6500},
    {"WALGREENS #~~~~~", 8, 399, 6200},
    {"CVS/PHARMACY #0~~~~", 8, 450, 5800},
    {"TARGET 000~~~~", 10, 1200, 22000},
    {"LYFT   *RIDE ^^^ ~~~~", 10, 850, 5200},
    {"COSTCO WHSE #0~~~", 6, 4500, 41000},
    {"AMAZON.COM*^^^^^ AMZN.COM/BILL", 12, 899, 12500},
    {"WAL-MART #~~~~", 8, 900, 17500},
    {"PANERA BREAD #~~~~~~", 6, 899, 2900},
    {"GRUBHUB*^^^^^^^^", 8, 1500, 5600},
    {"PAYPAL *^^^^^^^ ~~~~~~~~~~", 10, 500, 25000},
    {"GOOGLE *^^^^^^^ G.CO/HELP", 6, 99, 2999},
    {"HOME DEPOT #~~~~", 6, 1500, 32000},
    {"LOWE'S #0~~~~", 4, 1800, 26000},
    {"BEST BUY 00~~~~~~", 4, 1999, 89999},
    {"IN-N-OUT BURGER ~~~", 4, 650, 2400},
    {"CITY PARKING LOT ~~", 6, 300, 2800},
    {"KAISER PERMANENTE, OAKLAND", 1, 2000, 7500},
    {"ATM WITHDRAWAL ~~~~ MAIN ST", 4, 2000, 30000},
    {"CHECK ~~~~", 6, 5000, 180000},
    {"ONLINE TRANSFER TO SAV ~~~~", 1, 10000, 100000},
    {"IKEA ~~~ ^^^^", 3, 2500, 65000},
    {"EXXONMOBIL ~~~~", 6, 2000, 7000},
    {"DELTA AIR ~~~~~~~~~~~~~", 4, 15000, 70000},
    {"MARRIOTT ~~~~~ ^^^^^^^", 3, 18000, 90000},
    {"NETFLIX.COM", 1, 1549, 1549},
    {"SPOTIFY USA", 1, 1099, 1099},
    {"HULU ~~~~~~~~~", 1, 1799, 1799},
    {"APPLE.COM/BILL", 1, 99, 1999},
    {"COMCAST CABLE COMM", 1, 8999, 8999},
    {"PG&E WEB ONLINE", 1, 6000, 24000},
    {"VERIZON WRLS ~~~~~-01", 1, 8500, 9500},
    {"AT&T *PAYMENT", 1, 6500, 6500},
    {"GEICO *AUTO", 1, 11200, 11200},
    {"STATE FARM INSURANCE", 1, 9800, 9800},
    {"PLANET FITNESS, CLUB FEES", 1, 2499, 2499},
    {"DMV RENEWAL ~~~~", 1, 6800, 21000},
};

constexpr MerchantPattern CREDITS[] = {
    {"PAYROLL ACME CORP DIR DEP", 1, 185000, 320000},
    {"AMAZON.COM REFUND ^^^^^", 4, 599, 9999},
    {"TARGET REFUND ~~~~", 2, 1200, 8000},
    {"MOBILE DEPOSIT ~~~~", 1, 2500, 60000},
    {"IRS TREAS 310 TAX REF", 1, 40000, 250000},
    {"INTEREST PAYMENT", 1, 1, 500},
};

struct Merchant {
    std::string name;
    std::int64_t min_cents;
    std::int64_t max_cents;
};

inline std::uint32_t below(std::mt19937& random, std::size_t n) {
    return static_cast<std::uint32_t>(random() % n);
}

template <std::size_t N>
std::vector<Merchant> expand(const MerchantPattern (&patterns)[N], std::mt19937& random) {
    static constexpr char LETTERS_AND_DIGITS[] = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789";
    std::vector<Merchant> merchants;
    for (const auto& p : patterns) {
        for (int v = 0; v < p.variants; ++v) {
            std::string name = p.pattern;
            for (char& c : name) {
                if (c == '~') c = static_cast<char>('0' + below(random, 10));
                if (c == '^') c = LETTERS_AND_DIGITS[below(random, sizeof LETTERS_AND_DIGITS - 1)];
            }
            merchants.push_back({std::move(name), p.min_cents, p.max_cents});
        }
    }
    return merchants;
}

inline std::string iso_date(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd{day};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

}  // namespace detail

/// `count` rows in date order from 2018-01-01; the same seed always gives the same rows.
inline std::vector<BankRow> generate_bank_rows(std::size_t count, std::uint32_t seed = 2018) {
    using namespace std::chrono;
    std::mt19937 random(seed);
    const auto debits = detail::expand(detail::DEBITS, random);
    const auto credits = detail::expand(detail::CREDITS, random);
    std::vector<BankRow> rows;
    rows.reserve(count);
    sys_days day = sys_days{year{2018} / January / 1};
    while (rows.size() < count) {
        const std::string date = detail::iso_date(day);
        const std::uint32_t today = 20 + detail::below(random, 21);
        for (std::uint32_t i = 0; i < today && rows.size() < count; ++i) {
            const std::uint32_t roll = detail::below(random, 1000);
            if (roll < 20 && !rows.empty() && rows.back().date == date) {
                rows.push_back(rows.back());  // the same charge twice on one day
                continue;
            }
            const bool credit = roll >= 970;
            const auto& pool = credit ? credits : debits;
            // The smaller of two picks favours the everyday merchants at the front.
            const std::uint32_t pick =
                std::min(detail::below(random, pool.size()), detail::below(random, pool.size()));
            const detail::Merchant& merchant = pool[pick];
            const std::int64_t span = merchant.max_cents - merchant.min_cents + 1;
            const std::int64_t cents =
                merchant.min_cents + static_cast<std::int64_t>(random()) % span;
            rows.push_back({date, merchant.name, credit ? cents : -cents});
        }
        day += days{1};
    }
    return rows;
}

/// "-12.34" or "2500.00".
inline std::string amount_text(std::int64_t cents) {
    const std::int64_t magnitude = cents < 0 ? -cents : cents;
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "",
                  static_cast<long long>(magnitude / 100), static_cast<long long>(magnitude % 100));
    return text;
}

/// The row as the bank writes it: Date,Description,Amount, the description quoted when it holds
/// a comma. (Generated descriptions never hold a double quote.)
inline std::string csv_line(const BankRow& row) {
    const bool quote = row.description.find(',') != std::string::npos;
    return row.date + (quote ? ",\"" : ",") + row.description + (quote ? "\"," : ",") +
           amount_text(row.cents);
}

inline std::string bank_csv(const std::vector<BankRow>& rows) {
    std::string out = "Date,Description,Amount\n";
    for (const auto& row : rows) out += csv_line(row) + "\n";
    return out;
}

namespace detail {

inline std::string ofx_date(const std::string& iso) {
    return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2);
}

inline std::string sgml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace detail

/// The same rows as an OFX 1.x SGML bank statement, one unique FITID per row.
inline std::string bank_ofx(const std::vector<BankRow>& rows) {
    const std::string first = rows.empty() ? "20180101" : detail::ofx_date(rows.front().date);
    const std::string last = rows.empty() ? "20180101" : detail::ofx_date(rows.back().date);
    std::string out =
        "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nSECURITY:NONE\nENCODING:USASCII\n"
        "CHARSET:1252\nCOMPRESSION:NONE\nOLDFILEUID:NONE\nNEWFILEUID:NONE\n\n"
        "<OFX>\n<SIGNONMSGSRSV1><SONRS><STATUS><CODE>0<SEVERITY>INFO</STATUS>\n<DTSERVER>";
    out += last + "120000.000[-5:EST]<LANGUAGE>ENG</SONRS></SIGNONMSGSRSV1>\n";
    out +=
        "<BANKMSGSRSV1><STMTTRNRS><TRNUID>1<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n"
        "<STMTRS><CURDEF>USD\n<BANKACCTFROM><BANKID>121000358<ACCTID>004417712"
        "<ACCTTYPE>CHECKING</BANKACCTFROM>\n<BANKTRANLIST><DTSTART>";
    out += first + "<DTEND>" + last + "\n";
    std::int64_t balance_cents = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BankRow& row = rows[i];
        balance_cents += row.cents;
        char fitid[24];
        std::snprintf(fitid, sizeof fitid, "9%011zu", i + 1);
        out += "<STMTTRN>\n<TRNTYPE>";
        out += row.cents < 0 ? "DEBIT" : "CREDIT";
        out += "\n<DTPOSTED>" + detail::ofx_date(row.date) + "120000.000[-5:EST]\n<TRNAMT>" +
               amount_text(row.cents) + "\n<FITID>" + fitid + "\n<NAME>" +
               detail::sgml_escaped(row.description) + "\n</STMTTRN>\n";
    }
    out += "</BANKTRANLIST>\n<LEDGERBAL><BALAMT>" + amount_text(balance_cents) + "<DTASOF>" + last +
           "</LEDGERBAL>\n</STMTRS></STMTTRNRS></BANKMSGSRSV1>\n</OFX>\n";
    return out;
}

}  // namespace quorvanta::bench
