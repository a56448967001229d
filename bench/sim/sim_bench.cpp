// How fast the simulator answers, so that it is never the bottleneck of another benchmark.
// Clients are plain OpenSSL on loopback with keep-alive connections.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "sim/alpha_sim.h"
#include "tls_test_client.h"

namespace {

using namespace alpha;
using namespace alpha::sim;
using alpha::sim::testing::FrameStatus;
using alpha::sim::testing::TlsClient;

const HeaderList kSession = {{"Cookie", "p20t=bench"}};

Simulator& shared_sim() {
  static std::unique_ptr<Simulator> sim = [] {
    SimOptions o;
    o.session_headers = {{"cookie", "p20t=bench"}};
    o.tick_interval = std::chrono::milliseconds(0);
    o.funding_usdt = Decimal(std::int64_t{1000000000});
    o.max_logged_requests = 1000;
    auto s = std::make_unique<Simulator>(o);
    if (!s->start())
      std::abort();
    return s;
  }();
  return *sim;
}

std::unique_ptr<TlsClient> connect(Simulator& sim) {
  auto c = std::make_unique<TlsClient>();
  if (!c->connect("127.0.0.1", sim.port(), sim.ca_file().string()))
    std::abort();
  return c;
}

// Read-only request on one keep-alive connection per thread.
void BM_RestOpenOrders(benchmark::State& state) {
  auto& sim = shared_sim();
  auto c = connect(sim);
  for (auto _ : state) {
    auto r =
        c->request("GET", "/bapi/defi/v1/private/alpha-trade/order/get-open-order", {}, kSession);
    if (!r || r->status != 200)
      state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RestOpenOrders)->Threads(1)->Threads(4)->UseRealTime();

// Order placement with an instant fill: ledger, order book and two execution reports.
void BM_RestPlaceOrder(benchmark::State& state) {
  auto& sim = shared_sim();
  auto c = connect(sim);
  const std::string body =
      R"({"baseAsset": "ALPHA_101", "quoteAsset": "USDT", "side": "BUY", "price": 0.0124,)"
      R"( "quantity": 100.0, "paymentDetails": [{"amount": 1.24, "paymentWalletType": "CARD"}]})";
  for (auto _ : state) {
    auto r = c->request("POST", "/bapi/asset/v1/private/alpha-trade/order/place", body, kSession);
    if (!r || r->status != 200)
      state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RestPlaceOrder)->UseRealTime();

// The handler alone, without TLS or sockets.
void BM_DirectListenKey(benchmark::State& state) {
  auto& sim = shared_sim();
  for (auto _ : state) {
    auto r = sim.direct_request("POST", "/bapi/defi/v1/private/alpha-trade/get-listen-key", "{}",
                                kSession);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectListenKey);

// Public trades from publish to a subscribed client, in batches.
void BM_StreamTrades(benchmark::State& state) {
  auto& sim = shared_sim();
  auto c = connect(sim);
  if (!c->upgrade("/w3w/wsa/stream"))
    std::abort();
  c->send_text(R"({"method": "SUBSCRIBE", "params": ["alpha_101usdt@aggTrade"], "id": 1})");
  c->read_frame(std::chrono::seconds(5));
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    sim.publish_trades("ALPHA_101", batch);
    for (int i = 0; i < batch; ++i) {
      if (c->read_frame(std::chrono::seconds(5)).status != FrameStatus::Text) {
        state.SkipWithError("frame lost");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_StreamTrades)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
