// The user trades while the run goes on, and the exchange says no more than it promises:
// the run sells what it bought and no more, counts only what it traded, and ends its
// loops. The scenarios run against a small book of orders behind the scripted exchange,
// so that the account, the open orders and the reports always agree.

#include <cmath>
#include <limits>
#include <map>

#include <gmock/gmock.h>

#include "engine_harness.h"

namespace alpha::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr double kNever = std::numeric_limits<double>::infinity();

// The trace's last lines: enough to see where a run that did not end was going round.
std::string last_lines(const Trace& trace, std::size_t count = 12) {
  const std::vector<std::string> lines = trace.lines();
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

// How the book treats one order of the run.
struct Plan {
  double fill_after = 1;  // seconds after its placement; kNever: rests until cancelled
  // A part fill first: its quantity and when.
  std::optional<std::pair<std::string, double>> part;
  std::vector<std::string> fees;  // each execution's "n", in order; "0" when not given
  std::string fee_asset = "USDT";
  bool reported = true;              // its reports reach the private stream
  bool reply_lost = false;           // booked, but its placement reply never comes
  bool filled_before_reply = false;  // fills, and says so, before its placement reply
  std::optional<double> canceled_report_after = 0.2;  // nothing: never sent
  bool cancel_refused_once = false;  // the first cancel is refused and the order stays
  bool cancel_unanswered = false;    // the first cancel is carried out, its answer a failure
};

class UserTradesScenario : public EngineScenario {
 protected:
  struct Order {
    std::string side;
    Decimal quantity;
    Decimal price;
    Decimal filled;
    Decimal quote;
    std::string fee_asset = "USDT";
    bool open = true;
    bool run = false;
    bool reported = true;
    bool bare = false;  // listed with only "orderId" and "baseAsset"
    Plan plan;
    int executions = 0;
  };

  ~UserTradesScenario() override { finish(); }  // the book's timers see the book

  double now() const { return std::chrono::duration<double>(clock->elapsed()).count(); }

  Json balance_now() const {
    Decimal locked;
    for (const auto& [id, o] : orders) {
      if (o.open && o.side == "SELL")
        locked += o.quantity - o.filled;
    }
    return balance_entry("ALPHA_1", token.to_string(), (token - locked).to_string(),
                         locked.to_string());
  }

  std::vector<Json> open_list() const {
    std::vector<Json> out;
    for (const auto& [id, o] : orders) {
      if (!o.open)
        continue;
      if (o.bare) {
        out.push_back(bare_open_order(id, "ALPHA_1"));
      } else {
        out.push_back(Json{{"orderId", std::stoll(id)},
                           {"baseAsset", "ALPHA_1"},
                           {"side", o.side},
                           {"price", o.price.to_string()},
                           {"origQty", o.quantity.to_string()}});
      }
    }
    return out;
  }

  void emit(const std::string& id, const std::string& status, const Decimal& last,
            const std::string& fee) {
    const Order& o = orders.at(id);
    if (!o.reported || now() < stream_down_until)
      return;
    Json r = promised_report(id, status, o.side, o.filled.to_string(), last.to_string(),
                             o.quantity.to_string(), o.quote.to_string(), o.price.to_string(), fee,
                             o.fee_asset);
    if (!promised_only || !o.run)
      r["s"] = "ALPHA_1USDT";
    if (o.run && shape_report)
      shape_report(r);
    push_report(r);
  }

  // The order's cumulative filled quantity becomes `to`.
  void execute(const std::string& id, const Decimal& to) {
    Order& o = orders.at(id);
    if (!o.open || to <= o.filled)
      return;
    const Decimal last = to - o.filled;
    const std::size_t k = static_cast<std::size_t>(o.executions++);
    const std::string fee = k < o.plan.fees.size() ? o.plan.fees[k] : "0";
    const Decimal fee_in_token = o.fee_asset == "ALPHA_1" ? Decimal(fee) : Decimal(0);
    o.filled = to;
    o.quote += last * o.price;
    if (o.side == "BUY") {
      token += last - fee_in_token;
      if (o.run) {
        run_bought += last - fee_in_token;
        run_buy_quote += last * o.price;
      }
    } else {
      token -= last;
      if (o.run)
        run_sold += last;
    }
    if (o.filled == o.quantity)
      o.open = false;
    emit(id, o.open ? "PARTIALLY_FILLED" : "FILLED", last, fee);
  }

  PlaceOrderResult place(const PlaceCall& call) {
    const int n = ++placements[call.side];
    const Plan plan = plan_for ? plan_for(call.side, n) : Plan{};
    if (call.side == "BUY") {
      for (const auto& [id, o] : orders)
        two_buys_open = two_buys_open || (o.run && o.open && o.side == "BUY");
    }
    const std::string id = std::to_string(exchange->next_id++);
    Order o;
    o.side = call.side;
    o.quantity = call.quantity;
    o.price = call.price;
    o.fee_asset = plan.fee_asset;
    o.run = true;
    o.reported = plan.reported;
    o.bare = list_bare;
    o.plan = plan;
    orders[id] = o;
    if (plan.part) {
      const Decimal q(plan.part->first);
      at(plan.part->second, [this, id, q] { execute(id, q); });
    }
    if (plan.filled_before_reply)
      execute(id, call.quantity);
    else if (plan.fill_after != kNever)
      at(plan.fill_after, [this, id] { execute(id, orders.at(id).quantity); });
    if (plan.reply_lost)
      return PlaceOrderResult{};
    PlaceOrderResult result;
    result.order_id = id;
    result.outcome = PlaceOutcome::Placed;
    return result;
  }

  bool cancel(const std::string& id) {
    const auto it = orders.find(id);
    if (it == orders.end() || !it->second.open)
      return false;
    Order& o = it->second;
    if (o.plan.cancel_refused_once) {
      o.plan.cancel_refused_once = false;
      return false;
    }
    o.open = false;
    if (o.plan.canceled_report_after) {
      at(*o.plan.canceled_report_after, [this, id] { emit(id, "CANCELED", Decimal(0), "0"); });
    }
    return !o.plan.cancel_unanswered;
  }

  // An order of the user's own, open at Start or placed by hand later.
  void user_order(const std::string& id, const std::string& side, const std::string& quantity,
                  const std::string& price, bool bare = false) {
    Order o;
    o.side = side;
    o.quantity = Decimal(quantity);
    o.price = Decimal(price);
    o.bare = bare;
    o.reported = !bare;
    orders[id] = o;
  }
  void user_fill(const std::string& id, const std::string& fee = "0",
                 const std::string& fee_asset = "USDT") {
    Order& o = orders.at(id);
    o.plan.fees = {fee};
    o.fee_asset = fee_asset;
    execute(id, o.quantity);
  }

  // The account holds `start_token` of the token and the user's orders so far.
  void open_book(const std::string& start_token) {
    token = Decimal(start_token);
    exchange->holding_at_start = balance_now();
    exchange->orders_at_start = open_list();
    exchange->place.fallback = [this](const PlaceCall& call) { return place(call); };
    exchange->cancel.fallback = [this](const std::string& id) { return cancel(id); };
    exchange->open_orders.fallback = [this] {
      return std::optional<std::vector<Json>>(open_list());
    };
    exchange->balance.fallback = [this](const std::string&) {
      return std::optional<Json>(balance_now());
    };
  }

  // The run sold no more than it bought and left none of its orders open; the account
  // holds the user's `users` tokens and what the run kept.
  void expect_money_kept(const Decimal& users) {
    EXPECT_LE(run_sold, run_bought) << trace.dump();
    EXPECT_EQ(token, users + run_bought - run_sold);
    EXPECT_THAT(run_open(), IsEmpty()) << trace.dump();
  }

  std::vector<std::string> run_open() const {
    std::vector<std::string> out;
    for (const auto& [id, o] : orders) {
      if (o.run && o.open)
        out.push_back(id);
    }
    return out;
  }

  std::vector<std::string> placed(const std::string& side) const {
    std::vector<std::string> out;
    for (const PlaceCall& call : exchange->placed) {
      if (call.side == side)
        out.push_back(call.quantity.to_string());
    }
    return out;
  }

  std::map<std::string, Order> orders;
  Decimal token;
  Decimal run_bought;  // net of commissions in the token
  Decimal run_sold;
  Decimal run_buy_quote;
  std::map<std::string, int> placements;
  std::function<Plan(const std::string& side, int n)> plan_for;
  bool two_buys_open = false;
  bool list_bare = false;
  bool promised_only = false;
  std::function<void(Json&)> shape_report;
  double stream_down_until = 0;  // reports due before this virtual time are lost
};

// --- the user's BUY fills, or the user sells by hand, during the run ---

struct UserTradeCase {
  std::string name;
  bool user_buy_fills;                  // the user's BUY open at Start fills mid-run
  std::optional<double> user_sells_at;  // the user sells 100 by hand
  std::optional<double> stop_at;
  bool run_reported;  // the stream reports the run's orders
  bool first_sell_rests;
  std::string user_holds_at_end;  // what the account holds once the run is over
  // Without a report of its own orders the run cannot tell what it bought: it sells none
  // of it and stops, naming the most it may hold.
  bool run_sells = true;

  friend std::ostream& operator<<(std::ostream& os, const UserTradeCase& c) { return os << c.name; }
};

class UserTradesDuringTheRun : public UserTradesScenario,
                               public ::testing::WithParamInterface<UserTradeCase> {};

// 500 of the token and a BUY of 50 at 0.005 are the user's; the run buys 1996.00 at
// 0.00501. The user's BUY fills one second after the run's first order, 0.05 of it going
// in commission.
TEST_P(UserTradesDuringTheRun, TheRunSellsAllItBoughtAndNothingOfTheUsers) {
  const UserTradeCase& c = GetParam();
  user_order("42", "BUY", "50", "0.005");
  open_book("500");
  plan_for = [&c](const std::string& side, int n) {
    Plan plan;
    plan.fill_after = 2;
    plan.reported = c.run_reported;
    if (side == "SELL" && n == 1 && c.first_sell_rests)
      plan.fill_after = kNever;
    return plan;
  };
  if (c.user_buy_fills) {
    exchange->on_placed = [this](const PlaceCall&, const std::string& id) {
      if (id == "1")
        at(1, [this] { user_fill("42", "0.05", "ALPHA_1"); });
    };
  }
  if (c.user_sells_at) {
    at(*c.user_sells_at, [this] {
      user_order("900", "SELL", "100", "0.005");
      user_fill("900");
    });
  }
  if (c.stop_at)
    at(*c.stop_at, [this] { bot->stop(); });
  build();
  push_price("0.005");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_EQ(token, Decimal(c.user_holds_at_end) + run_bought - run_sold) << token << "\n"
                                                                         << trace.dump();
  EXPECT_EQ(run_sold, c.run_sells ? run_bought : Decimal(0)) << run_sold << " of " << run_bought;
  for (const std::string& quantity : placed("SELL"))
    EXPECT_LE(Decimal(quantity), run_bought) << "SELL " << quantity;
  EXPECT_THAT(run_open(), IsEmpty());
  EXPECT_FALSE(trace.contains("> cancel_order 42"));
  EXPECT_EQ(trading_state_name(bot->current_state),
            c.run_sells ? "STOPPED_SUCCESS" : "STOPPED_NETWORK_ERROR")
      << trace.dump();
  if (!c.run_sells) {
    EXPECT_TRUE(trace.contains("可能还持有最多 1996.00")) << trace.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, UserTradesDuringTheRun,
    ::testing::Values(
        // The user's order rests throughout: the book and the run agree without a trade
        // of the user's.
        UserTradeCase{"UserBuyRestsThroughout", false, {}, {}, true, false, "500"},
        UserTradeCase{"UserBuyFillsDuringTheCycle", true, {}, {}, true, false, "549.95"},
        // Stopped holding its 1996.00: the final cleanup sells those, not the user's 49.95.
        UserTradeCase{"UserBuyFillsThenStop", true, {}, 2.2, true, false, "549.95"},
        // No report of the run's own orders: the user's report cannot tell the run's fill.
        UserTradeCase{
            "UserBuyFillsStreamSilentForTheRun", true, {}, {}, false, false, "549.95", false},
        // The user sells 100 of the 500 while the run's sell rests; a Stop: the run's
        // 1996.00 are sold, all of them.
        UserTradeCase{"UserSellsByHandThenStop", false, 3, 4, true, true, "400"}),
    [](const auto& info) { return info.param.name; });

// --- a sell's part fill whose final report is late ---

struct LateCancelCase {
  std::string name;
  std::optional<double> canceled_report_after;
  std::vector<std::string> sells;
  std::string token_at_end;
  std::string ending;

  friend std::ostream& operator<<(std::ostream& os, const LateCancelCase& c) {
    return os << c.name;
  }
};

class LateCanceledReport : public UserTradesScenario,
                           public ::testing::WithParamInterface<LateCancelCase> {};

// The account holds 1000 free tokens of the user's. The run's first SELL of 99.80 fills 50
// (reported), then rests; its cancel is accepted, the CANCELED report comes late or never.
TEST_P(LateCanceledReport, TheRepostSellsWhatTheCancelledOrderLeft) {
  const LateCancelCase& c = GetParam();
  open_book("1000");
  plan_for = [&c](const std::string& side, int n) {
    Plan plan;
    if (side == "SELL" && n == 1) {
      plan.part = {"50.00", 1};
      plan.fill_after = kNever;
      plan.canceled_report_after = c.canceled_report_after;
    }
    return plan;
  };
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_THAT(placed("SELL"), ::testing::ElementsAreArray(c.sells)) << trace.dump();
  EXPECT_EQ(token, Decimal(c.token_at_end)) << token;
  EXPECT_EQ(trading_state_name(bot->current_state), c.ending) << trace.dump();
}

// Never reported, the sell may have sold all it offered: its rest is named, never
// offered again beside the user's 1000.
INSTANTIATE_TEST_SUITE_P(
    Engine, LateCanceledReport,
    ::testing::Values(
        LateCancelCase{
            "CanceledReportedAtOnce", 0.2, {"99.80", "49.80"}, "1000", "STOPPED_SUCCESS"},
        LateCancelCase{
            "CanceledAfterSixSeconds", 6.0, {"99.80", "49.80"}, "1000", "STOPPED_SUCCESS"},
        LateCancelCase{"CanceledNeverReported", {}, {"99.80"}, "1049.80", "STOPPED_NETWORK_ERROR"}),
    [](const auto& info) { return info.param.name; });

// --- a lost placement reply, open orders with only their id and token ---

struct LostReplyCase {
  std::string name;
  double stream_down_until;

  friend std::ostream& operator<<(std::ostream& os, const LostReplyCase& c) { return os << c.name; }
};

class LostReplyBareOpenOrders : public UserTradesScenario,
                                public ::testing::WithParamInterface<LostReplyCase> {};

// The first BUY's reply is lost; the order rests 25 s, then fills. Open orders show only
// "orderId" and "baseAsset"; the stream is down until the fill, or throughout. The order
// may be the lost buy or one the user placed meanwhile: it is named, never cancelled,
// and no second buy stands beside it.
TEST_P(LostReplyBareOpenOrders, TheRestingBuyIsNamedAndNoSecondStandsBesideIt) {
  const LostReplyCase& c = GetParam();
  list_bare = true;
  stream_down_until = c.stream_down_until;
  open_book("0");
  plan_for = [](const std::string& side, int n) {
    Plan plan;
    if (side == "BUY" && n == 1) {
      plan.reply_lost = true;
      plan.fill_after = 25;
    }
    return plan;
  };
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_FALSE(trace.contains("结果未知的BUY单已在交易所找到")) << trace.dump();
  EXPECT_FALSE(two_buys_open) << trace.dump();
  EXPECT_EQ(placed("BUY").size(), 1u) << trace.dump();
  EXPECT_FALSE(trace.contains("> cancel_order")) << trace.dump();
  EXPECT_TRUE(trace.contains("可能属于本次运行（下单结果未知），未撤销，请手动核对: 1"))
      << trace.dump();
  EXPECT_EQ(trading_state_name(bot->current_state), "STOPPED_FATAL_ERROR");
}

INSTANTIATE_TEST_SUITE_P(Engine, LostReplyBareOpenOrders,
                         ::testing::Values(LostReplyCase{"StreamBackAtTheFill", 25},
                                           LostReplyCase{"StreamDownThroughout", kNever}),
                         [](const auto& info) { return info.param.name; });

using UserTrades = UserTradesScenario;

// Two open orders that are neither the user's at Start nor the run's: the lost BUY's and
// one the user placed by hand meanwhile. Neither can be told for the run's.
TEST_F(UserTrades, TwoUnknownCandidatesKeepTheOutcomeUnknown) {
  list_bare = true;
  stream_down_until = kNever;
  open_book("0");
  plan_for = [](const std::string& side, int n) {
    Plan plan;
    if (side == "BUY" && n == 1) {
      plan.reply_lost = true;
      plan.fill_after = kNever;
    }
    return plan;
  };
  at(0.5, [this] { user_order("900", "BUY", "80", "0.099", true); });
  build();
  push_price("0.1");
  ASSERT_TRUE(run([] { return false; }, std::chrono::hours(2))) << trace.dump();
  EXPECT_THAT(placed("BUY"), ElementsAre("99.80")) << trace.dump();
  EXPECT_TRUE(trace.contains("SUMMARY 程序准备退出，启动最终清扫流程...")) << trace.dump();
  EXPECT_FALSE(trace.contains("账户已清理干净")) << trace.dump();
  EXPECT_NE(trading_state_name(bot->current_state), "STOPPED_SUCCESS");
}

struct CleanupCandidatesCase {
  std::string name;
  std::vector<std::string> open_ids;  // open orders of the token
  bool bare;                          // showing only their id and token
  std::vector<std::string> cancelled;
  bool succeeded;

  friend std::ostream& operator<<(std::ostream& os, const CleanupCandidatesCase& c) {
    return os << c.name;
  }
};

class CleanupOnlyBareOrders : public UserTradesScenario,
                              public ::testing::WithParamInterface<CleanupCandidatesCase> {};

// Cleaning up after a run whose BUY of 99.80 at 0.1002 had an unknown outcome: an open
// order is that BUY only when it says so (side, quantity, price) and is the one
// candidate. One that shows only its id and token may be the user's, placed since the
// crash: named, never cancelled.
TEST_P(CleanupOnlyBareOrders, TheOneCandidateIsTheCrashedRunsOrder) {
  const CleanupCandidatesCase& c = GetParam();
  CleanupOnlyRun cleanup{41, {}, 30};
  // The crashed run's journal: the account held nothing and no order before it began.
  cleanup.earlier_baseline = Decimal(0);
  cleanup.earlier_baseline_orders = std::set<std::string>{};
  cleanup.earlier_orders.push_back({"BUY", Decimal("99.80"), Decimal("0.1002")});
  cleanup_only = cleanup;
  for (const std::string& id : c.open_ids)
    user_order(id, "BUY", "99.80", "0.1002", c.bare);
  open_book("0");
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  std::vector<std::string> cancels;
  for (const TraceEntry& e : trace.entries()) {
    if (e.text.starts_with("> cancel_order "))
      cancels.push_back(e.text.substr(15, e.text.find(' ', 15) - 15));
  }
  EXPECT_EQ(cancels, c.cancelled) << trace.dump();
  EXPECT_EQ(bot->cleanup_succeeded(), c.succeeded) << trace.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, CleanupOnlyBareOrders,
    ::testing::Values(CleanupCandidatesCase{"OneCandidate", {"555"}, false, {"555"}, true},
                      CleanupCandidatesCase{"OneBareOrder", {"555"}, true, {}, false},
                      CleanupCandidatesCase{"TwoCandidates", {"555", "556"}, false, {}, false}),
    [](const auto& info) { return info.param.name; });

// --- no report is no fill ---

// Not one report of the run's orders comes: the account cannot tell what the run's buy
// bought from the user's trades, so the run buys once, sells nothing from the account,
// names the most it may hold and stops; no cycle is counted and no result stated.
TEST_F(UserTrades, ASilentStreamBuysOnceAndNamesWhatItMayHold) {
  config.set_TOTAL_CYCLES(5);
  config.set_LOSS_LIMIT_USDT(Decimal(5));
  stream_down_until = kNever;
  open_book("0");
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_EQ(trading_state_name(bot->current_state), "STOPPED_NETWORK_ERROR") << trace.dump();
  EXPECT_EQ(bot->completed_cycles, 0);
  EXPECT_EQ(trace.count("> place_order BUY"), 1u) << trace.dump();
  EXPECT_EQ(trace.count("> place_order SELL"), 0u) << trace.dump();
  EXPECT_TRUE(trace.contains("可能还持有最多 99.80")) << trace.dump();
  EXPECT_THAT(run_open(), IsEmpty());
  EXPECT_TRUE(sink.summaries.empty());
}

// Neither the run's reports nor the user's come, and the user's BUY of 50000 fills at some
// point of the run: the account then shows more than the run can have bought. The run
// sells no more than it bought, whenever the user's fill lands, and when it cannot tell
// its part it stops buying and names what may be left instead of calling it clean.
class UnseenUserFill : public UserTradesScenario, public ::testing::WithParamInterface<double> {};

TEST_P(UnseenUserFill, TheRunNeverSellsTheUsersTokens) {
  config.set_TOTAL_CYCLES(3);
  user_order("42", "BUY", "50000", "0.005");
  orders.at("42").reported = false;
  stream_down_until = kNever;
  open_book("500");
  auto filled = std::make_shared<bool>(false);
  at(GetParam(), [this, filled] {
    user_fill("42");
    *filled = true;
  });
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  // A run that stops early ends before a late fill of the user's.
  expect_money_kept(Decimal(*filled ? "50500" : "500"));
  EXPECT_FALSE(trace.contains("> cancel_order 42"));
  if (!run_bought.is_zero() && run_sold < run_bought) {
    EXPECT_NE(trading_state_name(bot->current_state), "STOPPED_SUCCESS") << trace.dump();
    EXPECT_TRUE(trace.contains("⚠️ 账户中可能仍有")) << trace.dump();
    EXPECT_FALSE(trace.contains("账户已清理干净")) << trace.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, UnseenUserFill, ::testing::Values(0.5, 3, 6.2, 9, 15, 30),
                         [](const auto& info) {
                           return "At" + std::to_string(static_cast<int>(info.param * 10)) +
                                  "Tenths";
                         });

// Each placement's reply is lost and no report of the run's orders comes: the first BUY
// fills at once, its SELL fills before the cancel, the second BUY rests a second, the
// second SELL fills at once. Nothing the run sold is sold again.
TEST_F(UserTrades, LostRepliesAndASilentStreamSellNothingTwice) {
  config.set_TOTAL_CYCLES(3);
  open_book("500");
  plan_for = [](const std::string& side, int n) {
    Plan plan;
    plan.reported = false;
    plan.reply_lost = n <= 2;
    plan.filled_before_reply = n <= 2 && !(side == "BUY" && n == 2);
    if (side == "SELL" && n == 1) {
      plan.reply_lost = false;
      plan.filled_before_reply = false;
      plan.fill_after = 4.5;
    }
    return plan;
  };
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  expect_money_kept(Decimal(500));
}

// The user's BUY of 50000 fills unseen before the run sells; the run's BUYs report, but
// each SELL's reply and reports are lost while it fills at once: the account cannot tell
// the run's part, and a sell dropped unresolved may have sold everything it offered. No
// sell goes out for tokens already sold.
TEST_F(UserTrades, AnUnseenUserFillAndLostSellRepliesSellNothingTwice) {
  config.set_TOTAL_CYCLES(3);
  user_order("42", "BUY", "50000", "0.005");
  orders.at("42").reported = false;
  open_book("500");
  at(0.5, [this] { user_fill("42"); });
  plan_for = [](const std::string& side, int) {
    Plan plan;
    if (side == "SELL") {
      plan.reported = false;
      plan.reply_lost = true;
      plan.filled_before_reply = true;
    }
    return plan;
  };
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  expect_money_kept(Decimal("50500"));
  EXPECT_FALSE(trace.contains("账户已清理干净")) << trace.dump();
}

// The run's SELL reports nothing. It rests and its cancel is carried out while the
// answer says it failed; or it fills just before its cancel, which is refused, while the
// user buys as much by hand unseen. Either way it leaves the open orders without telling
// whether it sold, and the account cannot tell its tokens from the user's: the run sells
// none of them, and names what it may still hold instead of calling the account clean.
struct GoneSellCase {
  std::string name;
  bool cancel_unanswered;  // else: filled before its cancel, the user buys 99.80 by hand
};

class SellGoneAfterAFailedCancel : public UserTradesScenario,
                                   public ::testing::WithParamInterface<GoneSellCase> {};

TEST_P(SellGoneAfterAFailedCancel, NothingOfTheUsersIsSoldAndTheRestIsNamed) {
  const GoneSellCase& c = GetParam();
  config.set_TOTAL_CYCLES(1);
  open_book("500");
  plan_for = [c](const std::string& side, int n) {
    Plan plan;
    if (side == "SELL" && n == 1) {
      plan.reported = false;
      plan.fill_after = c.cancel_unanswered ? kNever : 4.9;
      plan.cancel_unanswered = c.cancel_unanswered;
    }
    return plan;
  };
  if (!c.cancel_unanswered) {
    at(6.3, [this] {
      user_order("45", "BUY", "99.80", "0.1");
      orders.at("45").reported = false;
      user_fill("45");
    });
  }
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  expect_money_kept(Decimal(c.cancel_unanswered ? "500" : "599.80"));
  EXPECT_EQ(trading_state_name(bot->current_state), "STOPPED_NETWORK_ERROR") << trace.dump();
  EXPECT_TRUE(trace.contains("可能还持有最多 99.80")) << trace.dump();
  EXPECT_FALSE(trace.contains("账户已清理干净")) << trace.dump();
}

INSTANTIATE_TEST_SUITE_P(Engine, SellGoneAfterAFailedCancel,
                         ::testing::Values(GoneSellCase{"CancelledUnanswered", true},
                                           GoneSellCase{"FilledBesideAUsersBuy", false}),
                         [](const auto& info) { return info.param.name; });

// No report comes. The run's BUY fills just before its cancel, which is refused; in the
// same moment the user's SELL of 30, open at Start, fills. The account's gain (69.80)
// proves nothing of the buy: the run sells none of it and names the most it may hold.
TEST_F(UserTrades, AnUnseenSaleBesideARefusedBuyCancelIsNotCalledClean) {
  config.set_TOTAL_CYCLES(1);
  stream_down_until = kNever;
  user_order("43", "SELL", "30", "0.1");
  orders.at("43").reported = false;
  open_book("500");
  plan_for = [](const std::string& side, int n) {
    Plan plan;
    if (side == "BUY" && n == 1)
      plan.fill_after = 4.9;
    return plan;
  };
  at(4.95, [this] { user_fill("43"); });
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  expect_money_kept(Decimal(470));
  ASSERT_GE(run_bought - run_sold, Decimal(30)) << trace.dump();
  EXPECT_EQ(trading_state_name(bot->current_state), "STOPPED_NETWORK_ERROR") << trace.dump();
  EXPECT_TRUE(trace.contains("可能还持有最多 99.80")) << trace.dump();
  EXPECT_FALSE(trace.contains("账户已清理干净")) << trace.dump();
}

// The first BUY's reply is lost and its reports too; it fills at once. While the run
// looks for it the user sells 99 by hand, and that SELL's report comes: it is no report
// of the BUY, so the account's part of the user's moves at once and the lookup sees the
// BUY's tokens. Nothing is bought a second time.
TEST_F(UserTrades, AUserSaleDuringALookupDoesNotHideTheLostBuysFill) {
  config.set_TOTAL_CYCLES(1);
  open_book("500");
  plan_for = [](const std::string& side, int n) {
    Plan plan;
    if (side == "BUY" && n == 1) {
      plan.reply_lost = true;
      plan.filled_before_reply = true;
      plan.reported = false;
    }
    return plan;
  };
  at(1.0, [this] {
    user_order("44", "SELL", "99", "0.1");
    user_fill("44");
  });
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_THAT(placed("BUY"), ElementsAre("99.80")) << trace.dump();
  expect_money_kept(Decimal(401));
}

// The user's BUY of 50000 fills unseen; the run's first three SELLs rest until cancelled,
// and the first cancel is refused once. The account cannot tell the run's part, so the
// final cleanup sells only what the run surely holds; its first sell rests too. It is
// cancelled and sold again before the run ends, never left open behind a named rest.
TEST_F(UserTrades, TheLastSellOfAnUnexplainedAccountIsNotLeftOpen) {
  config.set_TOTAL_CYCLES(1);
  user_order("42", "BUY", "50000", "0.005");
  orders.at("42").reported = false;
  open_book("500");
  at(0.5, [this] { user_fill("42"); });
  plan_for = [](const std::string& side, int n) {
    Plan plan;
    if (side == "SELL" && n <= 3) {
      plan.fill_after = kNever;
      plan.cancel_refused_once = n == 1;
    }
    return plan;
  };
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  expect_money_kept(Decimal("50500"));
}

// --- volume for nothing bought ---

// At 20 USDT a buy of 0.49 pays 0.001 of it in commission and its sell of 0.48 leaves
// 0.009: after two cycles the run's leftovers are worth 0.36. The third buy rests, its
// cancel is refused, and it never fills. Only what was bought counts toward the target.
TEST_F(UserTrades, ARefusedBuyCancelBooksNoVolumeForNothingBought) {
  config.set_TOTAL_CYCLES(0);
  config.set_TARGET_VOLUME_USDT(Decimal(25));
  open_book("0");
  plan_for = [](const std::string& side, int n) {
    Plan plan;
    if (side == "BUY") {
      plan.fees = {"0.001"};
      plan.fee_asset = "ALPHA_1";
      if (n == 3) {
        plan.fill_after = kNever;
        plan.cancel_refused_once = true;
      }
    }
    return plan;
  };
  build();
  push_price("20");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_EQ(bot->total_trade_usdt, run_buy_quote) << bot->total_trade_usdt << "\n" << trace.dump();
  EXPECT_GE(run_buy_quote, Decimal(25)) << run_buy_quote;
}

// --- loops that end ---

using BoundedLoops = EngineScenario;

// The balance answers every time, the open orders never: five failures and the run ends,
// before any order.
TEST_F(BoundedLoops, FailingOpenOrderReadsAtStartEndTheRun) {
  exchange->start_orders_fail = true;
  exchange->open_orders.always(std::nullopt);
  build();
  push_price("0.1");
  ASSERT_TRUE(run([] { return false; }, std::chrono::minutes(10))) << last_lines(trace);
  EXPECT_EQ(trading_state_name(bot->current_state), "STOPPED_NETWORK_ERROR");
  EXPECT_EQ(trace.count("> get_open_orders"), 5u) << trace.dump();
  EXPECT_THAT(exchange->placed, IsEmpty());
}

// Every BUY is answered HTTP 502 with a body, the exchange never books one: three placements
// found absent in a row end the run through the final cleanup, with a line that says why.
TEST_F(BoundedLoops, ThreeBuysNeverBookedEndTheRun) {
  exchange->place.fallback = [](const PlaceCall&) {
    return refused(R"({"success":false,"message":"Bad Gateway"})", 502);
  };
  build();
  push_price("0.1");
  ASSERT_TRUE(run([] { return false; }, std::chrono::hours(1)))
      << exchange->placed.size() << " buys\n"
      << last_lines(trace);
  EXPECT_EQ(exchange->placed.size(), 3u);
  EXPECT_TRUE(trace.contains("SUMMARY 🚨 连续 3 次下单结果未知，且交易所没有这些订单，不再下单。"))
      << trace.dump();
  EXPECT_TRUE(trace.contains("SUMMARY 程序准备退出，启动最终清扫流程..."));
  EXPECT_EQ(trading_state_name(bot->current_state), "STOPPED_FATAL_ERROR");
}

// --- reports with only the promised members ---

class PromisedFields : public UserTradesScenario {
 protected:
  PromisedFields() { promised_only = true; }
};

// The BUY of 99.80 fills in two executions paying 0.4 and then 0.41 of the token: the
// order paid 0.81, and the sell is what is left.
TEST_F(PromisedFields, CommissionIsTheSumOfTheExecutions) {
  open_book("0");
  plan_for = [](const std::string& side, int) {
    Plan plan;
    if (side == "BUY") {
      plan.part = {"50.00", 0.5};
      plan.fees = {"0.4", "0.41"};
      plan.fee_asset = "ALPHA_1";
    }
    return plan;
  };
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_THAT(placed("SELL"), ElementsAre("98.99")) << trace.dump();
  EXPECT_EQ(token, Decimal(0)) << token;
}

// The same, with the first execution's report lost: its commission is not known, and the
// sell offers no more than the order can have brought in.
TEST_F(PromisedFields, ALostExecutionsCommissionIsNotTakenForNone) {
  open_book("0");
  plan_for = [](const std::string& side, int) {
    Plan plan;
    if (side == "BUY") {
      plan.part = {"50.00", 0.5};
      plan.fees = {"0.4", "0.41"};
      plan.fee_asset = "ALPHA_1";
    }
    return plan;
  };
  stream_down_until = 0.7;
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  ASSERT_FALSE(placed("SELL").empty()) << trace.dump();
  for (const std::string& quantity : placed("SELL"))
    EXPECT_LE(Decimal(quantity), Decimal("98.99")) << trace.dump();
  EXPECT_LE(run_sold, run_bought);
}

// The BUY fills, and its report (without "s") arrives, before its placement reply.
TEST_F(PromisedFields, AFillReportedBeforeThePlacementReplyCounts) {
  open_book("0");
  plan_for = [](const std::string& side, int) {
    Plan plan;
    plan.filled_before_reply = side == "BUY";
    return plan;
  };
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_FALSE(trace.contains("> cancel_order 1")) << trace.dump();
  EXPECT_THAT(placed("SELL"), ElementsAre("99.80")) << trace.dump();
  EXPECT_EQ(bot->completed_cycles, 1);
}

// A BUY's reports without "S": its cost is never taken for a sale's proceeds.
TEST_F(PromisedFields, AReportWithoutItsSideIsNoSell) {
  open_book("0");
  shape_report = [](Json& r) {
    if (r["S"] == "BUY")
      r.erase("S");
  };
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  for (const CycleSummary& summary : sink.summaries) {
    // Bought at 9.99996, sold at 9.98: no gain whatever is known.
    EXPECT_TRUE(!summary.realised || *summary.realised < Decimal(0)) << *summary.realised;
  }
}

// A member named "estimated" in the exchange's report is the exchange's, not a mark.
TEST_F(PromisedFields, AReportCarryingEstimatedDoesNotStopTheRun) {
  open_book("0");
  shape_report = [](Json& r) { r["estimated"] = "yes"; };
  build();
  push_price("0.1");
  ASSERT_TRUE(run()) << trace.dump();
  EXPECT_EQ(trading_state_name(bot->current_state), "STOPPED_SUCCESS") << trace.dump();
  EXPECT_EQ(bot->completed_cycles, 1);
}

}  // namespace
}  // namespace alpha::test
