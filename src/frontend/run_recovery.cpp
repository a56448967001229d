/*
 * Turns the journal's record of a run without an end into something that can be shown, compared
 * with the exchange and cleaned up. The journal is read first, giving an UnfinishedRun with its
 * possibly open orders and leftover tokens. That value is then passed with an ExchangeCheck,
 * filled from live queries, to the clean-up decision and the text lines, and is finally converted
 * into the input of a clean-up run. Nothing is kept between calls, so a decision is only as fresh
 * as the two values handed in.
 */
#include "frontend/run_recovery.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "frontend/run_history.h"

namespace alpha {
namespace {

// An empty or partially filled status is not final, so such an order still counts as possibly
// open. The prefix test also takes in longer statuses that begin with EXPIRED.
bool is_final_status(const std::string& status) {
  return status == "FILLED" || status == "CANCELED" || status == "REJECTED" ||
         status.starts_with("EXPIRED");
}

std::string local_time_text(JournalTime ms) {
  // The journal counts milliseconds and time_t seconds, so the fraction is dropped. localtime_r
  // fills a local buffer, which keeps this usable from several threads.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr)
    return "?";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text, n);
}

std::string order_line(const JournalOrder& order) {
  // The exchange's status says more than the placement's outcome, so the outcome is only the
  // fallback, and a fixed text stands in when both are empty.
  std::string state = order.status.empty() ? order.outcome : order.status;
  if (state.empty())
    state = "结果未知";
  return fmt::format("   · {} {} @ {}，订单号 {}，状态 {}", order.side, order.quantity.to_string(),
                     order.price.to_string(), order.order_id.value_or("未知"), state);
}

}  // namespace

bool may_be_open(const JournalOrder& order) {
  // No outcome written: the request may have left before the program died.
  const bool may_stand = order.outcome == JOURNAL_PLACED || order.outcome == JOURNAL_UNKNOWN ||
                         order.outcome == JOURNAL_FOUND || order.outcome.empty();
  // Both conditions are needed: a placed order that is already FILLED is out, and so is one with
  // another outcome, even if its status is empty.
  return may_stand && !is_final_status(order.status);
}

JournalKnowledge what_the_journal_knows(JournalSource& journal) {
  JournalKnowledge knowledge;
  const auto runs = journal.runs();
  if (!runs) {
    knowledge.readable = false;
    return knowledge;
  }
  // The list comes newest first, so the first run without an end is the newest; older ones are not
  // reported here.
  const auto newest = std::find_if(runs->begin(), runs->end(),
                                   [](const JournalRun& run) { return !run.end.has_value(); });
  if (newest == runs->end())
    return knowledge;

  UnfinishedRun unfinished;
  unfinished.run = *newest;
  const auto orders = journal.orders_of_run(newest->id);
  const auto fills = journal.fills_of_run(newest->id);
  // With either list unreadable the run is not returned at all, since a partial picture could
  // understate its open orders or its tokens.
  if (!orders || !fills) {
    knowledge.readable = false;
    return knowledge;
  }
  for (const JournalOrder& order : *orders) {
    if (may_be_open(order))
      unfinished.maybe_open.push_back(order);
  }
  unfinished.tokens_left = tokens_held_by_fills(*fills, newest->start.token);
  knowledge.unfinished = std::move(unfinished);
  return knowledge;
}

std::vector<std::string> unfinished_run_lines(const JournalKnowledge& knowledge) {
  std::vector<std::string> lines;
  if (!knowledge.readable) {
    lines.push_back(
        "⚠️ 交易记录无法读取，无法检查上次运行是否正常结束。");
    return lines;
  }
  // An empty result means there is nothing to tell the user, as opposed to the single warning for
  // an unreadable journal.
  if (!knowledge.unfinished)
    return lines;
  const UnfinishedRun& run = *knowledge.unfinished;
  const std::string& token = run.run.start.token;
  lines.push_back("⚠️ 上次运行没有正常结束（可能是程序崩溃或断电）。");
  lines.push_back(fmt::format("上次运行: {} 开始，代币 {}",
                              local_time_text(run.run.start.started_at_ms), token));
  if (run.maybe_open.empty()) {
    lines.push_back("交易记录中没有可能仍在挂单的订单。");
  } else {
    lines.push_back(fmt::format("可能仍在挂单的订单: {} 个", run.maybe_open.size()));
    for (const JournalOrder& order : run.maybe_open)
      lines.push_back(order_line(order));
  }
  lines.push_back(fmt::format("已买入未卖出的代币: {} {}", run.tokens_left.to_string(), token));
  lines.push_back("请求头验证成功后将到交易所核对挂单和余额。");
  return lines;
}

namespace {

// The open orders of the token that are, or may be, the unfinished run's: those it
// placed, and (for a placement of unknown outcome) those that were not the account's
// before it began.
std::vector<const Json*> orders_of_run(const UnfinishedRun& unfinished,
                                       const ExchangeCheck& check) {
  // Example: the run placed 9 and has one order without an id, and the baseline lists 7. If the
  // exchange shows 7, 9 and 12, then 9 matches by id, 12 is taken because it is new since the
  // baseline, and 7 is left alone.
  std::set<std::string> placed;
  bool unknown = false;
  for (const JournalOrder& order : unfinished.maybe_open) {
    if (order.order_id)
      placed.insert(*order.order_id);
    else
      unknown = true;
  }
  std::set<std::string> before;
  if (unfinished.run.baseline)
    before.insert(unfinished.run.baseline->order_ids.begin(),
                  unfinished.run.baseline->order_ids.end());
  // The pointers refer into check.token_orders, so they are valid only while that vector lives
  // unchanged.
  std::vector<const Json*> out;
  for (const Json& order : check.token_orders) {
    const auto id = order.find("orderId");
    if (id == order.end())
      continue;
    // Ids are compared as text; a numeric id is dumped to its digits so that it can match the
    // journal's string.
    const std::string text = id->is_string() ? id->get<std::string>() : id->dump();
    // Without a baseline, one order of unknown id makes every open order of the token a candidate;
    // if all ids are known, only those ids match.
    const bool users = unfinished.run.baseline ? before.contains(text) : !unknown;
    if (placed.contains(text) || (unknown && !users))
      out.push_back(&order);
  }
  return out;
}

}  // namespace

// A failed read counts as work to do, because an absence of leftovers cannot be concluded from it.
bool needs_cleanup(const UnfinishedRun& unfinished, const ExchangeCheck& check) {
  if (!check.orders_read || !check.balance_read || !orders_of_run(unfinished, check).empty())
    return true;
  // Tokens the run still held by its fills, or a placement that may have bought some,
  // as far as the account holds more than before the run.
  const bool unknown_buy =
      std::any_of(unfinished.maybe_open.begin(), unfinished.maybe_open.end(),
                  [](const JournalOrder& order) { return !order.order_id && order.side == "BUY"; });
  if (unfinished.tokens_left <= Decimal(0) && !unknown_buy)
    return false;
  // Locked tokens are included, since an open sell order holds them back from the free balance.
  const Decimal held = check.free + check.locked;
  // Example: with 40 tokens left by the fills and 100 held before, a balance of 100 needs no
  // cleaning but 130 does. Without a baseline the comparison is against zero, so any holding
  // counts.
  const Decimal before = unfinished.run.baseline ? unfinished.run.baseline->holding : Decimal(0);
  return held > before;
}

ExchangeCheck check_against_exchange(ExchangeApi& api, const std::string& token) {
  ExchangeCheck check;
  if (auto orders = api.get_open_orders()) {
    check.orders_read = true;
    for (const Json& order : *orders) {
      if (string_member(order, "baseAsset") == token)
        check.token_orders.push_back(order);
    }
  }
  bool failed = false;
  const std::optional<Json> entry = api.query_balance(token, &failed);
  // No entry without a failure is a successful read that leaves both amounts at their defaults;
  // only a failed query leaves balance_read false from the start.
  if (!failed) {
    check.balance_read = true;
    if (entry && entry->is_object()) {
      const auto read = [&](const char* key) {
        const auto it = entry->find(key);
        // A missing key counts as zero, while a value that cannot be converted yields nothing and
        // turns the whole balance into unread below.
        if (it == entry->end())
          return std::optional<Decimal>(Decimal(0));
        return Decimal::from_json(*it);
      };
      const auto free = read("free");
      const auto locked = read("locked");
      if (free && locked) {
        check.free = *free;
        check.locked = *locked;
      } else {
        check.balance_read = false;
      }
    }
  }
  return check;
}

std::vector<std::string> exchange_check_lines(const UnfinishedRun& unfinished,
                                              const ExchangeCheck& check) {
  const std::string& token = unfinished.run.start.token;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("🔎 上次运行的交易所核对（{}）:", token));
  if (!check.orders_read) {
    lines.push_back("挂单: 查询失败");
  } else {
    lines.push_back(fmt::format("挂单: {} 个", check.token_orders.size()));
    for (const Json& order : check.token_orders) {
      const auto value = [&](const char* key) {
        const auto it = order.find(key);
        // A missing field shows as "?" so that one incomplete order does not stop the listing.
        if (it == order.end())
          return std::string("?");
        return it->is_string() ? it->get<std::string>() : dump_json(*it, JsonStyle::Inline);
      };
      lines.push_back(fmt::format("   · {} {} @ {}，订单号 {}", value("side"), value("origQty"),
                                  value("price"), value("orderId")));
    }
  }
  if (!check.balance_read) {
    lines.push_back("余额: 查询失败");
  } else {
    lines.push_back(fmt::format("余额: 可用 {}，冻结 {} {}", check.free.to_string(),
                                check.locked.to_string(), token));
  }
  // The same test that decides on cleaning picks the closing line, so the text and the decision
  // agree for the same inputs.
  if (needs_cleanup(unfinished, check)) {
    lines.push_back(
        "可以清理上次运行：撤销上次运行的挂单，卖出上次运行剩余的代币（超过粉尘的部分），"
        "账户原有的代币和挂单不会动。");
  } else {
    lines.push_back("✅ 交易所没有上次运行的挂单或代币（账户原有的不算），将只记录上次运行已结束。");
  }
  return lines;
}

CleanupOnlyRun cleanup_run_for(const UnfinishedRun& unfinished) {
  CleanupOnlyRun cleanup;
  cleanup.earlier_run = unfinished.run.id;
  for (const JournalOrder& order : unfinished.maybe_open) {
    // An order with an id goes into both lists; one without goes only into earlier_orders, where
    // side, quantity and price are what is left to recognise it by.
    if (order.order_id)
      cleanup.order_ids.push_back(*order.order_id);
    cleanup.earlier_orders.push_back({order.side, order.quantity, order.price, order.order_id,
                                      order.filled_quantity, order.filled_quote, order.commission,
                                      order.commission_asset});
  }
  // Without a baseline both fields keep their defaults instead of being set to a zero holding and
  // an empty order set.
  if (unfinished.run.baseline) {
    cleanup.earlier_baseline = unfinished.run.baseline->holding;
    cleanup.earlier_baseline_orders = std::set<std::string>(
        unfinished.run.baseline->order_ids.begin(), unfinished.run.baseline->order_ids.end());
  }
  cleanup.earlier_position = unfinished.tokens_left;
  return cleanup;
}

void apply_recovery_token(BotConfig& config, const std::string& token) {
  // The stream name needs the lower-case token, while the other settings keep its case: "ABC"
  // gives "ABCUSDT" and "abcusdt@aggTrade". The cast to unsigned char matters because tolower is
  // undefined for negative values.
  std::string lower = token;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  config.set_token(token, token, token + "USDT");
  config.set_PUBLIC_STREAM_NAME(lower + "usdt@aggTrade");
}

}  // namespace alpha
