/*
 * Checks how provider JSON becomes stored connections, provider accounts, ledger mappings and
 * incoming transactions. The database tests go through SyncFixture: a held reply is set up,
 * connect() claims the token and discovers the accounts, and provider_row finds the stored row
 * that mapping or refresh then works on. Statements in one test share one database, so later
 * expectations rest on the earlier steps and their order. The conversion tests need no database
 * and pass JSON and a hand-filled SimpleFinAccountRow straight to the converter. Refusals are
 * checked by their wording, so changing a sentence in the bank code means changing it here too.
 */
#include "bank/simplefin_accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bank/simplefin_credentials.hpp"
#include "bank/simplefin_transactions.hpp"
#include "sync_fixture.hpp"

namespace quorvanta {
namespace {

using bank::SimpleFinError;
using nlohmann::json;

// Catches SimpleFinError only: another exception type escapes and fails the test by itself instead
// of being compared as a sentence.
template <class Call>
std::string sentence_of(Call&& call) {
    try {
        call();
    } catch (const SimpleFinError& error) {
        return error.what();
    }
    // ADD_FAILURE records the problem without leaving the function; the fatal FAIL() cannot be
    // used in a function that returns a value.
    ADD_FAILURE() << "no failure";
    return {};
}

// The three values form a chain: the scoped id goes into account_key, and that key goes into
// transaction_key. A change to an early step therefore changes the keys derived after it.
TEST(SimpleFinKeys, AccountAndTransactionKeysAreByteExact) {
    // Digests computed independently of this code base.
    const std::string scoped = bank::scoped_account_id("c 1", "acct-\xc3\xa9");
    EXPECT_EQ(scoped, R"(["c 1","acct-\u00e9"])");
    const std::string account = bank::account_key("sfb_TESTKEY", scoped);
    EXPECT_EQ(account, "e8083fd100fa89b9fb4a8cbeea61a227b706105e2f21a172805e5e251a1d64c0");
    EXPECT_EQ(bank::transaction_key(account, "tx-1"),
              "80c4a36a50f713b5cff29310195cccdacc93ed19b7358bf7c8622962562305a5");
}

// Providers may send numbers where text is expected, so numbers are turned into text. Zero,
// booleans, null, arrays and objects all come out empty, which lets callers test for one "missing"
// value.
TEST(SimpleFinKeys, ProviderValuesAreCleanedAsText) {
    const std::pair<json, std::string> cases[] = {
        {"  a \t\n b  ", "a b"},
        {12, "12"},
        {1.5, "1.5"},
        {0, ""},
        {0.0, ""},
        {true, ""},
        {false, ""},
        {nullptr, ""},
        {json::array({"x"}), ""},
        {json::object(), ""},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(bank::bounded_text(value, 500), expected) << value.dump();
    }
    // The limit counts characters, not bytes. Three two-byte characters cut to 2 leave two
    // characters, four bytes; a cut at two bytes would leave only one.
    EXPECT_EQ(bank::bounded_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
}

TEST(SimpleFinConnect, StoresTheCredentialEncryptedAndDiscoversTheAccounts) {
    SyncFixture f;
    const std::int64_t id = f.connect();
    const auto row =
        *f.db().query_one("SELECT * FROM simplefin_connections WHERE id = :id", {{":id", id}});
    EXPECT_EQ(row.text("status"), "active");
    EXPECT_EQ(row.text("institution_names"), "Ally Bank");
    EXPECT_EQ(row.text("access_url_fingerprint"),
              bank::access_url_fingerprint(FakeBridge::ACCESS_URL));
    // Decryption takes the row's connection_key beside the ciphertext and the key file, so the two
    // columns must be read from the same row.
    EXPECT_EQ(
        bank::decrypt_access_url(f.config().path("SIMPLEFIN_CREDENTIAL_KEY_PATH"),
                                 row.text("connection_key"), row.text("access_url_ciphertext")),
        FakeBridge::ACCESS_URL);
    const auto account = *bank::find_simplefin_account(f.db(), f.provider_row("acct-chk"));
    // The key is rebuilt from the stored connection_key and the scoped id, which ties the
    // account's identity to this connection and not to the provider's id alone.
    EXPECT_EQ(account.account_key,
              bank::account_key(row.text("connection_key"), R"(["c1","acct-chk"])"));
    EXPECT_EQ(account.institution_id, "ally.com");
    EXPECT_EQ(account.account_type, "depository");
    // Discovery asks for balances only, without dates.
    const auto requests = f.bridge().server().requests();
    // One request is the claim and the second is the discovery. The fatal ASSERT protects the
    // index below, which would be out of range with fewer requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].query, "version=2&balances-only=1");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'simplefin_connection' "
                      "AND action = 'connected'"),
              1);

    // The same credential again keeps its row, key and accounts.
    f.map("acct-chk", f.ledger_account("Checking"));
    // The status is spoiled first, so that finding "active" afterwards proves that reconnecting
    // resets it.
    f.db().execute("UPDATE simplefin_connections SET status = 'error'");
    f.db().commit();
    EXPECT_EQ(f.connect(), id);
    const auto again = *f.db().query_one("SELECT * FROM simplefin_connections");
    EXPECT_EQ(again.text("connection_key"), row.text("connection_key"));
    EXPECT_EQ(again.text("status"), "active");
    // The mapping made before the second connect must survive it; otherwise reconnecting would
    // silently detach the account from its ledger account.
    EXPECT_TRUE(
        bank::find_simplefin_account(f.db(), f.provider_row("acct-chk"))->ledger_account_id);
}

// Once the claim has succeeded, trouble during discovery is returned as a warning and not thrown,
// because the one-time token is spent and the credential has to be kept.
TEST(SimpleFinConnect, DiscoveryProblemsKeepTheConnectionWithAWarning) {
    SyncFixture f;
    // The reply holds one account and one error. The account is still counted in the audit entry,
    // while the error sets the status, and the double space in its text is collapsed in the
    // warning.
    f.hold(json::array({SyncFixture::checking()}), json::array({"Ally needs  attention"}));
    const auto warned =
        bank::connect_simplefin_bridge(f.db(), f.config(), FakeBridge::setup_token());
    EXPECT_EQ(warned.warning, "Ally needs attention");
    EXPECT_EQ(f.db().scalar("SELECT status FROM simplefin_connections").as_text(), "error");
    EXPECT_EQ(
        f.db().scalar("SELECT after_json FROM audit_log WHERE action = 'connected'").as_text(),
        R"({"accounts": 1, "status": "error"})");
    // Drops whatever the first connect left uncommitted before the second scenario starts.
    f.db().rollback();

    // A 403 from the accounts request marks the connection "disconnected", unlike the error text
    // above, which came inside an answered reply and gave "error".
    f.bridge().fail_accounts(403, R"({"errors": ["Access revoked"]})");
    const auto revoked =
        bank::connect_simplefin_bridge(f.db(), f.config(), FakeBridge::setup_token());
    EXPECT_EQ(revoked.warning, "SimpleFIN Bridge HTTP 403: Access revoked");
    EXPECT_EQ(f.db().scalar("SELECT status FROM simplefin_connections").as_text(), "disconnected");
}

TEST(SimpleFinConnect, AFailedClaimStoresNothing) {
    SyncFixture f;
    // Answers the claim itself with a refusal, so the call fails before it has any access URL to
    // store.
    f.bridge().server().on(
        "POST", "/simplefin/claim/T0KEN",
        [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    EXPECT_THAT(sentence_of([&] {
                    bank::connect_simplefin_bridge(f.db(), f.config(), FakeBridge::setup_token());
                }),
                ::testing::HasSubstr("already claimed"));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_connections"), 0);
    // The key file must not appear either: a refused claim has to stop the call before an
    // encryption key is created.
    EXPECT_FALSE(std::filesystem::exists(f.config().path("SIMPLEFIN_CREDENTIAL_KEY_PATH")));
}

// The first half calls validated_account directly; the second half shows that a missing account is
// closed only when the reply carries no errors, since a reply with errors may be incomplete.
TEST(SimpleFinRefresh, ValidatesAccountsAndClosesOnlyAfterAnErrorFreeReply) {
    const std::map<std::string, json> connections = {
        {"c1", {{"conn_id", "c1"}, {"org_url", "https://bank.example"}}}};
    // Traces the precedence: the name comes from the account's own org, but the institution id is
    // the connection's org_url and not the org's domain. The id is trimmed, the currency is
    // upper-cased, and "Platinum Visa" is enough to make the type "credit".
    const auto plain =
        bank::validated_account({{"id", " a1 "},
                                 {"conn_id", "c1"},
                                 {"name", "Platinum Visa"},
                                 {"currency", "usd"},
                                 {"org", {{"name", "Big Bank"}, {"domain", "big.example"}}}},
                                connections, "sfb_k");
    EXPECT_EQ(plain.simplefin_account_id, "a1");
    EXPECT_EQ(plain.institution_name, "Big Bank");
    EXPECT_EQ(plain.institution_id, "https://bank.example");
    EXPECT_EQ(plain.currency, "USD");
    EXPECT_EQ(plain.account_type, "credit");
    // Only the identifier is required, and a numeric one is accepted. The other fields fall back
    // to general labels and to "depository".
    const auto bare = bank::validated_account({{"id", 7}}, {}, "sfb_k");
    EXPECT_EQ(bare.institution_name, "Financial institution");
    EXPECT_EQ(bare.account_name, "Account");
    EXPECT_EQ(bare.account_type, "depository");
    // An absent id, a boolean and a blank string all count as no identifier, in line with how
    // bounded_text empties such values.
    for (const json& account : {json{{"name", "x"}}, json{{"id", true}}, json{{"id", "  "}}}) {
        EXPECT_EQ(sentence_of([&] { bank::validated_account(account, {}, "sfb_k"); }),
                  "SimpleFIN returned an account without an identifier.");
    }

    SyncFixture f;
    f.hold(
        json::array({SyncFixture::checking(), SyncFixture::checking({}, "acct-sav", "Savings")}));
    const std::int64_t id = f.connect();
    f.map("acct-chk", f.ledger_account("Checking"));
    const auto connection = *bank::find_simplefin_connection(f.db(), id);
    // The reply lists no accounts, so both stored accounts are missing from it. Its error must
    // hold back the closing; once the errors are cleared, the same empty list closes them.
    bank::SimpleFinResponse reply;
    reply.errors = {"temporary trouble"};
    bank::refresh_simplefin_accounts(f.db(), connection, reply);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_accounts WHERE status = 'closed'"), 0);
    reply.errors.clear();
    bank::refresh_simplefin_accounts(f.db(), connection, reply);
    // The mapped account gets a reason for its closing, because a ledger account depended on it.
    EXPECT_EQ(f.db()
                  .scalar("SELECT last_error FROM simplefin_accounts WHERE simplefin_account_id "
                          "= 'acct-chk' AND status = 'closed'")
                  .as_text(),
              "SimpleFIN no longer returned this account.");
    // The savings account was never mapped, so it is closed with an empty last_error.
    EXPECT_EQ(f.db()
                  .scalar("SELECT last_error FROM simplefin_accounts WHERE simplefin_account_id "
                          "= 'acct-sav' AND status = 'closed'")
                  .as_text(),
              "");
    // An invalid account fails the refresh before anything changes.
    reply.accounts = {SyncFixture::checking(), json{{"name", "no id"}}};
    EXPECT_THROW(bank::refresh_simplefin_accounts(f.db(), connection, reply), SimpleFinError);
    // Both accounts were closed above and the valid one comes first in the reply. Handling entries
    // one at a time would have reopened it before the bad one was met, so a count of 0 shows that
    // all are validated first.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM simplefin_accounts WHERE status = 'open'"), 0);
}

TEST(SimpleFinMapping, RefusesWithTheOwnersSentences) {
    SyncFixture f;
    f.hold(
        json::array({SyncFixture::checking(), SyncFixture::checking({}, "acct-sav", "Savings")}));
    f.connect();
    const std::int64_t checking = f.ledger_account("Checking");
    const std::int64_t archived = f.ledger_account("Old");
    f.db().execute("UPDATE accounts SET active = 0 WHERE id = :id", {{":id", archived}});
    // Takes the checking ledger account, which the last case below needs in order to be refused as
    // already mapped.
    f.map("acct-chk", checking);
    const std::int64_t row = f.provider_row("acct-sav");
    // Each case trips one rule. " Compare " reaches the comparison-only sentence, so the mode is
    // trimmed and its case ignored. "abc" and "1.5" are refused as malformed numbers, while
    // "99999" and the archived id are well formed but name no usable account.
    const std::tuple<std::int64_t, std::string, std::string, std::string> cases[] = {
        {row + 100, "1", "import", "That SimpleFIN account no longer exists."},
        {row, "1", "mirror", "Choose import or comparison-only mode."},
        {row, "new", " Compare ", "Comparison-only mode requires an existing Quorvanta account."},
        {row, "abc", "import", "Choose a valid Quorvanta account."},
        {row, "1.5", "import", "Choose a valid Quorvanta account."},
        {row, "99999", "import", "That Quorvanta account is unavailable."},
        {row, std::to_string(archived), "import", "That Quorvanta account is unavailable."},
        {row, std::to_string(checking), "import",
         "That Quorvanta account is already mapped to another automatic bank connection."},
    };
    for (const auto& [account_row, choice, mode, expected] : cases) {
        EXPECT_EQ(
            sentence_of([&] { bank::map_simplefin_account(f.db(), account_row, choice, mode); }),
            expected)
            << choice << " / " << mode;
    }
    // "new" makes the account once, then reuses it by name; an archived namesake is refused.
    const auto made = bank::map_simplefin_account(f.db(), row, "new", "import");
    const auto account =
        *f.db().query_one("SELECT * FROM accounts WHERE id = :id", {{":id", *made.after}});
    EXPECT_EQ(account.text("name"), "Ally Bank Savings");
    EXPECT_EQ(account.text("kind"), "savings");
    EXPECT_EQ(account.integer("include_in_position"), 1);
    // An empty choice with "compare" is not refused for lacking a ledger account; the row ends in
    // import mode instead.
    bank::map_simplefin_account(f.db(), row, "", "compare");
    EXPECT_EQ(f.db()
                  .scalar("SELECT sync_mode FROM simplefin_accounts WHERE id = :id", {{":id", row}})
                  .as_text(),
              "import");
    EXPECT_EQ(bank::map_simplefin_account(f.db(), row, "new").after, made.after);
    // Clearing the link by SQL means the next "new" cannot lean on a stored mapping and has to
    // deal with the account of the same name, archived in the next statement.
    f.db().execute("UPDATE simplefin_accounts SET ledger_account_id = NULL WHERE id = :id",
                   {{":id", row}});
    f.db().execute("UPDATE accounts SET active = 0 WHERE id = :id", {{":id", *made.after}});
    EXPECT_THAT(sentence_of([&] { bank::map_simplefin_account(f.db(), row, "new"); }),
                ::testing::HasSubstr("archived Quorvanta account"));
}

// The label is stronger evidence than the provider's type: "HELOC" and "Home Loan" become
// liabilities although the type says depository.
TEST(SimpleFinMapping, SuggestsTheLedgerKindFromTheLabel) {
    // Matching ignores repeated spaces and works on whole words: "Irate account" is not taken for
    // an IRA and falls through to brokerage. "Credit Union" does not make a credit card either,
    // while "Amex Gold" becomes one through its type alone.
    const std::tuple<std::string, std::string, std::string, std::string, std::string> cases[] = {
        {"Rocket", "Home   Loan", "depository", "mortgage", "liability"},
        {"Chase", "HELOC", "depository", "loan", "liability"},
        {"Fidelity", "Roth 401(k)", "depository", "roth_401k", "asset"},
        {"Fidelity", "Company 401 k", "depository", "traditional_401k", "asset"},
        {"Vanguard", "Roth IRA", "depository", "roth_ira", "asset"},
        {"Vanguard", "Irate account", "depository", "brokerage", "asset"},
        {"Amex", "Gold", "credit", "credit_card", "liability"},
        {"Ally Bank", "Money   Market", "depository", "savings", "asset"},
        {"Ally Bank", "Cash Management", "depository", "checking", "asset"},
        {"Merrill", "CMA", "depository", "brokerage", "asset"},
        {"Credit Union", "Share", "depository", "checking", "asset"},
    };
    for (const auto& [institution, name, type, kind, side] : cases) {
        bank::SimpleFinAccountRow account;
        account.institution_name = institution;
        account.account_name = name;
        account.account_type = type;
        EXPECT_EQ(bank::suggested_ledger_account_kind(account), std::make_pair(kind, side))
            << institution << " " << name;
    }
}

TEST(SimpleFinConversion, AmountsAreExactDecimalsAndBadValuesAreRefused) {
    bank::SimpleFinAccountRow account;
    // As long as the 64 hex digits that account_key returns.
    account.account_key = std::string(64, 'a');
    // Holds the id and date fixed, so a refusal or an empty result can come only from the amount.
    const auto convert = [&](json amount) {
        return bank::simplefin_transaction_to_incoming(
            {{"id", "t1"}, {"posted", 1718452800}, {"amount", amount}}, account, "Checking", false,
            false);
    };
    // Halves round away from zero: "12.345" is 1234.5 cents and gives 1235, "-0.005" is -0.5 cents
    // and gives -1. Half-to-even rounding would give 1234 and 0, and binary floating point could
    // not be relied on to see the tie.
    const std::pair<json, std::int64_t> amounts[] = {
        {"12.345", 1235}, {"-0.005", -1}, {"-12.344", -1234}, {" 7 ", 700},
        {12.5, 1250},     {-3, -300},     {"1E2", 10000},     {"0.005", 1},
    };
    for (const auto& [amount, cents] : amounts) {
        const auto row = convert(amount);
        ASSERT_TRUE(row) << amount.dump();
        EXPECT_EQ(row->amount_cents, cents) << amount.dump();
    }
    // An amount that rounds to zero gives no row and no error: "-0.004" is -0.4 cents, which
    // becomes 0.
    EXPECT_FALSE(convert("0.00"));
    EXPECT_FALSE(convert("-0.004"));
    const std::string invalid = "SimpleFIN returned an invalid transaction amount.";
    const std::string unsupported = "SimpleFIN returned an unsupported transaction amount.";
    // Text that is no finite decimal is "invalid"; a readable number that is too large is
    // "unsupported". 90000000000000000.01 is 9000000000000000001 cents, which an int64 could still
    // hold, so the accepted range ends below the limit of the type.
    const std::pair<json, std::string> refused[] = {
        {"NaN", invalid},      {"Infinity", invalid},
        {true, invalid},       {"", invalid},
        {"12,50", invalid},    {json::array(), invalid},
        {nullptr, invalid},    {"90000000000000000.01", unsupported},
        {"1e30", unsupported},
    };
    for (const auto& [amount, expected] : refused) {
        EXPECT_EQ(sentence_of([&] { convert(amount); }), expected) << amount.dump();
    }
    // A missing amount is refused just like a null one, not read as zero.
    EXPECT_EQ(sentence_of([&] {
                  bank::simplefin_transaction_to_incoming({{"id", "t"}, {"posted", 1}}, account,
                                                          "C", false, false);
              }),
              invalid);
}

TEST(SimpleFinConversion, DatesIdentitiesAndClassification) {
    bank::SimpleFinAccountRow account;
    account.account_key = std::string(64, 'b');
    const auto convert = [&](json transaction, bool investment = false) {
        return bank::simplefin_transaction_to_incoming(transaction, account, "Checking", investment,
                                                       false);
    };
    // Exercises the fallbacks: a null "posted" gives way to transacted_at, and without a
    // description the memo becomes the merchant. Padding around the id is removed but its inner
    // space stays.
    const auto row = convert({{"id", " t 1 "},
                              {"posted", nullptr},
                              {"transacted_at", 1718452800},
                              {"amount", "-5"},
                              {"memo", "  Coffee   shop "}});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->posted_date, "2024-06-15");
    EXPECT_EQ(row->merchant, "Coffee shop");
    EXPECT_EQ(row->native_id, "t 1");
    // The key is built from the cleaned id, so different padding in a later reply still leads to
    // the same transaction.
    EXPECT_EQ(row->identity_key, bank::transaction_key(account.account_key, "t 1"));
    EXPECT_EQ(row->external_id, "simplefin:" + row->identity_key);
    EXPECT_EQ(row->source, "simplefin:institution");
    EXPECT_EQ(row->account, "Checking");
    EXPECT_EQ(row->status, "cleared");
    // A pending transaction is skipped without an error, although its id, date and amount are all
    // valid.
    EXPECT_FALSE(convert({{"id", "p"}, {"posted", 1}, {"amount", "5"}, {"pending", true}}));

    const std::string bad_date = "SimpleFIN returned an invalid transaction date.";
    // 1e20 is a number but far outside the calendar range. The null is refused here because,
    // unlike above, there is no transacted_at to fall back on.
    for (const json& posted :
         {json(true), json("soon"), json(1e20), json::object(), json(nullptr)}) {
        EXPECT_EQ(sentence_of([&] {
                      convert({{"id", "d"}, {"posted", posted}, {"amount", "1"}});
                  }),
                  bad_date)
            << posted.dump();
    }
    EXPECT_EQ(sentence_of([&] {
                  convert({{"id", ""}, {"posted", 1}, {"amount", "1"}});
              }),
              "SimpleFIN returned a transaction without an identifier.");

    // Transfers match in either direction and are left out of reports; refunds need money coming
    // in, so the same "Amazon refund" at -10 stays "auto". Words must match whole: "Transferwise"
    // is no transfer, and "Returns" does not count as a refund.
    const std::tuple<std::string, std::string, std::string, std::optional<std::string>, bool>
        kinds[] = {
            {"ONLINE TRANSFER TO SAVINGS", "-10", "transfer", "Transfers", true},
            {"Venmo cash   out", "10", "transfer", "Transfers", true},
            {"CARD PAYMENT THANK YOU", "10", "transfer", "Transfers", true},
            {"Transferwise fee", "-10", "auto", std::nullopt, false},
            {"Amazon refund", "10", "refund", "Refunds", false},
            {"Amazon refund", "-10", "auto", std::nullopt, false},
            {"Returns desk", "10", "auto", std::nullopt, false},
        };
    for (const auto& [merchant, amount, kind, category, excluded] : kinds) {
        const auto classified =
            convert({{"id", "k"}, {"posted", 1}, {"amount", amount}, {"description", merchant}});
        EXPECT_EQ(classified->reporting_kind, kind) << merchant;
        EXPECT_EQ(classified->category, category) << merchant;
        EXPECT_EQ(classified->excluded_from_reports, excluded) << merchant;
    }
    // The investment flag comes before the wording: "Transfer to fund" gets no transfer kind or
    // category, yet the row is still excluded from reports.
    const auto invested = convert(
        {{"id", "i"}, {"posted", 1}, {"amount", "-10"}, {"description", "Transfer to fund"}}, true);
    EXPECT_EQ(invested->reporting_kind, "auto");
    EXPECT_FALSE(invested->category);
    EXPECT_TRUE(invested->excluded_from_reports);
}

}  // namespace
}  // namespace quorvanta
