#pragma once
// The order client's two failures of its own, and how its sentences say that
// nothing was sent. Safe from any thread.
#include <optional>
#include <stdexcept>

#include "platform/json_text.h"
#include <string>
#include <string_view>

namespace varnel::exchange {

// A failure before anything was signed or sent.
class NothingSent : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The order left, and its answer was lost (the connection dropped, a status
// 5xx, an unreadable answer): the exchange may or may not have placed it.
class MaybeSent : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "{text without its final stop}. Nothing was sent."
[[nodiscard]] std::string nothing_sent(const std::string& text);

// The next step after an exchange's refusal that the person can mend, or
// nothing. "User or API Wallet 0x… does not exist." means the API wallet that
// signed is not approved for the account on `network`:
//   "This API wallet is not approved for your account on testnet: approve it
//    on the exchange's API page, then press Check again under Setup checks."
// Pure.
[[nodiscard]] std::optional<std::string> refusal_next_step(std::string_view exchange_words, std::string_view network);

// The exchange's words when its answer to an order refused it: the whole
// request's ({"status": "err", "response": words}), or the errors of its
// statuses when every status is one (joined by a space); nothing when the
// exchange took the order (filled or resting) or the answer has another
// shape. Pure.
[[nodiscard]] std::optional<std::string> refusal_words(const Json& answer);

// Throws NothingSent("The exchange's answer has an unexpected shape: {what}. Nothing was sent.").
[[noreturn]] void fail_order_shape(std::string_view what);

}  // namespace varnel::exchange
