// Time the engine spends on one buy-sell cycle against the simulator with instant fills
// and no pause between cycles, beyond the prescribed 0.5 s wait before the first sell,
// split into where it goes:
//   rest_ms     REST round trips (inside the client's calls, on the worker threads);
//   stream_ms   from the loop's taking up the order reply until the fill report has
//               come over the private stream and woken the order wait;
//   handoff_ms  loop -> worker pool (until a worker starts the call) and back (from the
//               call's end until the state that follows begins on the loop);
//   timer_ms    how much longer than 0.5 s the wait before the sell took (timer slack
//               and the loop's wake-up on a busy machine);
//   own_ms      the rest: the engine's states and logging.
// All per cycle, wall clock; loop_cpu_ms is the CPU time of the engine's loop thread
// (which also reads both streams) per cycle. The second argument runs the engine with a
// trade journal (SQLite in a temporary directory) or without; journal_call_us is the
// time per cycle the engine spent inside the journal's calls, on its loop.

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/console_log.h"
#include "common/settings.h"
#include "core/base/event_sink.h"
#include "core/engine/trading_bot.h"
#include "core/exchange/api_client.h"
#include "core/exchange/verification_handler.h"
#include "core/journal/sqlite_journal.h"
#include "core/streams/websocket_manager.h"
#include "sim/alpha_sim.h"

namespace {

using namespace alpha;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Where each cycle's time went. Written from the loop and the workers.
struct Ledger {
  std::mutex mutex;
  std::vector<Clock::time_point> cycle_marks;
  std::vector<double> cycle_cpu;  // the loop thread's CPU seconds at each mark
  Clock::duration rest{};
  Clock::duration stream{};
  Clock::duration handoff{};
  Clock::duration timer{};
  Clock::duration journal{};
  Clock::time_point buy_filled{};   // the sell's 0.5 s wait began
  Clock::time_point order_reply{};  // end of the last place_order, not yet taken up
  Clock::time_point tracking{};     // a tracking state began, its report not yet seen

  // Only what falls after the first cycle's end counts: the start-up is behind.
  bool counting() const { return !cycle_marks.empty(); }

  // Runs `call`, adding the time it took to `total` once counting.
  template <class F>
  std::invoke_result_t<F> timed(Clock::duration Ledger::*total, F call) {
    const auto start = Clock::now();
    auto result = call();
    const auto end = Clock::now();
    std::lock_guard lock(mutex);
    if (counting())
      this->*total += end - start;
    return result;
  }
};

// Marks cycle ends and the tracking states' first and last lines.
class Sink : public EventSink {
 public:
  explicit Sink(Ledger& ledger) : ledger_(ledger) {}
  void log_signal(const LogEntries& entries) override {
    const auto now = Clock::now();
    std::lock_guard lock(ledger_.mutex);
    for (const auto& [level, text] : entries) {
      if (text.starts_with("跟踪买单") || text.starts_with("跟踪卖单")) {
        if (ledger_.order_reply != Clock::time_point{} && ledger_.counting())
          ledger_.handoff += now - ledger_.order_reply;
        ledger_.order_reply = {};
        ledger_.tracking = now;
      } else if (ledger_.tracking != Clock::time_point{} &&
                 (text.ends_with("完全成交。") || text == "全部持仓已卖出。")) {
        if (ledger_.counting())
          ledger_.stream += now - ledger_.tracking;
        ledger_.tracking = {};
        if (text.starts_with("买单"))
          ledger_.buy_filled = now;
      } else if (ledger_.buy_filled != Clock::time_point{} &&
                 text.starts_with("准备使用最新市价")) {
        if (ledger_.counting())
          ledger_.timer += now - ledger_.buy_filled - std::chrono::milliseconds(500);
        ledger_.buy_filled = {};
      }
    }
  }
  void cycle_summary_signal(const CycleSummary&) override {
    std::lock_guard lock(ledger_.mutex);
    ledger_.cycle_marks.push_back(Clock::now());
    ledger_.cycle_cpu.push_back(thread_cpu_seconds());  // called on the engine's loop
  }
  void bot_finished_signal(const Decimal&) override {}
  void network_error_signal() override {}
  void proxy_test_finished_signal() override {}
  void update_proxy_ui_signal(const std::string&, const std::string&) override {}
  void play_sound_signal(const std::string&) override {}

 private:
  Ledger& ledger_;
};

// The real client, with the time inside each call noted.
class TimedApi : public ExchangeApi {
 public:
  TimedApi(std::unique_ptr<ExchangeApi> inner, Ledger& ledger)
      : inner_(std::move(inner)), ledger_(ledger) {}

  PlaceOrderResult place_order(const std::string& side, const std::string& base_asset,
                               const std::string& quote_asset, const Decimal& quantity,
                               const Decimal& price) override {
    const auto start = Clock::now();
    auto result = inner_->place_order(side, base_asset, quote_asset, quantity, price);
    const auto end = Clock::now();
    std::lock_guard lock(ledger_.mutex);
    if (ledger_.counting())
      ledger_.rest += end - start;
    ledger_.order_reply = end;
    return result;
  }
  bool cancel_order(const std::string& order_id, const std::string& symbol) override {
    return timed([&] { return inner_->cancel_order(order_id, symbol); });
  }
  std::optional<std::vector<Json>> get_open_orders() override {
    return timed([&] { return inner_->get_open_orders(); });
  }
  std::optional<std::string> get_new_listen_key() override {
    return timed([&] { return inner_->get_new_listen_key(); });
  }
  std::optional<Json> query_balance(const std::string& token_id, bool* failed) override {
    return timed([&] { return inner_->query_balance(token_id, failed); });
  }
  std::optional<Decimal> get_funding_wallet_usdt_balance() override {
    return timed([&] { return inner_->get_funding_wallet_usdt_balance(); });
  }
  bool submit_verification_code(const std::string& biz_no,
                                const std::string& verify_code) override {
    return timed([&] { return inner_->submit_verification_code(biz_no, verify_code); });
  }

 private:
  template <class F>
  std::invoke_result_t<F> timed(F call) {
    return ledger_.timed(&Ledger::rest, call);
  }

  std::unique_ptr<ExchangeApi> inner_;
  Ledger& ledger_;
};

// The real journal, with the time the engine spends inside its calls noted.
class TimedJournal : public TradeJournal {
 public:
  TimedJournal(std::shared_ptr<TradeJournal> inner, Ledger& ledger)
      : inner_(std::move(inner)), ledger_(ledger) {}
  JournalId begin_run(const JournalRunStart& start) override {
    return timed([&] { return inner_->begin_run(start); });
  }
  JournalId order_intent(const JournalOrderIntent& intent) override {
    return timed([&] { return inner_->order_intent(intent); });
  }
  void order_outcome(JournalId intent, std::string_view outcome,
                     const std::optional<std::string>& order_id) override {
    timed([&] {
      inner_->order_outcome(intent, outcome, order_id);
      return 0;
    });
  }
  void cancel_result(JournalId run_id, const std::string& order_id, bool accepted) override {
    timed([&] {
      inner_->cancel_result(run_id, order_id, accepted);
      return 0;
    });
  }
  void execution_report(JournalId run_id, const JournalReport& report) override {
    timed([&] {
      inner_->execution_report(run_id, report);
      return 0;
    });
  }
  void end_run(JournalId run_id, const JournalRunEnd& end) override {
    timed([&] {
      inner_->end_run(run_id, end);
      return 0;
    });
  }
  void run_baseline(JournalId run_id, const Decimal& holding,
                    const std::vector<std::string>& order_ids) override {
    timed([&] {
      inner_->run_baseline(run_id, holding, order_ids);
      return 0;
    });
  }

 private:
  template <class F>
  std::invoke_result_t<F> timed(F call) {
    return ledger_.timed(&Ledger::journal, call);
  }

  std::shared_ptr<TradeJournal> inner_;
  Ledger& ledger_;
};

// The real worker pool, with the wait between handing a call over and its start noted.
class TimedPool : public BlockingExecutor {
 public:
  explicit TimedPool(Ledger& ledger) : ledger_(ledger) {}
  void execute(std::function<void()> work) override {
    const auto handed = Clock::now();
    pool_.execute([this, handed, work = std::move(work)] {
      {
        std::lock_guard lock(ledger_.mutex);
        if (ledger_.counting())
          ledger_.handoff += Clock::now() - handed;
      }
      work();
    });
  }
  void join() override { pool_.join(); }

 private:
  Ledger& ledger_;
  ThreadPoolExecutor pool_{4};
};

// The engine as the factory builds it, but with the timed client and pool.
std::unique_ptr<TradingBot> make_timed_bot(Sink& sink, Ledger& ledger,
                                           boost::asio::any_io_executor loop, BotConfig& config,
                                           std::shared_ptr<TradeJournal> journal) {
  auto pool = std::make_shared<TimedPool>(ledger);
  TradingBotParts parts;
  parts.api_client =
      std::make_unique<TimedApi>(std::make_unique<BinanceAPIClient>(
                                     config.REQUEST_HEADERS(), ApiClientOptions{.config = &config}),
                                 ledger);
  parts.make_websocket_manager = [loop, &config, pool](ExchangeApi& api) {
    return std::make_unique<WebSocketManager>(loop, config.PUBLIC_STREAM_NAME(),
                                              config.LISTEN_KEY(), api, *pool, StreamTimings{},
                                              net::WsOptions{}, &config);
  };
  parts.make_verification_handler = [](const std::string& secret, ExchangeApi& api) {
    return std::make_unique<VerificationHandler>(secret, api);
  };
  parts.clock = std::make_shared<SteadyClock>();
  parts.executor = pool;
  parts.random = std::make_shared<StdRandomSource>();
  parts.config = &config;
  if (journal) {
    parts.journal = std::make_shared<TimedJournal>(std::move(journal), ledger);
    parts.journal_run = parts.journal->begin_run({0, "ALPHA_1", "{}", false});
  }
  return std::make_unique<TradingBot>(&sink, std::move(parts));
}

void BM_EngineCycle(benchmark::State& state) {
  set_console_output_enabled(false);
  sim::SimOptions options;
  options.tokens = {{"ALPHA_1", "SIM1", "Sim One", Decimal("0.5"), Decimal("0.002"), {}}};
  options.funding_usdt = Decimal(1000000);
  options.tick_interval = std::chrono::milliseconds(20);
  sim::Simulator sim(options);
  std::string error;
  if (!sim.start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  DeploymentSettings settings;
  settings.EXCHANGE_WEB_HOST = sim.host();
  settings.EXCHANGE_STREAM_HOST = sim.host();
  settings.EXTRA_CA_FILE = sim.ca_file().string();
  install_deployment_settings(settings);

  const int cycles = static_cast<int>(state.range(0));
  const bool with_journal = state.range(1) != 0;
  const std::filesystem::path journal_dir = std::filesystem::temp_directory_path() /
                                            ("engine_bench_journal_" + std::to_string(::getpid()));
  std::shared_ptr<SqliteJournal> journal;
  if (with_journal) {
    std::filesystem::remove_all(journal_dir);
    std::filesystem::create_directories(journal_dir);
    auto opened = open_journal(journal_dir / "journal.db");
    if (!opened.journal) {
      state.SkipWithError(opened.error.c_str());
      return;
    }
    journal = opened.journal;
  }
  double excess_total = 0;
  double rest_total = 0;
  double stream_total = 0;
  double handoff_total = 0;
  double timer_total = 0;
  double cpu_total = 0;
  double journal_total = 0;
  std::int64_t measured = 0;
  for (auto _ : state) {
    BotConfig config;
    HeaderMap headers;
    headers["clienttype"] = "web";
    config.set_session(headers, sim.listen_key());
    config.set_token("SIM1", "ALPHA_1", "ALPHA_1USDT");
    config.set_PUBLIC_STREAM_NAME("alpha_1usdt@aggTrade");
    config.set_TOTAL_CYCLES(cycles + 1);
    config.set_FIXED_DELAY_SECONDS(0);
    config.set_RANDOM_DELAY_ENABLED(false);
    config.set_AMOUNT_FLOAT_ENABLED(false);
    Ledger ledger;
    Sink sink(ledger);
    boost::asio::io_context ctx;
    {
      auto bot = make_timed_bot(sink, ledger, ctx.get_executor(), config, journal);
      run_until_complete(ctx, bot->start());
      run_until_complete(ctx, bot->shutdown());
      if (bot->current_state != TradingState::STOPPED_SUCCESS || ledger.cycle_marks.size() < 2) {
        state.SkipWithError("the run did not complete its cycles");
        break;
      }
    }
    const double span = ms(ledger.cycle_marks.back() - ledger.cycle_marks.front());
    const double excess = span / cycles - 500;
    state.SetIterationTime(excess / 1000);
    excess_total += excess * cycles;
    rest_total += ms(ledger.rest);
    stream_total += ms(ledger.stream);
    handoff_total += ms(ledger.handoff);
    timer_total += ms(ledger.timer);
    cpu_total += 1000 * (ledger.cycle_cpu.back() - ledger.cycle_cpu.front());
    journal_total += ms(ledger.journal);
    measured += cycles;
  }
  const double n = measured ? static_cast<double>(measured) : 1;
  state.counters["cycles"] = static_cast<double>(measured);
  state.counters["ms_per_cycle_beyond_0.5s"] = excess_total / n;
  state.counters["rest_ms"] = rest_total / n;
  state.counters["stream_ms"] = stream_total / n;
  state.counters["handoff_ms"] = handoff_total / n;
  state.counters["timer_ms"] = timer_total / n;
  state.counters["own_ms"] =
      (excess_total - rest_total - stream_total - handoff_total - timer_total) / n;
  state.counters["loop_cpu_ms"] = cpu_total / n;
  state.counters["journal_call_us"] = 1000 * journal_total / n;
  if (journal) {
    journal->flush();
    state.counters["journal_failed_writes"] = static_cast<double>(journal->failed_writes());
    journal.reset();
    std::filesystem::remove_all(journal_dir);
  }
  install_deployment_settings(DeploymentSettings{});
}
// Without and with the journal, one row each.
BENCHMARK(BM_EngineCycle)
    ->ArgNames({"cycles", "journal"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
