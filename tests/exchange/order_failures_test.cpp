#include "exchange/order_failures.h"

#include <gtest/gtest.h>

namespace varnel::exchange {
namespace {

TEST(OrderFailures, AnUnknownSignerPointsToTheSetupCheckAndOtherRefusalsAddNothing) {
    EXPECT_EQ(refusal_next_step("User or API Wallet 0xabc0000000000000000000000000000000000def does not exist.",
                                "testnet"),
              "This API wallet is not approved for your account on testnet: approve it on the exchange's API page, "
              "then press Check again under Setup checks.");
    for (const char* words : {"Order must have minimum value of $10.", "Insufficient margin to place order.",
                              "does not exist", ""}) {
        EXPECT_EQ(refusal_next_step(words, "mainnet"), std::nullopt) << words;
    }
}

}  // namespace
}  // namespace varnel::exchange
