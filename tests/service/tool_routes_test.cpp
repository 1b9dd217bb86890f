// The routes that serve outside models and the page's watch on LAST:
// GET /api/market, /api/candles, /api/last, /api/mcp-snippet, POST /api/export
// and the origin of a proposal.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>

#include "mcp/pack.h"
#include "platform/files.h"
#include "service/server.h"
#include "support.h"
#include "trade/session.h"

namespace varnel::tool_routes_test {
namespace {
namespace fs = std::filesystem;

constexpr const char* META = R"([{"universe": [{"name": "BTC", "szDecimals": 5, "maxLeverage": 40},
                                               {"name": "SOL", "szDecimals": 2, "maxLeverage": 20}]},
                                 [{"markPx": "60000.5", "funding": "0.0000125", "openInterest": "1234.5"},
                                  {"markPx": null, "midPx": "150", "funding": "-0.0001", "openInterest": 7}]])";

class ToolRoutesTest : public ::testing::Test {
protected:
    // The loopback pass-through must be scripted before the Service starts so the helpers below
    // can reach it; the Service is built with 0 and tests reach it only through address().
    void SetUp() override {
        testing::clear_home();
        // requests to the service under test go out for real; the exchange is scripted
        http.on("http://127.0.0.1:", "", [](const HttpRequest& r) { return curl_transport(r); });
        service = std::make_unique<server::Service>(0);
        service->start();
    }

    std::string url(std::string_view path) const { return service->address() + std::string(path); }
    HttpResponse get(std::string_view path) const {
        HttpRequest request;
        request.url = url(path);
        return http_get(request);
    }
    HttpResponse post(std::string_view path, const Json& body) const {
        HttpRequest request;
        request.url = url(path);
        request.headers = {{"Content-Type", "application/json"}};
        request.body = dump_line(body);
        return http_post(request);
    }
    std::size_t exchange_calls() const {
        std::size_t n = 0;
        for (const HttpRequest& r : http.requests()) n += r.url.find("127.0.0.1") == std::string::npos;
        return n;
    }
    static std::string error_of(const HttpResponse& r) { return Json::parse(r.body).at("error").get<std::string>(); }

    testing::FakeHttp http;
    std::unique_ptr<server::Service> service;
};

// The SOL context has a null markPx, so the second request's mark of 150 comes from midPx. Funding
// text 0.0000125 comes back as the number 1.25e-05, and max_leverage and sz_decimals come from the
// universe entry.
TEST_F(ToolRoutesTest, MarketAnswersTheSnapshotOfOnePerp) {
    http.on("/info", "metaAndAssetCtxs", 200, META);
    const HttpResponse btc = get("/api/market?coin=BTC");
    EXPECT_EQ(btc.status, 200);
    EXPECT_EQ(btc.body, R"({"coin": "BTC", "mark": 60000.5, "funding": 1.25e-05, "open_interest": 1234.5, )"
                        R"("max_leverage": 40, "sz_decimals": 5})");
    // percent escapes are decoded; the first of a repeated name counts
    EXPECT_EQ(Json::parse(get("/api/market?coin=S%4FL&coin=BTC").body)["mark"], 150.0);
    // mainnet public data, one info request per answer
    for (const HttpRequest& r : http.requests()) {
        if (r.url.find("127.0.0.1") == std::string::npos) {
            EXPECT_EQ(r.url, "https://api.hyperliquid.xyz/info");
            EXPECT_EQ(r.body, R"({"type": "metaAndAssetCtxs"})");
        }
    }
    // Each answer asked the exchange afresh, so two answers make two calls.
    EXPECT_EQ(exchange_calls(), 2u);
}

TEST_F(ToolRoutesTest, MarketRefusesMissingAndUnknownCoinsAndExchangeFailures) {
    http.on("/info", "metaAndAssetCtxs", 200, META);
    struct Case {
        const char* target;
        const char* error;
        bool asks_exchange;
    };
    // ETH is one of the four names but absent from META's universe, so it alone costs one exchange
    // call before being refused. The name match is exact, so btc fails, and %0A decodes to a
    // newline that the error shows as ?.
    const Case cases[] = {
        // no coin, or not one of the four markets: the exchange is not asked
        {"/api/market", "Name a market with ?coin=: BTC, ETH, SOL, or HYPE.", false},
        {"/api/market?coin=", "Name a market with ?coin=: BTC, ETH, SOL, or HYPE.", false},
        {"/api/market?market=BTC", "Name a market with ?coin=: BTC, ETH, SOL, or HYPE.", false},
        {"/api/market?coin=btc", "btc is not one of Varnel's markets: BTC, ETH, SOL, or HYPE.", false},
        {"/api/market?coin=DOGE", "DOGE is not one of Varnel's markets: BTC, ETH, SOL, or HYPE.", false},
        {"/api/market?coin=BTC%0A", "BTC? is not one of Varnel's markets: BTC, ETH, SOL, or HYPE.", false},
        // one of ours, but not on the book
        {"/api/market?coin=ETH", "ETH is not a perp on this book", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Counting before and after each request isolates this case's exchange traffic from the
        // cumulative record.
        const std::size_t before = exchange_calls();
        const HttpResponse reply = get(c.target);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(error_of(reply), c.error);
        EXPECT_EQ(exchange_calls() - before, c.asks_exchange ? 1u : 0u);
    }
}

TEST_F(ToolRoutesTest, AnExchangeFailureIs400WithItsSentence) {
    // With an empty match the 502 answers both the market and the candles request; the route turns
    // the exchange's status into a 400 whose sentence names the code.
    http.on("/info", "", 502, "bad gateway");
    const HttpResponse reply = get("/api/market?coin=BTC");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error_of(reply), "The exchange is not answering (502). Try again in a minute; nothing was sent.");
    EXPECT_EQ(get("/api/candles?coin=BTC").status, 400);
}

TEST_F(ToolRoutesTest, CandlesAreTheLast72HoursOfHourlyCandlesOldestFirst) {
    // The scripted answer is newest first, mixes text and number prices and carries extra fields.
    // The reply keeps only t, o, h, l and c as numbers and sorts by t, so 1700000000000 comes
    // first.
    http.on("/info", "candleSnapshot", 200,
            R"([{"t": 1700003600000, "T": 1700007199999, "s": "BTC", "i": "1h", "o": "2", "h": "3", "l": "1.5", "c": "2.5", "v": "9", "n": 4},
                {"t": 1700000000000, "o": 1, "h": "2", "l": "0.5", "c": "2"}])");
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // startTime is read from the clock during the request, so it must fall between these two
    // readings minus 72 hours, 259200000 ms.
    const std::int64_t before = now();
    const HttpResponse reply = get("/api/candles?coin=BTC");
    const std::int64_t after = now();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"([{"t": 1700000000000, "o": 1.0, "h": 2.0, "l": 0.5, "c": 2.0}, )"
                          R"({"t": 1700003600000, "o": 2.0, "h": 3.0, "l": 1.5, "c": 2.5}])");

    HttpRequest sent;
    for (const HttpRequest& r : http.requests()) {
        if (r.url.find("127.0.0.1") == std::string::npos) sent = r;
    }
    EXPECT_EQ(sent.url, "https://api.hyperliquid.xyz/info");
    const Json req = Json::parse(sent.body)["req"];
    EXPECT_EQ(req["coin"], "BTC");
    EXPECT_EQ(req["interval"], "1h");
    EXPECT_EQ(req["endTime"], 0);
    const std::int64_t span = 72LL * 3600 * 1000;
    EXPECT_GE(req["startTime"].get<std::int64_t>(), before - span);
    EXPECT_LE(req["startTime"].get<std::int64_t>(), after - span);
}

TEST_F(ToolRoutesTest, CandlesOfAnUnexpectedShapeAre400) {
    // Each case breaks one expectation of the candle answer: a list, records inside it, a c field
    // present, and prices that read as numbers. The sentence names what broke and, for a bad
    // number, the field and its text.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"not": "a list"})", "The exchange's answer has an unexpected shape: the candles are not a list."},
        {R"([5])", "The exchange's answer has an unexpected shape: a candle is not a record."},
        {R"([{"t": 1, "o": "1", "h": "1", "l": "1"}])", "The exchange's answer has an unexpected shape: a candle has no c."},
        {R"([{"t": 1, "o": "x", "h": "1", "l": "1", "c": "1"}])",
         "The exchange's answer holds o \"x\", which is not a number."},
    };
    for (const auto& [answer, error] : cases) {
        SCOPED_TRACE(answer);
        // Each case scripts its own FakeHttp, repeating the loopback pass-through beside that
        // case's candle answer.
        testing::FakeHttp scripted;
        scripted.on("http://127.0.0.1:", "", [](const HttpRequest& r) { return curl_transport(r); });
        scripted.on("/info", "candleSnapshot", 200, answer);
        const HttpResponse reply = get("/api/candles?coin=SOL");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(error_of(reply), error);
    }
    EXPECT_EQ(error_of(get("/api/candles")), "Name a market with ?coin=: BTC, ETH, SOL, or HYPE.");
}

TEST_F(ToolRoutesTest, TheToolRoutesAnswerWhileThePlanOrSendHoldsTheLock) {
    http.on("/info", "metaAndAssetCtxs", 200, META);
    // Holding the desk lock for the whole test shows these three routes do not wait on it; if one
    // did, its request would not return.
    const session::DeskLockHold held;
    EXPECT_EQ(get("/api/market?coin=BTC").status, 200);
    EXPECT_EQ(get("/api/last").status, 200);
    EXPECT_EQ(get("/api/mcp-snippet").status, 200);
}

TEST_F(ToolRoutesTest, TheToolRoutesPassTheHostCheck) {
    // A request naming a foreign Host is refused with 403 and a sentence, even on the read-only
    // /api/last.
    HttpRequest request;
    request.url = url("/api/last");
    request.headers = {{"Host", "evil.example"}};
    const HttpResponse reply = http_get(request);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(error_of(reply), "This request names another host than Varnel's own address and was refused.");
}

TEST_F(ToolRoutesTest, LastNamesTheProposalItsNumberAndWhereItCameFrom) {
    http.on("/info", "metaAndAssetCtxs", 200, META);
    // seq need not start at 0, so the empty shape is checked only when it is 0, and every later
    // step is measured from the starting seq.
    const Json start = Json::parse(get("/api/last").body);
    const std::int64_t seq = start["seq"].get<std::int64_t>();
    if (seq == 0) {
        EXPECT_EQ(start, (Json{{"seq", 0}, {"origin", "page"}, {"proposal", nullptr}, {"made_ms", nullptr},
                               {"outcome_unknown", nullptr}, {"sent", nullptr}}));
    }

    struct Step {
        Json body;
        int status;
        std::int64_t seq_after;
        const char* origin;
    };
    // Each accepted plan raises seq by one and sets origin. The refused DOGE plan leaves seq,
    // origin and proposal as they were. Any origin other than the exact text tool, including TOOL
    // or the number 1, is recorded as page.
    const Step steps[] = {
        {{{"text", "long BTC below 70000"}}, 200, seq + 1, "page"},
        {{{"text", "short BTC"}, {"origin", "tool"}}, 200, seq + 2, "tool"},
        // a failed plan changes nothing
        {{{"text", "long DOGE"}, {"origin", "tool"}}, 400, seq + 2, "tool"},
        // only exactly "tool" is the tool server
        {{{"text", "close BTC"}, {"origin", "TOOL"}}, 200, seq + 3, "page"},
        {{{"text", "close BTC"}, {"origin", 1}}, 200, seq + 4, "page"},
        {{{"text", "close BTC"}, {"origin", "tool"}}, 200, seq + 5, "tool"},
    };
    Json last_proposal;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.body.dump());
        const HttpResponse reply = post("/api/plan", step.body);
        EXPECT_EQ(reply.status, step.status);
        // last_proposal keeps the body of the latest 200, which /api/last must still show after a
        // refusal.
        if (reply.status == 200) last_proposal = Json::parse(reply.body);
        const Json last = Json::parse(get("/api/last").body);
        EXPECT_EQ(last["seq"], step.seq_after);
        EXPECT_EQ(last["origin"], step.origin);
        EXPECT_EQ(last["proposal"], last_proposal);
        // LAST() is read under the desk lock, the lock a plan or send holds, and must equal what
        // /api/last published.
        const session::DeskLockHold held;
        EXPECT_EQ(session::LAST(), last_proposal) << "the slot and its published copy agree";
    }
    // The count equals the five accepted plans in the steps.
    EXPECT_EQ(exchange_calls(), 5u) << "no order was sent";
}

TEST_F(ToolRoutesTest, TheSnippetStartsTheToolServerBesideTheApp) {
    // command must be an absolute path to an existing varnel-mcp file, and snippet is JSON text
    // that starts it with --url pointing back at this Service.
    const Json answer = Json::parse(get("/api/mcp-snippet").body);
    const fs::path command = answer["command"].get<std::string>();
    EXPECT_TRUE(command.is_absolute());
    EXPECT_EQ(command.filename(), "varnel-mcp");
    EXPECT_TRUE(fs::exists(command)) << command;
    const Json snippet = Json::parse(answer["snippet"].get<std::string>());
    EXPECT_EQ(snippet, (Json{{"mcpServers",
                              {{"varnel", {{"command", command.string()}, {"args", Json::array({"--url", service->address()})}}}}}}));
}

TEST_F(ToolRoutesTest, ExportAnswersThePathOrA400) {
    // The folder sits beside the home the fixture cleared; the reply echoes the path, and
    // tools.json holds exactly pack::tools_text().
    const fs::path folder = store::HOME().parent_path() / "routes-pack";
    const HttpResponse ok = post("/api/export", Json{{"folder", folder.string()}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, dump_line(Json{{"path", folder.string()}}));
    EXPECT_EQ(read_file(folder / "tools.json"), pack::tools_text());
    // A folder that is not text is refused, and the sentence quotes the value as given.
    const HttpResponse refused = post("/api/export", Json{{"folder", 7}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused), "The folder must be text, not 7.");
}

}  // namespace
}  // namespace varnel::tool_routes_test
