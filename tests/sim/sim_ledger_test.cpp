// Ledger consistency over thousands of random orders, cancels and price moves: nothing
// ever goes negative, and every unit of USDT and token is accounted for by the fills.

#include <random>

#include "sim_test_support.h"

namespace alpha::sim::testing {
namespace {

using namespace std::chrono_literals;

struct Totals {
  Decimal usdt;
  std::map<std::string, Decimal> tokens;
};

Totals totals_of(const LedgerSnapshot& l) {
  Totals t;
  t.usdt = l.usdt.amount();
  for (const auto& [asset, b] : l.tokens)
    t.tokens[asset] = b.amount();
  return t;
}

void expect_non_negative(const LedgerSnapshot& l, int step) {
  ASSERT_FALSE(l.usdt.free.is_negative()) << "step " << step;
  ASSERT_FALSE(l.usdt.locked.is_negative()) << "step " << step;
  for (const auto& [asset, b] : l.tokens) {
    ASSERT_FALSE(b.free.is_negative()) << asset << " step " << step;
    ASSERT_FALSE(b.locked.is_negative()) << asset << " step " << step;
  }
}

// Runs random traffic through the same handler the network uses; `commission_in_token`
// selects where the buy commission goes.
void random_traffic(bool commission_in_token, bool move_prices) {
  SimOptions o;
  o.tick_interval = 0ms;
  o.funding_usdt = Decimal(500);
  o.token_holdings = {{"ALPHA_101", Decimal(20000)}, {"ALPHA_102", Decimal(300)}};
  o.buy_commission_in_token = commission_in_token;
  o.buy_commission_rate = Decimal("0.0025");
  o.sell_commission_rate = Decimal("0.001");
  o.seed = 99;
  Simulator sim(o);  // never started: direct requests only, no network needed
  const std::vector<std::string> assets = {"ALPHA_101", "ALPHA_102", "ALPHA_103"};
  auto start = totals_of(sim.ledger());
  std::map<std::string, Decimal> start_price;
  for (const auto& a : assets)
    start_price[a] = sim.last_price(a).value();

  std::mt19937 rng(2024);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int accepted = 0, refused = 0;
  for (int step = 0; step < 3000; ++step) {
    int action = pick(10);
    const std::string& asset = assets[pick(3)];
    Decimal last = sim.last_price(asset).value();
    if (action < 6) {
      switch (pick(5)) {
        case 0:
          sim.push_fill_behaviour(FillBehaviour{.never_fill = true});
          break;
        case 1:
          sim.push_fill_behaviour(FillBehaviour{.executions = 1 + pick(4)});
          break;
        case 2:
          sim.push_fill_behaviour(FillBehaviour{.never_fill = true, .exchange_cancel_after = 0ms});
          break;
        default:
          break;
      }
      bool buy = pick(2) == 0;
      // Limits around the last price: some marketable, some resting.
      Decimal factor = Decimal(900 + pick(201)) * Decimal("0.001");
      Decimal price = (last * factor).quantize(-8, Rounding::Down);
      Decimal qty = Decimal(1 + pick(200000)) * Decimal("0.01");
      std::string body =
          std::string(R"({"baseAsset": ")") + asset + R"(", "quoteAsset": "USDT", "side": ")" +
          (buy ? "BUY" : "SELL") + R"(", "price": ")" + price.to_string() + R"(", "quantity": ")" +
          qty.to_string() + R"(", "paymentDetails": [{"amount": 1.0, "paymentWalletType": ")" +
          (buy ? "CARD" : "ALPHA") + R"("}]})";
      auto r = sim.direct_request("POST", kPlace, body, session()).json().value();
      (r["success"] == true ? accepted : refused)++;
      if (r["success"] != true) {
        EXPECT_EQ(r["message"], "余额不足") << body;
      }
    } else if (action < 8) {
      auto open = sim.open_orders();
      if (!open.empty()) {
        auto id = open[static_cast<std::size_t>(pick(static_cast<int>(open.size())))].id;
        sim.direct_request("POST", kCancel,
                           R"({"orderId": ")" + std::to_string(id) + R"(", "symbol": "X"})",
                           session());
      }
    } else if (move_prices) {
      Decimal factor = Decimal(950 + pick(101)) * Decimal("0.001");
      sim.set_price(asset, last * factor);
    } else {
      sim.process_due_events();
    }
    expect_non_negative(sim.ledger(false), step);
    if (::testing::Test::HasFatalFailure())
      return;
  }
  EXPECT_GT(accepted, 500);
  EXPECT_GT(refused, 50);  // the balance runs out now and then

  // Cancel what is open: every lock must come back exactly.
  for (const auto& o2 : sim.open_orders())
    sim.exchange_cancel(o2.id);
  auto end = sim.ledger();
  EXPECT_EQ(end.usdt.locked, Decimal(0));
  for (const auto& [asset, b] : end.tokens)
    EXPECT_EQ(b.locked, Decimal(0)) << asset;

  // Every change of the balances is a fill: USDT moves by the quote amounts and the
  // commissions, tokens by the filled quantities and the commissions taken in tokens.
  Decimal usdt = start.usdt;
  std::map<std::string, Decimal> tokens = start.tokens;
  Decimal value_change;  // at fill prices, plus commissions valued the same way
  for (const auto& ord : end.orders) {
    bool buy = ord.side == "BUY";
    if (buy) {
      usdt -= ord.quote;
      tokens[ord.base_asset] += ord.filled;
    } else {
      usdt += ord.quote;
      tokens[ord.base_asset] -= ord.filled;
    }
    if (ord.commission_asset == "USDT") {
      usdt -= ord.commission;
    } else {
      tokens[ord.base_asset] -= ord.commission;
    }
  }
  EXPECT_EQ(end.usdt.amount(), usdt);
  for (const auto& [asset, amount] : tokens) {
    auto it = end.tokens.find(asset);
    Decimal have = it == end.tokens.end() ? Decimal(0) : it->second.amount();
    EXPECT_EQ(have, amount) << asset;
  }
  if (!move_prices) {
    // Prices never moved: every fill was at the last price, so the account's value at
    // that price only lost the commissions.
    Decimal before = start.usdt, after = end.usdt.amount(), fees;
    for (const auto& a : assets) {
      before += start.tokens[a] * start_price[a];
      Decimal have = end.tokens.count(a) ? end.tokens.at(a).amount() : Decimal(0);
      after += have * start_price[a];
    }
    for (const auto& ord : end.orders) {
      fees += ord.commission_asset == "USDT" ? ord.commission
                                             : ord.commission * start_price[ord.base_asset];
      if (ord.filled > Decimal(0)) {
        EXPECT_EQ(ord.quote, ord.filled * start_price[ord.base_asset]) << ord.id;
      }
    }
    EXPECT_GT(fees, Decimal(0));
    EXPECT_EQ(after + fees, before);
  }
}

TEST(SimLedger, RandomOrdersWithCommissionInToken) {
  random_traffic(true, false);
}
TEST(SimLedger, RandomOrdersWithCommissionInUsdt) {
  random_traffic(false, false);
}
TEST(SimLedger, RandomOrdersWhilePricesMove) {
  random_traffic(true, true);
}

}  // namespace
}  // namespace alpha::sim::testing
