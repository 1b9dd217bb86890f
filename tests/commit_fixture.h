#pragma once
// The sending tests' fixture: the commit and POST /api/send against the fake
// transport and this test's temporary HOME, with the real broker and order
// client. The wallet is an API wallet of ACCOUNT unless a test says otherwise.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include <filesystem>
#include <string>
#include <vector>

#include "exchange/exchange_client.h"
#include "exchange/order_fate.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "records/journal.h"
#include "records/order_log.h"
#include "records/stops.h"
#include "records/store.h"
#include "service/desk_routes.h"
#include "support.h"
#include "trade/engine.h"
#include "trade/session.h"
#include "trade/wallet_guard.h"

namespace varnel::commit_testing {
namespace fs = std::filesystem;

inline const std::string KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";
inline const std::string ACCOUNT = "0x1d9470d4b963f552e6f671a81619d395877bf409";

// Mainnet's book for the proposal, and the order client's reads on testnet.
inline const std::string BOOK = R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40},
                                          {"name": "ETH", "szDecimals": 4, "maxLeverage": 25},
                                          {"name": "SOL", "szDecimals": 2, "maxLeverage": 20}]},
    [{"markPx": "60000.0", "funding": "0.0", "openInterest": "1"},
     {"markPx": "3000.0", "funding": "0.0", "openInterest": "1"},
     {"markPx": "150.0", "funding": "0.0", "openInterest": "1"}]])";
inline const std::string META = R"({"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40},
    {"name": "ETH", "szDecimals": 4, "maxLeverage": 25}, {"name": "SOL", "szDecimals": 2, "maxLeverage": 20}]})";
inline const std::string MIDS = R"({"BTC": "60000.0", "ETH": "3000.0", "SOL": "150.0"})";
inline const std::string FILLED =
    R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "2.5", "avgPx": "150.1", "oid": 77747314}}]}}})";
inline const std::string REJECTED =
    R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"error": "Order must have minimum value of $10."}]}}})";

inline std::string account_holding(const std::string& equity, const std::string& positions = "") {
    return R"({"marginSummary": {"accountValue": ")" + equity + R"("}, "assetPositions": [)" + positions + "]}";
}

inline std::string position(const std::string& coin, const std::string& szi) {
    return R"({"type": "oneWay", "position": {"coin": ")" + coin + R"(", "szi": ")" + szi + R"(", "entryPx": "100.0"}})";
}

// What the journal holds after its header, one entry after another.
inline std::string entries() {
    const std::string text = journal::read();
    const std::string header = "# Varnel journal\n\nPlain text. You can edit this file.\n";
    return text.substr(header.size());
}

// The body of the one entry, checked to follow a heading for this coin.
inline std::string only_body(const std::string& coin) {
    const std::string text = entries();
    const std::string heading_end = " \u2014 " + coin + "\n\n";
    const std::size_t at = text.find(heading_end);
    EXPECT_EQ(text.rfind("\n## ", 0), 0u) << text;
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return "";
    EXPECT_EQ(text.find("\n## ", 1), std::string::npos) << "one entry only: " << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
    return text.substr(at + heading_end.size(), text.size() - at - heading_end.size() - 1);
}

class CommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_home();
        exchange::forget_markets();
        {
            const session::DeskLockHold held;
            session::LAST() = Json::object();
        }
        wallet_guard::_forget_roles();
        settings();
        store::save_secrets(Json{{"api_wallet_key", KEY}});
        http.on("/info", "metaAndAssetCtxs", 200, BOOK);
        http.on("/info", R"({"type": "meta"})", 200, META);
        http.on("/info", "allMids", [this](const HttpRequest&) {
            if (before_mids) before_mids();
            std::lock_guard lock(script);
            return HttpResponse{200, mids};
        });
        http.on("/info", "userRole", [this](const HttpRequest&) {
            if (on_role) on_role();
            std::lock_guard lock(script);
            return HttpResponse{role_status, role_answer};
        });
    }
    void TearDown() override { wallet_guard::_forget_roles(); }

    // No background thread asks after an unknown order during a test.
    engine::ScopedManualSettling manual_settling;

    void settings(const std::function<void(Json&)>& change = {}) {
        Json config = store::DEFAULT();
        config["account_address"] = ACCOUNT;
        if (change) change(config);
        store::save_config(config);
    }
    void account(const std::string& equity, const std::string& positions = "") {
        http.on("/info", "clearinghouseState", 200, account_holding(equity, positions));
        http.on("/info", "userFillsByTime", 200, "[]");
    }
    // The mids the order client reads from now on.
    void set_mids(const std::string& answer) {
        std::lock_guard lock(script);
        mids = answer;
    }
    void exchange_answers(const std::string& answer) { http.on("/exchange", "", 200, answer); }

    // The proposal for a plan, held in LAST as POST /api/plan leaves it; the
    // routes run under the desk lock, as the service runs them.
    Json plan(const std::string& text) {
        const session::DeskLockHold held;
        const Json proposal = server::_plan(Json{{"text", text}});
        EXPECT_EQ(session::LAST(), proposal);
        return proposal;
    }
    Json send(const Json& body = Json::object()) {
        const session::DeskLockHold held;
        return server::_send_trade(body);
    }
    // The slot as it is now.
    static Json slot() {
        const session::DeskLockHold held;
        return session::LAST();
    }

    std::vector<Json> orders() const {
        std::vector<Json> sent;
        for (const auto& r : http.requests()) {
            if (r.url.ends_with("/exchange")) sent.push_back(Json::parse(r.body)["action"]["orders"][0]);
        }
        return sent;
    }
    // The journal line naming the last order sent, as an entry carries it.
    std::string last_order_line() const {
        const std::vector<Json> sent = orders();
        if (sent.empty()) return "";
        return "\n" + journal::order_line(sent.back()["c"].get<std::string>());
    }
    static bool journal_has_entries() { return fs::exists(journal::path()) && !entries().empty(); }

    testing::FakeHttp http;
    // What the exchange answers for the mids and the wallet's role; a test
    // may change them (under `script`) before it sends.
    std::mutex script;
    std::string mids = MIDS;
    long role_status = 200;
    std::string role_answer = R"({"role": "agent", "data": {"user": ")" + ACCOUNT + R"("}})";
    std::function<void()> before_mids;  // runs before the mids are answered
    std::function<void()> on_role;      // runs when the role is asked for
};

inline std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

using testing::refusal_of;

// A later start's settling of the order log as it is now, without its waits.
inline int recover() {
    return engine::recover_orders(order_log::read_all(), [](std::string_view network) {
        order_fate::Reading reading = order_fate::reading_on(network);
        reading.sleep = [](std::chrono::milliseconds) {};
        return reading;
    });
}

}  // namespace varnel::commit_testing
