#pragma once
// How an action is signed for the exchange by an API wallet: the action's
// hash (its "connection id"), the EIP-712 digest of the phantom agent that
// carries it, and the JSON body that POSTs the signed action to /exchange.
// Built on platform/eth_key (Keccak-256 and secp256k1). Pure functions; safe
// from any thread. Every byte layout here is checked against the exchange's
// published signing vectors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/eth_key.h"
#include "platform/json_text.h"

namespace varnel::exchange {

// The action's hash ("connection id"): Keccak-256 of its MessagePack, the
// nonce as 8 big-endian bytes, 0x00 or 0x01 and the vault's 20 bytes, and,
// only when given, 0x00 and expires_after as 8 big-endian bytes. A vault that
// is not 40 hex digits (0x optional) throws std::invalid_argument.
[[nodiscard]] Hash32 action_hash(const Json& action, std::uint64_t nonce,
                                 std::optional<std::string_view> vault = std::nullopt,
                                 std::optional<std::uint64_t> expires_after = std::nullopt);

// The EIP-712 digest of the phantom agent {source: "a" on mainnet, "b"
// otherwise; connectionId} in the domain Exchange / 1 / chain 1337 / address 0.
[[nodiscard]] Hash32 agent_digest(const Hash32& connection_id, bool mainnet);

// The JSON text POSTed to /exchange for an action signed by the wallet:
// {"action":...,"nonce":N,"signature":{"r":"0x..","s":"0x..","v":27|28},
//  "vaultAddress":null,"expiresAfter":null}, compact, r and s 64 hex digits.
// With expires_after, the hash carries it and "expiresAfter" is that number.
[[nodiscard]] std::string signed_body(const Wallet& wallet, const Json& action, std::uint64_t nonce, bool mainnet,
                                      std::optional<std::uint64_t> expires_after = std::nullopt);

}  // namespace varnel::exchange
