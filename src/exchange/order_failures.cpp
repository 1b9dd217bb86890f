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

void fail_order_shape(std::string_view what) { throw NothingSent(market::shape_sentence(what) + " Nothing was sent."); }

}  // namespace varnel::exchange
