#pragma once
// The order broker: market orders for the configured account, signed with the
// API wallet key. Holds no state; each call builds its own order client on the
// calling thread and blocks until the exchange has answered or the call failed.
#include <optional>
#include <string_view>

#include "errors.h"
#include "platform/json_text.h"

namespace varnel::broker {

// NotReady (errors.h) is the failure that means nothing was sent.

// The order client for this configuration and key (network rule: exactly
// "testnet" is the testnet, anything else, an empty or absent name excepted,
// is mainnet). Throws NotReady("Add an API wallet key and your account
// address. Nothing was sent.") when the secrets' api_wallet_key or the trimmed
// account_address is empty, before anything else is touched; a key that is
// not a private key throws a sentence that holds no part of it.
// (Declared in broker.cpp's own terms; see _exchange there.)

// Opens (or adds to) a position: buys for side "long", sells otherwise, the
// proposal's size at market with 1% slippage. Returns the exchange's answer
// unchanged. Throws NotReady as above, and a sentence for a missing size or
// a failure of the order client.
[[nodiscard]] Json send_open(const Json& config, const Json& secrets, const Json& proposal);

// Closes the position in `coin` of the configured account, reduce-only: the
// given size when it is given and not zero, else `fraction` of the whole
// position as read now (1.0: all of it), cut to the market's size decimals.
// Throws NotReady("No open {coin} position on {network} to close. Nothing was
// sent.") when there is none, and a sentence, nothing sent, when the size
// cuts to zero.
[[nodiscard]] Json send_close(const Json& config, const Json& secrets, std::string_view coin,
                              std::optional<double> size, double fraction = 1.0);

}  // namespace varnel::broker
