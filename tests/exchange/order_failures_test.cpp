/*
 * Checks the two helpers that turn an exchange refusal into something a user can act on.
 * refusal_words digs the exchange's own text out of a parsed answer, whether the refusal is the
 * whole answer or one order's status. refusal_next_step turns recognised text into a follow-up
 * hint and returns nothing for text it does not recognise.
 */
#include "exchange/order_failures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnel::exchange {
namespace {

TEST(OrderFailures, AnUnknownSignerPointsToTheSetupCheckAndOtherRefusalsAddNothing) {
    // The hint names the network passed as the second argument, so the same refusal reads
    // differently on mainnet.
    EXPECT_EQ(refusal_next_step("User or API Wallet 0xabc0000000000000000000000000000000000def does not exist.",
                                "testnet"),
              "This API wallet is not approved for your account on testnet: approve it on the exchange's API page, "
              "then press Check again under Setup checks.");
    // The bare tail "does not exist" and the empty string also give nothing, so a match needs more
    // than that phrase.
    for (const char* words : {"Order must have minimum value of $10.", "Insufficient margin to place order.",
                              "does not exist", ""}) {
        EXPECT_EQ(refusal_next_step(words, "mainnet"), std::nullopt) << words;
    }
}

TEST(OrderFailures, TheExchangesWordsOfARefusalAreFoundInEitherShapeOfItsAnswer) {
    const struct {
        const char* answer;
        std::optional<std::string> words;
    } cases[] = {
        {R"({"status": "err", "response": "User or API Wallet 0xabc does not exist."})",
         "User or API Wallet 0xabc does not exist."},
        {R"({"status": "err", "response": {"why": 1}})", R"({"why": 1})"},
        {R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"error": "Insufficient margin to place order."}]}}})",
         "Insufficient margin to place order."},
        {R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"error": "A."}, {"error": "B."}]}}})",
         "A. B."},
        // Taken, wholly or in part: no refusal.
        {R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"filled": {"totalSz": "1", "avgPx": "2", "oid": 3}}]}}})",
         std::nullopt},
        {R"({"status": "ok", "response": {"type": "order", "data": {"statuses": [{"error": "A."}, {"resting": {"oid": 3}}]}}})",
         std::nullopt},
        {R"({"status": "ok", "response": {"type": "order", "data": {"statuses": []}}})", std::nullopt},
        {R"("odd")", std::nullopt},
    };
    // An err answer yields its response: a string as it stands, other JSON as text. An ok order
    // answer yields its status errors joined by one space. It yields nothing once any status shows
    // the order taken, nothing for an empty status list, and nothing for an answer that is not an
    // object.
    for (const auto& c : cases) EXPECT_EQ(refusal_words(Json::parse(c.answer)), c.words) << c.answer;
}

}  // namespace
}  // namespace varnel::exchange
