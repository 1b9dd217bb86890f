/*
 * Builds the sentences shown when an order is refused or cannot be sent. nothing_sent and
 * fail_order_shape add "Nothing was sent." to a text, refusal_words pulls the exchange's own words
 * from an answer, and refusal_next_step turns one known refusal into advice.
 */
#include "exchange/order_failures.h"

#include "exchange/answer_fields.h"
#include "platform/text.h"

namespace varnel::exchange {

std::string nothing_sent(const std::string& text) { return without_final_stop(text) + ". Nothing was sent."; }

std::optional<std::string> refusal_next_step(std::string_view exchange_words, std::string_view network) {
    // The exchange's words for a signer it has no record of, with the address between.
    const bool unknown_signer = exchange_words.find("User or API Wallet") != std::string_view::npos &&
                                exchange_words.find("does not exist") != std::string_view::npos;
    if (!unknown_signer) return std::nullopt;
    return "This API wallet is not approved for your account on " + std::string(network) +
           ": approve it on the exchange's API page, then press Check again under Setup checks.";
}

std::optional<std::string> refusal_words(const Json& answer) {
    // A top-level "err" status takes the response as the words, and any response that is not a
    // text is dumped as one-line JSON.
    if (member_of(answer, "status") == "err") {
        const Json& said = member_of(answer, "response");
        return said.is_string() ? said.get<std::string>() : dump_line(said);
    }
    const Json& statuses = member_of(member_of(member_of(answer, "response"), "data"), "statuses");
    if (!statuses.is_array() || statuses.empty()) return std::nullopt;
    std::string words;
    for (const Json& status : statuses) {
        // Any status without an error, as when one order rests and another is refused, makes the
        // whole answer count as no refusal.
        if (!status.is_object() || !status.contains("error")) return std::nullopt;
        const Json& error = status["error"];
        // Several errors are joined with single spaces in status order.
        words += (words.empty() ? "" : " ") + (error.is_string() ? error.get<std::string>() : dump_line(error));
    }
    return words;
}

void fail_order_shape(std::string_view what) { throw NothingSent(market::shape_sentence(what) + " Nothing was sent."); }

}  // namespace varnel::exchange
