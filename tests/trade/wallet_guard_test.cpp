// The send guard against the in-process fake transport: a main wallet's key
// and another account's API wallet are refused before anything is signed,
// a role that cannot be read blocks an open but not a close, and a settled
// role is read once.
#include "trade/wallet_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/store.h"
#include "support.h"
#include "wallet_fixture.h"

namespace varnel::wallet_guard_test {
namespace {

using testing::FakeHttp;
using namespace wallet_fixture;

// A second published test key and its address.
const std::string OTHER_KEY = "0x822e9959e022b78423eb653a62ea0020cd283e71a2a8133a6ff2aeffaf373cff";
const std::string OTHER_WALLET = "0xe5ca49fb3bd9a581f0d1ef9cb5d7177da08bf901";

// Counts the recorded requests whose URL contains url_part, adding each match as one. This tells
// mainnet reads from testnet reads in the shared transport.
std::size_t count_requests(const FakeHttp& fake, const std::string& url_part) {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.url.find(url_part) != std::string::npos;
    return n;
}

// SetUp and TearDown both forget the remembered roles. A role settled in one test would otherwise
// answer the next one without a read, and the request counts below would be off.
class WalletGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_home();
        wallet_guard::_forget_roles();
    }
    void TearDown() override { wallet_guard::_forget_roles(); }

    FakeHttp http;
};

// Runs the send guard and returns the NotReady message it throws, or "" when it lets the send
// pass. Any other exception escapes and fails the test.
std::string refusal_of(const Json& config, const Json& secrets) {
    try {
        wallet_guard::require_api_wallet(config, secrets);
    } catch (const NotReady& e) {
        return e.what();
    }
    return "";
}

TEST_F(WalletGuardTest, TheGuardRefusesAMainKeyAnotherAccountsWalletAndARoleItCannotRead) {
    // Only the start of this refusal is fixed, because the reason inside the parenthesis comes
    // from the failed read. The cases below therefore compare prefixes.
    const std::string unconfirmed = "Varnel could not confirm that this key is an API wallet of your account (";
    const std::string stranger = "This API wallet trades for 0x9999\u2026, not for your account " +
                                 ACCOUNT_LOWER.substr(0, 6) + "\u2026. Nothing was sent.";
    struct Case {
        std::string answer;
        std::string refusal;  // its start; "" passes
    };
    // Roles "user" and "vault" count as a main wallet and are refused. "missing" and "subAccount"
    // pass, and so does an agent of the configured account. An agent of another account is
    // refused. An answer that is not JSON, or that has no role, is refused as unconfirmed.
    const std::vector<Case> cases = {
        {role("user"), std::string(wallet_guard::MAIN_KEY)},
        {role("vault"), std::string(wallet_guard::MAIN_KEY)},
        {role("missing"), ""},
        {agent_of(ACCOUNT_LOWER), ""},
        {agent_of(STRANGER), stranger},
        {role("subAccount"), ""},
        {"not json", unconfirmed},
        {"{}", unconfirmed},
    };
    for (const auto& c : cases) {
        // Forgetting roles on each pass makes every case read its own answer instead of the role
        // remembered from the case before.
        wallet_guard::_forget_roles();
        FakeHttp fake;
        fake.on("/info", "userRole", 200, c.answer);
        // An /exchange answer is ready, yet the single request asserted below shows the guard
        // sends nothing there, whether it refuses or passes.
        fake.on("/exchange", "", 200, R"({"status": "ok"})");
        const std::string refusal = refusal_of(settings(ACCOUNT), keys(KEY));
        // This compares only the expected start. When the expected refusal is "", the prefix check
        // always holds, so the next line checks that a pass really came back empty.
        EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal) << c.answer;
        EXPECT_EQ(refusal.empty(), c.refusal.empty()) << c.answer;
        // The one request is the userRole read on testnet, made for the wallet derived from KEY
        // rather than for the configured account.
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(fake.requests()[0].url, TEST_INFO);
        EXPECT_EQ(fake.requests()[0].body, R"({"type": "userRole", "user": ")" + WALLET + R"("})");
    }
}

TEST_F(WalletGuardTest, TheGuardReadsOncePerKeyAndNetwork) {
    http.on("/info", WALLET, 200, role("user"));
    http.on("/info", OTHER_WALLET, 200, agent_of(ACCOUNT_LOWER));
    // Three sends with the same key and network cost a single read, because the settled "user"
    // role is remembered.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(refusal_of(settings(ACCOUNT), keys(KEY)), wallet_guard::MAIN_KEY);
    EXPECT_EQ(http.requests().size(), 1u);
    // Mainnet is a separate network for the same key, so it gets one read of its own at the
    // mainnet URL.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(refusal_of(settings(ACCOUNT, "mainnet"), keys(KEY)), wallet_guard::MAIN_KEY);
    EXPECT_EQ(count_requests(http, MAIN_INFO), 1u);
    // A different key is its own entry and gets one read. That makes three in all: KEY on testnet,
    // KEY on mainnet and OTHER_KEY on testnet.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(refusal_of(settings(ACCOUNT), keys(OTHER_KEY)), "");
    EXPECT_EQ(http.requests().size(), 3u);
}

// A failed read settles nothing and is not remembered, so each of the two sends reads again.
TEST_F(WalletGuardTest, AFailedRoleReadBlocksAndIsReadAgainNextTime) {
    http.on("/info", "userRole", 500, "down");
    for (int i = 0; i < 2; ++i) {
        const std::string refusal = refusal_of(settings(ACCOUNT), keys(KEY));
        // rfind at position 0 returning 0 is a starts-with check.
        EXPECT_EQ(refusal.rfind("Varnel could not confirm that this key is an API wallet of your account (", 0), 0u)
            << refusal;
        EXPECT_TRUE(refusal.ends_with("). Nothing was sent.")) << refusal;
    }
    EXPECT_EQ(http.requests().size(), 2u);
}

// The same as refusal_of, but through a WalletGuard's close check.
std::string close_refusal_of(const Json& config, const Json& secrets) {
    try {
        wallet_guard::WalletGuard(config, secrets).require_for_close();
    } catch (const NotReady& e) {
        return e.what();
    }
    return "";
}

// A close only lowers what the account holds: a role it could not read lets
// it go, a role that was read and refuses still stops it.
TEST_F(WalletGuardTest, ForACloseOnlyARoleThatWasReadAndRefusesBlocks) {
    const std::string stranger = "This API wallet trades for 0x9999\u2026, not for your account " +
                                 ACCOUNT_LOWER.substr(0, 6) + "\u2026. Nothing was sent.";
    struct Case {
        long status;
        std::string answer;
        std::string refusal;  // "" passes
    };
    // For a close, transport errors, unparseable answers, answers with no role and "missing" all
    // pass. Only a read "user" role or another account's agent refuses.
    const std::vector<Case> cases = {
        {502, "Bad Gateway", ""},
        {500, "down", ""},
        {200, "not json", ""},
        {200, "{}", ""},
        {200, role("missing"), ""},
        {200, agent_of(ACCOUNT_LOWER), ""},
        {200, role("user"), std::string(wallet_guard::MAIN_KEY)},
        {200, agent_of(STRANGER), stranger},
    };
    for (const auto& c : cases) {
        wallet_guard::_forget_roles();
        FakeHttp fake;
        fake.on("/info", "userRole", c.status, c.answer);
        EXPECT_EQ(close_refusal_of(settings(ACCOUNT), keys(KEY)), c.refusal) << c.answer;
        EXPECT_EQ(fake.requests().size(), 1u) << "the role is still read for a close";
    }
    // A role remembered from an earlier send still refuses a close with no read at all.
    wallet_guard::_forget_roles();
    // The "user" role is settled here by one read during a send. After that, any further /info
    // read would get 502, yet the request count stays at one.
    http.on("/info", "userRole", 200, role("user"));
    EXPECT_EQ(refusal_of(settings(ACCOUNT), keys(KEY)), wallet_guard::MAIN_KEY);
    http.on("/info", "", 502, "Bad Gateway");
    EXPECT_EQ(close_refusal_of(settings(ACCOUNT), keys(KEY)), wallet_guard::MAIN_KEY);
    EXPECT_EQ(http.requests().size(), 1u);
}

TEST_F(WalletGuardTest, ARememberedAgentIsStillHeldAgainstTheAccountOfEachSend) {
    // The agent role is remembered once. The next send names STRANGER as its account and is
    // refused without a new read, because the remembered agent's account is checked against each
    // send.
    http.on("/info", "userRole", 200, agent_of(ACCOUNT_LOWER));
    EXPECT_EQ(refusal_of(settings(ACCOUNT), keys(KEY)), "");
    EXPECT_NE(refusal_of(settings(STRANGER), keys(KEY)), "");
    EXPECT_EQ(http.requests().size(), 1u);
}

TEST_F(WalletGuardTest, AnUnknownWalletIsReadAgainSinceItsFirstDepositMakesItAnAccount) {
    int reads = 0;
    http.on("/info", "userRole", [&reads](const HttpRequest&) {
        // The first read answers "missing" and every later read answers "user". The third call is
        // served from memory, so reads ends at 2.
        return HttpResponse{200, ++reads == 1 ? role("missing") : role("user")};
    });
    EXPECT_EQ(refusal_of(settings(ACCOUNT), keys(KEY)), "");
    EXPECT_EQ(refusal_of(settings(ACCOUNT), keys(KEY)), wallet_guard::MAIN_KEY);
    EXPECT_EQ(refusal_of(settings(ACCOUNT), keys(KEY)), wallet_guard::MAIN_KEY);
    EXPECT_EQ(reads, 2);
}

TEST_F(WalletGuardTest, TheGuardLeavesAMissingOrMalformedKeyToTheBroker) {
    // These cover no key entry (keys drops a null), an empty string, a key that is too short and a
    // non-string key. The guard passes each of them without a single read.
    for (const Json& key : {Json(nullptr), Json(""), Json("0x12"), Json(7)}) {
        EXPECT_EQ(refusal_of(settings(ACCOUNT), keys(key)), "") << key;
    }
    EXPECT_TRUE(http.requests().empty());
}

}  // namespace
}  // namespace varnel::wallet_guard_test
