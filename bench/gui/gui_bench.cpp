// Cost of the window's hot paths: appending log lines to a full log view (the run's
// steady state once 1000 blocks are reached) and the in-memory token search.

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <QApplication>
#include <QTextEdit>

#include "common/settings.h"
#include "gui/logic/token_list.h"
#include "gui/window/main_window.h"

namespace {

alpha::GuiOptions quiet_options() {
  alpha::GuiOptions options;
  options.program_dir = std::filesystem::temp_directory_path();
  options.download_tokens = [] { return alpha::TokenDownload{alpha::Json::array(), {}}; };
  return options;
}

// One batch of `range(0)` SUMMARY lines into a view that already holds 1000 blocks.
void BM_LogBatchIntoFullView(benchmark::State& state) {
  alpha::BotGUI window(quiet_options());
  alpha::LogEntries fill;
  for (int i = 0; i < 1000; ++i)
    fill.push_back({"SUMMARY", fmt::format("filler line {}", i)});
  window.log(fill);
  alpha::LogEntries batch;
  for (int i = 0; i < state.range(0); ++i) {
    batch.push_back({"SUMMARY", fmt::format("🌀 第 {} 轮 买入 10.00 USDT 卖出 10.01 USDT", i)});
  }
  for (auto _ : state)
    window.log(batch);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["blocks"] = window.findChild<QTextEdit*>("log_output")->document()->blockCount();
}
BENCHMARK(BM_LogBatchIntoFullView)->Arg(1)->Arg(10)->Arg(100);

// Lines below SUMMARY while debug mode is off: dropped before touching the document.
void BM_LogFilteredOut(benchmark::State& state) {
  alpha::BotGUI window(quiet_options());
  const alpha::LogEntries batch(10, {"DEBUG", "状态转换: ATTEMPTING_BUY -> TRACKING_BUY"});
  for (auto _ : state)
    window.log(batch);
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_LogFilteredOut);

void BM_TokenSearch(benchmark::State& state) {
  alpha::Json document = alpha::Json::array();
  for (int i = 0; i < state.range(0); ++i) {
    const std::string symbol = fmt::format("TOK{}", i);
    document.push_back(
        {{"name", symbol + " Token"}, {"symbol", symbol}, {"base_asset", "A" + symbol}});
  }
  const auto tokens = *alpha::tokens_from_document(document);
  for (auto _ : state)
    benchmark::DoNotOptimize(alpha::match_tokens(tokens, "tok12"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TokenSearch)->Arg(100)->Arg(1000)->Arg(5000);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
