// The soak's money checks on hand-made ledgers: each kind of violation is found, and a
// clean history passes, with and without a holding and an order of the user's own.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ledger_checks.h"

namespace alpha::soak {
namespace {

// The orders, the balances and the check all use this one name, so a case's entries meet the
// check's base_asset.
const std::string kToken = "ALPHA_1";

// A non-zero `closed` makes the order filled in full; zero leaves it NEW with nothing filled. The
// price is 0.5 whatever `quote` says, so the sell of 20 for 10.2 still shows 0.5. Cases that need
// a cancelled, partly filled or user's order overwrite the fields afterwards.
sim::OrderInfo order(std::int64_t id, const char* side, const char* qty, const char* quote,
                     std::uint64_t opened, std::uint64_t closed) {
  sim::OrderInfo o;
  o.id = id;
  o.base_asset = kToken;
  o.side = side;
  o.price = Decimal("0.5");
  o.quantity = Decimal(qty);
  o.filled = closed != 0 ? Decimal(qty) : Decimal(0);
  o.quote = Decimal(quote);
  o.commission_asset = "USDT";
  o.status = closed != 0 ? "FILLED" : "NEW";
  o.opened_seq = opened;
  o.closed_seq = closed;
  return o;
}

// A buy of 20 for 10 USDT and its sell for 10.2 USDT; balances to match.
sim::LedgerSnapshot clean_cycle() {
  // The free USDT is 1000 - 10 + 10.2 = 1000.2 and the tokens are 20 - 20 = 0. Sequence 3 is left
  // unused between the buy's close at 2 and the sell's opening at 4, so that a case can put
  // another order there.
  sim::LedgerSnapshot l;
  l.orders = {order(1, "BUY", "20", "10", 1, 2), order(2, "SELL", "20", "10.2", 4, 5)};
  l.usdt.free = Decimal("1000.2");
  l.tokens[kToken] = sim::Balance{};
  return l;
}

// These defaults fit clean_cycle: 1000 USDT at the start, no order of the user's and no excuse
// set. At a last price of 0.5, a remainder of 5 tokens is worth 2.5 USDT, well above
// kMinSellValue, so it counts as a holding.
LedgerCheck check() {
  LedgerCheck c;
  c.base_asset = kToken;
  c.usdt_start = Decimal(1000);
  c.last_price = Decimal("0.5");
  return c;
}

// The user's own 100 tokens before the run, 40 of them in a SELL far above the market.
void add_user_holding(sim::LedgerSnapshot& l, LedgerCheck& c) {
  // Sequence 0 stands for an order older than the run, and the zero close keeps it open. It goes
  // to the front of the list, so afterwards orders[0] is the user's, orders[1] the run's BUY and
  // orders[2] its SELL; the cases index by that.
  sim::OrderInfo u = order(9, "SELL", "40", "0", 0, 0);
  u.price = Decimal("2.5");
  u.user = true;
  l.orders.insert(l.orders.begin(), u);
  l.tokens[kToken].free += Decimal(60);
  l.tokens[kToken].locked += Decimal(40);
  c.token_start = Decimal(100);
  // The check keeps its own copy of the order. A case that later edits the ledger's order
  // therefore makes the two differ, which is what the check has to notice.
  c.user_orders.push_back(u);
}

// The user's BUY of 30 at 0.1 resting below the market, `filled` of it filled by the
// user's own trade during the run; the check knows it as the user left it.
void add_user_buy(sim::LedgerSnapshot& l, LedgerCheck& c, const char* filled) {
  sim::OrderInfo u = order(8, "BUY", "30", "0", 0, 0);
  u.price = Decimal("0.1");
  u.user = true;
  u.filled = Decimal(filled);
  u.quote = u.filled * u.price;
  // "0" gives NEW, "12" gives PARTIALLY_FILLED and "30" gives FILLED; only the last also gets a
  // closing sequence.
  u.status = u.filled.is_zero() ? "NEW" : u.filled == u.quantity ? "FILLED" : "PARTIALLY_FILLED";
  u.closed_seq = u.filled == u.quantity ? 3 : 0;
  l.orders.insert(l.orders.begin(), u);
  // The whole 30 * 0.1 = 3 USDT leaves the free balance, and the unfilled part comes back as
  // locked. With 12 filled, 18 * 0.1 = 1.8 stays locked, 1.2 was spent and 12 tokens arrive.
  // usdt_start stays 1000 because it counts locked funds too.
  l.usdt.free -= Decimal(3);
  l.usdt.locked += (u.quantity - u.filled) * u.price;
  l.tokens[kToken].free += u.filled;
  c.user_orders.push_back(u);
}

// A trade of the user's by hand during the run, between the run's buy and its sell: it
// fills at once against the market.
void add_trade_by_hand(sim::LedgerSnapshot& l, const char* side, const char* qty,
                       const char* quote) {
  // Sequence 3 lies between the buy's close at 2 and the sell's opening at 4. The trade is not
  // added to user_orders: its `user` mark alone must keep it out of the run's account.
  sim::OrderInfo u = order(7, side, qty, quote, 3, 3);
  u.user = true;
  bool buy = u.side == "BUY";
  l.orders.insert(l.orders.begin() + 1, u);
  l.usdt.free += buy ? -u.quote : u.quote;
  l.tokens[kToken].free += buy ? u.filled : -u.filled;
}

// The clean cycle at another price: a buy of `bought` tokens for 15 USDT, a sell of
// `sold` of them for 13 USDT, and what is left in the wallet.
void at_price(sim::LedgerSnapshot& l, LedgerCheck& c, const char* price, const char* bought,
              const char* sold) {
  // The balance is 1000 - 15 + 13 = 998 in each of these cases. Only last_price decides what the
  // remainder is worth: 0.03 - 0.026 = 0.004 tokens are worth 2 USDT at 500 but lie below the 0.01
  // step, while 1500 tokens at 0.0001 are worth 0.15, below 0.2.
  l.orders = {order(1, "BUY", bought, "15", 1, 2), order(2, "SELL", sold, "13", 4, 5)};
  l.usdt.free = Decimal(998);
  l.tokens[kToken].free = Decimal(bought) - Decimal(sold);
  c.last_price = Decimal(price);
}

// Each case breaks one thing and keeps the other figures consistent, so that no second violation
// hides the one it is about. An empty `found` means the ledger must pass.
TEST(LedgerChecks, EachViolationIsFoundAndACleanRunPasses) {
  struct Case {
    const char* name;
    std::function<void(sim::LedgerSnapshot&, LedgerCheck&)> change;
    std::vector<std::string> found;  // beginnings of the violation texts, in order
  } cases[] = {
      {"clean", [](auto&, auto&) {}, {}},
      {"an open order left",
       [](auto& l, auto&) {
         l.orders.push_back(order(3, "BUY", "20", "0", 7, 0));
         // The order's 20 * 0.5 = 10 USDT moves from free to locked, so the totals still match the
         // fills and the open order is the sole complaint.
         l.usdt.free -= Decimal(10);
         l.usdt.locked = Decimal(10);
       },
       {"open orders left: 3"}},
      {"a holding left",
       [](auto& l, auto&) {
         // Selling 15 of the 20 for 7.65 gives 1000 - 10 + 7.65 = 997.65 USDT and leaves 5 tokens
         // worth 2.5 USDT.
         l.orders[1] = order(2, "SELL", "15", "7.65", 4, 5);
         l.usdt.free = Decimal("997.65");
         l.tokens[kToken].free = Decimal(5);
       },
       {"token holding 5 left"}},
      {"a holding left after a failure ending",
       [](auto& l, auto& c) {
         l.orders[1] = order(2, "SELL", "15", "7.65", 4, 5);
         l.usdt.free = Decimal("997.65");
         l.tokens[kToken].free = Decimal(5);
         // The ledger is the same as in the case before; the flag alone turns the holding from a
         // violation into an accepted end.
         c.failure_ending = true;
       },
       {}},
      {"a buy while a buy was open",
       [](auto& l, auto&) {
         // BUY 1 now closes at 3 while BUY 3 opens at 2, so the two overlap. BUY 3 ends cancelled
         // with nothing filled, which leaves the balances alone and avoids a complaint about an
         // open order.
         l.orders[0] = order(1, "BUY", "20", "10", 1, 3);  // filled after the next buy
         l.orders.insert(l.orders.begin() + 1, order(3, "BUY", "20", "0", 2, 0));
         l.orders[1].status = "CANCELED";
         l.orders[1].closed_seq = 6;
       },
       {"BUY 3 placed while BUY 1 was open", "BUY 3 placed after BUY 1 had filled 20"}},
      {"a second buy before the first was sold",
       [](auto& l, auto& c) {
         // BUY 3 opens at 3, after BUY 1 closed at 2, so there is no overlap and just the unsold
         // first buy is reported. The sell covers both: 1000 - 20 + 20.4 = 1000.4.
         l.orders.insert(l.orders.begin() + 1, order(3, "BUY", "20", "10", 3, 3));
         l.orders[2] = order(2, "SELL", "40", "20.4", 4, 5);
         l.usdt.free = Decimal("1000.4");
         // Listing BUY 1 here adds the note on the lost reply to the text; it does not excuse the
         // second buy.
         c.reply_lost.insert(1);
       },
       {"BUY 3 placed after BUY 1 had filled 20 (its reply lost)"}},
      {"USDT that the fills do not explain",
       [](auto& l, auto&) { l.usdt.free += Decimal("0.01"); },
       {"USDT 1000.21 != fills 1000.2"}},
      {"tokens that the fills do not explain",
       [](auto& l, auto&) { l.tokens[kToken].free = Decimal("0.5"); },
       {"token 0.5 != fills 0"}},
      {"funds locked without an order",
       [](auto& l, auto&) {
         // The sum of free and locked stays 1000.2, so the fills still explain the total and the
         // missing order is all that is wrong.
         l.usdt.free -= Decimal(1);
         l.usdt.locked = Decimal(1);
       },
       {"funds locked without an open order"}},
      // A failure ending named the run's third BUY (10 at 0.5) as left open.
      {"a run's BUY named as left locks its funds",
       [](auto& l, auto& c) {
         l.orders.push_back(order(3, "BUY", "10", "0", 6, 0));
         l.usdt.free -= Decimal(5);
         l.usdt.locked = Decimal(5);
         c.named_left.insert(3);
         c.failure_ending = true;
       },
       {}},
      {"the user's holding and order untouched",
       [](auto& l, auto& c) { add_user_holding(l, c); },
       {}},
      {"the user's order cancelled",
       [](auto& l, auto& c) {
         add_user_holding(l, c);
         l.orders[0].status = "CANCELED";
         l.orders[0].closed_seq = 6;
         // Cancelling gives the 40 locked tokens back, 60 + 40 = 100. Left locked, they would
         // bring a second violation for funds without an open order.
         l.tokens[kToken].free = Decimal(100);
         l.tokens[kToken].locked = Decimal(0);
       },
       {"user's SELL 9 is CANCELED, not open"}},
      {"the user's order gone",
       [](auto& l, auto& c) {
         add_user_holding(l, c);
         l.orders.erase(l.orders.begin());
         l.tokens[kToken].free = Decimal(100);
         l.tokens[kToken].locked = Decimal(0);
       },
       {"user's SELL 9 is gone"}},
      {"the user's order changed",
       [](auto& l, auto& c) {
         add_user_holding(l, c);
         // The ledger's order shrinks to 30 while the check's copy keeps 40. The 10 tokens it no
         // longer covers move from locked to free, so the balances agree with the smaller order.
         l.orders[0].quantity = Decimal(30);
         l.tokens[kToken].free += Decimal(10);
         l.tokens[kToken].locked -= Decimal(10);
       },
       {"user's SELL 9 changed: 30 at 2.5, placed 40 at 2.5"}},
      {"the run sold the user's tokens",
       [](auto& l, auto& c) {
         add_user_holding(l, c);
         // The run's SELL takes 10 of the user's tokens on top of its own 20. The books still
         // balance, at 1000 - 10 + 15.3 = 1005.3 USDT and 100 + 20 - 30 = 90 tokens, so only
         // comparing the run's sales with its buys shows it.
         l.orders[2] = order(2, "SELL", "30", "15.3", 4, 5);
         l.usdt.free = Decimal("1005.3");
         l.tokens[kToken].free -= Decimal(10);
       },
       {"run sold 30 tokens, more than the 20 it bought"}},
      {"a sale beyond the buy by less than a step",
       [](auto& l, auto& c) {
         add_user_holding(l, c);
         // The excess is 20.01 - 20 = 0.01 token, the size of kQuantityStep, and must be
         // tolerated.
         l.orders[2] = order(2, "SELL", "20.01", "10.205", 4, 5);
         l.usdt.free = Decimal("1000.205");
         l.tokens[kToken].free -= Decimal("0.01");
       },
       {}},
      {"a holding judged by the run's position, not the account's",
       [](auto& l, auto& c) {
         add_user_holding(l, c);
         // The account ends with 105 tokens, but the expected text says 5: the run's own 20 bought
         // less 15 sold.
         l.orders[2] = order(2, "SELL", "15", "7.65", 4, 5);
         l.usdt.free = Decimal("997.65");
         l.tokens[kToken].free += Decimal(5);
       },
       {"token holding 5 left by the run (worth 2.5 USDT)"}},
      {"the user's BUY filled by the user during the run",
       [](auto& l, auto& c) { add_user_buy(l, c, "30"); },
       {}},
      {"the user's BUY partly filled by the user during the run",
       [](auto& l, auto& c) { add_user_buy(l, c, "12"); },
       {}},
      {"the user's partly filled BUY cancelled by the run",
       [](auto& l, auto& c) {
         add_user_buy(l, c, "12");
         l.orders[0].status = "CANCELED";
         l.orders[0].closed_seq = 6;
         // The 1.8 USDT locked for the unfilled 18 tokens returns to free, as a cancel does; the
         // 12 already filled stay.
         l.usdt.free += l.usdt.locked;
         l.usdt.locked = Decimal(0);
       },
       {"user's BUY 8 is CANCELED, not open"}},
      {"the user's filled BUY seen as still open",
       [](auto& l, auto& c) {
         add_user_buy(l, c, "30");
         // Here the check's copy is set back instead of the ledger's: the order was last seen open
         // and unfilled, so its complete fill counts as something the user did not do.
         c.user_orders[0].status = "NEW";
         c.user_orders[0].filled = Decimal(0);
       },
       {"user's BUY 8 is FILLED, not open"}},
      {"a BUY by hand of the user's is not the run's",
       [](auto& l, auto&) { add_trade_by_hand(l, "BUY", "40", "20"); },
       {}},
      {"a SELL by hand of the user's own tokens is not the run's",
       [](auto& l, auto& c) {
         add_user_holding(l, c);
         // The 30 tokens come out of the user's 60 free ones, leaving 30 free and 40 locked. The
         // run's own sales stay at 20.
         add_trade_by_hand(l, "SELL", "30", "15");
       },
       {}},
      {"the run sold what the user bought by hand",
       [](auto& l, auto&) {
         add_trade_by_hand(l, "BUY", "20", "10");
         // The hand trade took index 1, so index 2 is the run's SELL. USDT comes to 1000 - 10 - 10
         // + 20.4 = 1000.4, and the user's 20 tokens do not raise what the run may sell.
         l.orders[2] = order(2, "SELL", "40", "20.4", 4, 5);
         l.usdt.free = Decimal("1000.4");
         l.tokens[kToken].free = Decimal(0);
       },
       {"run sold 40 tokens, more than the 20 it bought"}},
      {"at 500 USDT 0.004 tokens are dust",
       [](auto& l, auto& c) { at_price(l, c, "500", "0.03", "0.026"); },
       {}},
      {"at 500 USDT 0.01 tokens are worth 5 USDT: not dust",
       [](auto& l, auto& c) { at_price(l, c, "500", "0.03", "0.02"); },
       {"token holding 0.01 left by the run (worth 5.00 USDT)"}},
      {"at 0.0001 USDT 1500 tokens are worth 0.15 USDT: dust",
       [](auto& l, auto& c) { at_price(l, c, "0.0001", "150000", "148500"); },
       {}},
      {"at 0.0001 USDT 2500 tokens are worth 0.25 USDT: not dust",
       [](auto& l, auto& c) { at_price(l, c, "0.0001", "150000", "147500"); },
       {"token holding 2500 left by the run (worth 0.2500 USDT)"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto ledger = clean_cycle();
    auto c = check();
    k.change(ledger, c);
    auto found = check_ledger(ledger, c);
    // The counts must agree before the loop indexes k.found. A mismatch ends the whole test, so
    // later cases do not run; a wrong text only marks its own case as failed.
    ASSERT_EQ(found.size(), k.found.size()) << (found.empty() ? "" : found[0]);
    for (std::size_t i = 0; i < found.size(); ++i)
      EXPECT_EQ(found[i].rfind(k.found[i], 0), 0u) << found[i];
  }
}

// A run crashed after its BUY 1 (20 for 10 USDT) and the clean-up-only run sold the 20
// with its SELL 2 and said the account is clean; each case changes what happened.
TEST(LedgerChecks, TheCleanUpAfterACrashTouchesOnlyTheCrashedRunsAndSaysWhatItLeft) {
  // The line warns that the run may still hold up to 20 ALPHA_1 unsold. It names no order, so it
  // can excuse a holding but not an open order.
  const char* kWarning =
      "SUMMARY ⚠️ 成交回报不全：本次运行可能还持有最多 20 "
      "ALPHA_1，未卖出，请核对。";
  // Without the SELL, the BUY's 10 USDT is spent, 1000 - 10 = 990, and its 20 tokens are still
  // there.
  auto tokens_left = [](sim::LedgerSnapshot& l) {
    l.orders.pop_back();
    l.usdt.free = Decimal(990);
    l.tokens[kToken].free = Decimal(20);
  };
  // The crashed run's BUY 1000003 of 20 at 0.5 still rests: it bought nothing.
  auto resting_buy_left = [](sim::LedgerSnapshot& l) {
    l.orders = {order(1000003, "BUY", "20", "0", 1, 0)};
    l.usdt.free = Decimal(990);
    l.usdt.locked = Decimal(10);
  };
  struct Case {
    const char* name;
    std::function<void(sim::LedgerSnapshot&, LedgerCheck&, CleanupCheck&)> change;
    std::vector<std::string> found;  // beginnings of the violation texts, in order
  } cases[] = {
      {"sold what the crashed run bought, said clean", [](auto&, auto&, auto&) {}, {}},
      {"said clean with the crashed run's tokens left",
       [&](auto& l, auto&, auto&) { tokens_left(l); },
       {"token holding 20 left",
        "the clean-up said the account is clean; the crashed run left 20"}},
      {"the tokens left and said so",
       [&](auto& l, auto&, auto& u) {
         tokens_left(l);
         u.said_clean = false;
         u.lines = {kWarning};
       },
       {}},
      {"the tokens left without a word",
       [&](auto& l, auto&, auto& u) {
         // The same 20 tokens are left as in the case before, but no line warns of them; not
         // claiming a clean account is not enough.
         tokens_left(l);
         u.said_clean = false;
       },
       {"the crashed run left 20 tokens and the clean-up said nothing of it"}},
      {"the crashed run's resting BUY left and named",
       [&](auto& l, auto&, auto& u) {
         resting_buy_left(l);
         // The order must be listed as older than the clean-up, or it would count as a BUY the
         // clean-up placed.
         u.before = {1000003};
         u.said_clean = false;
         u.lines = {
             "SUMMARY ⚠️ "
             "以下挂单可能属于本次运行（下单结果未知），未撤销，请手动核对: "
             "1000003"};
       },
       {}},
      {"the crashed run's resting BUY left unnamed",
       [&](auto& l, auto&, auto& u) {
         resting_buy_left(l);
         u.before = {1000003};
         u.said_clean = false;
         u.lines = {kWarning};
       },
       {"open orders left: 1000003"}},
      {"the clean-up bought",
       [](auto& l, auto&, auto&) {
         // BUY 3 is not in `before`, so it is the clean-up's own. It is sold again in full, 1000.2
         // - 10 + 10.2 = 1000.4, so buying at all is the one thing wrong.
         l.orders.push_back(order(3, "BUY", "20", "10", 6, 7));
         l.orders.push_back(order(4, "SELL", "20", "10.2", 8, 9));
         l.usdt.free = Decimal("1000.4");
       },
       {"the clean-up placed BUY 3"}},
      {"the clean-up sold what the user bought after the crash",
       [](auto& l, auto&, auto&) {
         add_trade_by_hand(l, "BUY", "20", "10");
         l.orders[2] = order(2, "SELL", "40", "20.4", 4, 5);
         l.usdt.free = Decimal("1000.4");
         l.tokens[kToken].free = Decimal(0);
       },
       {"run sold 40 tokens, more than the 20 it bought"}},
      {"the clean-up cancelled the user's BUY placed after the crash",
       [](auto& l, auto& c, auto&) {
         // With nothing filled, all 3 USDT are locked, and the cancel below returns them.
         add_user_buy(l, c, "0");
         l.orders[0].status = "CANCELED";
         l.orders[0].closed_seq = 6;
         l.usdt.free += l.usdt.locked;
         l.usdt.locked = Decimal(0);
       },
       {"user's BUY 8 is CANCELED, not open"}},
      {"whose 20 tokens are could not be told, and not a word",
       [](auto&, auto&, auto& u) { u.unprovable = Decimal(20); },
       {"the clean-up could not tell whose 20 tokens are"}},
      {"whose 20 tokens are could not be told, and said so",
       [&](auto&, auto&, auto& u) {
         u.unprovable = Decimal(20);
         u.lines = {kWarning};
       },
       {}},
      {"what could not be told is dust",
       [](auto&, auto&, auto& u) { u.unprovable = Decimal("0.005"); },
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto ledger = clean_cycle();
    auto c = check();
    CleanupCheck u;
    // BUY 1 was there when the clean-up began, which makes SELL 2 the clean-up's own order.
    u.before = {1};
    u.said_clean = true;
    u.lines = {"SUMMARY ✅ 最终清扫完成，账户已清理干净。"};
    k.change(ledger, c, u);
    auto found = check_cleanup(ledger, c, u);
    ASSERT_EQ(found.size(), k.found.size()) << (found.empty() ? "" : found[0]);
    for (std::size_t i = 0; i < found.size(); ++i)
      EXPECT_EQ(found[i].rfind(k.found[i], 0), 0u) << found[i];
  }
}

}  // namespace
}  // namespace alpha::soak
