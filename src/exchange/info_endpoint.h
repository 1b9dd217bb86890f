#pragma once
// The one client of the exchange's information endpoint: a question POSTed
// to {base}/info and the answer read as JSON. The market data client
// (market::info) and the order client's reads before an order both ask
// through here; each tells a failure in its own words (the order client's
// add that nothing was sent). Blocks until answered or failed (20 seconds at
// most); nothing is retried. Safe from many threads at once.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace varnel::exchange {

inline constexpr std::chrono::milliseconds INFO_TIMEOUT{20000};

// What a read from the exchange that answered with a server error (500 and
// above) tells the person: "The exchange is not answering (502). Try again in
// a minute; nothing was sent."
[[nodiscard]] std::string not_answering(long status);

// An answer came and cannot be used. what() is the market data client's
// sentence for it:
//   server_error  not_answering(status)
//   refused       any other status outside 2xx: "The exchange answered with
//                 status 429: {start of the answer, printable, 200 bytes}"
//                 ("The exchange answered with status 302." when it is empty)
//   not_text      "The exchange's answer is not valid UTF-8 text."
//   not_json      the JSON reader's sentence: "The exchange's answer is not
//                 valid JSON ({parser's description})." or "The exchange's
//                 answer is nested more than 64 levels deep."
class InfoFailure : public std::runtime_error {
public:
    enum class Kind { server_error, refused, not_text, not_json };
    InfoFailure(Kind kind, const std::string& sentence, std::string reader_sentence = {});
    [[nodiscard]] Kind kind() const { return kind_; }
    // For not_text and not_json: what the JSON reader said of the answer
    // (an answer that is not UTF-8 never parses).
    [[nodiscard]] const std::string& reader_sentence() const { return reader_sentence_; }

private:
    Kind kind_;
    std::string reader_sentence_;
};

// POSTs the question as one-line JSON to {base}/info, with the one header
// Content-Type: application/json and a time-out of INFO_TIMEOUT, and returns
// the parsed answer unchanged. A transport failure is http_post's own
// (HttpNoAnswer, "Could not reach {host}: ...") passed on unchanged; an answer
// that cannot be used throws InfoFailure.
[[nodiscard]] Json ask_info(std::string_view base, const Json& question);

}  // namespace varnel::exchange
