#pragma once
// Ethereum keys: Keccak-256, and a signing wallet made from a private key.
// Knows nothing of trading; the exchange's order client builds on it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnel {

using Hash32 = std::array<std::uint8_t, 32>;

// Keccak-256 with the original Keccak padding, as Ethereum uses it (not the
// FIPS SHA3-256 of the same size): keccak256("") starts c5d24601. Built on
// Nettle's Keccak-f[1600] permutation. Safe from any thread.
[[nodiscard]] Hash32 keccak256(std::span<const std::uint8_t> bytes);
[[nodiscard]] Hash32 keccak256(std::string_view bytes);

// "0x" followed by two lower-case hex digits per byte.
[[nodiscard]] std::string hex_0x(std::span<const std::uint8_t> bytes);

// The 20 bytes of an address written as 40 hex digits, either case, with or
// without 0x; nothing for anything else.
[[nodiscard]] std::optional<std::array<std::uint8_t, 20>> address_bytes(std::string_view address);

// An ECDSA signature over secp256k1 as Ethereum writes it: r and s as 32
// big-endian bytes each, v = 27 + recovery id (27 or 28).
struct Signature {
    Hash32 r{};
    Hash32 s{};
    int v = 0;
};

// A private key that signs. It cannot be copied; moving it leaves the source
// empty; the key bytes are wiped from memory when it is destroyed. All const
// members are safe from several threads at once.
class Wallet {
public:
    // 64 hexadecimal digits, either case, with or without a leading 0x or 0X,
    // nothing around them, naming a number from 1 to the curve order minus 1.
    // Anything else throws std::invalid_argument with
    //   "The private key is not usable: it must be 64 hexadecimal digits, with or without 0x in front."
    // or, for zero and numbers beyond the curve,
    //   "The private key is not usable: it is outside the range of Ethereum keys."
    // Neither text holds any part of what was given.
    [[nodiscard]] static Wallet from_hex(std::string_view key);

    Wallet(Wallet&& other) noexcept;
    Wallet& operator=(Wallet&& other) noexcept;
    Wallet(const Wallet&) = delete;
    Wallet& operator=(const Wallet&) = delete;
    ~Wallet();

    // "0x" + 40 lower-case hex digits: the last 20 bytes of the Keccak-256 of
    // the uncompressed public key (X then Y).
    [[nodiscard]] std::string address() const;

    // Signs a 32-byte digest as it stands (no prefix is added): RFC 6979
    // deterministic nonce, low s, v = 27 + recovery id, so the same digest
    // always gives the same signature.
    [[nodiscard]] Signature sign(const Hash32& digest) const;

private:
    Wallet() = default;
    void wipe() noexcept;

    std::array<std::uint8_t, 32> key_{};
    std::string address_;
};

}  // namespace varnel
