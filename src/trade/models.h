#pragma once
// Language models: `complete` sends one prompt to a model of one of four
// provider kinds, and `allow`, the second check, asks a model whether a typed
// plan may go ahead. Nothing is shared between calls: every function here is
// stateless and safe from any thread; each call blocks until the model has
// answered or the call has failed. No key is ever put into a failure text.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::models {

inline constexpr std::string_view SPACEXAI_URL = "https://api.x.ai/v1";
inline constexpr std::string_view SPACEXAI_MODEL = "grok-4.7";
inline constexpr std::string_view OLLAMA_URL = "http://127.0.0.1:11434/v1";
// Ollama ignores the key, but OpenAI-compatible clients must send one.
inline constexpr std::string_view OLLAMA_KEY = "ollama";
inline constexpr std::string_view CLAUDE_URL = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view CLAUDE_VERSION = "2023-06-01";
inline constexpr int CLAUDE_MAX_TOKENS = 800;
inline constexpr std::chrono::milliseconds MODEL_TIMEOUT{60000};

// The second check's key, which goes with its provider by the exact name:
// "spacexai" -> XAI_API_KEY / secret "xai", "claude" -> ANTHROPIC_API_KEY /
// "anthropic", any other -> VARNEL_CHECK_KEY / "check"; the environment
// variable first (store::secret).
[[nodiscard]] std::string check_key(const Json& secrets, std::string_view provider);

// The second check's answer; `reason` may be empty.
struct Verdict {
    bool allowed = false;
    std::string reason;
};

// The model's answer to one prompt. The provider name is lower-cased (ASCII,
// nothing trimmed); empty arguments count as absent. Checked before anything
// is sent, in this order, failing with std::runtime_error:
//   "" / "none":          "No model is set."
//   "spacexai", no key:   "Set XAI_API_KEY for SpaceXAI."
//   "claude", no key:     "Set ANTHROPIC_API_KEY."
//   "claude", no model:   "Set the Claude model id from your Anthropic account."
//   "own", no base/model: "Your model needs a base URL and a model name."
//   "own", no key:        "Set VARNEL_MODEL_KEY, or save a key in the app."
//   anything else:        "Unknown model provider: {lower-cased name}"
// Failures of the call itself (transport, error status, answer not JSON, no
// message text) are std::runtime_error with the client's sentence.
[[nodiscard]] std::string complete(std::string_view prompt, std::string_view provider,
                                   std::string_view model = {}, std::string_view base_url = {},
                                   std::string_view api_key = {});

// What stops `complete` before anything is sent, as the sentence it would
// fail with (the list above, Claude's missing model id included), or nothing
// when the settings let the call go out. Sends nothing; never fails.
[[nodiscard]] std::optional<std::string> setup_problem(std::string_view provider, std::string_view model = {},
                                                       std::string_view base_url = {},
                                                       std::string_view api_key = {});

// The second check on the plan exactly as typed. Reads the first "{" through
// the last "}" of the answer as JSON: allowed only when its "allow" is JSON
// true (any other value, the text "true" included, is no); the reason is its
// "reason" as text, a non-text as one-line JSON, "" when not given. An answer
// without such a stretch gives (no, "The second model did not return a clear
// yes or no."). Fails as `complete` does, and with std::runtime_error "The
// second model's answer has braces around text that is not valid JSON." when
// the stretch does not parse. An error status fails with the server's
// sentence and _status_next_step's ("The model server answered 500:
// overloaded. The check model is busy or failing: try again in a few
// minutes, or turn off auto mode and approve the trade yourself."). A model that gives no answer at all (no
// connection, time-out) fails with "The check model at {address} did not
// answer. Check its address in Settings, or turn off auto mode."; one that
// another user of this computer runs at a loopback address is sent nothing
// and fails with the HTTP client's HttpForeignListener ("The program
// listening at 127.0.0.1:11434 belongs to another user of this computer;
// Varnel sent it nothing.").
[[nodiscard]] Verdict allow(std::string_view text, std::string_view provider, std::string_view model = {},
                            std::string_view base_url = {}, std::string_view api_key = {});

// The next step after a check model's error status, appended to allow's
// failure: busy or failing (429, 5xx) says to try again later, a refused key
// (401, 403) to check the key, any other to check the settings; each also
// offers turning off auto mode. Pure.
[[nodiscard]] std::string _status_next_step(long status);

// A second model's no, with whose it is: "The second model (claude,
// claude-x) said no: {reason}." or "... said no." without a reason, and
// "The second model (own, m) did not return a clear yes or no." for an
// answer that was neither; the provider's default model is named when none
// is set. Pure.
[[nodiscard]] std::string veto(std::string_view provider, std::string_view model, std::string_view reason);

// Where a provider's calls go: its fixed address, or the base URL given.
[[nodiscard]] std::string _address_of(std::string_view provider, std::string_view base_url);

// One call to an OpenAI-compatible server at base_url: a chat completion with
// one user message, or with `responses` a response with the prompt as input.
// Fails as chat_completion / create_response in platform/openai_client.h.
[[nodiscard]] std::string _openai(std::string_view prompt, std::string_view base_url, std::string_view api_key,
                                  std::string_view model, bool responses = false);

// One call to Anthropic's Messages API (60 s); gives the "text" of every text
// part of the answer's content, joined with nothing between. An empty model
// fails first, with "Set the Claude model id from your Anthropic account.";
// an error status with "Anthropic's API answered {status}: {message}."; a
// body that is not JSON with "Anthropic's answer is not JSON."
[[nodiscard]] std::string _claude(std::string_view prompt, std::string_view api_key, std::string_view model);

}  // namespace varnel::models
