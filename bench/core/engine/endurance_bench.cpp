// A day of cycles in minutes: the real engine (REST client, streams, worker pool, trade
// journal) against the in-process simulator over loopback TLS, no pause between cycles
// and instant fills, on a clock that runs `--scale` times faster than real time (the
// 0.5 s wait before each sell and every timeout of the engine shrink alike; the network,
// the streams and the journal run at their real speed). A second row does the same with
// the simulator's faults: lost and late order replies, refused cancels, failing queries,
// orders that rest, fill late, in parts or are cancelled by the exchange, and a silent or
// dropped private stream, topped up one at a time as they are used.
//
//   endurance_bench [CYCLES] [FAULT_CYCLES] [--scale N] [--journal-dir DIR]
//
// CYCLES defaults to 20000; FAULT_CYCLES to CYCLES, 0 skips the row. Each row runs in a
// child process of its own, so that one row's freed memory does not hide the next one's
// growth. Per row it prints the resident memory (VmRSS) at cycle 100, at the middle and at
// the end of the cycles, its growth per 1,000 cycles from cycle 100 and over the second
// half, the journal's bytes per cycle (database and WAL), the WAL's largest size, and the
// median time per cycle (wall clock, and CPU of the engine's loop thread) over the 1,000
// cycles after cycle 100 and over the last 1,000.
//
// The journal goes to /dev/shm unless --journal-dir says otherwise: on a disk its fsyncs
// (eight per cycle) fall behind a clock sped up this much, and its queue would then grow
// with the run, which no real run at real speed does.

#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/console_log.h"
#include "common/settings.h"
#include "core/base/event_sink.h"
#include "core/engine/trading_bot.h"
#include "core/exchange/api_client.h"
#include "core/journal/sqlite_journal.h"
#include "core/streams/websocket_manager.h"
#include "sim/alpha_sim.h"

namespace {

using namespace alpha;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Options {
  int cycles = 20000;
  int fault_cycles = -1;  // -1: as many as `cycles`
  int scale = 100;
  std::filesystem::path journal_dir;
};

// Real time sped up `scale` times: a sleep takes 1/scale of its length, and `now` moves
// that much faster, so the engine's deadlines keep their proportions to its sleeps.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(int scale) : scale_(scale), origin_(Steady::now()) {}
  time_point now() const override { return origin_ + (Steady::now() - origin_) * scale_; }
  boost::asio::awaitable<void> sleep_for(duration d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(d / scale_);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

 private:
  int scale_;
  time_point origin_;
};

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:"))
      return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uintmax_t file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// One mark per completed cycle; resident memory and the journal's files every 100.
struct Mark {
  Steady::time_point at;
  double loop_cpu = 0;
  long rss = -1;
  std::uintmax_t db = 0;
  std::uintmax_t wal = 0;
};

const std::string kBase = "ALPHA_1";

// The simulator's faults, each injected when the previous one of its endpoint (or the
// previous queued fill behaviour) has been used, with a small chance per cycle.
class FaultFeeder {
 public:
  FaultFeeder(sim::Simulator& sim, std::uint64_t seed) : sim_(sim), rng_(seed) {}
  // Faults and fill behaviours handed to the simulator (a fault may still wait unused).
  int injected() const { return injected_; }

  void top_up() {
    if (sim_.pending_faults(sim::Endpoint::PlaceOrder) == 0 && chance(5)) {
      switch (pick(4)) {
        case 0:
          inject(sim::Endpoint::PlaceOrder, {.close_connection = true, .booked = true});
          break;
        case 1:
          inject(sim::Endpoint::PlaceOrder,
                 {.status = 502, .body = "<html>502 Bad Gateway</html>", .booked = true});
          break;
        case 2:
          inject(sim::Endpoint::PlaceOrder,
                 {.body = R"({"code":"000000","message":null,"success":true})", .booked = true});
          break;
        default:
          inject(sim::Endpoint::PlaceOrder,
                 {.delay = std::chrono::milliseconds(20 + pick(200)), .booked = true});
          break;
      }
    }
    if (sim_.pending_faults(sim::Endpoint::CancelOrder) == 0 && chance(10)) {
      inject(sim::Endpoint::CancelOrder, pick(2) == 0
                                             ? sim::Fault{.refuse_message = "系统繁忙，请稍后再试"}
                                             : sim::Fault{.fill_first = true});
    }
    for (const auto endpoint : {sim::Endpoint::TokenWallet, sim::Endpoint::OpenOrders}) {
      if (sim_.pending_faults(endpoint) == 0 && chance(3)) {
        inject(endpoint, pick(2) == 0 ? sim::Fault{.status = 503, .body = "<html>503</html>"}
                                      : sim::Fault{.close_connection = true});
      }
    }
    if (sim_.queued_fill_behaviours() == 0 && chance(10)) {
      sim::FillBehaviour fill;
      switch (pick(6)) {
        case 0:
          fill.never_fill = true;
          break;
        case 1:
          fill.delay = std::chrono::milliseconds(10 + pick(300));
          break;
        case 2:
          fill.executions = 2 + pick(3);
          fill.interval = std::chrono::milliseconds(5 + pick(40));
          break;
        case 3:
          fill.executions = 3;
          fill.interval = 20ms;
          fill.exchange_cancel_after = 30ms;
          break;
        case 4:
          fill.private_stream = sim::FillBehaviour::StreamLoss::Silent;
          break;
        default:
          fill.private_stream = sim::FillBehaviour::StreamLoss::Drop;
          break;
      }
      ++injected_;
      sim_.push_fill_behaviour(fill);
    }
  }

 private:
  void inject(sim::Endpoint endpoint, const sim::Fault& fault) {
    ++injected_;
    sim_.inject_fault(endpoint, fault);
  }
  bool chance(int percent) { return pick(100) < percent; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  sim::Simulator& sim_;
  std::mt19937_64 rng_;
  int injected_ = 0;
};

class Sink : public EventSink {
 public:
  // `marks` is sized for the whole run beforehand: filling it touches no new memory.
  Sink(std::vector<Mark>& marks, std::filesystem::path db, FaultFeeder* feeder)
      : marks_(marks), db_(std::move(db)), feeder_(feeder) {}
  std::size_t count() const { return count_; }
  void log_signal(const LogEntries&) override {}
  // On the engine's loop, at each cycle's end.
  void cycle_summary_signal(const CycleSummary& summary) override {
    Mark mark{Steady::now(), thread_cpu_seconds()};
    if (summary.completed_cycles % 100 == 0) {
      mark.rss = rss_kb();
      mark.db = file_bytes(db_);
      mark.wal = file_bytes(db_.string() + "-wal");
    }
    if (count_ < marks_.size())
      marks_[count_++] = mark;
    if (feeder_ != nullptr)
      feeder_->top_up();
  }
  void bot_finished_signal(const Decimal&) override {}
  void network_error_signal() override {}
  void proxy_test_finished_signal() override {}
  void update_proxy_ui_signal(const std::string&, const std::string&) override {}
  void play_sound_signal(const std::string&) override {}

 private:
  std::vector<Mark>& marks_;
  std::size_t count_ = 0;
  std::filesystem::path db_;
  FaultFeeder* feeder_;
};

std::unique_ptr<TradingBot> make_bot(Sink& sink, boost::asio::any_io_executor loop,
                                     BotConfig& config, int scale,
                                     std::shared_ptr<TradeJournal> journal) {
  auto pool = std::make_shared<ThreadPoolExecutor>(4);
  TradingBotParts parts;
  parts.api_client = std::make_unique<BinanceAPIClient>(
      config.REQUEST_HEADERS(), ApiClientOptions{.config = &config, .timeout = 3s});
  StreamTimings timings;
  timings.silence_timeout = 3s;
  timings.reconnect_wait = 300ms;
  timings.extra_wait = 100ms;
  parts.make_websocket_manager = [loop, &config, pool, timings](ExchangeApi& api) {
    return std::make_unique<WebSocketManager>(loop, config.PUBLIC_STREAM_NAME(),
                                              config.LISTEN_KEY(), api, *pool, timings,
                                              net::WsOptions{}, &config);
  };
  parts.clock = std::make_shared<ScaledClock>(scale);
  parts.executor = pool;
  parts.random = std::make_shared<StdRandomSource>();
  parts.config = &config;
  parts.journal = std::move(journal);
  parts.journal_run = parts.journal->begin_run({0, kBase, "{}", false});
  return std::make_unique<TradingBot>(&sink, std::move(parts));
}

// Rows of every table of the journal, after it was flushed.
long long journal_rows(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    const char* sql =
        "SELECT (SELECT COUNT(*) FROM runs) + (SELECT COUNT(*) FROM orders) + "
        "(SELECT COUNT(*) FROM outcomes) + (SELECT COUNT(*) FROM cancels) + "
        "(SELECT COUNT(*) FROM reports)";
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      rows = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
  return rows;
}

// Median wall-clock and loop-CPU milliseconds of the cycles from mark `a` to mark `b`:
// on a shared machine a few cycles held up by other programs move a mean, not a median.
std::pair<double, double> per_cycle(const std::vector<Mark>& marks, std::size_t a, std::size_t b) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (std::size_t i = a; i < b; ++i) {
    wall.push_back(
        std::chrono::duration<double, std::milli>(marks[i + 1].at - marks[i].at).count());
    cpu.push_back(1000 * (marks[i + 1].loop_cpu - marks[i].loop_cpu));
  }
  const auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  return {median(wall), median(cpu)};
}

int run_row(const Options& options, bool faults, int cycles) {
  set_console_output_enabled(false);
  sim::SimOptions so;
  so.tokens = {{kBase, "SIM1", "Sim One", Decimal("0.5"), Decimal("0.002"), {}}};
  so.funding_usdt = Decimal(1000000);
  so.tick_interval = 20ms;
  so.seed = 7;
  so.max_logged_requests = 0;  // the simulator keeps no history of its own
  so.max_ended_orders = 100;
  sim::Simulator sim(so);
  std::string error;
  if (!sim.start(&error)) {
    fmt::print(stderr, "endurance_bench: the simulator did not start: {}\n", error);
    return 2;
  }
  DeploymentSettings settings;
  settings.EXCHANGE_WEB_HOST = sim.host();
  settings.EXCHANGE_STREAM_HOST = sim.host();
  settings.EXTRA_CA_FILE = sim.ca_file().string();
  install_deployment_settings(settings);

  const std::filesystem::path dir =
      options.journal_dir / ("endurance_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path db_path = dir / "journal.db";
  auto opened = open_journal(db_path);
  if (!opened.journal) {
    fmt::print(stderr, "endurance_bench: {}\n", opened.error);
    return 2;
  }
  std::shared_ptr<SqliteJournal> journal = opened.journal;

  BotConfig config;
  HeaderMap headers;
  headers["clienttype"] = "web";
  config.set_session(headers, sim.listen_key());
  config.set_token("SIM1", kBase, kBase + "USDT");
  config.set_PUBLIC_STREAM_NAME("alpha_1usdt@aggTrade");
  config.set_TOTAL_CYCLES(cycles);
  config.set_FIXED_DELAY_SECONDS(0);
  config.set_RANDOM_DELAY_ENABLED(false);
  config.set_AMOUNT_FLOAT_ENABLED(false);
  config.set_proxy("none", "");

  std::vector<Mark> marks(static_cast<std::size_t>(cycles) + 1);
  FaultFeeder feeder(sim, 11);
  Sink sink(marks, db_path, faults ? &feeder : nullptr);
  const auto started = Steady::now();
  TradingState ending{};
  {
    boost::asio::io_context ctx;
    auto bot = make_bot(sink, ctx.get_executor(), config, options.scale, journal);
    run_until_complete(ctx, bot->start());
    run_until_complete(ctx, bot->shutdown());
    ending = bot->current_state;
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
  journal->flush();
  const long long rows = journal_rows(db_path);
  const std::uintmax_t db_end = file_bytes(db_path);
  const std::uintmax_t wal_end = file_bytes(db_path.string() + "-wal");
  std::uintmax_t wal_max = 0;
  for (std::size_t i = 0; i < sink.count(); ++i)
    wal_max = std::max(wal_max, marks[i].wal);
  journal.reset();
  std::filesystem::remove_all(dir);
  install_deployment_settings(DeploymentSettings{});

  const int done = static_cast<int>(sink.count());
  fmt::print("{} row: {} of {} cycles in {:.0f} s, ended {}, {:.2f} cycles/s (clock x{})",
             faults ? "faults" : "plain", done, cycles, seconds, trading_state_name(ending),
             done / seconds, options.scale);
  if (faults)
    fmt::print(", {} faults injected", feeder.injected());
  fmt::print("\n");
  if (done < 300) {
    fmt::print("  too few cycles to measure\n");
    return 1;
  }
  // Marks are 0-based: marks[k - 1] is the end of cycle k.
  const int last = (done / 100) * 100;
  const int mid = std::max(100, (last / 200) * 100);
  const auto rss_at = [&](int cycle) { return marks[static_cast<std::size_t>(cycle - 1)].rss; };
  const auto growth = [&](int from, int to) {
    return static_cast<double>(rss_at(to) - rss_at(from)) * 1000.0 / (to - from);
  };
  fmt::print("  resident memory: {} KB at cycle 100, {} KB at cycle {}, {} KB at cycle {}\n",
             rss_at(100), rss_at(mid), mid, rss_at(last), last);
  fmt::print(
      "  growth per 1,000 cycles: {:.1f} KB from cycle 100, {:.1f} KB over the second half\n",
      growth(100, last), growth(mid, last));
  const Mark& m100 = marks[99];
  const Mark& mlast = marks[static_cast<std::size_t>(last - 1)];
  fmt::print(
      "  journal: {:.0f} bytes per cycle (database and WAL, cycle 100 to {}); database {:.0f} "
      "bytes per cycle; {} rows, {:.1f} per cycle, {:.0f} database bytes per row; WAL at most "
      "{} KB, {} KB at the end\n",
      static_cast<double>(mlast.db + mlast.wal - m100.db - m100.wal) / (last - 100), last,
      static_cast<double>(mlast.db - m100.db) / (last - 100), rows,
      static_cast<double>(rows) / done, rows > 0 ? static_cast<double>(db_end) / rows : 0.0,
      wal_max / 1024, wal_end / 1024);
  const int window = std::min(1000, (done - 100) / 2);
  const auto [start_ms, start_cpu] = per_cycle(marks, 99, static_cast<std::size_t>(99 + window));
  const auto [end_ms, end_cpu] = per_cycle(marks, static_cast<std::size_t>(done - 1 - window),
                                           static_cast<std::size_t>(done - 1));
  fmt::print(
      "  time per cycle, median over {} cycles: {:.2f} ms wall, {:.3f} ms loop CPU after cycle "
      "100; "
      "{:.2f} ms wall, {:.3f} ms loop CPU at the end ({:+.1f} % wall, {:+.1f} % CPU)\n",
      window, start_ms, start_cpu, end_ms, end_cpu, 100 * (end_ms / start_ms - 1),
      100 * (end_cpu / start_cpu - 1));
  std::fflush(stdout);
  return done == cycles ? 0 : 1;
}

int parse_int(std::string_view text, const char* what) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0) {
    fmt::print(stderr, "endurance_bench: {} is no count: {}\n", what, text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.journal_dir = std::filesystem::is_directory("/dev/shm")
                            ? std::filesystem::path("/dev/shm")
                            : std::filesystem::temp_directory_path();
  std::vector<std::string_view> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--scale" && i + 1 < argc) {
      options.scale = std::max(1, parse_int(argv[++i], "--scale"));
    } else if (arg == "--journal-dir" && i + 1 < argc) {
      options.journal_dir = argv[++i];
    } else if (!arg.starts_with("--")) {
      counts.push_back(arg);
    } else {
      fmt::print(stderr,
                 "usage: endurance_bench [CYCLES] [FAULT_CYCLES] [--scale N] "
                 "[--journal-dir DIR]\n");
      return 2;
    }
  }
  if (!counts.empty())
    options.cycles = parse_int(counts[0], "CYCLES");
  options.fault_cycles = counts.size() > 1 ? parse_int(counts[1], "FAULT_CYCLES") : options.cycles;

  int status = 0;
  for (const bool faults : {false, true}) {
    const int cycles = faults ? options.fault_cycles : options.cycles;
    if (cycles == 0)
      continue;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0)
      std::_Exit(run_row(options, faults, cycles));
    int child_status = 0;
    if (child < 0 || ::waitpid(child, &child_status, 0) != child || !WIFEXITED(child_status) ||
        WEXITSTATUS(child_status) != 0)
      status = 1;
  }
  return status;
}
