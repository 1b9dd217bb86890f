/*
 * Implements Ethereum-style hashing and signing. Keccak-256 is built by absorbing 136-byte blocks
 * into Nettle's permutation state. A Wallet parses a hex private key, checks it against secp256k1,
 * derives its address from the Keccak-256 of the public key, and signs digests into r, s and v.
 * Every secp256k1 call goes through one process-wide context made on first use. A wallet's address
 * also marks that it holds a key: only from_hex sets it, and it is cleared whenever the key bytes
 * are wiped.
 */
#include "platform/eth_key.h"

#include <nettle/sha3.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <string.h>  // explicit_bzero
#include <sys/random.h>

#include <cstring>
#include <optional>
#include <stdexcept>

namespace varnel {
namespace {

constexpr std::size_t KECCAK_RATE = 136;  // bytes absorbed per permutation for a 256-bit output

// Reads the block as 17 little-endian 64-bit lanes and XORs them into the first 17 of the state's
// 25 lanes before permuting. A block starting with bytes 01 02 and then zeros gives lane 0 the
// value 0x0201.
void absorb_block(sha3_state& state, const std::uint8_t* block) {
    for (std::size_t word = 0; word < KECCAK_RATE / 8; ++word) {
        std::uint64_t lane = 0;
        for (std::size_t byte = 0; byte < 8; ++byte) {
            lane |= static_cast<std::uint64_t>(block[word * 8 + byte]) << (8 * byte);
        }
        state.a[word] ^= lane;
    }
    sha3_permute(&state);
}

// Accepts either case. Anything outside 0-9, a-f and A-F gives nothing, and the callers then
// reject the whole input.
std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Strips one leading 0x or 0X only. A lone "0x" becomes empty and then fails the callers' length
// checks.
std::string_view without_0x(std::string_view hex) {
    if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
    return hex;
}

// One context for the whole process, randomised once against side channels
// and read-only afterwards, which makes it safe to share between threads.
const secp256k1_context* context() {
    // A function-local static is initialised once, even with concurrent first callers. If creation
    // throws, the next call tries again.
    static const secp256k1_context* const shared = [] {
        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        if (!ctx) throw std::runtime_error("The signing library could not be started.");
        unsigned char seed[32];
        std::size_t filled = 0;
        // getrandom may return fewer bytes than asked. The loop gives up on an error or a zero
        // return, and a partial seed then skips randomising.
        while (filled < sizeof seed) {
            const ssize_t n = ::getrandom(seed + filled, sizeof seed - filled, 0);
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        // Without fresh randomness the context still signs correctly, only
        // without the extra blinding.
        const bool blinded = filled == sizeof seed && secp256k1_context_randomize(ctx, seed) == 1;
        (void)blinded;
        // Wipes the seed so it does not linger on the stack.
        explicit_bzero(seed, sizeof seed);
        return ctx;
    }();
    return shared;
}

constexpr const char* NOT_HEX =
    "The private key is not usable: it must be 64 hexadecimal digits, with or without 0x in front.";
constexpr const char* OUT_OF_RANGE = "The private key is not usable: it is outside the range of Ethereum keys.";

}  // namespace

Hash32 keccak256(std::span<const std::uint8_t> bytes) {
    sha3_state state{};
    // Full blocks are absorbed straight from the input. The remainder, always under 136 bytes, is
    // copied into a zeroed block and padded.
    while (bytes.size() >= KECCAK_RATE) {
        absorb_block(state, bytes.data());
        bytes = bytes.subspan(KECCAK_RATE);
    }
    std::uint8_t last[KECCAK_RATE] = {};
    if (!bytes.empty()) std::memcpy(last, bytes.data(), bytes.size());
    // With 135 bytes left, both padding marks land on last[135], which becomes 0x81. With none
    // left, last[0] is 0x01 and last[135] is 0x80.
    last[bytes.size()] ^= 0x01;  // Keccak's own padding; SHA-3 would put 0x06 here
    last[KECCAK_RATE - 1] ^= 0x80;
    absorb_block(state, last);

    Hash32 out{};
    // Squeezes the first 32 bytes from lanes 0-3, low byte first: out[9] is bits 8-15 of lane 1.
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(state.a[i / 8] >> (8 * (i % 8)));
    }
    return out;
}

Hash32 keccak256(std::string_view bytes) {
    return keccak256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Writes the high nibble first, so 0xa5 becomes "a5"; an empty span gives just "0x".
std::string hex_0x(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + 2 * bytes.size());
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0f]);
    }
    return out;
}

std::optional<std::array<std::uint8_t, 20>> address_bytes(std::string_view address) {
    address = without_0x(address);
    // Needs exactly 40 digits after the prefix. 39 or 41 digits give nothing, as does any non-hex
    // character.
    if (address.size() != 40) return std::nullopt;
    std::array<std::uint8_t, 20> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto high = hex_digit(address[2 * i]);
        const auto low = hex_digit(address[2 * i + 1]);
        if (!high || !low) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return out;
}

Wallet Wallet::from_hex(std::string_view key) {
    key = without_0x(key);
    // The wallet exists before the checks so that, on a throw, its destructor wipes the key bytes
    // already parsed.
    Wallet wallet;
    if (key.size() != 64) throw std::invalid_argument(NOT_HEX);
    for (std::size_t i = 0; i < 32; ++i) {
        const auto high = hex_digit(key[2 * i]);
        const auto low = hex_digit(key[2 * i + 1]);
        if (!high || !low) throw std::invalid_argument(NOT_HEX);  // the wallet's destructor wipes what was read
        wallet.key_[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    const secp256k1_context* ctx = context();
    // Zero and values at or above the curve order fail here with OUT_OF_RANGE. A bad length or
    // character has already failed with NOT_HEX.
    if (!secp256k1_ec_seckey_verify(ctx, wallet.key_.data())) throw std::invalid_argument(OUT_OF_RANGE);

    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(ctx, &pub, wallet.key_.data())) throw std::invalid_argument(OUT_OF_RANGE);
    std::uint8_t uncompressed[65];
    std::size_t length = sizeof uncompressed;
    secp256k1_ec_pubkey_serialize(ctx, uncompressed, &length, &pub, SECP256K1_EC_UNCOMPRESSED);
    // The 65-byte serialisation is the 0x04 tag, then 32 bytes of X, then 32 bytes of Y.
    const Hash32 hash = keccak256(std::span<const std::uint8_t>(uncompressed + 1, 64));  // X and Y, not the 0x04 tag
    // subspan(12) keeps hash bytes 12 to 31, the last 20, giving a 42-character address.
    wallet.address_ = hex_0x(std::span(hash).subspan(12));
    return wallet;
}

// Copies the key, then wipes the source. The source's bytes are zeroed and its address emptied, so
// sign on it throws.
Wallet::Wallet(Wallet&& other) noexcept : key_(other.key_), address_(std::move(other.address_)) { other.wipe(); }

Wallet& Wallet::operator=(Wallet&& other) noexcept {
    if (this != &other) {
        key_ = other.key_;
        address_ = std::move(other.address_);
        other.wipe();
    }
    return *this;
}

Wallet::~Wallet() { wipe(); }

void Wallet::wipe() noexcept {
    // explicit_bzero, unlike memset, is never optimised away.
    explicit_bzero(key_.data(), key_.size());
    address_.clear();
}

std::string Wallet::address() const { return address_; }

Signature Wallet::sign(const Hash32& digest) const {
    // An empty address marks a wallet with no key, because from_hex always fills it.
    if (address_.empty()) throw std::logic_error("This wallet was moved away and holds no key.");
    const secp256k1_context* ctx = context();
    secp256k1_ecdsa_recoverable_signature raw;
    // No nonce function given: RFC 6979; the library always returns low s.
    if (!secp256k1_ecdsa_sign_recoverable(ctx, &raw, digest.data(), key_.data(), nullptr, nullptr)) {
        throw std::runtime_error("The signing library could not sign the digest.");
    }
    std::uint8_t compact[64];
    int recovery_id = 0;
    // The compact form is r then s, 32 big-endian bytes each. v is the recovery id plus 27, so id
    // 0 gives 27.
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact, &recovery_id, &raw);
    Signature signature;
    std::memcpy(signature.r.data(), compact, 32);
    std::memcpy(signature.s.data(), compact + 32, 32);
    signature.v = 27 + recovery_id;
    return signature;
}

}  // namespace varnel
