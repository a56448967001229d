// Time the engine spends on one buy-sell cycle against the simulator with instant fills
// and no pause between cycles, beyond the prescribed 0.5 s before the first sell: REST
// round trips on loopback TLS, the fill reports over the private stream, and the
// engine's own work.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/console_log.h"
#include "common/settings.h"
#include "core/factory/trading_bot_factory.h"
#include "sim/alpha_sim.h"

namespace {

using namespace alpha;
using Clock = std::chrono::steady_clock;

// Marks the moment each cycle completes.
class CycleMarks : public EventSink {
 public:
  void log_signal(const LogEntries&) override {}
  void cycle_summary_signal(const CycleSummary&) override { marks.push_back(Clock::now()); }
  void bot_finished_signal(const Decimal&) override {}
  void network_error_signal() override {}
  void proxy_test_finished_signal() override {}
  void update_proxy_ui_signal(const std::string&, const std::string&) override {}
  void play_sound_signal(const std::string&) override {}
  std::vector<Clock::time_point> marks;
};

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
  double excess_total = 0;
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
    CycleMarks marks;
    boost::asio::io_context ctx;
    {
      auto bot = make_trading_bot(&marks, ctx.get_executor(), config);
      run_until_complete(ctx, bot->start());
      run_until_complete(ctx, bot->shutdown());
      if (bot->current_state != TradingState::STOPPED_SUCCESS || marks.marks.size() < 2) {
        state.SkipWithError("the run did not complete its cycles");
        break;
      }
    }
    // From the end of the first cycle (the first price and the stream start-up are
    // behind) to the end of the last.
    const double span =
        std::chrono::duration<double>(marks.marks.back() - marks.marks.front()).count();
    const double excess = span / cycles - 0.5;
    state.SetIterationTime(excess);
    excess_total += excess * cycles;
    measured += cycles;
  }
  state.counters["cycles"] = static_cast<double>(measured);
  state.counters["ms_per_cycle_beyond_0.5s"] = measured ? 1000 * excess_total / measured : 0;
  install_deployment_settings(DeploymentSettings{});
}
BENCHMARK(BM_EngineCycle)->Arg(10)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
