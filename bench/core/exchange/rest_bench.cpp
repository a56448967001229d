// place_order round trips against the simulator on loopback TLS: with connections kept
// alive between calls, and with a new connection for every call.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "common/console_log.h"
#include "core/exchange/api_client.h"
#include "net/http/http_client.h"
#include "sim/alpha_sim.h"

namespace {

using namespace alpha;

sim::Simulator& simulator() {
  static std::unique_ptr<sim::Simulator> instance = [] {
    sim::SimOptions options;
    options.tokens = {{"ALPHA_1", "SIM1", "Sim One", Decimal("0.01231"), Decimal("0.002"), {}}};
    options.funding_usdt = Decimal("1000000000");
    options.tick_interval = std::chrono::milliseconds(0);
    auto sim = std::make_unique<sim::Simulator>(options);
    std::string error;
    if (!sim->start(&error))
      throw std::runtime_error("simulator: " + error);
    return sim;
  }();
  return *instance;
}

HeaderMap headers() {
  HeaderMap h;
  h["clienttype"] = "web";
  h["csrftoken"] = "d41d8cd98f00b204e9800998ecf8427e";
  return h;
}

// Above the last price, so the order fills at once: open orders do not pile up in the
// simulator, whose matching looks at every open order.
bool place(BinanceAPIClient& client) {
  auto result = client.place_order("BUY", "ALPHA_1", "USDT", Decimal("1"), Decimal("0.02"));
  return result.order_id.has_value();
}

// mode 0: connections kept alive (the product's setting); 1: a new TCP connection and
// TLS handshake per call, the client's TLS session and loaded authorities kept; 2: a new
// client per call, nothing kept (full handshake, the system's authorities parsed anew).
void BM_PlaceOrder(benchmark::State& state) {
  set_console_output_enabled(false);
  auto& sim = simulator();
  const auto mode = state.range(0);
  const HttpClientOptions options{.extra_ca_file = sim.ca_file().string(),
                                  .reuse_connections = mode == 0};
  BotConfig config;
  HttpClient http(options);
  BinanceAPIClient client(
      headers(), ApiClientOptions{.web_host = sim.host(), .transport = &http, .config = &config});
  for (auto _ : state) {
    bool ok;
    if (mode == 2) {
      HttpClient cold(options);
      BinanceAPIClient cold_client(
          headers(),
          ApiClientOptions{.web_host = sim.host(), .transport = &cold, .config = &config});
      ok = place(cold_client);
    } else {
      ok = place(client);
    }
    if (!ok) {
      state.SkipWithError("order refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  const char* labels[] = {"kept-alive", "new connection", "new client"};
  state.SetLabel(labels[mode]);
}
BENCHMARK(BM_PlaceOrder)->ArgName("mode")->DenseRange(0, 2)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
