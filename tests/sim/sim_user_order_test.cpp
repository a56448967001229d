// The account owner's own holding and resting orders beside a client's trades, at both
// ends of the token prices the bot meets (0.0001 and 500 USDT): locks, fills, the price
// stream's text and the ledger as the control interface reads it back. And the owner
// trading during a run: a resting order filled at a chosen moment, orders by hand.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_test_support.h"

namespace alpha::sim::testing {
namespace {

using namespace std::chrono_literals;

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

// The owner's resting order fills when the test says so, in parts or at once: funds move
// as a real fill moves them and the private stream reports it like any order of the
// account. It then fills no further by itself, even when the market passes it.
TEST_F(SimUserOrderTest, TheOwnersRestingOrderFillsDuringARun) {
  struct Step {
    std::optional<const char*> quantity;  // nothing: the rest
    const char* status;
    const char* l;
    const char* z;
    const char* quote;  // "Z"
    const char* n;      // the order's commission so far
  };
  struct Case {
    const char* name;
    const char* side;
    const char* price;
    const char* qty;
    std::vector<Step> steps;
    const char* usdt;    // the funding account after the last step
    const char* tokens;  // the token wallet after it, of 1000 before
  } cases[] = {
      {"BUY in two parts below the market",
       "BUY",
       "0.01",
       "1000",
       {{"400", "PARTIALLY_FILLED", "400.00000000", "400.00000000", "4.00000000", "0.40000000"},
        {std::nullopt, "FILLED", "600.00000000", "1000.00000000", "10.00000000", "1.00000000"}},
       "990",
       "1999"},
      {"SELL at once above the market",
       "SELL",
       "0.05",
       "200",
       {{std::nullopt, "FILLED", "200.00000000", "200.00000000", "10.00000000", "0.01000000"}},
       "1009.99",
       "800"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim_ = std::make_unique<Simulator>(options());
    ASSERT_TRUE(sim_->start());
    sim_->set_token_balance(kTokenA, Decimal(1000));
    auto c = private_stream();
    auto id = sim_->place_user_order(kTokenA, k.side, Decimal(k.price), Decimal(k.qty));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(next_json(*c)["data"]["X"], "NEW");
    for (const auto& step : k.steps) {
      auto quantity =
          step.quantity ? std::optional<Decimal>(Decimal(*step.quantity)) : std::nullopt;
      std::string error;
      auto after = sim_->fill_user_order(*id, quantity, &error);
      ASSERT_TRUE(after.has_value()) << error;
      EXPECT_EQ(after->status, step.status);
      auto r = next_json(*c)["data"];
      EXPECT_EQ(r["i"], *id);
      EXPECT_EQ(r["S"], k.side);
      EXPECT_EQ(r["X"], step.status);
      EXPECT_EQ(r["l"], step.l);
      EXPECT_EQ(r["z"], step.z);
      EXPECT_EQ(r["Z"], step.quote);
      EXPECT_EQ(r["n"], step.n);
      // A part filled by hand does not go on filling as the market moves.
      sim_->set_price(kTokenA, Decimal(k.price));
      sim_->step_market(3);
      EXPECT_EQ(sim_->ledger().order(*id)->status, step.status);
    }
    EXPECT_EQ(c->read_frame(200ms).status, FrameStatus::Timeout);
    auto l = sim_->ledger();
    EXPECT_EQ(l.usdt.amount(), Decimal(k.usdt));
    EXPECT_TRUE(l.usdt.locked.is_zero());
    EXPECT_EQ(l.tokens[kTokenA].amount(), Decimal(k.tokens));
    EXPECT_TRUE(l.tokens[kTokenA].locked.is_zero());
    EXPECT_TRUE(l.order(*id)->user);
  }
}

TEST_F(SimUserOrderTest, AFillOfTheOwnersOrderIsRefusedWhenItCannotBe) {
  sim_->set_token_balance(kTokenA, Decimal(100));
  auto user = sim_->place_user_order(kTokenA, "SELL", Decimal("0.05"), Decimal(40)).value();
  sim_->push_fill_behaviour(FillBehaviour{.never_fill = true});
  auto clients = place("SELL", "10", "0.05");
  auto cancelled = sim_->place_user_order(kTokenA, "SELL", Decimal("0.05"), Decimal(1)).value();
  ASSERT_TRUE(sim_->exchange_cancel(cancelled));
  struct Case {
    std::int64_t id;
    const char* quantity;
    const char* error;
  } cases[] = {
      {999, "1", "no open order of the user's: 999"},
      {clients, "1", "no open order of the user's"},
      {cancelled, "1", "no open order of the user's"},
      {user, "40.01", "quantity must be above 0, at most the 40 still open"},
      {user, "0", "quantity must be above 0"},
      {user, "0.000000001", "quantity must be above 0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    std::string error;
    EXPECT_FALSE(sim_->fill_user_order(k.id, Decimal(k.quantity), &error));
    EXPECT_EQ(error.rfind(k.error, 0), 0u) << error;
  }
  EXPECT_TRUE(sim_->ledger().order(user)->filled.is_zero());

  // The control call: a part, then a refusal.
  auto fill = [&](const std::string& body) {
    auto r = sim_->direct_request("POST", "/__sim/order/fill", body);
    return std::make_pair(r.status, r.json().value_or(Json()));
  };
  auto [status, part] = fill(R"({"order_id":)" + std::to_string(user) + R"(,"quantity":"15"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(part["status"], "PARTIALLY_FILLED");
  EXPECT_EQ(Decimal(part["filled"].get<std::string>()), Decimal(15));
  auto [refused, why] = fill(R"({"order_id":)" + std::to_string(clients) + "}");
  EXPECT_EQ(refused, 400);
  EXPECT_EQ(why["ok"], false);
}

// The owner buys or sells by hand during a run: at the market it fills at once at the
// last price; below it, it rests and fills when the market comes down. Either way it is
// the owner's and takes none of the behaviours queued for the client's orders.
TEST_F(SimUserOrderTest, OrdersByHandFillLikeAnyOrderOfTheAccount) {
  struct Case {
    const char* name;
    const char* side;
    std::optional<const char*> price;  // nothing: at the market
    const char* qty;
    const char* fall_to;  // the market after the placement ("": unchanged)
    const char* quote;    // what the fill is worth
    const char* usdt;     // the funding account after it, of 1000
    const char* tokens;   // the token wallet after it, of 500
  } cases[] = {
      {"BUY at the market", "BUY", std::nullopt, "1000", "", "12.3", "987.7", "1499"},
      {"SELL at the market", "SELL", std::nullopt, "100", "", "1.23", "1001.22877", "400"},
      {"BUY below the market rests, then fills at its price", "BUY", "0.012", "1000", "0.0119",
       "12", "988", "1499"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim_ = std::make_unique<Simulator>(options());
    ASSERT_TRUE(sim_->start());
    sim_->set_token_balance(kTokenA, Decimal(500));
    auto c = private_stream();
    sim_->push_fill_behaviour(FillBehaviour{.never_fill = true});
    auto price = k.price ? std::optional<Decimal>(Decimal(*k.price)) : std::nullopt;
    std::string error;
    auto id = sim_->place_manual_order(kTokenA, k.side, price, Decimal(k.qty), &error);
    ASSERT_TRUE(id.has_value()) << error;
    EXPECT_EQ(next_json(*c)["data"]["X"], "NEW");
    if (*k.fall_to) {
      EXPECT_EQ(sim_->ledger().order(*id)->status, "NEW");
      sim_->set_price(kTokenA, Decimal(k.fall_to));
    }
    auto fill = next_json(*c)["data"];
    EXPECT_EQ(fill["i"], *id);
    EXPECT_EQ(fill["X"], "FILLED");
    EXPECT_EQ(Decimal(fill["Z"].get<std::string>()), Decimal(k.quote));
    auto l = sim_->ledger();
    EXPECT_TRUE(l.order(*id)->user);
    EXPECT_EQ(l.usdt.amount(), Decimal(k.usdt));
    EXPECT_EQ(l.tokens[kTokenA].amount(), Decimal(k.tokens));
    EXPECT_EQ(sim_->queued_fill_behaviours(), 1u);  // left for the client's next order
  }
  // The control call, at the market.
  auto placed = sim_->direct_request(
      "POST", "/__sim/order",
      R"({"manual":true,"base_asset":"ALPHA_101","side":"SELL","quantity":"10"})");
  ASSERT_EQ(placed.status, 200) << placed.body;
  auto id = placed.json().value()["order_id"].get<std::int64_t>();
  EXPECT_EQ(sim_->ledger().order(id)->status, "FILLED");
  EXPECT_TRUE(sim_->ledger().order(id)->user);
}

}  // namespace
}  // namespace alpha::sim::testing
