// What the run holds is its ledger's to say: sequences in which a reading of the account,
// a missing report or an order of the user's would make the user's tokens the run's.

#include <gmock/gmock.h>

#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- the clean-up-only run after a crash ---

struct CrashCase {
  std::string name;
  std::vector<CleanupOnlyRun::EarlierOrder> earlier;
  std::string earlier_position;      // what its journal's fills left it holding
  std::string held_now;              // the account now: the user traded since the crash
  std::vector<Json> open_now;        // the token's open orders now
  std::vector<std::string> sold;     // every SELL the clean-up places
  std::vector<std::string> cancels;  // every order it cancels
  std::string named;                 // the line that names what may still be the run's

  friend std::ostream& operator<<(std::ostream& os, const CrashCase& c) { return os << c.name; }
};

class CrashCleanup : public EngineScenario, public ::testing::WithParamInterface<CrashCase> {};

// The crashed run held nothing before it began. The clean-up sells at most what the
// crashed run's own orders prove it holds, never the user's purchases since.
TEST_P(CrashCleanup, SellsOnlyWhatTheCrashedRunsOrdersProve) {
  const CrashCase& c = GetParam();
  CleanupOnlyRun cleanup{41, {}, 30};
  cleanup.earlier_baseline = Decimal(0);
  cleanup.earlier_baseline_orders = std::set<std::string>{};
  cleanup.earlier_position = Decimal(c.earlier_position);
  for (const CleanupOnlyRun::EarlierOrder& order : c.earlier) {
    cleanup.earlier_orders.push_back(order);
    if (order.order_id)
      cleanup.order_ids.push_back(*order.order_id);
  }
  cleanup_only = cleanup;
  exchange->holding_at_start = balance_entry("ALPHA_1", c.held_now, c.held_now);
  exchange->orders_at_start = c.open_now;
  exchange->balance.always(balance_entry("ALPHA_1", c.held_now, c.held_now));
  exchange->open_orders.then(c.open_now);
  exchange->open_orders.always(std::vector<Json>{});
  build();
  cancel_reports = true;
  fill_orders_after(1);
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_EQ(sells(*exchange), c.sold) << trace.dump();
  std::vector<std::string> cancels;
  for (const std::string& line : trace.grep("> cancel_order "))
    cancels.push_back(line.substr(line.find("cancel_order ") + 13,
                                  line.rfind(' ') - line.find("cancel_order ") - 13));
  EXPECT_EQ(cancels, c.cancels) << trace.dump();
  if (c.named.empty()) {
    EXPECT_TRUE(bot->cleanup_succeeded()) << trace.dump();
  } else {
    EXPECT_TRUE(trace.contains(c.named)) << trace.dump();
    EXPECT_FALSE(bot->cleanup_succeeded()) << trace.dump();
    EXPECT_FALSE(trace.contains("账户已清理干净")) << trace.dump();
  }
}

CleanupOnlyRun::EarlierOrder earlier(const std::string& side, std::optional<std::string> id,
                                     const std::string& filled = "0") {
  return {side,
          Decimal("99.80"),
          Decimal("0.1002"),
          std::move(id),
          Decimal(filled),
          Decimal(filled) * Decimal("0.1002"),
          Decimal(0),
          "USDT"};
}

Json full_order(int id, const std::string& side) {
  return Json{{"orderId", id},
              {"baseAsset", "ALPHA_1"},
              {"side", side},
              {"origQty", "99.80"},
              {"price", "0.1002"}};
}

INSTANTIATE_TEST_SUITE_P(
    Engine, CrashCleanup,
    ::testing::Values(
        // It died between a BUY's journalled intent and its outcome; the user has bought
        // 500 since. Whether the BUY exists cannot be told: nothing is sold.
        CrashCase{"UnknownBuyThenTheUserBought",
                  {earlier("BUY", std::nullopt)},
                  "0",
                  "500",
                  {},
                  {},
                  {},
                  "本次运行可能还持有最多 99.80"},
        // Its resting SELL of the 99.80 it bought filled after the crash; the user has
        // bought 300 since. None of the 399.80 held is proved the run's.
        CrashCase{"ItsSellFilledAfterTheCrashAndTheUserBought",
                  {earlier("SELL", std::string("555"))},
                  "99.80",
                  "300",
                  {},
                  {},
                  {},
                  "本次运行可能还持有最多 99.80"},
        // Its resting BUY filled after the crash: tokens that may be its are named, not
        // called clean.
        CrashCase{"ItsBuyFilledAfterTheCrash",
                  {earlier("BUY", std::string("556"))},
                  "0",
                  "99.80",
                  {},
                  {},
                  {},
                  "本次运行可能还持有最多 99.80"},
        // The only order placed since the crash is the user's, showing only its id: it
        // may be the crashed placement, so it is named, never cancelled.
        CrashCase{"TheUsersBareOrderIsNeverTakenForTheCrashedPlacement",
                  {earlier("BUY", std::nullopt)},
                  "0",
                  "0",
                  {Json{{"orderId", 777}, {"baseAsset", "ALPHA_1"}}},
                  {},
                  {},
                  "可能属于本次运行（下单结果未知），未撤销，请手动核对: 777"},
        // Its BUY still rests, part filled 40: cancelled, and the 40 sold.
        CrashCase{"ItsRestingBuyIsCancelledAndItsFillSold",
                  {earlier("BUY", std::string("557"), "40")},
                  "40",
                  "540",
                  {full_order(557, "BUY")},
                  {"40.00"},
                  {"557"},
                  ""}),
    [](const auto& info) { return info.param.name; });

// --- a part fill, an accepted cancel and a lost final report ---

using LedgerScenario = EngineScenario;

// The buy reports 40 of its 99.80, its cancel is accepted, its final report never comes.
// The run sells the 40 it can prove once, and never the user's 500; the rest it may
// hold is named.
TEST_F(LedgerScenario, APartFillIsCountedOnceWhenTheFinalReportIsLost) {
  exchange->holding_at_start = balance_entry("ALPHA_1", "500", "500");
  exchange->balance.always(balance_entry("ALPHA_1", "540", "540"));
  exchange->on_placed = [this](const PlaceCall& call, const std::string& id) {
    if (call.side == "BUY")
      at(1, [this, id] { push_report(report(id, "PARTIALLY_FILLED", "BUY", "40", "99.80", "4")); });
    else
      at(1, [this, id, call] {
        push_report(report(id, "FILLED", "SELL", call.quantity.to_string(),
                           call.quantity.to_string(), "4"));
      });
  };
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_THAT(sells(*exchange), ElementsAre("40.00")) << trace.dump();
  EXPECT_TRUE(trace.contains("本次运行可能还持有最多 59.80")) << trace.dump();
  EXPECT_FALSE(trace.contains("账户已清理干净")) << trace.dump();
  EXPECT_EQ(bot->ledger.sums().bought, Decimal(40));
}

// The buy rests; its cancel is accepted and its CANCELED report comes 8 s later, after
// the cancel's own wait: it still closes the buy, and the run buys again instead of
// stopping over a fill it could not tell.
TEST_F(LedgerScenario, ALateFinalReportStillClosesTheBuy) {
  exchange->cancel.once.push_back([this](const std::string& id) {
    at(8, [this, id] { push_report(report(id, "CANCELED", "BUY", "0", "99.80", "0")); });
    return true;
  });
  build();
  push_price("0.1");
  ASSERT_TRUE(run([&] { return trace.count("> place_order BUY") == 2; })) << trace.dump();
  EXPECT_THAT(trace.grep("> place_order BUY"),
              ElementsAre("[0] > place_order BUY ALPHA_1 USDT 99.80 0.10020000",
                          "[13] > place_order BUY ALPHA_1 USDT 99.80 0.10020000"))
      << trace.dump();
  EXPECT_FALSE(trace.contains("停止买入")) << trace.dump();
}

// --- a lookup while the user trades ---

// The buy's reply is lost and the exchange never booked it. During the lookup's wait the
// user's own BUY of 200 fills, its report naming another size: it is the user's at once,
// so the account's gain is the user's and the placement is absent. Nothing of the
// user's is sold.
TEST_F(LedgerScenario, TheUsersFillDuringALookupIsNeverTakenForThePlacement) {
  config.set_TOTAL_CYCLES(1);
  auto users = std::make_shared<bool>(false);
  exchange->place.once.push_back([this, users](const PlaceCall&) {
    at(2, [this, users] {
      *users = true;
      Json r = report("900", "FILLED", "BUY", "200", "200", "20");
      r["p"] = "0.1";
      push_report(r);
    });
    return PlaceOrderResult{};
  });
  exchange->balance.fallback = [users](const std::string&) -> std::optional<Json> {
    return *users ? balance_entry("ALPHA_1", "200", "200") : balance_entry("ALPHA_1", "0", "0");
  };
  fill_orders_after(1);
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_TRUE(trace.contains("结果未知的BUY单不在交易所")) << trace.dump();
  EXPECT_THAT(sells(*exchange), ElementsAre("99.80")) << trace.dump();
  EXPECT_EQ(bot->current_state, TradingState::STOPPED_SUCCESS) << trace.dump();
}

}  // namespace
}  // namespace alpha::test
