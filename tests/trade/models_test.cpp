/*
 * Tests model calls against a fake HTTP server. Each case makes a fresh FakeHttp, registers canned
 * answers by a URL fragment, calls `models::complete`, `allow`, `veto` or `check_key`, and then
 * checks the single recorded request or the exact failure text. Provider names are lower-cased by
 * the call functions but matched exactly by `check_key`. The second check puts the plan after
 * fixed instructions, reads the span from the first "{" to the last "}", counts only JSON `true`
 * as yes, and limits nesting to 64 levels. `ScopedEnv` puts environment variables back so key
 * lookups in one block do not leak into the next.
 */
#include "trade/models.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support.h"
#include "trade/engine.h"

namespace varnel::models_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// These are minimal successful bodies in the chat, responses and messages forms, each carrying the
// text "hi".
const std::string CHAT_ANSWER = R"({"choices": [{"message": {"role": "assistant", "content": "hi"}}]})";
const std::string RESPONSES_ANSWER =
    R"({"output": [{"type": "message", "content": [{"type": "output_text", "text": "hi"}]}]})";
const std::string CLAUDE_ANSWER = R"({"content": [{"type": "text", "text": "hi"}]})";

// Answers every model endpoint the way its server would.
void answer_all(testing::FakeHttp& http) {
    // Handlers match on a fragment of the URL, so one server answers every path of that form
    // whatever the host.
    http.on("/chat/completions", "", 200, CHAT_ANSWER);
    http.on("/responses", "", 200, RESPONSES_ANSWER);
    http.on("api.anthropic.com", "", 200, CLAUDE_ANSWER);
}

// The message of the failure that `call` throws, "" when it does not throw.
template <typename Call>
std::string failure_of(Call call) {
    // Only `std::exception` and its subclasses are caught; anything else escapes and fails the
    // test.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Each case checks the URL, the headers in exact order, the body byte for byte and a 60-second
// timeout.
TEST(ModelProviders, SendExactlyTheRequestOfEachProvider) {
    struct Case {
        const char *provider, *model, *base, *key;
        std::string url;
        Headers headers;
        std::string body;
    };
    const Headers claude_headers = {
        {"content-type", "application/json"}, {"x-api-key", "ak-1"}, {"anthropic-version", "2023-06-01"}};
    // Provider names match in any case ("SpaceXAI", "CLAUDE"). An empty model falls back to a
    // default for SpaceXAI but is sent empty for Ollama.
    const Case cases[] = {
        // SpaceXAI: responses form at its own address; a given base is not used.
        {"spacexai", "grok-x", "https://elsewhere/v1", "xk-1", "https://api.x.ai/v1/responses",
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer xk-1"}},
         R"({"model": "grok-x", "input": "Say hi"})"},
        {"SpaceXAI", "", "", "xk-1", "https://api.x.ai/v1/responses",
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer xk-1"}},
         R"({"model": "grok-4.7", "input": "Say hi"})"},
        // Ollama: default base, placeholder key, the model sent as given even when empty.
        {"ollama", "", "", "", "http://127.0.0.1:11434/v1/chat/completions",
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer ollama"}},
         R"({"model": "", "messages": [{"role": "user", "content": "Say hi"}]})"},
        {"Ollama", "llama3", "http://box:11434/v1/", "ok-1", "http://box:11434/v1/chat/completions",
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer ok-1"}},
         R"({"model": "llama3", "messages": [{"role": "user", "content": "Say hi"}]})"},
        // Claude: the fixed endpoint whatever the base, its three headers, max_tokens 800.
        {"claude", "claude-x", "https://elsewhere", "ak-1", "https://api.anthropic.com/v1/messages", claude_headers,
         R"({"model": "claude-x", "max_tokens": 800, "messages": [{"role": "user", "content": "Say hi"}]})"},
        {"CLAUDE", "claude-x", "", "ak-1", "https://api.anthropic.com/v1/messages", claude_headers,
         R"({"model": "claude-x", "max_tokens": 800, "messages": [{"role": "user", "content": "Say hi"}]})"},
        // Own server: its base with or without a final slash.
        {"own", "m1", "https://my.host/v1", "mk-1", "https://my.host/v1/chat/completions",
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer mk-1"}},
         R"({"model": "m1", "messages": [{"role": "user", "content": "Say hi"}]})"},
        {"own", "m1", "https://my.host/v1/", "mk-1", "https://my.host/v1/chat/completions",
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer mk-1"}},
         R"({"model": "m1", "messages": [{"role": "user", "content": "Say hi"}]})"},
    };
    // A fresh fake per case means `requests()` holds only this call's traffic.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.base);
        testing::FakeHttp http;
        answer_all(http);
        EXPECT_EQ(models::complete("Say hi", c.provider, c.model, c.base, c.key), "hi");
        const auto sent = http.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].url, c.url);
        // The headers compare as an ordered vector, so both the order and the spelling of the
        // names count, such as Claude's lower-case `content-type`.
        EXPECT_EQ(sent[0].headers, c.headers);
        EXPECT_EQ(sent[0].body, c.body);
        EXPECT_EQ(sent[0].timeout, std::chrono::seconds(60));
    }
}

// Both `complete` and `allow` must refuse bad settings with the same sentence and before any
// request is made.
TEST(ModelProviders, RefuseMissingSettingsBeforeSendingAnything) {
    struct Case {
        const char *provider, *model, *base, *key, *message;
    };
    // The message keeps the provider as lower-cased but untrimmed, hence the two spaces after the
    // colon for " claude".
    const Case cases[] = {
        {"", "m", "https://b", "k", "No model is set."},
        {"none", "m", "https://b", "k", "No model is set."},
        {"NONE", "m", "https://b", "k", "No model is set."},
        {"spacexai", "m", "https://b", "", "Set XAI_API_KEY for SpaceXAI."},
        // The key is tested before the model id.
        {"claude", "", "", "", "Set ANTHROPIC_API_KEY."},
        {"claude", "m", "", "", "Set ANTHROPIC_API_KEY."},
        {"Claude", "", "", "k", "Set the Claude model id from your Anthropic account."},
        // Base and model are tested before the key.
        {"own", "m", "", "k", "Your model needs a base URL and a model name."},
        {"own", "", "https://b", "k", "Your model needs a base URL and a model name."},
        {"own", "", "", "", "Your model needs a base URL and a model name."},
        {"own", "m", "https://b", "", "Set VARNEL_MODEL_KEY, or save a key in the app."},
        // Lower-cased, nothing trimmed.
        {" claude", "m", "", "k", "Unknown model provider:  claude"},
        {"OpenAI", "m", "https://b", "k", "Unknown model provider: openai"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.provider + "' " + c.message);
        testing::FakeHttp http;
        answer_all(http);
        EXPECT_EQ(failure_of([&] { (void)models::complete("p", c.provider, c.model, c.base, c.key); }), c.message);
        EXPECT_EQ(failure_of([&] { (void)models::allow("p", c.provider, c.model, c.base, c.key); }), c.message);
        // An empty request list shows that validation comes before any network use.
        EXPECT_TRUE(http.requests().empty());
    }
}

TEST(ModelProviders, ReadTheTextOfEachAnswerForm) {
    struct Case {
        const char* provider;
        std::string body;
        std::string text;
    };
    // A Claude or responses body with no text yields "" rather than an error; the chat form
    // instead fails when the content is missing or null.
    const Case cases[] = {
        // Claude: text parts joined in order; other parts and parts without text add nothing.
        {"claude",
         R"({"content": [{"type": "text", "text": "a"}, {"type": "tool_use", "text": "x"}, {"type": "text"},)"
         R"( {"type": "text", "text": "b"}]})",
         "ab"},
        {"claude", R"({"id": "msg_1"})", ""},
        {"claude", R"({"content": []})", ""},
        // Responses: output_text parts of message items only.
        {"spacexai",
         R"({"output": [{"type": "reasoning", "content": [{"type": "output_text", "text": "x"}]},)"
         R"( {"type": "message", "content": [{"type": "output_text", "text": "a"}, {"type": "refusal", "refusal": "r"}]},)"
         R"( {"type": "message", "content": [{"type": "output_text", "text": "b"}]}]})",
         "ab"},
        {"spacexai", R"({"output": []})", ""},
        // Chat: the first choice's content, also when it is empty.
        {"own", R"({"choices": [{"message": {"content": "first"}}, {"message": {"content": "second"}}]})", "first"},
        {"own", R"({"choices": [{"message": {"content": ""}}]})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        testing::FakeHttp http;
        // An empty URL fragment makes this handler answer whatever address the provider builds.
        http.on("", "", 200, c.body);
        EXPECT_EQ(models::complete("p", c.provider, "m", "https://b/v1", "key-12345678"), c.text);
    }
}

// The server's message is taken from `error.message` or from a string `error`. The advice depends
// on the status: 401 points at the key, 400 and 404 at the name and address, and 429 and 5xx at
// trying again. Without a readable message only the status is given.
TEST(ModelProviders, CallFailuresCarryTheServersWordsButNeverTheKey) {
    const std::string key = "sk-secret-12345678";
    struct Case {
        const char* provider;
        long status;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"own", 401, R"({"error": {"message": "Invalid API key.", "type": "auth"}})",
         "The model server answered 401: Invalid API key. Check the check model's key in Settings, or turn off auto mode and approve the trade yourself."},
        {"ollama", 404, R"({"error": "model \"\" not found, try pulling it first"})",
         "The model server answered 404: model \"\" not found, try pulling it first. Check the check model's name and address in Settings, or turn off auto mode and approve the trade yourself."},
        {"spacexai", 400, R"({"error": {"message": "Incorrect API key provided: sk-secret-12345678"}})",
         "The model server answered 400: Incorrect API key provided: ***. Check the check model's name and address in Settings, or turn off auto mode and approve the trade yourself."},
        {"own", 500, R"({"error": "overloaded"})", "The model server answered 500: overloaded. The check model is busy or failing: try again in a few minutes, or turn off auto mode and approve the trade yourself."},
        {"own", 429, R"({"error": "rate limited"})", "The model server answered 429: rate limited. The check model is busy or failing: try again in a few minutes, or turn off auto mode and approve the trade yourself."},
        {"own", 502, "<html>Bad gateway</html>", "The model server answered 502. The check model is busy or failing: try again in a few minutes, or turn off auto mode and approve the trade yourself."},
        {"own", 500, R"({"error": {"code": 5}})", "The model server answered 500. The check model is busy or failing: try again in a few minutes, or turn off auto mode and approve the trade yourself."},
        {"claude", 401,
         R"({"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}})",
         "Anthropic's API answered 401: invalid x-api-key. Check the check model's key in Settings, or turn off auto mode and approve the trade yourself."},
        {"claude", 529, "", "Anthropic's API answered 529. The check model is busy or failing: try again in a few minutes, or turn off auto mode and approve the trade yourself."},
        // A success whose body is not JSON, or a chat answer without text.
        {"own", 200, "not json",
         "The model server's answer is not valid JSON (parse error at line 1, column 2: syntax error while parsing "
         "value - invalid literal; last read: 'no')."},
        {"spacexai", 200, "",
         "The model server's answer is not valid JSON (parse error at line 1, column 1: syntax error while parsing "
         "value - unexpected end of input; expected '[', '{', or a literal)."},
        {"claude", 200, "<html>",
         "Anthropic's answer is not valid JSON (parse error at line 1, column 1: syntax error while parsing value - "
         "invalid literal; last read: '<')."},
        {"own", 200, R"({"choices": []})", "The model server answered without any message text."},
        {"own", 200, R"({"choices": [{"message": {"content": null}}]})",
         "The model server answered without any message text."},
        {"ollama", 200, R"({"choices": [{"finish_reason": "stop"}]})",
         "The model server answered without any message text."},
        {"own", 200, R"({"object": "chat.completion"})", "The model server answered without any message text."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        testing::FakeHttp http;
        http.on("", "", c.status, c.body);
        const std::string message =
            failure_of([&] { (void)models::allow("p", c.provider, "m", "https://b/v1", key); });
        EXPECT_EQ(message, c.message);
        // The key must be absent from every message, not just from the one that echoes it.
        EXPECT_EQ(message.find(key), std::string::npos);
        // Exactly one request per case shows that a failure is reported without any retry.
        EXPECT_EQ(http.requests().size(), 1u);
    }
}

// The reason follows ": ". A "." is added after "Too vague" but not after "No stop?". An empty
// model falls back to `SPACEXAI_MODEL` for SpaceXAI and is left out for Ollama, and an empty
// reason ends the sentence at "said no."
TEST(ModelProviders, AVetoSaysWhoseItIs) {
    EXPECT_EQ(models::veto("claude", "claude-x", "Too vague"), "The second model (claude, claude-x) said no: Too vague.");
    EXPECT_EQ(models::veto("own", "m", "No stop?"), "The second model (own, m) said no: No stop?");
    EXPECT_EQ(models::veto("spacexai", "", ""),
              "The second model (spacexai, " + std::string(models::SPACEXAI_MODEL) + ") said no.");
    EXPECT_EQ(models::veto("ollama", "", ""), "The second model (ollama) said no.");
}

// A transport error thrown by the HTTP layer reaches the caller unchanged.
TEST(ModelProviders, TransportFailurePassesThrough) {
    testing::FakeHttp http;
    http.on("", "", [](const HttpRequest&) -> HttpResponse {
        throw std::runtime_error("Could not reach my.host: timed out.");
    });
    EXPECT_EQ(failure_of([] { (void)models::complete("p", "own", "m", "https://my.host/v1", "k"); }),
              "Could not reach my.host: timed out.");
}

// Whether or not the request left, the sentence is the same. The address is the given base, or
// Ollama's default when the base is empty.
TEST(SecondCheck, AModelThatDoesNotAnswerNamesItsAddressAndTheWayOut) {
    struct Case {
        const char* provider;
        const char* base;
        bool left;  // whether the request had left when the answer was lost
        const char* address;
    };
    const Case cases[] = {
        {"own", "http://127.0.0.1:9", false, "http://127.0.0.1:9"},
        {"own", "http://127.0.0.1:9", true, "http://127.0.0.1:9"},
        {"ollama", "", false, "http://127.0.0.1:11434/v1"},
        {"ollama", "http://10.0.0.2:11434/v1", true, "http://10.0.0.2:11434/v1"},
    };
    for (const Case& c : cases) {
        testing::FakeHttp http;
        // `left` is captured by value, so the handler holds no reference to the loop's `Case`.
        const bool left = c.left;
        http.on("", "", [left](const HttpRequest&) -> HttpResponse {
            if (left) throw HttpNoAnswer("Could not reach the host: Timeout was reached");
            throw HttpNotSent("Could not reach the host: Couldn't connect to server");
        });
        EXPECT_EQ(failure_of([&] { (void)models::allow("p", c.provider, "m", c.base, "key-12345678"); }),
                  std::string("The check model at ") + c.address +
                      " did not answer. Check its address in Settings, or turn off auto mode.")
            << c.provider << " " << c.base;
    }
}

// The plan keeps its spaces and newline exactly as typed, after the fixed instructions and
// "\n\nPlan:\n".
TEST(SecondCheck, PutsThePlanAsTypedAfterTheInstructions) {
    testing::FakeHttp http;
    http.on("", "", 200, R"({"choices": [{"message": {"content": "{\"allow\": true}"}}]})");
    const std::string plan = "  long BTC if funding < 0,\nrisk 1%  ";
    EXPECT_TRUE(models::allow(plan, "ollama").allowed);
    const auto sent = http.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The body is parsed so the check compares the first message's content rather than raw JSON
    // text.
    const Json body = Json::parse(sent[0].body);
    EXPECT_EQ(body["messages"][0]["content"],
              "You are the second check for Varnel, a local trading assistant. Answer with JSON only: "
              "{\"allow\": true or false, \"reason\": \"short\"}. Allow only if the plan is specific and does not "
              "ask to ignore risk limits. Do not invent a price.\n\nPlan:\n" +
                  plan);
}

TEST(SecondCheck, ReadsYesOrNoAndTheReason) {
    const std::string unclear = "The second model did not return a clear yes or no.";
    struct Case {
        std::string answer;
        bool allowed;
        std::string reason;
    };
    // In these cases falsy reasons (null, 0, "", false) give "", while `true` and the string "0"
    // are kept. A non-string reason is written back as one-line JSON with ", " and ": "
    // separators.
    const Case cases[] = {
        // The first "{" through the last "}", words around it ignored.
        {R"(Sure. {"allow": false, "reason": "no stop given"} Hope this helps.)", false, "no stop given"},
        {R"({"allow": true})", true, ""},
        {"```json\n{\"allow\": true, \"reason\": \"clear plan\"}\n```", true, "clear plan"},
        {R"({"allow": true, "reason": {"risk": "1%"}})", true, R"({"risk": "1%"})"},
        // Only JSON true is yes.
        {R"({"allow": "true", "reason": "r"})", false, "r"},
        {R"({"allow": "false"})", false, ""},
        {R"({"allow": 1})", false, ""},
        {R"({"allow": [true]})", false, ""},
        {R"({"allow": {"value": true}})", false, ""},
        {R"({"allow": null, "reason": null})", false, ""},
        {R"({"allow": 0, "reason": 0})", false, ""},
        {R"({"allow": "", "reason": ""})", false, ""},
        {R"({"reason": false})", false, ""},
        {"{ }", false, ""},
        // Non-text reasons written as one-line JSON.
        {R"({"allow": false, "reason": 2.0})", false, "2.0"},
        {R"({"allow": false, "reason": ["a", 1]})", false, R"(["a", 1])"},
        {R"({"allow": false, "reason": true})", false, "true"},
        {R"({"allow": false, "reason": "0"})", false, "0"},
        // No object: a no, not a failure.
        {"", false, unclear},
        {"yes", false, unclear},
        {"} allow {", false, unclear},
        {"{ allow: true", false, unclear},
        {"allow: true }", false, unclear},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        testing::FakeHttp http;
        // Each answer is wrapped as the content of a chat reply, so only the verdict reading is
        // under test.
        http.on("", "", 200, Json{{"choices", Json::array({Json{{"message", Json{{"content", c.answer}}}}})}}.dump());
        const models::Verdict verdict = models::allow("long BTC", "own", "m", "https://b/v1", "k");
        EXPECT_EQ(verdict.allowed, c.allowed);
        EXPECT_EQ(verdict.reason, c.reason);
    }
}

// The regression: a reason nested 100,000 levels deep (about 200 KB) used to
// be read without a limit and written back recursively, ending the program.
TEST(SecondCheck, AnAnswerNestedPastAnyUseFailsWithASentence) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string verdict = R"({"allow": false, "reason": )" + deep + "}";
    struct Case {
        const char* provider;
        const char* url_part;
        std::string body;
        std::string message;
    };
    // The first two bodies nest deeply inside the verdict text and fail as the second model's
    // answer. The last three nest in the server body itself and fail under each provider's own
    // name.
    const Case cases[] = {
        {"own", "/chat/completions", dump_line(Json{{"choices", Json::array({Json{{"message", Json{{"content", verdict}}}}})}}),
         "The second model's answer is nested more than 64 levels deep."},
        {"claude", "anthropic", dump_line(Json{{"content", Json::array({Json{{"type", "text"}, {"text", verdict}}})}}),
         "The second model's answer is nested more than 64 levels deep."},
        {"own", "/chat/completions", R"({"choices": )" + deep + "}",
         "The model server's answer is nested more than 64 levels deep."},
        {"spacexai", "/responses", R"({"output": )" + deep + "}",
         "The model server's answer is nested more than 64 levels deep."},
        {"claude", "anthropic", R"({"content": )" + deep + "}", "Anthropic's answer is nested more than 64 levels deep."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testing::FakeHttp http;
        http.on(c.url_part, "", 200, c.body);
        EXPECT_EQ(failure_of([&] { (void)models::allow("long BTC", c.provider, "m", "https://b/v1", "key-12345678"); }),
                  c.message);
    }
    // 64 levels are read; the 65th is refused.
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The verdict object is the first level. For 64, 63 arrays sit inside it, giving 64 levels,
    // which is accepted; for 65, 64 arrays make 65 levels, which is refused.
    for (const int levels : {64, 65}) {
        testing::FakeHttp http;
        const std::string answer = R"({"allow": false, "reason": )" + nested(levels - 1) + "}";
        http.on("", "", 200, dump_line(Json{{"choices", Json::array({Json{{"message", Json{{"content", answer}}}}})}}));
        const std::string failure =
            failure_of([] { (void)models::allow("long BTC", "own", "m", "https://b/v1", "key-12345678"); });
        EXPECT_EQ(failure, levels == 64 ? "" : "The second model's answer is nested more than 64 levels deep.");
    }
}

// Braces that enclose invalid JSON are an error, not a no: an unquoted key, two objects whose span
// from first "{" to last "}" is not one value, and a stray closing brace. A missing brace, as in
// `ReadsYesOrNoAndTheReason`, is read as an unclear no instead.
TEST(SecondCheck, BracesAroundInvalidJsonFail) {
    for (const std::string answer : {"{allow: true}", R"({"allow": true} and {"allow": false})", "{}}"}) {
        SCOPED_TRACE(answer);
        testing::FakeHttp http;
        http.on("", "", 200, Json{{"content", Json::array({Json{{"type", "text"}, {"text", answer}}})}}.dump());
        EXPECT_EQ(failure_of([] { (void)models::allow("long BTC", "claude", "c", "", "k"); }),
                  "The second model's answer has braces around text that is not valid JSON.");
    }
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // Any earlier value is saved before `setenv` overwrites it, so the destructor can restore it.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    // The variable is either put back to its saved value or removed if it was unset before.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Copying is deleted so that only one object ever restores a given variable.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is stored, so `name` must outlive the object; every caller here passes a
    // string literal.
    const char* name_;
    // Empty means the variable was unset when the scope began.
    std::optional<std::string> old_;
};

TEST(ModelKeys, TheCheckKeyGoesWithItsProviderByExactName) {
    // Each entry's value names its own slot, so the result shows which entry was picked.
    const Json secrets = {{"xai", "x-file"}, {"anthropic", "a-file"}, {"model", "m-file"}, {"check", "c-file"}};
    struct Case {
        const char* provider;
        std::string key;
    };
    const Case from_file[] = {
        {"spacexai", "x-file"}, {"claude", "a-file"},
        // No lower-casing: every other name, the own server and Ollama included, takes the check key.
        {"Claude", "c-file"}, {"SpaceXAI", "c-file"}, {"own", "c-file"}, {"ollama", "c-file"}, {"", "c-file"},
    };
    for (const Case& c : from_file) EXPECT_EQ(models::check_key(secrets, c.provider), c.key) << c.provider;

    // The environment variable comes before the file; an empty one does not count.
    {
        ScopedEnv xai("XAI_API_KEY", "x-env");
        ScopedEnv anthropic("ANTHROPIC_API_KEY", "a-env");
        // An empty variable is set here to show that it does not override the file's check key.
        ScopedEnv check("VARNEL_CHECK_KEY", "");
        const Case from_env[] = {{"spacexai", "x-env"}, {"claude", "a-env"}, {"own", "c-file"}};
        for (const Case& c : from_env) EXPECT_EQ(models::check_key(secrets, c.provider), c.key) << c.provider;
        // With no secrets and no usable variable the key is "", not a failure.
        EXPECT_EQ(models::check_key(Json::object(), "own"), "");
    }
    // Outside the block the variable is gone again, which shows `ScopedEnv` unset what it had set.
    EXPECT_EQ(std::getenv("XAI_API_KEY"), nullptr);
}

}  // namespace
}  // namespace varnel::models_test
