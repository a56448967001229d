/*
 * Runs the trading engine against scripted fakes on a virtual clock and records what it does as
 * timestamped text. EngineScenario owns the fakes until build() moves them into the bot; the raw
 * pointers it keeps still let a test script answers and push prices or reports. Requests from
 * FakeExchange and log lines from RecordingSink go into the same Trace in the order they happen,
 * so one query can check both. Whatever build() reads, such as cleanup_only and alerts, has to be
 * set before it. After that run() can be called repeatedly, each call resuming where the last one
 * stopped, and finish() cancels a run still going before shutting the bot down.
 */
#include "engine_harness.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/console_log.h"

namespace alpha::test {

// Rounds to milliseconds and then strips trailing zeros: 2.0 becomes "2" and 0.25 stays "0.25".
// The decimal point stops the stripping, so 10.0 goes through "10." to "10" and keeps its own
// zero.
std::string seconds_text(double t) {
  std::string s = fmt::format("{:.3f}", t);
  while (s.back() == '0')
    s.pop_back();
  if (s.back() == '.')
    s.pop_back();
  return s;
}

// --- Trace ---

void Trace::add(std::string text) {
  const double t = std::chrono::duration<double>(clock_.elapsed()).count();
  entries_.push_back({t, std::move(text)});
}

std::vector<std::string> Trace::lines() const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    out.push_back(fmt::format("[{}] {}", seconds_text(e.t), e.text));
  return out;
}

std::vector<std::string> Trace::grep(const std::string& needle) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.text.find(needle) != std::string::npos) {
      out.push_back(fmt::format("[{}] {}", seconds_text(e.t), e.text));
    }
  }
  return out;
}

// Matches are counted per entry, so an entry holding the text twice counts once. The result is
// shorter than `count` when the trace ends first. An `occurrence` below 1 matches nothing.
std::vector<std::string> Trace::from(const std::string& first, std::size_t count,
                                     int occurrence) const {
  std::vector<std::string> out;
  std::size_t i = 0;
  int seen = 0;
  for (; i < entries_.size(); ++i) {
    if (entries_[i].text.find(first) != std::string::npos && ++seen == occurrence)
      break;
  }
  // A missing anchor gives one explanatory line rather than an empty list, so a failed comparison
  // shows what was searched for.
  if (i == entries_.size())
    return {"(not found: " + first + ")"};
  // Times are relative to the matched entry: entries at 5 s and 7.5 s come out as "[+0]" and
  // "[+2.5]".
  const double t0 = entries_[i].t;
  for (std::size_t k = i; k < entries_.size() && out.size() < count; ++k) {
    out.push_back(fmt::format("[+{}] {}", seconds_text(entries_[k].t - t0), entries_[k].text));
  }
  return out;
}

bool Trace::contains(const std::string& needle) const {
  return count(needle) > 0;
}

// Counts entries, not occurrences within one entry. An empty needle matches every entry.
std::size_t Trace::count(const std::string& needle) const {
  std::size_t n = 0;
  for (const auto& e : entries_)
    n += e.text.find(needle) != std::string::npos;
  return n;
}

std::string Trace::dump() const {
  std::string out;
  for (const auto& line : lines())
    out += line + "\n";
  return out;
}

// --- builders ---

PlaceOrderResult refused(std::string body, long status,
                         std::vector<std::pair<std::string, std::string>> headers) {
  PlaceOrderResult result;
  result.failed_reply = HttpReply{status, std::move(headers), std::move(body)};
  // A status of 499 is still Refused and 500 is already Unknown; the default of 200 is a refusal
  // carried in the body.
  result.outcome = status >= 500 ? PlaceOutcome::Unknown : PlaceOutcome::Refused;
  return result;
}

PlaceOrderResult challenge(std::optional<std::string> biz_no, std::string message, long status) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Without a business number the header is left out altogether, not sent empty.
  if (biz_no)
    headers.emplace_back("Risk_Challenge_Biz_No", *biz_no);
  Json body{{"code", "100001"}, {"message", message}, {"success", false}};
  return refused(dump_json(body, JsonStyle::Inline), status, std::move(headers));
}

// "l" repeats "z", so the report reads as if everything filled came in a single execution, and "p"
// is fixed at "0". Use promised_report() when these must differ. The id has to be numeric, since
// std::stoll throws otherwise.
Json report(const std::string& id, const std::string& status, const std::string& side,
            const std::string& z, const std::string& q, const std::string& Z, const std::string& n,
            const std::string& N) {
  return Json{{"e", "executionReport"},
              {"s", "ALPHA_1USDT"},
              {"i", std::stoll(id)},
              {"X", status},
              {"S", side},
              {"z", z},
              {"l", z},
              {"q", q},
              {"Z", Z},
              {"p", "0"},
              {"n", n},
              {"N", N}};
}

Json balance_entry(const std::string& token, const std::string& amount, const std::string& free,
                   const std::string& locked) {
  return Json{{"tokenId", token}, {"amount", amount}, {"free", free}, {"locked", locked}};
}

Json open_order(const std::string& id, const std::string& base_asset) {
  return Json{{"orderId", std::stoll(id)}, {"baseAsset", base_asset}, {"side", "BUY"}};
}

Json promised_report(const std::string& id, const std::string& status, const std::string& side,
                     const std::string& z, const std::string& l, const std::string& q,
                     const std::string& Z, const std::string& p, const std::string& n,
                     const std::string& N) {
  return Json{{"i", std::stoll(id)},
              {"X", status},
              {"S", side},
              {"z", z},
              {"l", l},
              {"q", q},
              {"Z", Z},
              {"p", p},
              {"n", n},
              {"N", N}};
}

Json bare_open_order(const std::string& id, const std::string& base_asset) {
  return Json{{"orderId", std::stoll(id)}, {"baseAsset", base_asset}};
}

// --- FakeExchange ---

void FakeExchange::note_rate_limit(std::chrono::milliseconds wait, long status) {
  // This only updates what refusal() returns and makes no request fail by itself. The counter adds
  // up, while the wait and status keep just the latest values. A wait of 1500 ms is traced as
  // "1.5".
  trace_.add(fmt::format("< HTTP {} wait {}", status, seconds_text(wait.count() / 1000.0)));
  ++refusals.rate_limited;
  refusals.wait = wait;
  refusals.rate_status = status;
}

// Callers trace their request first, so the reply line follows it. Each refused call raises one
// counter: 401 counts as a lapsed login and any other status as a region refusal.
bool FakeExchange::refused_now() {
  if (!refuse_every_request)
    return false;
  const long status = *refuse_every_request;
  trace_.add(fmt::format("< HTTP {}", status));
  if (status == 401) {
    ++refusals.login_lapsed;
  } else {
    ++refusals.region_refused;
    refusals.region_status = status;
  }
  return true;
}

FakeExchange::FakeExchange(Trace& trace) : trace_(trace) {
  // The id is drawn when the fallback runs, so a one-shot scripted refusal uses up no id. always()
  // would not do here, because it would repeat one fixed result. The captured `this` requires the
  // object to stay at its address.
  place.fallback = [this](const PlaceCall&) {
    PlaceOrderResult result;
    result.order_id = std::to_string(next_id++);
    result.outcome = PlaceOutcome::Placed;
    return result;
  };
  cancel.always(true);
  open_orders.always(std::vector<Json>{});
  balance.always(std::nullopt);
  funding.always(Decimal(100));
}

PlaceOrderResult FakeExchange::place_order(const std::string& side, const std::string& base_asset,
                                           const std::string& quote_asset, const Decimal& quantity,
                                           const Decimal& price) {
  trace_.add(fmt::format("> place_order {} {} {} {} {}", side, base_asset, quote_asset,
                         quantity.to_string(), price.to_string()));
  PlaceCall call{side, base_asset, quote_asset, quantity, price};
  // Recorded before any refusal is decided, so `placed` also holds failed attempts. A blanket
  // refusal returns before the script is consulted and leaves its one-shot answers for later
  // calls.
  placed.push_back(call);
  if (refused_now())
    return {std::nullopt, HttpReply{*refuse_every_request, {}, "{}"}, PlaceOutcome::Refused};
  PlaceOrderResult result = place(call);
  // The hook runs before the caller receives the id, and is skipped for a result without one.
  if (result.order_id && on_placed)
    on_placed(call, *result.order_id);
  return result;
}

bool FakeExchange::cancel_order(const std::string& order_id, const std::string& symbol) {
  trace_.add(fmt::format("> cancel_order {} {}", order_id, symbol));
  if (refused_now())
    return false;
  const bool accepted = cancel(order_id);
  if (accepted && on_cancelled)
    on_cancelled(order_id);
  return accepted;
}

std::optional<std::vector<Json>> FakeExchange::get_open_orders() {
  trace_.add("> get_open_orders");
  if (refused_now())
    return std::nullopt;
  // std::exchange sets the flag and tests its old value, so the start answer is given once. A
  // request refused above does not reach this point and leaves the start answer unused.
  if (!std::exchange(orders_started_, true)) {
    if (start_queries_fail || start_orders_fail)
      return std::nullopt;
    return orders_at_start;
  }
  return open_orders();
}

std::optional<std::string> FakeExchange::get_new_listen_key() {
  return std::nullopt;
}

// An empty result can mean either a failed query or a wallet without the token; `failed` tells
// them apart and may be null when the caller does not care.
std::optional<Json> FakeExchange::query_balance(const std::string& token_id, bool* failed) {
  trace_.add(fmt::format("> query_balance {}", token_id));
  if (refused_now()) {
    if (failed != nullptr)
      *failed = true;
    return std::nullopt;
  }
  if (!std::exchange(balance_started_, true)) {
    if (failed != nullptr)
      *failed = start_queries_fail;
    return start_queries_fail ? std::nullopt : holding_at_start;
  }
  std::optional<Json> entry = balance(token_id);
  // An entry that was found is never a failure, whatever `balance_query_fails` says.
  if (failed != nullptr)
    *failed = !entry && balance_query_fails;
  return entry;
}

std::optional<Decimal> FakeExchange::get_funding_wallet_usdt_balance() {
  trace_.add("> get_funding_wallet_usdt_balance");
  if (refused_now())
    return std::nullopt;
  return funding();
}

bool FakeExchange::submit_verification_code(const std::string&, const std::string&) {
  return false;
}

// Answers are used up in order, and further submissions fail: with {true} the first call succeeds
// and the second returns false.
bool FakeVerifier::submit_google_auth_code(const std::string& biz_no) {
  trace_.add("> submit_google_auth_code " + biz_no);
  if (answers_.empty())
    return false;
  const bool answer = answers_.front();
  answers_.pop_front();
  return answer;
}

// Completes at once and produces nothing itself; the queues carry what a test pushes.
asio::awaitable<void> FakeStreams::start() {
  started = true;
  co_return;
}

void RecordingSink::log_signal(const LogEntries& entries) {
  for (const auto& [level, text] : entries) {
    trace_.add(level + " " + text);
    // Called between the lines of a batch, so an action taken here is traced before the batch's
    // next line.
    if (on_log)
      on_log(level, text);
  }
}

// --- EngineScenario ---

EngineScenario::EngineScenario()
    : pending_exchange_(std::make_unique<FakeExchange>(trace)),
      pending_streams_(std::make_unique<FakeStreams>(ctx.get_executor())) {
  set_console_output_enabled(false);
  // Taken before build() gives up ownership; moving a unique_ptr does not move the object, so
  // these pointers stay usable while the engine keeps the fakes.
  exchange = pending_exchange_.get();
  streams = pending_streams_.get();
  config.set_token("ALPHA_1", "ALPHA_1", "ALPHA_1USDT");
  config.set_TRADE_AMOUNT_USDT(Decimal(10));
  config.set_TOTAL_CYCLES(1);
  config.set_RANDOM_DELAY_ENABLED(false);
  config.set_FIXED_DELAY_SECONDS(2.0);
  config.set_AMOUNT_FLOAT_ENABLED(false);
}

EngineScenario::~EngineScenario() {
  finish();
}

// Can build one engine per scenario, because the pending fakes are moved out.
void EngineScenario::build(std::optional<std::deque<bool>> verifier_answers) {
  TradingBotParts parts;
  parts.api_client = std::move(pending_exchange_);
  parts.make_websocket_manager = [this](ExchangeApi&) -> std::unique_ptr<StreamManager> {
    return std::move(pending_streams_);
  };
  if (verifier_answers) {
    if (config.TOTP_SECRET().empty())
      config.set_TOTP_SECRET("JBFHX9CSUMMI2IFV");
    // The answers are copied into the factory and again into each verifier, so every verifier it
    // creates starts with the full list.
    parts.make_verification_handler = [this, answers = *verifier_answers](const std::string&,
                                                                          ExchangeApi&) {
      return std::make_unique<FakeVerifier>(trace, answers);
    };
  }
  parts.clock = clock;
  parts.executor = std::make_shared<InlineExecutor>();
  parts.random = random;
  parts.config = &config;
  parts.cleanup_only = cleanup_only;
  parts.alerts = alerts;
  bot = std::make_unique<TradingBot>(&sink, std::move(parts));
  // Replaces any hook set before build(). `cancel_reports` is read at each cancel, so a test can
  // switch it during a run.
  exchange->on_cancelled = [this](const std::string& id) {
    if (!cancel_reports)
      return;
    const RunLedger::Entry* entry = bot->ledger.find(id);
    // An order the ledger does not know, or one already final, gets no report. For an order of 100
    // with 40 filled, the report carries "z" 40 and "q" 100.
    if (entry == nullptr || entry->final)
      return;
    push_report(report(id, "CANCELED", entry->buy ? "BUY" : "SELL", entry->filled.to_string(),
                       entry->quantity.to_string(), entry->quote.to_string()));
  };
}

// The first call spawns start(); later calls go on with the same run. The horizon counts from the
// current virtual time: 10 s given at 5 s ends at 15 s. False means the horizon came first.
bool EngineScenario::run(std::function<bool()> until, Clock::duration horizon) {
  if (!bot)
    build();
  if (!started_) {
    started_ = true;
    asio::co_spawn(ctx, bot->start(),
                   asio::bind_cancellation_slot(cancel_run_.slot(), [this](std::exception_ptr e) {
                     finished_ = true;
                     failure_ = e;
                   }));
  }
  clock->run(
      ctx, [&] { return finished_ || (until && until()); }, clock->elapsed() + horizon);
  // Cleared while rethrowing, so a later run() does not raise the same failure again.
  if (failure_)
    std::rethrow_exception(std::exchange(failure_, nullptr));
  return finished_ || (until && until());
}

bool EngineScenario::run_until_logged(const std::string& needle) {
  run([&] { return trace.contains(needle); });
  // The trace is asked again because run() also returns true when the engine finishes without
  // logging the text.
  return trace.contains(needle);
}

// Only schedules the action; it runs once the clock is driven far enough. The coroutine holds its
// own reference to the clock.
void EngineScenario::at(double seconds, std::function<void()> action) {
  auto c = clock;
  asio::co_spawn(
      ctx,
      [c, seconds, action = std::move(action)]() -> asio::awaitable<void> {
        co_await c->sleep_for(seconds_to_duration(seconds));
        action();
      },
      asio::detached);
}

void EngineScenario::push_price(const std::string& price) {
  streams->price_queue().push(Decimal(price));
}

void EngineScenario::push_report(const Json& r) {
  streams->execution_report_queue().push(r);
}

void EngineScenario::fill_orders_after(double after, const std::string& commission,
                                       const std::string& commission_asset) {
  // Replaces the current `on_placed` hook and affects orders accepted from now on. Buying 100 at
  // 0.1 reports "z" 100 and "Z" 10. The commission applies to buys; sells report "0".
  exchange->on_placed = [this, after, commission, commission_asset](const PlaceCall& call,
                                                                    const std::string& id) {
    const std::string z = call.quantity.to_string();
    const std::string Z = (call.quantity * call.price).to_string();
    const Json r = report(id, "FILLED", call.side, z, z, Z, call.side == "BUY" ? commission : "0",
                          commission_asset);
    at(after, [this, r] { push_report(r); });
  };
}

// Does nothing if no run was started, and clearing `started_` at the end makes the destructor's
// call harmless after an explicit one.
void EngineScenario::finish() {
  if (!started_ || !bot)
    return;
  if (!finished_) {
    cancel_run_.emit(asio::cancellation_type::terminal);
    // start() has to return before shutdown() is spawned, so the two do not overlap. A failure
    // stored during this wait is not rethrown.
    clock->run(ctx, [&] { return finished_; });
  }
  bool down = false;
  // The handler writes to a local by reference, so the clock is driven until it is set. An
  // exception from shutdown() is ignored.
  asio::co_spawn(ctx, bot->shutdown(), [&](std::exception_ptr) { down = true; });
  clock->run(ctx, [&] { return down; });
  started_ = false;
}

std::vector<std::string> pick(const Trace& trace, const std::vector<std::string>& needles,
                              const std::string& from) {
  std::vector<std::string> out;
  bool started = from.empty();
  for (const auto& e : trace.entries()) {
    // The entry containing `from` is itself a candidate. If none contains it the result is empty;
    // an empty `from` selects from the beginning.
    started = started || e.text.find(from) != std::string::npos;
    if (!started)
      continue;
    for (const auto& needle : needles) {
      if (e.text.find(needle) != std::string::npos) {
        out.push_back("[" + seconds_text(e.t) + "] " + e.text);
        // Stops at the first matching needle so that an entry appears once even if several match.
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> sells(const FakeExchange& exchange) {
  std::vector<std::string> out;
  for (const PlaceCall& call : exchange.placed) {
    if (call.side == "SELL")
      out.push_back(call.quantity.to_string());
  }
  return out;
}

// Each order is registered first, then reported, and only then ended if its report was not final.
void put_in_ledger(TradingBot& bot, const std::vector<LedgerFill>& fills) {
  int id = 1000;
  for (const LedgerFill& fill : fills) {
    // An explicit id does not advance the counter. Numbering restarts with each call, so a second
    // call without ids would reuse 1001.
    const std::string order_id = fill.id.empty() ? std::to_string(++id) : fill.id;
    bot.take_as_own(order_id, fill.side == "BUY", Decimal(fill.quantity), Decimal(fill.price));
    RunLedger::Report report;
    report.filled = Decimal(fill.z);
    report.quote = Decimal(fill.Z);
    report.final = fill.final;
    bot.ledger.report(order_id, report);
    if (!fill.final)
      bot.ledger.ended(order_id);
  }
}

// Needs a built bot. Holding 50 is entered as a final buy of 50 with a quote of 5, under an id
// outside the automatic numbering.
void EngineScenario::run_holds(const std::string& quantity) {
  put_in_ledger(*bot, {{"BUY", quantity, "0.1", quantity,
                        (Decimal(quantity) * Decimal("0.1")).to_string(), true, "900"}});
}

}  // namespace alpha::test
