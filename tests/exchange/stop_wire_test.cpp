// The stop on the exchange and its cancel as they go on the wire: built by
// the order client's own pieces, they must hash and sign exactly as the fact
// sheet's vectors; and the account's open orders as the exchange lists them.
#include <gtest/gtest.h>

#include <string>

#include "exchange/open_orders.h"
#include "exchange/signing.h"
#include "exchange/wire.h"
#include "platform/eth_key.h"

namespace varnel::stop_wire_test {
namespace {

// The signing key the fact sheet's signature vectors were made with; each r, s and v expected
// below holds only for this key.
const std::string KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";

// Built through the same price_wire, slippage_price and size_wire calls the order client uses, so
// a change in any of them shows up as a mismatch with the vector action.
exchange::Order vector_stop() {
    exchange::Order order;
    order.asset = 0;
    order.is_buy = false;
    order.trigger = exchange::price_wire(59000, 5);
    // The limit price is the slippage bound past the trigger, not the trigger itself; for this
    // sell at 59000 it comes to 53100, the "p" in the expected action.
    order.price = exchange::price_wire(exchange::slippage_price(59000, false, exchange::STOP_SLIPPAGE, 5), 5);
    order.size = exchange::size_wire(0.01, 5);
    order.reduce_only = true;
    order.cloid = "0x000000000000000000000000000000cd";
    return order;
}

TEST(StopWire, TheStopMarketOrderIsTheVectorsActionAndSignsAsIt) {
    const Json action = exchange::order_action(vector_stop());
    // The serialized action is compared as text, so key order, the "p" and "s" strings and the
    // nested trigger object must match byte for byte before the signatures can.
    EXPECT_EQ(action.dump(),
              R"({"type":"order","orders":[{"a":0,"b":false,"p":"53100","s":"0.01","r":true,"t":{"trigger":{"isMarket":true,"triggerPx":"59000","tpsl":"sl"}},"c":"0x000000000000000000000000000000cd"}],"grouping":"na"})");
    const Wallet wallet = Wallet::from_hex(KEY);
    const Json plain = Json::parse(exchange::signed_body(wallet, action, 1700000000000, true));
    EXPECT_EQ(plain["signature"]["r"], "0x5e3a68aebb495860ebfe6babe4939670d8e25e7982ed2b065d1fc767297fc3d7");
    EXPECT_EQ(plain["signature"]["s"], "0x58bb7adde65bf2518403e16ad9be59b2deda14ecf7915f16d279c075ce2b860a");
    EXPECT_EQ(plain["signature"]["v"], 28);
    // Same action, key and nonce with an expiry added: r and s both change, so the expiry enters
    // what is signed, and the body carries it as expiresAfter.
    const Json expiring = Json::parse(exchange::signed_body(wallet, action, 1700000000000, false, 1700000030000ull));
    EXPECT_EQ(expiring["signature"]["r"], "0x1ae3709708ad076971de82d593a7c94f349228be328e64f7ba0ecf38048b29fc");
    EXPECT_EQ(expiring["signature"]["s"], "0x4b5e37d6844e677c996c11848ca518f632d9ddd70cb6ff18ca2b999d6dd8b0be");
    EXPECT_EQ(expiring["expiresAfter"], 1700000030000ull);
}

TEST(StopWire, TheCancelByClientOrderIdIsTheVectorsCompleteBody) {
    // The whole body is compared, including the null vaultAddress and expiresAfter that a body
    // without an expiry still carries.
    const Json action = exchange::cancel_by_cloid_action(0, "0x000000000000000000000000000000ab");
    EXPECT_EQ(exchange::signed_body(Wallet::from_hex(KEY), action, 1700000000000, true),
              R"({"action":{"type":"cancelByCloid","cancels":[{"asset":0,"cloid":"0x000000000000000000000000000000ab"}]},"nonce":1700000000000,"signature":{"r":"0x051bc2fd49cca9eaafa304764d661be15ebef4073e7b23b19182a054a1adad61","s":"0x4d58265a8b35c547137e0d6ae6a67cb0461fde5804e0031eb6776f753321f0bd","v":27},"vaultAddress":null,"expiresAfter":null})");
}

TEST(StopWire, PricesRoundToTheMarketsStepsAndTheStopsBoundLiesBeyondItsTrigger) {
    struct Case {
        double price;
        int sz_decimals;
        double rounded;
    };
    // Each expectation keeps five significant figures within 6 minus sz_decimals decimals:
    // 0.0123456 gives 0.012346 at 0 size decimals but only 0.0123 at 2.
    const Case cases[] = {
        {58500, 5, 58500},       {58512.7, 5, 58513},   {1803.456, 4, 1803.5},
        {9.123456, 2, 9.1235},   {0.0123456, 0, 0.012346}, {0.0123456, 2, 0.0123},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(exchange::round_price(c.price, c.sz_decimals), c.rounded) << c.price;
    }
    // The expectations put a sell's bound a tenth under its trigger (59000 to 53100) and a buy's a
    // tenth over it (61000 to 67100).
    EXPECT_EQ(exchange::slippage_price(59000, false, exchange::STOP_SLIPPAGE, 5), 53100);
    EXPECT_EQ(exchange::slippage_price(61000, true, exchange::STOP_SLIPPAGE, 5), 67100);
}

TEST(OpenOrders, TheRecordedAnswerReadsWithItsTriggerAndChildrenOnce) {
    // Five entries: a stop, a plain order carrying a child, that same child again at the top
    // level, an entry without an oid, and a bare string.
    const Json answer = Json::parse(R"([
      {"children":[],"coin":"INJ","isPositionTpsl":false,"isTrigger":true,"limitPx":"9.1954","oid":3184595906,
       "orderType":"Stop Market","origSz":"12.5","reduceOnly":true,"side":"A","sz":"12.5","tif":null,
       "timestamp":1700126022555,"triggerCondition":"Price below 9.995","triggerPx":"9.995",
       "cloid":"0x000000000000000000000000000000CD"},
      {"children":[{"coin":"BTC","oid":7,"side":"B","sz":"0.01","isTrigger":true,"triggerPx":"61000.0","reduceOnly":true}],
       "coin":"BTC","isTrigger":false,"limitPx":"60000.0","oid":6,"side":"A","sz":"0.01","triggerPx":"0.0","cloid":null},
      {"coin":"BTC","oid":7,"side":"B","sz":"0.01","isTrigger":true,"triggerPx":"61000.0","reduceOnly":true},
      {"coin":"BTC","side":"B","sz":"0.01"},
      "not an order"
    ])");
    const auto orders = exchange::open_orders_of(answer);
    // Three survive: the entry without an oid and the string are dropped, and order 7 is read once
    // although it is both a child of order 6 and a top-level entry.
    ASSERT_EQ(orders.size(), 3u);
    EXPECT_EQ(orders[0].coin, "INJ");
    EXPECT_EQ(orders[0].oid, 3184595906u);
    EXPECT_EQ(orders[0].cloid, "0x000000000000000000000000000000cd") << "client order ids compare in lower case";
    EXPECT_FALSE(orders[0].is_buy);
    EXPECT_DOUBLE_EQ(orders[0].size, 12.5);
    EXPECT_EQ(orders[0].trigger, 9.995);
    EXPECT_TRUE(orders[0].reduce_only);
    // This holds even though the answer gives it a triggerPx of "0.0".
    EXPECT_EQ(orders[1].trigger, std::nullopt) << "a plain order has no trigger";
    EXPECT_EQ(orders[2].oid, 7u);
    EXPECT_TRUE(orders[2].is_buy);
    EXPECT_EQ(orders[2].trigger, 61000.0);

    // The lookup is by the lowercased cloid, so the answer's upper-case form is still found.
    EXPECT_EQ(exchange::order_with_cloid(orders, "0x000000000000000000000000000000cd")->oid, 3184595906u);
    EXPECT_FALSE(exchange::order_with_cloid(orders, "").has_value());
    // An answer that is an object rather than a list is refused with an exception, not read as
    // having no open orders.
    EXPECT_THROW((void)exchange::open_orders_of(Json::object()), std::runtime_error);
}

}  // namespace
}  // namespace varnel::stop_wire_test
