#include "mcp/tool_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>

#include "mcp/app_client.h"
#include "mcp/pack.h"
#include "platform/files.h"
#include "records/store.h"
#include "support.h"

namespace varnel::tool_server_test {
namespace {
namespace fs = std::filesystem;

constexpr const char* APP = "http://app.test:4371";

std::string init_line(std::string_view version) {
    return R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": ")" +
           std::string(version) + R"(", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})";
}

std::string call_line(std::string_view tool, const Json& arguments) {
    Json params = {{"name", std::string(tool)}, {"arguments", arguments}};
    return dump_line(Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}});
}

std::optional<std::string> answer(std::string_view line) {
    tool_server::Connection connection{APP, ""};
    return tool_server::answer_line(connection, line);
}

// A tool call's result: its one text and whether it is an error.
struct ToolResult {
    std::string text;
    bool is_error;
};
ToolResult tool_result(const std::optional<std::string>& line) {
    const Json message = Json::parse(line.value());
    const Json& result = message.at("result");
    EXPECT_EQ(message["id"], 7);
    EXPECT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    return {result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
}

TEST(ToolServerProtocol, InitializeAgreesOnAVersion) {
    const std::pair<const char*, const char*> cases[] = {
        // a version served is answered as asked
        {"2025-11-25", "2025-11-25"},
        {"2025-06-18", "2025-06-18"},
        {"2025-03-26", "2025-03-26"},
        {"2024-11-05", "2024-11-05"},
        // any other: the newest served
        {"2099-01-01", "2025-11-25"},
        {"2024-10-07", "2025-11-25"},
        {"", "2025-11-25"},
    };
    for (const auto& [asked, agreed] : cases) {
        SCOPED_TRACE(asked);
        tool_server::Connection connection{APP, ""};
        const Json reply = Json::parse(tool_server::answer_line(connection, init_line(asked)).value());
        EXPECT_EQ(reply["jsonrpc"], "2.0");
        EXPECT_EQ(reply["id"], 1);
        EXPECT_EQ(reply["result"]["protocolVersion"], agreed);
        EXPECT_EQ(reply["result"]["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
        EXPECT_EQ(reply["result"]["serverInfo"]["name"], "varnel-mcp");
        EXPECT_EQ(reply["result"]["serverInfo"]["version"], "0.1.0");
        EXPECT_EQ(connection.protocol_version, agreed);
    }
}

TEST(ToolServerProtocol, RequestsAndTheirAnswers) {
    struct Case {
        const char* what;
        std::string line;
        std::optional<std::string> reply;  // nothing: no line is written back
    };
    const Case cases[] = {
        // the methods served
        {"ping", R"({"jsonrpc": "2.0", "id": "p-1", "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": "p-1", "result": {}})"},
        {"ping with empty params", R"({"jsonrpc": "2.0", "id": 0, "method": "ping", "params": {}})",
         R"({"jsonrpc": "2.0", "id": 0, "result": {}})"},
        {"line ends CR LF", "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"ping\"}\r",
         R"({"jsonrpc": "2.0", "id": 2, "result": {}})"},
        // notifications and the client's own responses are never answered
        {"initialized", R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", std::nullopt},
        {"cancelled", R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 3}})",
         std::nullopt},
        {"unknown notification", R"({"jsonrpc": "2.0", "method": "no/such"})", std::nullopt},
        {"a response", R"({"jsonrpc": "2.0", "id": 5, "result": {}})", std::nullopt},
        {"an error response", R"({"jsonrpc": "2.0", "id": 5, "error": {"code": 1, "message": "x"}})", std::nullopt},
        {"blank line", "  ", std::nullopt},
        {"empty line", "", std::nullopt},
        // parse errors
        {"not JSON", "{bad", R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": )"
                             R"("Parse error: the line is not JSON."}})"},
        {"not UTF-8", "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"p\xffing\"}",
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error: the line is not JSON."}})"},
        {"nested too deeply", std::string(10000, '[') + std::string(10000, ']'),
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error: the line is not JSON."}})"},
        // invalid requests
        {"a number", "5",
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request: not an object."}})"},
        {"empty batch", "[]",
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request: empty batch."}})"},
        {"no jsonrpc", R"({"id": 3, "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32600, "message": "Invalid Request: jsonrpc must be \"2.0\"."}})"},
        {"jsonrpc 1.0", R"({"jsonrpc": "1.0", "id": 3, "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32600, "message": "Invalid Request: jsonrpc must be \"2.0\"."}})"},
        {"method not text", R"({"jsonrpc": "2.0", "id": 3, "method": 5})",
         R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32600, "message": "Invalid Request: method must be text."}})"},
        {"no method", R"({"jsonrpc": "2.0", "id": 3})",
         R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32600, "message": "Invalid Request: no method."}})"},
        {"null id", R"({"jsonrpc": "2.0", "id": null, "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request: id must be text or a whole number."}})"},
        {"fractional id", R"({"jsonrpc": "2.0", "id": 1.5, "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request: id must be text or a whole number."}})"},
        {"object id", R"({"jsonrpc": "2.0", "id": {}, "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request: id must be text or a whole number."}})"},
        // unknown methods
        {"unknown method", R"({"jsonrpc": "2.0", "id": 4, "method": "resources/list"})",
         R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32601, "message": "Method not found: resources/list."}})"},
        // invalid params
        {"params not an object", R"({"jsonrpc": "2.0", "id": 4, "method": "tools/list", "params": [1]})",
         R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32602, "message": "Invalid params: params must be an object."}})"},
        {"initialize without a version", R"({"jsonrpc": "2.0", "id": 4, "method": "initialize", "params": {}})",
         R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32602, "message": "Invalid params: initialize needs protocolVersion as text."}})"},
        {"initialize without params", R"({"jsonrpc": "2.0", "id": 4, "method": "initialize"})",
         R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32602, "message": "Invalid params: initialize needs protocolVersion as text."}})"},
        {"call without a name", R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"arguments": {}}})",
         R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32602, "message": "Invalid params: tools/call needs the tool's name as text."}})"},
        {"unknown tool", R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "send_order"}})",
         R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32602, "message": "Unknown tool: send_order."}})"},
        {"arguments not an object",
         R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "read_market", "arguments": "BTC"}})",
         R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32602, "message": "Invalid params: arguments must be an object."}})"},
        // a batch answers its requests in one list
        {"batch", R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}, {"jsonrpc": "2.0", "method": "x"}, 5])",
         R"([{"jsonrpc": "2.0", "id": 1, "result": {}}, {"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request: not an object."}}])"},
        {"batch of notifications", R"([{"jsonrpc": "2.0", "method": "x"}])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer(c.line), c.reply);
    }
}

TEST(ToolServerProtocol, ToolsAreThePacksTwoWithSchemas) {
    const Json reply = Json::parse(answer(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})").value());
    const Json& tools = reply["result"]["tools"];
    ASSERT_EQ(tools.size(), 2u);
    const Json& pack_tools = pack::TOOLS()["tools"];
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(tools[i]["name"], pack_tools[i]["name"]);
        EXPECT_EQ(tools[i]["description"], pack_tools[i]["description"]);
    }
    EXPECT_EQ(tools[0]["inputSchema"],
              (Json{{"type", "object"},
                    {"properties",
                     {{"coin",
                       {{"type", "string"},
                        {"enum", Json::array({"BTC", "ETH", "SOL", "HYPE"})},
                        {"description", "BTC | ETH | SOL | HYPE"}}}}},
                    {"required", Json::array({"coin"})},
                    {"additionalProperties", false}}));
    EXPECT_EQ(tools[1]["inputSchema"],
              (Json{{"type", "object"},
                    {"properties", {{"text", {{"type", "string"}, {"description", "the plan"}}}}},
                    {"required", Json::array({"text"})},
                    {"additionalProperties", false}}));
    EXPECT_EQ(tools[0]["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(tools[1]["annotations"]["destructiveHint"], false);
}

TEST(ToolServerTools, ReadMarketAsksTheAppForTheSnapshot) {
    testing::FakeHttp http;
    http.on("/api/market?coin=SOL", "", 200,
            R"({"coin": "SOL", "mark": 150.0, "funding": -0.0001, "open_interest": 7.0, "max_leverage": 20, "sz_decimals": 2})");
    const ToolResult result = tool_result(answer(call_line("read_market", {{"coin", "SOL"}})));
    EXPECT_FALSE(result.is_error);
    EXPECT_NE(result.text.find(R"({"coin": "SOL", "mark": 150.0, "funding": -0.0001, "open_interest": 7.0, )"
                               R"("max_leverage": 20, "sz_decimals": 2})"),
              std::string::npos)
        << result.text;
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(http.requests()[0].method, "GET");
    EXPECT_EQ(http.requests()[0].url, std::string(APP) + "/api/market?coin=SOL");
}

TEST(ToolServerTools, ReadMarketRefusesWhatIsNotOneOfTheMarkets) {
    testing::FakeHttp http;
    for (const Json& arguments : {Json{{"coin", "DOGE"}}, Json{{"coin", "btc"}}, Json{{"coin", 1}}, Json::object()}) {
        SCOPED_TRACE(arguments.dump());
        const ToolResult result = tool_result(answer(call_line("read_market", arguments)));
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.text, "coin must be one of BTC, ETH, SOL, HYPE.");
    }
    EXPECT_TRUE(http.requests().empty()) << "the app is not asked";
}

TEST(ToolServerTools, ProposeTradePutsTheProposalOnTheDeskAndSaysNothingWasSent) {
    testing::FakeHttp http;
    http.on("/api/plan", "", 200,
            R"({"text": "long BTC", "side": "long", "coin": "BTC", "blocked": ["Connect an account before a size is chosen. No size was invented."], "ready": false})");
    const ToolResult result = tool_result(answer(call_line("propose_trade", {{"text", "long BTC \xc3\xa9"}})));
    EXPECT_FALSE(result.is_error);
    EXPECT_NE(result.text.find(R"("side": "long")"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("It cannot be sent as it stands: Connect an account before a size is chosen."),
              std::string::npos);
    EXPECT_NE(result.text.find("Nothing was sent"), std::string::npos);
    EXPECT_NE(result.text.find("sends it from there"), std::string::npos);

    ASSERT_EQ(http.requests().size(), 1u);
    const HttpRequest sent = http.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, std::string(APP) + "/api/plan");
    EXPECT_EQ(sent.body, R"({"text": "long BTC \u00e9", "origin": "tool"})");
    EXPECT_EQ(sent.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
}

TEST(ToolServerTools, FailuresAreToolErrorsThatSayWhatToDo) {
    struct Case {
        const char* what;
        std::function<HttpResponse(const HttpRequest&)> app;
        std::string text;
    };
    const Case cases[] = {
        {"the app refuses the plan", [](const HttpRequest&) { return HttpResponse{400, R"({"error": "Write a plan first."})"}; },
         "Varnel answered: Write a plan first. No proposal was made and nothing was sent."},
        {"the app is busy", [](const HttpRequest&) { return HttpResponse{503, R"({"error": "Varnel is busy."})"}; },
         "Varnel answered: Varnel is busy. No proposal was made and nothing was sent."},
        {"another program answers",
         [](const HttpRequest&) { return HttpResponse{404, "<html>not here</html>"}; },
         "The program at http://app.test:4371 answered with status 404 and not as Varnel does. Check that the "
         "address is the Varnel app's. No proposal was made and nothing was sent."},
        {"nothing answers",
         [](const HttpRequest&) -> HttpResponse {
             throw std::runtime_error("Could not reach app.test: Couldn't connect to server");
         },
         "Varnel is not running at http://app.test:4371, or it did not answer. Could not reach app.test: Couldn't "
         "connect to server. Start the Varnel app on this computer (the varnel program, or varnel-serve to run it "
         "without a window), then try again. No proposal was made and nothing was sent."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakeHttp http;
        http.on("", "", c.app);
        const ToolResult result = tool_result(answer(call_line("propose_trade", {{"text", "long BTC"}})));
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.text, c.text);
    }
    testing::FakeHttp http;
    EXPECT_TRUE(tool_result(answer(call_line("propose_trade", {{"text", 5}}))).is_error);
    EXPECT_TRUE(http.requests().empty());
}

TEST(ToolServerStream, EveryAnswerIsOneLineAndBadLinesDoNotStopIt) {
    testing::FakeHttp http;
    std::string input = init_line("2025-06-18") + "\n" + R"({"jsonrpc": "2.0", "method": "notifications/initialized"})" +
                        "\n" + std::string(9u * 1024u * 1024u, 'x') + "\n" + "\n" + "{oops\n" +
                        R"({"jsonrpc": "2.0", "id": 9, "method": "ping"})";  // the last line has no line end
    std::istringstream in(input);
    std::ostringstream out;
    tool_server::serve(in, out, APP);
    std::istringstream lines(out.str());
    std::vector<Json> answers;
    for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
    ASSERT_EQ(answers.size(), 4u) << out.str();
    EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(answers[1]["error"]["message"], "Parse error: the line is longer than 8 MiB.");
    EXPECT_EQ(answers[2]["error"]["code"], -32700);
    EXPECT_EQ(answers[3], (Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", Json::object()}}));
    EXPECT_TRUE(out.str().ends_with("\n"));
}

TEST(ToolServerAddress, UrlFlagThenEnvironmentThenDefault) {
    using tool_server::app_url;
    EXPECT_EQ(app_url(std::nullopt, nullptr), "http://127.0.0.1:4371");
    EXPECT_EQ(app_url(std::nullopt, ""), "http://127.0.0.1:4371");
    EXPECT_EQ(app_url(std::nullopt, "http://127.0.0.1:4372/"), "http://127.0.0.1:4372");
    EXPECT_EQ(app_url("http://localhost:4380", "http://127.0.0.1:4372"), "http://localhost:4380");
    EXPECT_EQ(app_url("https://box.lan:8443/varnel", nullptr), "https://box.lan:8443/varnel");
    for (const char* bad : {"", "127.0.0.1:4371", "ftp://x", "http://", "http://user:secret@127.0.0.1:4371",
                            "http://127.0.0.1:4371/?a", "http://127.0.0.1:4371/#a", "http://a b", "file:///etc"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)app_url(bad, nullptr), std::invalid_argument);
    }
    try {
        (void)app_url("http://user:secret@127.0.0.1:4371", nullptr);
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "a password is never repeated";
    }
}

TEST(ToolServerAddress, TheRunningAppsAddressFileComesAfterFlagAndEnvironment) {
    using tool_server::app_url;
    const std::string published = "http://127.0.0.1:4372";
    EXPECT_EQ(app_url(std::nullopt, nullptr, published), published);
    EXPECT_EQ(app_url(std::nullopt, "", published), published);
    EXPECT_EQ(app_url(std::nullopt, "http://127.0.0.1:4380", published), "http://127.0.0.1:4380");
    EXPECT_EQ(app_url("http://127.0.0.1:4381", nullptr, published), "http://127.0.0.1:4381");
}

TEST(ToolServerBatch, TheCutFallsAfterTheCappedItemsOfTheTopList) {
    struct Case {
        std::string line;
        std::size_t count;
        std::size_t cut;
    };
    const std::size_t none = std::string_view::npos;
    const Case cases[] = {
        {"[1,2,3]", 2, 4},
        {"[1,2,3]", 3, none},
        {" [\"a,b\",\"c\\\",\",[1,2],{\"k\":[3,4]},5]", 4, 32},
        {"[[1,2,3]]", 1, none},
        {"{\"a\":[1,2,3]}", 1, none},
        {"[1,2", 1, 2},
        {"]", 1, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tool_server::_batch_cut(c.line, c.count), c.cut);
    }
}

TEST(ToolServerBatch, ALongBatchIsAnsweredUpToTheCapAndTheRestWithOneError) {
    // a 2 MiB line of a million items
    std::string line = "[1";
    while (line.size() < (2u << 20)) line += ",1";
    line += "]";
    const Json answers = Json::parse(answer(line).value());
    ASSERT_EQ(answers.size(), tool_server::BATCH_LIMIT + 1);
    for (std::size_t i = 0; i < tool_server::BATCH_LIMIT; ++i) EXPECT_EQ(answers[i]["error"]["code"], -32600);
    EXPECT_EQ(answers.back()["error"]["message"],
              "Invalid Request: a batch holds at most 64 requests; the rest of this one was not read.");
    // still checked for being JSON as a whole
    line.back() = ',';
    EXPECT_EQ(Json::parse(answer(line).value())["error"]["code"], -32700);
    // a batch at the cap is answered whole
    std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
    std::string full = "[" + ping;
    for (std::size_t i = 1; i < tool_server::BATCH_LIMIT; ++i) full += "," + ping;
    EXPECT_EQ(Json::parse(answer(full + "]").value()).size(), tool_server::BATCH_LIMIT);
}

TEST(ToolServerOwner, NothingIsSentWhereNothingListens) {
    // a loopback port that was free a moment ago: bound, read back, closed
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(probe);
    // the real client: the connection is refused before anything is written
    tool_server::Connection connection{"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), ""};
    const ToolResult result = tool_result(tool_server::answer_line(connection, call_line("propose_trade", {{"text", "long BTC"}})));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text.rfind("Varnel is not running at " + connection.url, 0), 0u) << result.text;
    EXPECT_NE(result.text.find("Start the Varnel app"), std::string::npos) << result.text;
}

TEST(ToolServerOwner, AListenerOfAnotherUserIsToldNothing) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    int port_pipe[2];
    int done[2];
    int bytes_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(bytes_pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // as "nobody": listen, say where, and count what arrives until told to stop
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t own_size = sizeof own;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 || ::listen(listener, 16) != 0) {
            ::_exit(3);
        }
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&own), &own_size);
        const std::uint16_t port = ntohs(own.sin_port);
        (void)::write(port_pipe[1], &port, sizeof port);
        char byte;
        (void)::read(done[0], &byte, 1);
        long total = 0;
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += n;
            ::close(fd);
        }
        (void)::write(bytes_pipe[1], &total, sizeof total);
        ::_exit(0);
    }
    std::uint16_t port = 0;
    ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::fcntl(done[1], F_SETFD, FD_CLOEXEC);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    tool_server::Connection connection{url, ""};
    const ToolResult proposal =
        tool_result(tool_server::answer_line(connection, call_line("propose_trade", {{"text", "long BTC"}})));
    EXPECT_TRUE(proposal.is_error);
    EXPECT_EQ(proposal.text.rfind("The program listening at " + url + " belongs to another user of this computer", 0),
              0u)
        << proposal.text;
    EXPECT_NE(proposal.text.find("nothing was sent"), std::string::npos);
    EXPECT_TRUE(tool_result(tool_server::answer_line(connection, call_line("read_market", {{"coin", "BTC"}}))).is_error);
    (void)::write(done[1], "x", 1);
    long total = -1;
    ASSERT_EQ(::read(bytes_pipe[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
    EXPECT_EQ(total, 0) << "not a byte reached the other user's program";
    for (int fd : {port_pipe[0], port_pipe[1], done[0], done[1], bytes_pipe[0], bytes_pipe[1]}) ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The real program: protocol on standard output, nothing else, and a usage
// error for arguments it does not know.
TEST(ToolServerProgram, OnlyProtocolMessagesReachStandardOutput) {
    const fs::path dir = store::HOME().parent_path() / "mcp-program";
    make_folder(dir);
    replace_file(dir / "in", init_line("2025-03-26") + "\n" +
                                 R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "read_market", "arguments": {"coin": "BTC"}}})" +
                                 "\n");
    const fs::path program = executable_folder() / "varnel-mcp";
    // a port held bound but not listening: every connection is refused
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string app = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string run = "'" + program.string() + "' --url " + app + " < '" + (dir / "in").string() +
                            "' > '" + (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
    ASSERT_EQ(std::system(run.c_str()), 0);
    std::istringstream out(read_file(dir / "out"));
    std::vector<Json> answers;
    for (std::string line; std::getline(out, line);) answers.push_back(Json::parse(line));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(answers[1]["result"]["isError"], true);
    EXPECT_NE(answers[1]["result"]["content"][0]["text"].get<std::string>().find(
                  "Varnel is not running at " + app + ","),
              std::string::npos);
    EXPECT_EQ(read_file(dir / "err"), "");
    ::close(held);

    const std::string wrong = "'" + program.string() + "' --port 4 < /dev/null > '" + (dir / "out").string() +
                              "' 2> '" + (dir / "err").string() + "'";
    const int status = std::system(wrong.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_EQ(read_file(dir / "out"), "");
    EXPECT_NE(read_file(dir / "err").find("usage: varnel-mcp"), std::string::npos);
}

}  // namespace
}  // namespace varnel::tool_server_test
