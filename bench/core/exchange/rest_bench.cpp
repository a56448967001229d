// place_order round trips against the simulator on loopback TLS: with connections kept
// alive between calls, and with a new connection for every call; and our kept-alive
// place_order beside a bare libcurl POST of the same request, alternating in one loop so
// that both see the same simulator and the same load on the machine.

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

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

// Passes requests on and keeps the last one, so that the bare POST sends the same.
class Recorder : public HttpTransport {
 public:
  explicit Recorder(HttpTransport& inner) : inner_(inner) {}
  HttpResult send(const HttpRequest& request) override {
    last.emplace(request);
    return inner_.send(request);
  }
  std::optional<HttpRequest> last;

 private:
  HttpTransport& inner_;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One easy handle, set up once: the least a kept-alive POST can cost.
class BareCurlPost {
 public:
  BareCurlPost(const HttpRequest& request, const std::string& ca_file)
      : easy_(curl_easy_init()), body_(request.body) {
    for (const auto& [name, value] : request.headers)
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply_);
  }
  ~BareCurlPost() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  BareCurlPost(const BareCurlPost&) = delete;
  BareCurlPost& operator=(const BareCurlPost&) = delete;

  bool post() {
    reply_.clear();
    long status = 0;
    return curl_easy_perform(easy_) == CURLE_OK &&
           curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
           reply_.find("\"success\":true") != std::string::npos;
  }

 private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string reply_;
};

// Wall time per round trip of each, and their ratio (ours over bare).
void BM_PlaceOrderBesideBareCurl(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  set_console_output_enabled(false);
  auto& sim = simulator();
  BotConfig config;
  HttpClient http(HttpClientOptions{.extra_ca_file = sim.ca_file().string()});
  Recorder recorder(http);
  BinanceAPIClient client(
      headers(),
      ApiClientOptions{.web_host = sim.host(), .transport = &recorder, .config = &config});
  if (!place(client)) {  // also opens our connection and records the request
    state.SkipWithError("order refused");
    return;
  }
  BareCurlPost bare(*recorder.last, sim.ca_file().string());
  if (!bare.post()) {
    state.SkipWithError("bare POST refused");
    return;
  }
  double ours = 0;
  double theirs = 0;
  // Under callgrind, the counts cover the measured round trips alone.
  CALLGRIND_ZERO_STATS;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok_ours = place(client);
    const auto t1 = Clock::now();
    const bool ok_bare = bare.post();
    const auto t2 = Clock::now();
    if (!ok_ours || !ok_bare) {
      state.SkipWithError("order refused");
      break;
    }
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  CALLGRIND_DUMP_STATS;
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours * 1e6 / n;
  state.counters["bare_curl_us"] = theirs * 1e6 / n;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_PlaceOrderBesideBareCurl)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
