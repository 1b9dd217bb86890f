#pragma once
// A client for OpenAI-compatible model servers: one chat completion or one
// response per call, through the one HTTP layer. It sends only what it is
// given (no system message, temperature or token limit) and never retries.
// Every function here is stateless and safe from any thread.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json_text.h"

namespace varnel {

struct OpenAiClient {
    std::string base_url;  // the API root, e.g. https://host/v1; a final "/" is allowed
    std::string api_key;   // sent as "Authorization: Bearer {key}", never shown
    std::chrono::milliseconds timeout{60000};
};

// POST {base}/chat/completions with exactly {"model": model, "messages":
// messages}. Gives the text content of the first choice's message.
// Fails (std::runtime_error) with the transport's own sentence; on an error
// status (ModelStatusError) with "The model server answered {status}: {server's message}." or
// "The model server answered {status}."; on a body that is not JSON with
// "The model server's answer is not JSON."; and on an answer without a text
// content with "The model server answered without any message text."
[[nodiscard]] std::string chat_completion(const OpenAiClient& client, std::string_view model,
                                          const Json& messages);

// POST {base}/responses with exactly {"model": model, "input": input}. Gives
// the response's output text: the "output_text" parts of its message items,
// joined in order with nothing between ("" when there are none). Fails as
// chat_completion does, apart from the missing-text case.
[[nodiscard]] std::string create_response(const OpenAiClient& client, std::string_view model,
                                          std::string_view input);

// A model server that answered with an error status; what() is
// error_status_text's sentence.
class ModelStatusError : public std::runtime_error {
public:
    ModelStatusError(const std::string& sentence, long status) : std::runtime_error(sentence), status_(status) {}
    [[nodiscard]] long status() const noexcept { return status_; }

private:
    long status_;
};

// The failure text for an error status of a JSON API: "{server} answered
// {status}: {message}." when the body holds {"error": {"message": ...}} or
// {"error": "..."}, else "{server} answered {status}.". Any occurrence of
// `secret` in the server's message is masked, so a key echoed back by a
// server never reaches the person's screen.
[[nodiscard]] std::string error_status_text(std::string_view server, const HttpResponse& response,
                                            std::string_view secret);

}  // namespace varnel
