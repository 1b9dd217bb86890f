// Ethereum keys: Keccak-256 against known values, addresses of known keys,
// signatures, and keys that are refused without being repeated.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/eth_key.h"

namespace varnel::eth_key_test {
namespace {

// hex_0x prints lowercase digits after a 0x prefix, so each expected digest is written that way
// and a mismatch shows both full strings.
TEST(Keccak, MatchesKnownValuesAcrossTheBlockEdge) {
    // With empty input the only block absorbed is made of padding alone, so this case checks the
    // padding with no message byte before it.
    EXPECT_EQ(hex_0x(keccak256("")), "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    EXPECT_EQ(hex_0x(keccak256("hello")), "0x1c8aff950685c2ed4bc3174f3472287b56d9517b9c948127319a09a7a36deac8");
    EXPECT_EQ(hex_0x(keccak256("Exchange")), "0xddd112a261429abc594f5771eb08d7fa47bff456b2e5f1a47907b78573e33d96");
    EXPECT_EQ(hex_0x(keccak256("Agent(string source,bytes32 connectionId)")),
              "0x26f05c2f7239b6983075e58321292d77b3aa173d19b27257ac96ab362570f508");
    // One byte short of a block, a whole block and one byte more: the padding
    // lands in the last byte, in a block of its own, and after a full block.
    const std::vector<std::pair<std::size_t, const char*>> lengths = {
        {135, "0x34367dc248bbd832f4e3e69dfaac2f92638bd0bbd18f2912ba4ef454919cf446"},
        {136, "0xa6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e"},
        {137, "0xd869f639c7046b4929fc92a4d988a8b22c55fbadb802c0c66ebcd484f1915f39"},
    };
    // The length is streamed on failure, so a failing case names which side of the block edge
    // broke.
    for (const auto& [length, expected] : lengths) {
        // std::string(length, 'a') builds a run of that many 'a' bytes; 136 of them fill exactly
        // one block of Keccak-256, whose rate is 136 bytes.
        EXPECT_EQ(hex_0x(keccak256(std::string(length, 'a'))), expected) << length;
    }
}

TEST(Wallet, GivesTheAddressOfKnownKeysInAnySpelling) {
    struct Case {
        const char* key;
        const char* address;
    };
    // The first two keys differ only by the 0x prefix, and the next two only by the case of the
    // prefix and the digits, so from_hex must ignore both while address() always prints lowercase.
    const std::vector<Case> cases = {
        {"0x0123456789012345678901234567890123456789012345678901234567890123",
         "0x14791697260e4c9a71f18484c9f997b308e59325"},
        {"0123456789012345678901234567890123456789012345678901234567890123",
         "0x14791697260e4c9a71f18484c9f997b308e59325"},
        {"0x822e9959e022b78423eb653a62ea0020cd283e71a2a8133a6ff2aeffaf373cff",
         "0xe5ca49fb3bd9a581f0d1ef9cb5d7177da08bf901"},
        {"0X822E9959E022B78423EB653A62EA0020CD283E71A2A8133A6FF2AEFFAF373CFF",
         "0xe5ca49fb3bd9a581f0d1ef9cb5d7177da08bf901"},
        {"0x0000000000000000000000000000000000000000000000000000000000000001",
         "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
    };
    // Each case parses its own Wallet, and the key is streamed so a failing case names its input.
    for (const auto& c : cases) EXPECT_EQ(Wallet::from_hex(c.key).address(), c.address) << c.key;
}

TEST(Address, ReadsFortyHexDigitsAndNothingElse) {
    // The trailing uppercase letters are still read, and the bytes print back in lowercase.
    const auto bytes = address_bytes("0x1719884eb866cb12b2287399b15f7db5e7d775EA");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(hex_0x(*bytes), "0x1719884eb866cb12b2287399b15f7db5e7d775ea");
    // Without the 0x prefix the same forty digits are still read.
    EXPECT_TRUE(address_bytes("1719884eb866cb12b2287399b15f7db5e7d775ea"));
    // The refused inputs are the empty string, the prefix alone, 39 digits, 41 digits, a 'g' in
    // the last place and a leading space, so nothing is trimmed and no partial read is kept.
    for (const char* bad : {"", "0x", "0x1719884eb866cb12b2287399b15f7db5e7d775e",
                            "0x1719884eb866cb12b2287399b15f7db5e7d775eaa", "0x1719884eb866cb12b2287399b15f7db5e7d775eg",
                            " 0x1719884eb866cb12b2287399b15f7db5e7d775ea"}) {
        EXPECT_FALSE(address_bytes(bad)) << bad;
    }
}

TEST(Wallet, SignsDeterministicallyWithLowSAndEthereumsV) {
    const Wallet wallet = Wallet::from_hex("0x0123456789012345678901234567890123456789012345678901234567890123");
    const Signature first = wallet.sign(keccak256("hello"));
    // The fixed r and s pin one exact signature; low S means s is at most half the curve order.
    EXPECT_EQ(hex_0x(first.r), "0x8b2c90f1e8a95316af43dbd0f430841488be1f9d302f23dc89221cc677b7ea76");
    EXPECT_EQ(hex_0x(first.s), "0x3c2c8dfcd6f6d0f6254bb76210ab8a180d21dcc4403b49c7ddf01fcd4654b232");
    // Ethereum's v is 27 or 28, so 28 means a recovery id of 1.
    EXPECT_EQ(first.v, 28);
    // A second signature over the same digest must match in r and s, which shows that no random
    // nonce enters the signature.
    const Signature again = wallet.sign(keccak256("hello"));
    EXPECT_EQ(again.r, first.r);
    EXPECT_EQ(again.s, first.s);
}

TEST(Wallet, AMovedWalletLeavesNoKeyBehind) {
    Wallet first = Wallet::from_hex("0x0123456789012345678901234567890123456789012345678901234567890123");
    Wallet second = std::move(first);
    EXPECT_EQ(second.address(), "0x14791697260e4c9a71f18484c9f997b308e59325");
    EXPECT_EQ(first.address(), "");  // NOLINT(bugprone-use-after-move): the point of the test
    // A moved-from wallet has no key, so sign throws std::logic_error instead of producing a
    // signature.
    EXPECT_THROW((void)first.sign(keccak256("hello")), std::logic_error);
}

TEST(Wallet, RefusesWhatIsNotAKeyWithoutRepeatingAnyOfIt) {
    // A refused key may produce only these two fixed texts: one for the shape of the input and one
    // for its range.
    const std::string NOT_HEX =
        "The private key is not usable: it must be 64 hexadecimal digits, with or without 0x in front.";
    const std::string OUT_OF_RANGE = "The private key is not usable: it is outside the range of Ethereum keys.";
    struct Case {
        std::string key;
        std::string message;
    };
    const std::vector<Case> cases = {
        // wrong length
        {"", NOT_HEX},
        {"0x", NOT_HEX},
        {"0x1234abcd", NOT_HEX},
        {"0x0123456789012345678901234567890123456789012345678901234567890123ab", NOT_HEX},
        // not hexadecimal, or something around it
        {"0x0123456789012345678901234567890123456789012345678901234567890g23", NOT_HEX},
        {" 0x0123456789012345678901234567890123456789012345678901234567890123", NOT_HEX},
        {"0x0123456789012345678901234567890123456789012345678901234567890123\n", NOT_HEX},
        {"0x 123456789012345678901234567890123456789012345678901234567890123", NOT_HEX},
        {"00x123456789012345678901234567890123456789012345678901234567890123", NOT_HEX},
        {"my seed phrase goes here and it is long enough to be sixty-four", NOT_HEX},
        // hexadecimal but not a key on the curve: zero, the order, beyond it
        {"0x0000000000000000000000000000000000000000000000000000000000000000", OUT_OF_RANGE},
        {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", OUT_OF_RANGE},
        {"0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", OUT_OF_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // If from_hex returns, the case fails with "accepted"; any exception other than
        // invalid_argument escapes the catch and fails the test.
        try {
            (void)Wallet::from_hex(c.key);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string text = e.what();
            EXPECT_EQ(text, c.message);
            // No four characters of the key in a row appear in the message.
            for (std::size_t i = 0; i + 4 <= c.key.size(); ++i) {
                const std::string piece = c.key.substr(i, 4);
                // Only windows made wholly of hex digits and 'x' are checked, so one like "0x01"
                // is searched for while windows holding spaces or words from the sentence-like
                // input are skipped.
                if (piece.find_first_not_of("0123456789abcdefABCDEFx") == std::string::npos) {
                    EXPECT_EQ(text.find(piece), std::string::npos) << piece;
                }
            }
        }
    }
}

}  // namespace
}  // namespace varnel::eth_key_test
