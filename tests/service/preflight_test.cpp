// The setup checklist against the in-process fake transport: what each
// exchange answer makes of each check, that a failed read warns instead of
// failing, that no part of a key is ever shown, and that a role it reads is
// remembered by the send guard (whose own tests are tests/trade/wallet_guard_test).
#include "service/preflight.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange/account.h"
#include "platform/files.h"
#include "records/store.h"
#include "service/server.h"
#include "support.h"
#include "wallet_fixture.h"
#include "trade/session.h"
#include "trade/wallet_guard.h"

namespace varnel::preflight_test {
namespace {

using testing::FakeHttp;
using namespace wallet_fixture;

// The order each checklist is expected to list its checks in, whatever their status; names(list)
// is compared to it exactly, so adding or moving a check means editing this list.
const std::vector<std::string> NAMES = {"network",     "account",       "funds",       "api_key",      "wallet_role",
                                        "address_mixup", "check_model", "home_folder", "secrets_file", "home_files"};

// Compared whole against check texts, so any rewording in the checklist must be mirrored here.
const std::string NOT_APPROVED =
    "This API wallet is not approved for this account on testnet. Approve it on the exchange's API page, then "
    "check again.";
const std::string MIXUP =
    "The account address is the API wallet's address. Enter the address of the account that holds the funds.";

// A clearinghouseState body whose accountValue is the given text and which has no positions;
// equity stays a string such as "999.999", so the rounding tested is the checklist's own.
std::string state_with(const std::string& equity) {
    return R"({"marginSummary": {"accountValue": ")" + equity + R"("}, "assetPositions": []})";
}

struct Found {
    std::string status;
    std::string text;
};

// Returns the first check with that name; a missing name records a test failure and yields empty
// strings, so the expectations that follow fail instead of crashing.
Found check(const Json& list, const std::string& name) {
    for (const Json& c : list.at("checks")) {
        if (c.at("name") == name) return {c.at("status").get<std::string>(), c.at("text").get<std::string>()};
    }
    ADD_FAILURE() << "no check " << name;
    return {};
}

// Check names in the order the checklist lists them, for comparison with NAMES.
std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const Json& c : list.at("checks")) out.push_back(c.at("name").get<std::string>());
    return out;
}

// The account's mode and spot balance: an ordinary account.
void ordinary(FakeHttp& fake) {
    // Registered on each fake so the mode and spot reads behind the funds text get an answer.
    fake.on("/info", "userAbstraction", 200, R"("default")");
    fake.on("/info", "spotClearinghouseState", 200, R"({"balances": []})");
}
// Appended to the expected funds texts, because the mode read is answered with default.
const std::string MODE = " The account's mode is \"default\", so its equity is its perpetual account's value.";

class PreflightTest : public ::testing::Test {
protected:
    // Each test starts from an empty home and empty role and mode memories, so nothing read in one
    // test carries into the next.
    void SetUp() override {
        testing::clear_home();
        wallet_guard::_forget_roles();
        account::_forget_modes();
        ordinary(http);
    }
    // Roles are forgotten again so a role read here cannot reach the send guard in a later test.
    void TearDown() override { wallet_guard::_forget_roles(); }

    // The exchange: the account's state first (its body names the account
    // too), then each address's role.
    void exchange(const std::string& equity, const std::string& account_role, const std::string& wallet_role) {
        // As the calls show, the second argument picks requests by a piece of their body: the
        // request type for the state, and the address itself for each role read, so the account
        // and the wallet can be given different roles.
        http.on("/info", "clearinghouseState", 200, state_with(equity));
        http.on("/info", ACCOUNT_LOWER, 200, account_role);
        http.on("/info", WALLET, 200, wallet_role);
    }

    // Its requests() log lets tests count and inspect what the checklist sent.
    FakeHttp http;
};

// Besides the three reads in the name, the expected bodies also include the mode and spot reads.
TEST_F(PreflightTest, AGoodSetupPassesEveryCheckInOrderFromThreeReads) {
    exchange("1234.5", role("user"), agent_of(ACCOUNT_LOWER));
    const Json list = preflight::checklist(settings(ACCOUNT), keys(KEY));

    EXPECT_EQ(names(list), NAMES);
    for (const Json& c : list["checks"]) EXPECT_EQ(c["status"], "ok") << dump_line(c);
    EXPECT_EQ(list["wallet_address"], WALLET);
    // 1234.5 is shown with a thousands comma and two decimals, followed by the mode sentence.
    EXPECT_EQ(check(list, "funds").text, "The account holds $1,234.50 on testnet." + MODE);
    EXPECT_EQ(check(list, "wallet_role").text, "The API wallet is approved for this account on testnet.");
    EXPECT_EQ(check(list, "api_key").text,
              "The API wallet key is a valid private key. The wallet's address is " + WALLET + ".");

    std::vector<std::string> bodies;
    // Every read goes to the testnet info URL.
    for (const auto& r : http.requests()) {
        EXPECT_EQ(r.url, TEST_INFO);
        bodies.push_back(r.body);
    }
    std::vector<std::string> expected = {
        R"({"type": "clearinghouseState", "user": ")" + ACCOUNT_LOWER + R"("})",
        R"({"type": "userRole", "user": ")" + ACCOUNT_LOWER + R"("})",
        R"({"type": "userRole", "user": ")" + WALLET + R"("})",
        R"({"type": "userAbstraction", "user": ")" + ACCOUNT_LOWER + R"("})",
        R"({"type": "spotClearinghouseState", "user": ")" + ACCOUNT_LOWER + R"("})",
    };
    // Both lists are sorted because only the set of reads is asserted, not their order.
    std::sort(bodies.begin(), bodies.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
}

TEST_F(PreflightTest, EachWalletRoleAnswerGivesItsOwnVerdict) {
    struct Case {
        std::string answer;
        std::string status;
        std::string text;
    };
    // An agent answer naming the account passes in either letter case; a wallet approved for
    // another account, or a missing, user or vault role, fails; an unexpected role or a malformed
    // answer only warns.
    const std::vector<Case> cases = {
        {agent_of(ACCOUNT_LOWER), "ok", "The API wallet is approved for this account on testnet."},
        {agent_of(ACCOUNT), "ok", "The API wallet is approved for this account on testnet."},
        {agent_of(STRANGER), "fail",
         "This API wallet is approved for another account, " + STRANGER +
             ", on testnet. Enter that account's address, or approve this wallet for your account."},
        {role("missing"), "fail", NOT_APPROVED},
        {role("user"), "fail", std::string(wallet_guard::MAIN_KEY)},
        {role("vault"), "fail", std::string(wallet_guard::MAIN_KEY)},
        {role("subAccount"), "warn",
         "The exchange gives this wallet the role \"subAccount\" on testnet, which is not an API wallet's role."},
        {R"({"role": "agent"})", "warn",
         "Could not read the API wallet's role on testnet: The exchange's answer has an unexpected shape: the "
         "role is missing."},
        {"[]", "warn",
         "Could not read the API wallet's role on testnet: The exchange's answer has an unexpected shape: the "
         "role is missing."},
    };
    for (const auto& c : cases) {
        FakeHttp fake;
        ordinary(fake);
        // Each case gets a fresh fake with equity 50 and a user account, so only the wallet's
        // answer differs.
        fake.on("/info", "clearinghouseState", 200, state_with("50.0"));
        fake.on("/info", ACCOUNT_LOWER, 200, role("user"));
        fake.on("/info", WALLET, 200, c.answer);
        const Found found = check(preflight::checklist(settings(ACCOUNT), keys(KEY)), "wallet_role");
        EXPECT_EQ(found.status, c.status) << c.answer;
        EXPECT_EQ(found.text, c.text) << c.answer;
    }
}

TEST_F(PreflightTest, AnAccountThatHoldsNothingFailsAndOneTheExchangeDoesNotKnowWarns) {
    struct Case {
        std::string equity, account_role, network;
        std::string status, text;
    };
    // Zero equity fails with advice for its network, but a missing account role turns that into a
    // warning. Amounts are rounded to cents: 999.999 becomes $1,000.00 and 1234567.891 becomes
    // $1,234,567.89.
    const std::vector<Case> cases = {
        {"0.0", role("user"), "testnet", "fail",
         "This account holds nothing on testnet. Get testnet funds from the exchange's faucet, then check again."},
        {"0.0", role("user"), "mainnet", "fail",
         "This account holds nothing on mainnet. Deposit funds into it, then check again."},
        {"0.0", role("missing"), "testnet", "warn",
         "The exchange does not know this account on testnet. Check the address, or put funds into the account "
         "on testnet first."},
        // An unread role says nothing either way: an empty account still fails.
        {"0.0", "not json", "testnet", "fail",
         "This account holds nothing on testnet. Get testnet funds from the exchange's faucet, then check again."},
        {"0.25", role("user"), "testnet", "ok", "The account holds $0.25 on testnet."},
        {"25000", role("user"), "mainnet", "ok", "The account holds $25,000.00 on mainnet."},
        {"1234567.891", role("user"), "testnet", "ok", "The account holds $1,234,567.89 on testnet."},
        {"999.999", role("user"), "testnet", "ok", "The account holds $1,000.00 on testnet."},
    };
    for (const auto& c : cases) {
        FakeHttp fake;
        ordinary(fake);
        fake.on("/info", "clearinghouseState", 200, state_with(c.equity));
        fake.on("/info", ACCOUNT_LOWER, 200, c.account_role);
        fake.on("/info", WALLET, 200, agent_of(ACCOUNT_LOWER));
        const Found found = check(preflight::checklist(settings(ACCOUNT, c.network), keys(KEY)), "funds");
        EXPECT_EQ(found.status, c.status) << c.equity << " " << c.account_role;
        EXPECT_EQ(found.text, c.text + MODE) << c.equity << " " << c.account_role;
    }
}

TEST_F(PreflightTest, TheAccountAddressAsTheWalletsOwnFails) {
    // The wallet's own address, in the mixed case a person pastes.
    std::string pasted = WALLET;
    // Upper-cases every third character from index 2 on, so the 0x prefix is kept and the address
    // differs from WALLET only in case; the mix-up must still be caught.
    for (std::size_t i = 2; i < pasted.size(); i += 3) pasted[i] = static_cast<char>(std::toupper(pasted[i]));
    http.on("/info", "clearinghouseState", 200, state_with("0.0"));
    http.on("/info", WALLET, 200, role("missing"));
    const Json list = preflight::checklist(settings(pasted), keys(KEY));
    EXPECT_EQ(check(list, "address_mixup").status, "fail");
    EXPECT_EQ(check(list, "address_mixup").text, MIXUP);
    // The address is well formed, so the account check passes even though it is the wallet's own.
    EXPECT_EQ(check(list, "account").status, "ok");
}

TEST_F(PreflightTest, AnAccountAddressThatIsSomeAgentsAlsoFailsTheMixUp) {
    // Another API wallet's address reads back empty, just like the own one.
    exchange("0.0", agent_of(STRANGER), agent_of(ACCOUNT_LOWER));
    const Json list = preflight::checklist(settings(ACCOUNT), keys(KEY));
    EXPECT_EQ(check(list, "address_mixup").status, "fail");
    EXPECT_EQ(check(list, "address_mixup").text, MIXUP);
}

TEST_F(PreflightTest, FailedReadsWarnWithTheReasonAndNothingThrows) {
    // Three kinds of failed read: an HTTP 503, a thrown transport error and a body that is not
    // JSON; each must become a warning that carries the reason.
    http.on("/info", "clearinghouseState", 503, "busy");
    http.on("/info", ACCOUNT_LOWER, [](const HttpRequest&) -> HttpResponse {
        throw std::runtime_error("Could not reach api.hyperliquid-testnet.xyz: Timeout was reached.");
    });
    http.on("/info", WALLET, 200, "<html>");
    const Json list = preflight::checklist(settings(ACCOUNT), keys(KEY));

    EXPECT_EQ(check(list, "funds").status, "warn");
    // The 503 becomes a plain not-answering message with the status code, which also says nothing
    // was sent.
    EXPECT_EQ(check(list, "funds").text, "Could not read the account on testnet: The exchange is not answering (503). Try again in a minute; nothing was sent.");
    EXPECT_EQ(check(list, "wallet_role").status, "warn");
    EXPECT_TRUE(check(list, "wallet_role").text.starts_with("Could not read the API wallet's role on testnet: The exchange's answer is not valid JSON"))
        << check(list, "wallet_role").text;
    for (const Json& c : list["checks"]) EXPECT_NE(c["status"], "fail") << dump_line(c);
    // The wallet address is still reported when every read has failed.
    EXPECT_EQ(list["wallet_address"], WALLET);
}

TEST_F(PreflightTest, WithoutAKeyTheWalletIsNotReadAndNoAddressIsShown) {
    exchange("100.0", role("user"), role("user"));
    // Null, empty text and false all count as no key.
    for (const Json& key : {Json(nullptr), Json(""), Json(false)}) {
        const Json list = preflight::checklist(settings(ACCOUNT), keys(key));
        EXPECT_EQ(list["wallet_address"], nullptr);
        EXPECT_EQ(check(list, "api_key").status, "fail");
        EXPECT_EQ(check(list, "api_key").text,
                  "Add your API wallet's private key: create an API wallet on the exchange's API page and save "
                  "its key in Varnel.");
        EXPECT_EQ(check(list, "wallet_role").status, "warn");
        // Without a key there is no wallet address, so the checks that need it can only warn.
        EXPECT_EQ(check(list, "address_mixup").status, "warn");
    }
    // No request body may carry the wallet's address, because without a key the wallet is never
    // read.
    for (const auto& r : http.requests()) EXPECT_EQ(r.body.find(WALLET), std::string::npos) << r.body;
}

TEST_F(PreflightTest, AMalformedKeyFailsWithoutShowingAnyPartOfIt) {
    exchange("100.0", role("user"), role("user"));
    const std::vector<std::string> malformed = {
        "0x0123456789012345678901234567890123456789012345678901234567890",      // short
        "0x0123456789012345678901234567890123456789012345678901234567890123ff",  // long
        "0xg123456789012345678901234567890123456789012345678901234567890123",   // not hex
        "0x0000000000000000000000000000000000000000000000000000000000000000",   // zero
        "my seed words abandon abandon abandon abandon",
    };
    for (const std::string& key : malformed) {
        const Json list = preflight::checklist(settings(ACCOUNT), keys(key));
        EXPECT_EQ(check(list, "api_key").status, "fail") << key;
        EXPECT_TRUE(check(list, "api_key").text.starts_with("The private key is not usable: "))
            << check(list, "api_key").text;
        EXPECT_EQ(list["wallet_address"], nullptr);
        // No run of six characters of the key anywhere in the answer.
        const std::string shown = dump_line(list);
        // Drops the leading run of 0 and x characters; if the key has nothing else,
        // find_first_not_of gives npos, and min turns that into size(), so substr yields an empty
        // string instead of throwing out_of_range.
        const std::string bare = key.substr(std::min(key.size(), key.find_first_not_of("0x")));
        // Every six-character window of the key is looked for in the whole serialized answer.
        for (std::size_t i = 0; i + 6 <= bare.size(); ++i) {
            const std::string part = bare.substr(i, 6);
            if (part.find_first_not_of('0') == std::string::npos) continue;  // zeros are in any number
            EXPECT_EQ(shown.find(part), std::string::npos) << "'" << part << "' of " << key << " in " << shown;
        }
    }
    // A key that is not text gets its own message, which names secrets.json.
    EXPECT_EQ(check(preflight::checklist(settings(ACCOUNT), keys(42)), "api_key").text,
              "The API wallet key in secrets.json must be text.");
}

TEST_F(PreflightTest, TheNetworkIsStatedPlainlyAndReadWhereOrdersGo) {
    struct Case {
        Json network;
        std::string status, text, url;
    };
    // Only lowercase testnet, empty or null keeps orders on testnet; any other text, Testnet
    // included, sends them to mainnet with a warning, and a non-text setting fails while its reads
    // still go to mainnet.
    const std::vector<Case> cases = {
        {"testnet", "ok", "Orders go to testnet, where the money is not real.", TEST_INFO},
        {"", "ok", "Orders go to testnet, where the money is not real.", TEST_INFO},
        {nullptr, "ok", "Orders go to testnet, where the money is not real.", TEST_INFO},
        {"mainnet", "warn", "Orders on mainnet use real money.", MAIN_INFO},
        {"Testnet", "warn",
         "The network setting \"Testnet\" is not \"testnet\", so orders go to mainnet. Orders on mainnet use real "
         "money.",
         MAIN_INFO},
        {5, "fail", "The setting network must be text in config.toml.", MAIN_INFO},
    };
    for (const auto& c : cases) {
        // The mode memory is cleared for each case, so each case's fake gets its own mode read;
        // five requests are expected every time.
        account::_forget_modes();
        FakeHttp fake;
        ordinary(fake);
        fake.on("/info", "clearinghouseState", 200, state_with("10.0"));
        // One route answers both role reads here, matched by their request type.
        fake.on("/info", "userRole", 200, role("user"));
        const Json list = preflight::checklist(settings(ACCOUNT, c.network), keys(KEY));
        EXPECT_EQ(check(list, "network").status, c.status) << c.network;
        EXPECT_EQ(check(list, "network").text, c.text) << c.network;
        for (const auto& r : fake.requests()) EXPECT_EQ(r.url, c.url) << c.network;
        EXPECT_EQ(fake.requests().size(), 5u);
    }
}

TEST_F(PreflightTest, AnAccountAddressMustBe0xAnd40HexDigitsBeforeItIsRead) {
    struct Case {
        Json address;
        std::string text;
    };
    const std::string enter = "Enter your account address: the address of the account that holds the funds.";
    const std::string form = "The account address must be 0x followed by 40 hex digits.";
    // Blank or null asks for an address. 38 or 41 hex digits, an upper-case 0X, a g, or no prefix
    // at all fail on form, and a number fails on type.
    const std::vector<Case> cases = {
        {"", enter},
        {"   ", enter},
        {nullptr, enter},
        {"0x5e9ee1089755c3435139848e47e6635505d5a1", form},
        {"0x5e9ee1089755c3435139848e47e6635505d5a13a0", form},
        {"0X5e9ee1089755c3435139848e47e6635505d5a13a", form},
        {"0x5e9ee1089755c3435139848e47e6635505d5a13g", form},
        {"5e9ee1089755c3435139848e47e6635505d5a13a", form},
        {42, "The account address in config.toml must be text."},
    };
    for (const auto& c : cases) {
        FakeHttp fake;
        ordinary(fake);
        fake.on("/info", "userRole", 200, agent_of(ACCOUNT_LOWER));
        // Built with an empty address and then overwritten, so values that are not text can be
        // tried too.
        Json config = settings("");
        config["account_address"] = c.address;
        const Json list = preflight::checklist(config, keys(KEY));
        EXPECT_EQ(check(list, "account").status, "fail") << c.address;
        EXPECT_EQ(check(list, "account").text, c.text) << c.address;
        EXPECT_EQ(check(list, "funds").status, "warn");
        EXPECT_EQ(check(list, "funds").text, "Not checked: enter a valid account address first.");
        // Only the wallet is read.
        ASSERT_EQ(fake.requests().size(), 1u) << c.address;
        // That one read is the wallet's role, found by the wallet address in its body.
        EXPECT_NE(fake.requests()[0].body.find(WALLET), std::string::npos);
    }
    // Blanks around a good address are not part of it.
    exchange("10.0", role("user"), agent_of(ACCOUNT_LOWER));
    // Spaces and a trailing newline are trimmed before the address is judged.
    EXPECT_EQ(check(preflight::checklist(settings("  " + ACCOUNT + "\n"), keys(KEY)), "account").status, "ok");
}

TEST_F(PreflightTest, TheCheckModelNeedsWhatItsProviderNeedsAndIsNeverCalled) {
    struct Case {
        std::string provider, model, base_url;
        Json secrets;
        std::string status, text;
    };
    // No provider, or none, passes because trades are then approved by hand. Each named provider
    // needs its own key, and claude also needs a model id. own needs a check key of its own, a
    // base URL and a model. The unknown provider's name is shown in lower case.
    const std::vector<Case> cases = {
        {"", "", "", Json::object(), "ok",
         "No check model is set, so you approve each trade yourself; auto mode needs one."},
        {"none", "", "", Json::object(), "ok",
         "No check model is set, so you approve each trade yourself; auto mode needs one."},
        {"claude", "claude-x", "", Json::object(), "fail", "Set ANTHROPIC_API_KEY."},
        {"claude", "", "", {{"anthropic", "k"}}, "fail", "Set the Claude model id from your Anthropic account."},
        {"claude", "claude-x", "", {{"anthropic", "k"}}, "ok",
         "Auto mode asks \"claude\" (model \"claude-x\") for a second check. It was not called now."},
        // The check's key is its own, not the primary model's.
        {"own", "m", "http://127.0.0.1:9/v1", {{"model", "k"}}, "fail",
         "Set VARNEL_CHECK_KEY, or save a check key in the app."},
        {"own", "m", "", {{"check", "k"}}, "fail", "Your model needs a base URL and a model name."},
        {"own", "m", "http://127.0.0.1:9/v1", {{"check", "k"}}, "ok",
         "Auto mode asks \"own\" (model \"m\") for a second check. It was not called now."},
        {"spacexai", "", "", Json::object(), "fail", "Set XAI_API_KEY for SpaceXAI."},
        {"spacexai", "", "", {{"xai", "k"}}, "ok", "Auto mode asks \"spacexai\" for a second check. It was not called now."},
        {"ollama", "", "", Json::object(), "ok", "Auto mode asks \"ollama\" for a second check. It was not called now."},
        {"Bogus", "", "", Json::object(), "fail", "Unknown model provider: bogus"},
    };
    for (const auto& c : cases) {
        FakeHttp fake;
        ordinary(fake);
        Json config = settings("");
        config["model"]["check_provider"] = c.provider;
        config["model"]["check_model"] = c.model;
        config["model"]["check_base_url"] = c.base_url;
        // With no account address and no wallet key in these settings, nothing else is read, so
        // any request would have come from the model check.
        const Found found = check(preflight::checklist(config, c.secrets), "check_model");
        EXPECT_EQ(found.status, c.status) << c.provider << " " << dump_line(c.secrets);
        EXPECT_EQ(found.text, c.text) << c.provider << " " << dump_line(c.secrets);
        EXPECT_TRUE(fake.requests().empty()) << c.provider;
    }
    Json config = settings("");
    // A provider that is not text fails with a message naming the setting and config.toml.
    config["model"]["check_provider"] = 7;
    EXPECT_EQ(check(preflight::checklist(config, Json::object()), "check_model").text,
              "The setting model.check_provider must be text in config.toml.");
}

TEST_F(PreflightTest, SettingsThatCannotBeReadGiveAChecklistNotAFailure) {
    make_folder(store::HOME());
    (void)store::load();
    // The home is created and loaded first so its files exist, then secrets.json is replaced by a
    // JSON array, which the checklist reports as unreadable settings.
    replace_file(store::HOME() / "secrets.json", "[1, 2]");
    // The no-argument checklist loads the stored settings itself; the load failure becomes a
    // failed network check inside a full list, and no exchange read is made.
    const Json list = preflight::checklist();
    EXPECT_EQ(names(list), NAMES);
    EXPECT_EQ(check(list, "network").status, "fail");
    EXPECT_TRUE(check(list, "network").text.starts_with("Could not read the settings: ")) << check(list, "network").text;
    EXPECT_EQ(list["wallet_address"], nullptr);
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(PreflightTest, TheStoredSettingsAndKeysAreWhatIsChecked) {
    exchange("10.0", role("user"), agent_of(ACCOUNT_LOWER));
    store::save_config(settings(ACCOUNT));
    store::save_secrets(keys(KEY));
    // The same checks as above, but taken from what store saved instead of passed in.
    const Json list = preflight::checklist();
    for (const Json& c : list["checks"]) EXPECT_EQ(c["status"], "ok") << dump_line(c);
}

// --- the send guard's memory ---------------------------------------------------

std::string refusal_of(const Json& config, const Json& secrets) {
    // Returns the guard's NotReady message, or an empty string when the guard lets the send go
    // ahead.
    try {
        wallet_guard::require_api_wallet(config, secrets);
    } catch (const NotReady& e) {
        return e.what();
    }
    return "";
}

TEST_F(PreflightTest, AChecklistsRoleReadIsRememberedByTheGuard) {
    exchange("10.0", role("user"), role("user"));
    (void)preflight::checklist(settings(ACCOUNT), keys(KEY));
    // Requests so far; the guard must decide from the role the checklist already read and send
    // none of its own.
    const std::size_t reads = http.requests().size();
    // The wallet answered user, so the guard refuses with MAIN_KEY.
    EXPECT_EQ(refusal_of(settings(ACCOUNT), keys(KEY)), wallet_guard::MAIN_KEY);
    EXPECT_EQ(http.requests().size(), reads);
}

// --- the route ------------------------------------------------------------------

// One GET over loopback; the raw answer.
std::string get(std::uint16_t port, const std::string& target) {
    // Sends one HTTP/1.1 GET on a new loopback socket and reads until the server closes; it does
    // not parse Content-Length, so it depends on the server closing after its reply.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{60, 0};  // a hung route fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[8192];
    // recv returns 0 when the peer closes and -1 on timeout or error; either one ends the loop
    // with whatever was read.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return raw;
}

TEST_F(PreflightTest, TheRouteAnswersTheChecklistWhileTheServiceLockIsHeld) {
    exchange("10.0", role("user"), agent_of(ACCOUNT_LOWER));
    store::save_config(settings(ACCOUNT));
    store::save_secrets(keys(KEY));
    // Created with port 0; the port actually in use is read back through port().
    server::Service service(0);
    service.start();
    std::string raw;
    {
        const session::DeskLockHold busy;  // a plan or a send waiting on the exchange
        // The request goes out while the desk lock is held, so the route must answer without
        // waiting for that lock.
        raw = get(service.port(), "/api/preflight?again=1");
    }
    // The reply is expected as HTTP/1.0 even though the request said HTTP/1.1.
    ASSERT_TRUE(raw.starts_with("HTTP/1.0 200")) << raw;
    // The JSON body starts after the first blank line.
    const Json body = Json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
    EXPECT_EQ(body["wallet_address"], WALLET);
    EXPECT_EQ(names(body), NAMES);
    // Twelve characters of the key after its 0x must not appear anywhere in the raw reply.
    EXPECT_EQ(raw.find(KEY.substr(2, 12)), std::string::npos);
}

}  // namespace
}  // namespace varnel::preflight_test
