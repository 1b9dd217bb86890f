/*
 * Talks to OpenAI-compatible model servers. Both calls share `post_json`, which builds the
 * endpoint, sends the body with a Bearer key, and turns a non-2xx status into a ModelStatusError
 * whose message has the key masked. `member` and `has_type` make every lookup into an answer give
 * null instead of throwing. A malformed answer therefore ends in this code's own failure text for
 * a chat completion, or in empty text for a response.
 */
#include "trade/openai_client.h"

#include <charconv>
#include <stdexcept>

namespace varnel {
namespace {

// The name the error sentences start with, e.g. "The model server answered 404."
constexpr std::string_view SERVER = "The model server";

std::string endpoint(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string url(base_url);
    url += path;
    return url;
}

// Sends one JSON body and gives the parsed answer of a 2xx status.
Json post_json(const OpenAiClient& client, std::string_view path, const Json& body) {
    HttpRequest request;
    request.url = endpoint(client.base_url, path);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + client.api_key}};
    request.body = dump_line(body);
    request.timeout = client.timeout;
    const HttpResponse response = http_post(request);
    if (response.status < 200 || response.status > 299) {
        throw ModelStatusError(error_status_text(SERVER, response, client.api_key), response.status);
    }
    // The label names the failure when the body is not JSON.
    return read_answer(response.body, "The model server's answer");
}

// The pointer points into `record`, so it is valid only while `record` lives. A non-object or a
// missing key gives null.
const Json* member(const Json& record, std::string_view key) {
    if (!record.is_object()) return nullptr;
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

bool has_type(const Json& item, std::string_view type) {
    const Json* t = member(item, "type");
    return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

std::string masked(std::string text, std::string_view secret) {
    // Short texts are placeholders, not keys; masking them would garble words.
    if (secret.size() < 8) return text;
    // The search resumes just past the inserted "***", so the mask is never searched again. For
    // example, "bad key abcdefgh" becomes "bad key ***".
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace

std::string error_status_text(std::string_view server, const HttpResponse& response, std::string_view secret) {
    char digits[24];
    // 24 characters hold any 64-bit status in decimal, so `to_chars` cannot run out of room.
    const auto end = std::to_chars(digits, digits + sizeof digits, response.status).ptr;
    std::string text(server);
    text += " answered ";
    text.append(digits, end);
    std::string message;
    Json body;
    try {
        // When the body does not parse, `body` stays null, `member` finds nothing, and the
        // sentence carries the status alone.
        body = read_answer(response.body, "The error answer");
    } catch (const std::runtime_error&) {
        // An error answer without a readable message still reports its status.
    }
    // Two error shapes are read: "error" as a string, or "error" as an object with a string
    // "message".
    if (const Json* error = member(body, "error")) {
        if (error->is_string()) {
            message = error->get<std::string>();
        } else if (const Json* inner = member(*error, "message"); inner && inner->is_string()) {
            message = inner->get<std::string>();
        }
    }
    // Trailing spaces and line breaks are trimmed so the punctuation check sees the real last
    // character. "Bad key.\n" keeps its own period.
    while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    if (message.empty()) return text + ".";
    // Only the server's message is masked; the prefix holds no secret. A 401 with "Incorrect key
    // abcdefgh1" reads "The model server answered 401: Incorrect key ***."
    text += ": " + masked(std::move(message), secret);
    const char last = text.back();
    if (last != '.' && last != '!' && last != '?') text += '.';
    return text;
}

std::string chat_completion(const OpenAiClient& client, std::string_view model, const Json& messages) {
    Json body = Json::object();
    body["model"] = std::string(model);
    body["messages"] = messages;
    const Json answer = post_json(client, "/chat/completions", body);
    const Json* choices = member(answer, "choices");
    // Only the first choice is read. A content that is null or not a string falls through to the
    // failure.
    if (choices && choices->is_array() && !choices->empty()) {
        const Json* message = member(choices->front(), "message");
        const Json* content = message ? member(*message, "content") : nullptr;
        if (content && content->is_string()) return content->get<std::string>();
    }
    throw std::runtime_error("The model server answered without any message text.");
}

std::string create_response(const OpenAiClient& client, std::string_view model, std::string_view input) {
    Json body = Json::object();
    body["model"] = std::string(model);
    body["input"] = std::string(input);
    const Json answer = post_json(client, "/responses", body);
    std::string text;
    const Json* output = member(answer, "output");
    // An answer without an output array gives "" rather than a failure. Items that are not
    // messages, and parts that are not "output_text", are skipped.
    if (!output || !output->is_array()) return text;
    for (const Json& item : *output) {
        if (!has_type(item, "message")) continue;
        const Json* content = member(item, "content");
        if (!content || !content->is_array()) continue;
        for (const Json& part : *content) {
            const Json* part_text = member(part, "text");
            if (has_type(part, "output_text") && part_text && part_text->is_string()) {
                text += part_text->get_ref<const std::string&>();
            }
        }
    }
    return text;
}

}  // namespace varnel
