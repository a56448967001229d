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
#include <map>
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

// The simulator and a started manager whose two subscriptions are in place.
struct StreamRig {
  sim::Simulator simulator;
  boost::asio::io_context io;
  NoKeys keys;
  InlineExecutor pool;
  std::unique_ptr<WebSocketManager> manager;

  static sim::SimOptions options() {
    sim::SimOptions options;
    options.tick_interval = 0ms;
    sim::TokenSetup token;
    token.base_asset = "ALPHA_1";
    token.symbol = "SIM1";
    token.name = "Sim One";
    token.price = Decimal("0.01234");
    options.tokens = {token};
    return options;
  }

  StreamRig() : simulator(options()) {
    set_console_output_enabled(false);
    std::string error;
    if (!simulator.start(&error))
      throw std::runtime_error(error);
    DeploymentSettings settings;
    settings.EXCHANGE_STREAM_HOST = simulator.host();
    settings.EXTRA_CA_FILE = simulator.ca_file().string();
    install_deployment_settings(settings);
    bot_config().set_proxy("none", "");
    StreamTimings timings;  // the real ones: nothing here waits on them
    manager = std::make_unique<WebSocketManager>(io.get_executor(), "alpha_1usdt@aggTrade",
                                                 simulator.listen_key(), keys, pool, timings);
    boost::asio::co_spawn(io, manager->start(), boost::asio::detached);
    const auto ready_by = std::chrono::steady_clock::now() + 20s;
    while (!simulator.wait_for_subscription(sim::StreamKind::Public, "alpha_1usdt@aggTrade", 0ms) ||
           !simulator.wait_for_subscription(sim::StreamKind::Private,
                                            "alpha@" + simulator.listen_key(), 0ms)) {
      io.run_for(5ms);
      if (std::chrono::steady_clock::now() > ready_by)
        throw std::runtime_error("no subscription");
    }
    // Let the subscriptions' answers pass, so that they are not counted as messages.
    io.run_for(50ms);
  }

  ~StreamRig() {
    manager->stop();
    io.run_for(200ms);
  }
};

void BM_PublicStreamToPriceQueue(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  StreamRig rig;
  auto& queue = rig.manager->price_queue();
  std::int64_t messages = 0;
  double cpu = 0;
  // Under callgrind, the counts cover the measured messages alone.
  CALLGRIND_ZERO_STATS;
  for (auto _ : state) {
    rig.simulator.publish_trades("ALPHA_1", batch);
    const double cpu_start = thread_cpu_seconds();
    std::size_t taken = 0;
    while (taken < static_cast<std::size_t>(batch)) {
      rig.io.run_one_for(1s);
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
}
BENCHMARK(BM_PublicStreamToPriceQueue)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A filled order's execution report as the simulator writes it.
const char* const kReport =
    R"({"stream":"alpha@key","data":{"e":"executionReport","E":1700000000000,)"
    R"("s":"ALPHA_1USDT","c":"web_1000001","S":"BUY","o":"LIMIT","f":"GTC",)"
    R"("q":"812.34000000","p":"0.01231000","P":"0.00000000","F":"0.00000000","g":-1,)"
    R"("C":"","x":"TRADE","X":"FILLED","r":"NONE","i":1000001,"l":"812.34000000",)"
    R"("z":"812.34000000","L":"0.01231000","n":"0.81234000","N":"ALPHA_1",)"
    R"("T":1700000000000,"t":17,"I":18,"w":false,"m":false,"M":false,)"
    R"("O":1700000000000,"Z":"9.99990540","Y":"9.99990540","Q":"0.00000000"}})";

// Execution reports from the socket to where the engine's wait finds them: the queue,
// then (as the engine's report consumer does) the map of reports by order id.
void BM_PrivateStreamToReportMap(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  StreamRig rig;
  auto& queue = rig.manager->execution_report_queue();
  std::map<std::string, ExecutionReport> order_reports;
  std::int64_t messages = 0;
  double cpu = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      rig.simulator.send_raw_frame(sim::StreamKind::Private, kReport);
    const double cpu_start = thread_cpu_seconds();
    std::size_t taken = 0;
    while (taken < static_cast<std::size_t>(batch)) {
      rig.io.run_one_for(1s);
      while (auto report = queue.try_pop()) {
        const auto& id = (*report)["i"];
        order_reports[id.is_string() ? id.get<std::string>() : id.dump()] = std::move(*report);
        ++taken;
      }
    }
    cpu += thread_cpu_seconds() - cpu_start;
    messages += batch;
  }
  state.SetItemsProcessed(messages);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(messages);
}
BENCHMARK(BM_PrivateStreamToReportMap)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// The parsing step alone, for one execution report.
void BM_ParsePrivateFrame(benchmark::State& state) {
  const std::string frame = kReport;
  for (auto _ : state) {
    auto parsed = parse_private_frame(frame);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsePrivateFrame);

}  // namespace

BENCHMARK_MAIN();
