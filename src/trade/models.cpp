/*
 * Checks a model's settings, sends one prompt to the chosen provider kind and runs the second
 * check on a typed plan. `allow` wraps the plan in a fixed prompt and calls `complete`. `complete`
 * runs `setup_problem` first, then routes the call through the OpenAI-compatible client
 * (`_openai`) or a direct post to the Messages API (`_claude`). `allow` turns no-answer and
 * error-status failures into sentences with a next step, and reads the verdict from the first JSON
 * object in the answer. `veto` and `_address_of` only build texts, and no state is kept between
 * calls.
 */
#include "trade/models.h"

#include <stdexcept>

#include "platform/http.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "records/store.h"
#include "trade/openai_client.h"

namespace varnel::models {
namespace {

// The fixed instructions for the check; `allow` appends a blank line, "Plan:" and the plan exactly
// as typed.
constexpr std::string_view CHECK_PROMPT =
    "You are the second check for Varnel, a local trading assistant. Answer with JSON only: "
    "{\"allow\": true or false, \"reason\": \"short\"}. Allow only if the plan is specific and does "
    "not ask to ignore risk limits. Do not invent a price.";

// `allow` gives this as the reason when the answer holds no braces, and `veto` compares against it
// exactly to word that refusal differently, so both read this one constant.
constexpr std::string_view NO_CLEAR_ANSWER = "The second model did not return a clear yes or no.";

// Being [[noreturn]] lets callers use it where a value would otherwise have to be returned.
[[noreturn]] void fail(std::string sentence) { throw std::runtime_error(sentence); }

// Joins the "text" of every content part whose type is "text", in order. An answer that is not an
// object, or has no content array, gives "". `allow` then finds no braces in it and reports no
// clear answer.
std::string claude_text(const Json& answer) {
    std::string text;
    if (!answer.is_object()) return text;
    auto content = answer.find("content");
    if (content == answer.end() || !content->is_array()) return text;
    for (const Json& part : *content) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        auto part_text = part.find("text");
        if (type == part.end() || *type != "text") continue;
        if (part_text != part.end() && part_text->is_string()) text += part_text->get_ref<const std::string&>();
    }
    return text;
}

// Gives "" when "reason" is absent or `given` rejects it. A string is used as it stands, and any
// other value is dumped as one-line JSON, so {"reason": 3} gives "3".
std::string reason_text(const Json& verdict) {
    auto reason = verdict.find("reason");
    if (reason == verdict.end() || !given(*reason)) return "";
    return reason->is_string() ? reason->get<std::string>() : dump_line(*reason);
}

}  // namespace

// The checks run in the same order as the failures listed for `complete`, and the first one that
// applies wins. "spacexai" needs only a key because `complete` fills in its model. "ollama" needs
// nothing because `complete` supplies both its address and its key.
std::optional<std::string> setup_problem(std::string_view provider, std::string_view model,
                                         std::string_view base_url, std::string_view api_key) {
    // ASCII only: no other character lower-cases to a letter of a known name.
    const std::string name = ascii_lower(provider);
    if (name.empty() || name == "none") return "No model is set.";
    if (name == "spacexai") {
        if (api_key.empty()) return "Set XAI_API_KEY for SpaceXAI.";
        return std::nullopt;
    }
    if (name == "ollama") return std::nullopt;
    if (name == "claude") {
        if (api_key.empty()) return "Set ANTHROPIC_API_KEY.";
        if (model.empty()) return "Set the Claude model id from your Anthropic account.";
        return std::nullopt;
    }
    if (name == "own") {
        if (base_url.empty() || model.empty()) return "Your model needs a base URL and a model name.";
        if (api_key.empty()) return "Set VARNEL_MODEL_KEY, or save a key in the app.";
        return std::nullopt;
    }
    // The name is reported lower-cased, so "MyBox" gives "Unknown model provider: mybox".
    return "Unknown model provider: " + name;
}

// 429 and every status from 500 up count as busy. 401 and 403 point at the key. Anything else,
// such as 404, points at the model's name and address.
std::string _status_next_step(long status) {
    const char* const yourself = "or turn off auto mode and approve the trade yourself.";
    if (status == 429 || status >= 500) return std::string("The check model is busy or failing: try again in a few minutes, ") + yourself;
    if (status == 401 || status == 403) return std::string("Check the check model's key in Settings, ") + yourself;
    return std::string("Check the check model's name and address in Settings, ") + yourself;
}

// For "spacexai" without a model, this names the default model that `complete` would have used. So
// veto("spacexai", "", "") gives "The second model (spacexai, grok-4.7) said no."
std::string veto(std::string_view provider, std::string_view model, std::string_view reason) {
    std::string whose(provider);
    if (ascii_lower(provider) == "spacexai" && model.empty()) model = SPACEXAI_MODEL;
    if (!model.empty()) whose += ", " + std::string(model);
    const std::string named = "The second model (" + whose + ")";
    // Varnel's own words for an unclear answer already say what happened.
    if (reason == NO_CLEAR_ANSWER) return named + " did not return a clear yes or no.";
    std::string text = named + " said no";
    // A reason that already ends in '.', '!' or '?' keeps its ending. Any other reason gets a
    // period, so "too vague" becomes "...said no: too vague."
    if (reason.empty()) return text + ".";
    text += ": ";
    text += reason;
    const char last = text.back();
    if (last != '.' && last != '!' && last != '?') text += '.';
    return text;
}

// The address named when a check model does not answer. "ollama" without a base URL uses its
// default, and every other name, unknown ones included, gives the base URL as given.
std::string _address_of(std::string_view provider, std::string_view base_url) {
    const std::string name = ascii_lower(provider);
    if (name == "spacexai") return std::string(SPACEXAI_URL);
    if (name == "claude") return std::string(CLAUDE_URL);
    if (name == "ollama" && base_url.empty()) return std::string(OLLAMA_URL);
    return std::string(base_url);
}

std::string complete(std::string_view prompt, std::string_view provider, std::string_view model,
                     std::string_view base_url, std::string_view api_key) {
    // Nothing is sent when the settings are incomplete; the sentence from `setup_problem` becomes
    // the runtime_error.
    if (auto problem = setup_problem(provider, model, base_url, api_key)) fail(std::move(*problem));
    const std::string name = ascii_lower(provider);
    if (name == "spacexai") {
        // The final true selects the responses call instead of a chat completion.
        return _openai(prompt, SPACEXAI_URL, api_key, model.empty() ? SPACEXAI_MODEL : model, true);
    }
    if (name == "ollama") {
        // Both the address and the key fall back to Ollama's defaults when they are empty.
        return _openai(prompt, base_url.empty() ? OLLAMA_URL : base_url, api_key.empty() ? OLLAMA_KEY : api_key,
                       model);
    }
    if (name == "claude") return _claude(prompt, api_key, model);
    return _openai(prompt, base_url, api_key, model);  // "own": the only name setup_problem lets through here
}

Verdict allow(std::string_view text, std::string_view provider, std::string_view model, std::string_view base_url,
              std::string_view api_key) {
    // The prompt is the instructions, a blank line, "Plan:", a newline and the plan.
    std::string prompt(CHECK_PROMPT);
    prompt += "\n\nPlan:\n";
    prompt += text;
    std::string answer;
    try {
        answer = complete(prompt, provider, model, base_url, api_key);
    } catch (const HttpForeignListener&) {
        throw;  // it answered, as another user's program: that is what the person needs to know
    } catch (const HttpNoAnswer&) {
        fail("The check model at " + _address_of(provider, base_url) +
             " did not answer. Check its address in Settings, or turn off auto mode.");
    } catch (const ModelStatusError& e) {
        // The server's sentence stays first, and the next step is chosen from the status carried
        // by the error.
        fail(std::string(e.what()) + " " + _status_next_step(e.status()));
    }

    // Reading from the first '{' to the last '}' skips any text around the object. For example,
    // "Sure: {"allow": true} done" reads {"allow": true}.
    const auto open = answer.find('{');
    const auto close = answer.rfind('}');
    // Covers no braces at all, only one kind of brace, and a '}' that comes before every '{'.
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return {false, std::string(NO_CLEAR_ANSWER)};
    }
    const std::string_view stretch = std::string_view(answer).substr(open, close - open + 1);
    // Checking with `accept` first means a stretch that does not parse fails with this sentence
    // rather than with `read_answer`'s.
    if (!Json::accept(stretch)) fail("The second model's answer has braces around text that is not valid JSON.");
    const Json verdict = read_answer(stretch, "The second model's answer");
    if (!verdict.is_object()) fail("The second model's answer has braces around text that is not valid JSON.");
    // Only JSON true lets a trade through: the text "false" or a stray 1 is no.
    auto allowed = verdict.find("allow");
    return {allowed != verdict.end() && allowed->is_boolean() && allowed->get<bool>(), reason_text(verdict)};
}

std::string _openai(std::string_view prompt, std::string_view base_url, std::string_view api_key,
                    std::string_view model, bool responses) {
    // A new client is built for each call with the fixed 60-second timeout, so nothing carries
    // over between calls.
    const OpenAiClient client{std::string(base_url), std::string(api_key), MODEL_TIMEOUT};
    if (responses) return create_response(client, model, prompt);
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::string(prompt);
    return chat_completion(client, model, Json::array({message}));
}

// The model check is repeated here because this function can be called without going through
// `complete`.
std::string _claude(std::string_view prompt, std::string_view api_key, std::string_view model) {
    if (model.empty()) fail("Set the Claude model id from your Anthropic account.");
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::string(prompt);
    Json body = Json::object();
    body["model"] = std::string(model);
    // Caps the length of the answer at CLAUDE_MAX_TOKENS.
    body["max_tokens"] = CLAUDE_MAX_TOKENS;
    body["messages"] = Json::array({message});

    HttpRequest request;
    request.url = std::string(CLAUDE_URL);
    request.headers = {{"content-type", "application/json"},
                       {"x-api-key", std::string(api_key)},
                       {"anthropic-version", std::string(CLAUDE_VERSION)}};
    request.body = dump_line(body);
    request.timeout = MODEL_TIMEOUT;
    const HttpResponse response = http_post(request);
    if (response.status < 200 || response.status > 299) {
        // Passing the key to `error_status_text` masks it in the server's message. The status
        // travels with the error so that `allow` can choose the next step.
        throw ModelStatusError(error_status_text("Anthropic's API", response, api_key), response.status);
    }
    return claude_text(read_answer(response.body, "Anthropic's answer"));
}

// The provider is matched exactly and not lower-cased, so "Claude" falls through to the "check"
// secret and VARNEL_CHECK_KEY.
std::string check_key(const Json& secrets, std::string_view provider) {
    if (provider == "spacexai") return store::secret(secrets, "xai", "XAI_API_KEY");
    if (provider == "claude") return store::secret(secrets, "anthropic", "ANTHROPIC_API_KEY");
    return store::secret(secrets, "check", "VARNEL_CHECK_KEY");
}

}  // namespace varnel::models
