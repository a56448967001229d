// Stream throughput: trades published by the simulator on its public stream, read over
// loopback TLS, parsed and queued as prices. The benchmark thread runs the client's loop,
// so its CPU time is the client's cost alone (the simulator has threads of its own).

#include <benchmark/benchmark.h>

#include <time.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#endif

#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/bot_config.h"
#include "common/console_log.h"
#include "common/settings.h"
#include "core/streams/websocket_manager.h"
#include "sim/alpha_sim.h"

namespace {

using namespace std::chrono_literals;
using namespace alpha;

class NoKeys : public ExchangeApi {
 public:
  PlaceOrderResult place_order(const std::string&, const std::string&, const std::string&,
                               const Decimal&, const Decimal&) override {
    return {};
  }
  bool cancel_order(const std::string&, const std::string&) override { return false; }
  std::optional<std::vector<Json>> get_open_orders() override { return std::vector<Json>{}; }
  std::optional<std::string> get_new_listen_key() override { return std::nullopt; }
  std::optional<Json> query_balance(const std::string&, bool*) override { return std::nullopt; }
  std::optional<Decimal> get_funding_wallet_usdt_balance() override { return Decimal(0); }
  bool submit_verification_code(const std::string&, const std::string&) override { return false; }
};

class InlineExecutor : public BlockingExecutor {
 public:
  void execute(std::function<void()> work) override { work(); }
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_PublicStreamToPriceQueue(benchmark::State& state) {
  set_console_output_enabled(false);
  const int batch = static_cast<int>(state.range(0));
  sim::SimOptions options;
  options.tick_interval = 0ms;
  sim::TokenSetup token;
  token.base_asset = "ALPHA_1";
  token.symbol = "SIM1";
  token.name = "Sim One";
  token.price = Decimal("0.01234");
  options.tokens = {token};
  sim::Simulator simulator(options);
  std::string error;
  if (!simulator.start(&error))
    throw std::runtime_error(error);
  DeploymentSettings settings;
  settings.EXCHANGE_STREAM_HOST = simulator.host();
  settings.EXTRA_CA_FILE = simulator.ca_file().string();
  install_deployment_settings(settings);
  bot_config().set_proxy("none", "");

  boost::asio::io_context io;
  NoKeys keys;
  InlineExecutor pool;
  StreamTimings timings;  // the real ones: nothing here waits on them
  WebSocketManager manager(io.get_executor(), "alpha_1usdt@aggTrade", simulator.listen_key(), keys,
                           pool, timings);
  boost::asio::co_spawn(io, manager.start(), boost::asio::detached);
  const auto ready_by = std::chrono::steady_clock::now() + 20s;
  while (!simulator.wait_for_subscription(sim::StreamKind::Public, "alpha_1usdt@aggTrade", 0ms)) {
    io.run_for(5ms);
    if (std::chrono::steady_clock::now() > ready_by)
      throw std::runtime_error("no subscription");
  }
  // Let the subscription's answer pass, so that it is not counted as a message.
  io.run_for(50ms);

  auto& queue = manager.price_queue();
  std::int64_t messages = 0;
  double cpu = 0;
  // Under callgrind, the counts cover the measured messages alone.
  CALLGRIND_ZERO_STATS;
  for (auto _ : state) {
    simulator.publish_trades("ALPHA_1", batch);
    const double cpu_start = thread_cpu_seconds();
    std::size_t taken = 0;
    while (taken < static_cast<std::size_t>(batch)) {
      io.run_one_for(1s);
      while (auto price = queue.try_pop()) {
        benchmark::DoNotOptimize(*price);
        ++taken;
      }
    }
    cpu += thread_cpu_seconds() - cpu_start;
    messages += batch;
  }
  CALLGRIND_DUMP_STATS;
  state.SetItemsProcessed(messages);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(messages);
  manager.stop();
  io.run_for(200ms);
}
BENCHMARK(BM_PublicStreamToPriceQueue)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The parsing step alone, for one typical trade frame.
void BM_ParsePublicFrame(benchmark::State& state) {
  const std::string frame =
      R"({"stream":"alpha_1usdt@aggTrade","data":{"e":"aggTrade","E":1700000000000,)"
      R"("s":"ALPHA_1USDT","a":123456,"p":"0.01234000","q":"1234.56","f":123456,)"
      R"("l":123456,"T":1700000000000,"m":true}})";
  for (auto _ : state) {
    auto parsed = parse_public_frame(frame);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsePublicFrame);

}  // namespace

BENCHMARK_MAIN();
