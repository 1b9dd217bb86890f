// The threads the exchange's reads start carry names that say what they are:
// the order client's reads before an order, and the account's mode, spot and
// fills reads beside its summary.
#include <gtest/gtest.h>

#include <pthread.h>

#include <map>
#include <mutex>
#include <string>

#include "exchange/account.h"
#include "exchange/exchange_client.h"
#include "exchange/market.h"
#include "platform/eth_key.h"
#include "support.h"

namespace varnel::read_threads_test {
namespace {

using testing::FakeHttp;

// Any well-formed key serves here, because the /exchange post gets a fixed ok answer whatever it
// carries.
const std::string KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";
// The account handed both to the order client and to account::view.
const std::string ACCOUNT = "0x1d9470d4b963f552e6f671a81619d395877bf409";

// The name of the thread each question was asked on, by the question's type.
class ThreadsSeen {
public:
    // Registers handlers on fake that answer each /info question from a fixed table and record
    // which thread asked. The handler captures this, so the object must outlive every request the
    // fake serves.
    explicit ThreadsSeen(FakeHttp& fake) {
        const std::map<std::string, std::string> answers = {
            {"meta", R"({"universe": [{"name": "ETH", "szDecimals": 4}]})"},
            {"allMids", R"({"ETH": "1903.95"})"},
            {"clearinghouseState", R"({"assetPositions": [{"position": {"coin": "ETH", "szi": "0.5"}}]})"},
            {"userAbstraction", R"("default")"},
            {"spotClearinghouseState", R"({"balances": []})"},
            {"userFillsByTime", "[]"},
        };
        fake.on("/exchange", "", 200, R"({"status": "ok"})");
        // answers is captured by copy because the table is local to the constructor and would be
        // gone before any request arrives.
        fake.on("/info", "", [this, answers](const HttpRequest& request) {
            // The body's "type" keys the record, so a type asked twice keeps only the name of the
            // last thread that asked it.
            const std::string type = Json::parse(request.body).at("type").get<std::string>();
            // 16 bytes is the buffer size pthread_getname_np needs on Linux, where thread names
            // hold at most 15 characters.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            // The account's reads run on several threads at once, so every write to seen_ happens
            // under the lock.
            std::lock_guard lock(mutex_);
            seen_[type] = name;
            // at() throws for a type outside the table, so an unexpected question surfaces as an
            // error rather than an empty answer.
            return HttpResponse{200, answers.at(type)};
        });
    }
    // Returns a copy taken under the lock, so the caller compares a stable snapshot.
    std::map<std::string, std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> seen_;
};

TEST(ExchangeReadThreads, EachReadThreadCarriesTheNameOfItsRole) {
    // The test thread's own name, which is expected for the summary read.
    char own[16] = {};
    pthread_getname_np(pthread_self(), own, sizeof own);
    {
        // Each block uses a fresh fake, so one scenario's records never mix with the next.
        FakeHttp fake;
        ThreadsSeen threads(fake);
        // Called before each client; both scenarios expect meta and allMids to be asked again.
        exchange::forget_markets();
        const exchange::Client client(Wallet::from_hex(KEY), market::base_url("testnet"), "testnet", ACCOUNT);
        (void)client.market_open("ETH", true, 0.01, 0.01);
        // Opening a position asks for meta and allMids, both on the order-read thread.
        EXPECT_EQ(threads.seen(),
                  (std::map<std::string, std::string>{{"allMids", "order-read"}, {"meta", "order-read"}}));
    }
    {
        FakeHttp fake;
        ThreadsSeen threads(fake);
        exchange::forget_markets();
        const exchange::Client client(Wallet::from_hex(KEY), market::base_url("testnet"), "testnet", ACCOUNT);
        (void)client.market_close("ETH", std::nullopt, 1.0, 0.01);
        // Closing also reads the positions (clearinghouseState) on that same order-read thread.
        EXPECT_EQ(threads.seen(), (std::map<std::string, std::string>{{"allMids", "order-read"},
                                                                      {"meta", "order-read"},
                                                                      {"clearinghouseState", "order-read"}}));
    }
    {
        FakeHttp fake;
        ThreadsSeen threads(fake);
        // Called on entry, and again on exit, so that the mode question is asked here and this
        // block leaves nothing behind for later tests.
        account::_forget_modes();
        (void)account::view(ACCOUNT, "testnet");
        // The summary itself is read on the caller's thread.
        EXPECT_EQ(threads.seen(), (std::map<std::string, std::string>{{"userAbstraction", "account-mode"},
                                                                      {"spotClearinghouseState", "account-spot"},
                                                                      {"userFillsByTime", "account-fills"},
                                                                      {"clearinghouseState", own}}));
        account::_forget_modes();
    }
}

}  // namespace
}  // namespace varnel::read_threads_test
