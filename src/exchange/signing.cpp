/*
 * Signs an action for the exchange in three steps. action_hash packs the action with its nonce, a
 * vault flag and an optional expiry, and hashes the result. agent_digest wraps that hash as an
 * EIP-712 Agent message under a domain separator. signed_body signs the digest with the wallet and
 * lays out the POST body. The domain separator and the Agent type hash are function-local statics,
 * built on first use and then shared.
 */
#include "exchange/signing.h"

#include <stdexcept>

#include "exchange/wire.h"

namespace varnel::exchange {
namespace {

// Always 8 bytes, most significant first, so a nonce of 258 appends 00 00 00 00 00 00 01 02.
void append_big_endian(std::string& out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string as_bytes(const Hash32& hash) {
    return std::string(reinterpret_cast<const char*>(hash.data()), hash.size());
}

// The parts of the EIP-712 digest that never change.
const std::string& domain_separator() {
    // EIP-712 hashStruct of the domain: the type hash, each string field as its own Keccak-256,
    // chainId as a 32-byte big-endian uint256 (1337 fits in its last two bytes) and the address
    // left-padded to 32 bytes.
    static const std::string separator = [] {
        std::string encoded =
            as_bytes(keccak256("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)"));
        encoded += as_bytes(keccak256("Exchange"));
        encoded += as_bytes(keccak256("1"));
        std::string chain(32, '\0');
        chain[30] = static_cast<char>(1337 >> 8);
        chain[31] = static_cast<char>(1337 & 0xff);
        encoded += chain;
        encoded += std::string(32, '\0');  // verifyingContract: the zero address
        return as_bytes(keccak256(encoded));
    }();
    return separator;
}

const std::string& agent_type_hash() {
    static const std::string hash = as_bytes(keccak256("Agent(string source,bytes32 connectionId)"));
    return hash;
}

}  // namespace

Hash32 action_hash(const Json& action, std::uint64_t nonce, std::optional<std::string_view> vault,
                   std::optional<std::uint64_t> expires_after) {
    std::string preimage = msgpack_bytes(action);
    append_big_endian(preimage, nonce);
    if (vault) {
        const auto bytes = address_bytes(*vault);
        // Checked before any vault byte is appended, so a bad address throws and no hash comes
        // out.
        if (!bytes) throw std::invalid_argument("A vault address must be 40 hexadecimal digits.");
        preimage.push_back('\x01');
        preimage.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    } else {
        preimage.push_back('\x00');
    }
    if (expires_after) {
        // The 0x00 marker and the 8 bytes come only with an expiry; without one nothing is
        // appended.
        preimage.push_back('\x00');
        append_big_endian(preimage, *expires_after);
    }
    return keccak256(preimage);
}

Hash32 agent_digest(const Hash32& connection_id, bool mainnet) {
    // The Agent struct: its type hash, the source string hashed as EIP-712 encodes a string, and
    // the connection id taken as a bytes32, unhashed.
    const std::string agent = agent_type_hash() + as_bytes(keccak256(mainnet ? "a" : "b")) + as_bytes(connection_id);
    // The length 2 makes the constructor take both prefix bytes exactly.
    const std::string message = std::string("\x19\x01", 2) + domain_separator() + as_bytes(keccak256(agent));
    return keccak256(message);
}

std::string signed_body(const Wallet& wallet, const Json& action, std::uint64_t nonce, bool mainnet,
                        std::optional<std::uint64_t> expires_after) {
    // Hashed with no vault, matching the null vaultAddress below; the same expires_after goes into
    // the hash and into "expiresAfter", so the body carries what the wallet signed.
    const Signature signature =
        wallet.sign(agent_digest(action_hash(action, nonce, std::nullopt, expires_after), mainnet));
    Json body = Json::object();
    body["action"] = action;
    body["nonce"] = nonce;
    body["signature"] = Json{{"r", hex_0x(signature.r)}, {"s", hex_0x(signature.s)}, {"v", signature.v}};
    body["vaultAddress"] = nullptr;
    body["expiresAfter"] = expires_after ? Json(*expires_after) : Json(nullptr);
    return body.dump();
}

}  // namespace varnel::exchange
