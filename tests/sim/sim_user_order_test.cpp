// The account owner's own holding and resting orders beside a client's trades, at both
// ends of the token prices the bot meets (0.0001 and 500 USDT): locks, fills, the price
// stream's text and the ledger as the control interface reads it back.

#include <string>

#include "sim_test_support.h"

namespace alpha::sim::testing {
namespace {

class SimUserOrderTest : public SimTest {};

struct PriceCase {
  const char* price;
  const char* price_text;  // "p" of the public stream
  const char* holding;     // worth 30 USDT
  const char* user_sell_qty;
  const char* user_sell_price;  // far above the market
  const char* user_buy_qty;     // 20 USDT far below the market
  const char* user_buy_price;
  const char* client_qty;  // 10 USDT at the price
  const char* client_net;  // what the buy credits, less the commission in the token
};

TEST_F(SimUserOrderTest, OwnOrdersRestBesideAClientsTradesAtBothEndsOfThePriceRange) {
  const PriceCase cases[] = {
      {"0.0001", "0.00010000", "300000", "100000", "0.0005", "1000000", "0.00002", "100000",
       "99900"},
      {"500", "500.00000000", "0.06", "0.02", "2500", "0.2", "100", "0.02", "0.01998"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.price);
    sim_ = std::make_unique<Simulator>(options());
    ASSERT_TRUE(sim_->start());
    const Decimal price(k.price);
    auto trades = public_stream();
    sim_->set_price(kTokenA, price);
    EXPECT_EQ(next_json(*trades)["data"]["p"], k.price_text);
    sim_->set_token_balance(kTokenA, Decimal(k.holding));

    // One order in-process, one through the control endpoint.
    std::string error;
    auto sell = sim_->place_user_order(kTokenA, "SELL", Decimal(k.user_sell_price),
                                       Decimal(k.user_sell_qty), &error);
    ASSERT_TRUE(sell.has_value()) << error;
    auto placed = sim_->direct_request("POST", "/__sim/order",
                                       std::string(R"({"base_asset":"ALPHA_101","side":"BUY",)") +
                                           R"("price":")" + k.user_buy_price + R"(","quantity":")" +
                                           k.user_buy_qty + R"("})");
    ASSERT_EQ(placed.status, 200) << placed.body;
    auto buy = placed.json().value()["order_id"].get<std::int64_t>();

    auto l = sim_->ledger();
    EXPECT_EQ(l.tokens[kTokenA].locked, Decimal(k.user_sell_qty));
    EXPECT_EQ(l.tokens[kTokenA].amount(), Decimal(k.holding));
    EXPECT_EQ(l.usdt.locked, Decimal(20));
    ASSERT_EQ(l.open_orders().size(), 2u);
    EXPECT_TRUE(l.order(*sell)->user);
    EXPECT_EQ(l.order(buy)->price, Decimal(k.user_buy_price));
    auto listed = sim_->direct_request(
        "GET", "/bapi/defi/v1/private/alpha-trade/order/get-open-order", {}, session());
    EXPECT_EQ(listed.json().value()["data"].size(), 2u);
    auto read_back = sim_->direct_request("GET", "/__sim/ledger").json().value();
    EXPECT_EQ(read_back["orders"][0]["user"], true);
    EXPECT_EQ(Decimal(read_back["orders"][1]["quantity"].get<std::string>()),
              Decimal(k.user_buy_qty));

    // A client's buy and sell of 10 USDT fill at the last price; the owner's orders
    // stay open even when the market passes them.
    place("BUY", k.client_qty, k.price);
    EXPECT_EQ(sim_->ledger().tokens[kTokenA].amount(), Decimal(k.holding) + Decimal(k.client_net));
    sim_->set_price(kTokenA, Decimal(k.user_sell_price) * Decimal(2));
    sim_->set_price(kTokenA, Decimal(k.user_buy_price) / Decimal(2));
    sim_->set_price(kTokenA, price);
    place("SELL", k.client_net, k.price);
    l = sim_->ledger();
    EXPECT_EQ(l.usdt.amount(), Decimal("999.98001"));  // 10 out, 9.99 less 0.1 % back
    EXPECT_EQ(l.tokens[kTokenA].amount(), Decimal(k.holding));
    EXPECT_EQ(l.order(*sell)->status, "NEW");
    EXPECT_EQ(l.order(buy)->status, "NEW");
    EXPECT_EQ(l.order(buy)->filled, Decimal(0));

    // Cancelled, they give their locks back exactly.
    EXPECT_TRUE(sim_->exchange_cancel(*sell));
    EXPECT_TRUE(sim_->exchange_cancel(buy));
    l = sim_->ledger();
    EXPECT_EQ(l.usdt.free, Decimal("999.98001"));
    EXPECT_EQ(l.tokens[kTokenA].free, Decimal(k.holding));
    EXPECT_TRUE(l.usdt.locked.is_zero());
    EXPECT_TRUE(l.tokens[kTokenA].locked.is_zero());
  }
}

TEST_F(SimUserOrderTest, RefusedLikeAClientsOrder) {
  sim_->set_token_balance(kTokenA, Decimal(100));
  struct Case {
    const char* asset;
    const char* side;
    const char* price;
    const char* qty;
    const char* error;
  } cases[] = {
      {"ALPHA_999", "SELL", "1", "1", "unknown token: ALPHA_999"},
      {kTokenA, "HOLD", "1", "1", "side must be BUY or SELL"},
      {kTokenA, "SELL", "1", "100.01", "余额不足"},
      {kTokenA, "BUY", "1", "1000.01", "余额不足"},
      {kTokenA, "SELL", "0.000000001", "1", "下单数量或价格精度错误"},
      {kTokenA, "SELL", "1", "0", "下单数量或价格无效"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    std::string error;
    EXPECT_FALSE(sim_->place_user_order(k.asset, k.side, Decimal(k.price), Decimal(k.qty), &error));
    EXPECT_EQ(error, k.error);
  }
  auto bad = sim_->direct_request("POST", "/__sim/order",
                                  R"({"base_asset":"ALPHA_101","side":"SELL","price":"1",)"
                                  R"("quantity":"500"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json().value()["error"], "余额不足");
  EXPECT_TRUE(sim_->ledger().orders.empty());
}

}  // namespace
}  // namespace alpha::sim::testing
