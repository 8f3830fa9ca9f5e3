// Rendering throughput for a typical 40-line receipt, on both encoder paths,
// plus the two encoders on their own. Prints figures (bytes/s of input text).
#include <benchmark/benchmark.h>

#include <string>

#include "escpos.h"

namespace {

// A café receipt: a large heading, items with accented names and euro amounts,
// separators and a footer; 40 lines.
std::string receipt() {
  std::string r = "##Tafel 4\n";
  r += "Kovra Café — Stationsstraat 12\n";
  r += "15-03 12:41   Bediende: Anouk\n";
  r += "--------------------------------\n";
  const char* items[] = {"Café crème",          "Crème brûlée",   "Croque-monsieur",   "Thé à la menthe",
                         "Spaghetti bolognese", "Salade niçoise", "Bière blonde 33cl", "Appeltaart"};
  for (int i = 0; i < 30; ++i) {
    r += std::to_string(1 + i % 3) + "× ";
    r += items[i % 8];
    r += "   €" + std::to_string(2 + i % 9) + "," + std::to_string(10 + i % 90) + "\n";
  }
  r += "--------------------------------\n";
  r += "##Totaal €87,40\n";
  r += "BTW 9%: €7,22\n";
  r += "Pin: €87,40\n";
  r += "Bedankt en tot ziens!\n";
  r += "“Smakelijk” …";
  return r;
}

void BM_RenderEpson(benchmark::State& state) {
  const std::string text = receipt();
  for (auto _ : state) benchmark::DoNotOptimize(zd::escpos(text, 1, "epson", false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RenderEpson);

void BM_RenderAscii(benchmark::State& state) {
  const std::string text = receipt();
  for (auto _ : state) benchmark::DoNotOptimize(zd::escpos(text, 1, "star", false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RenderAscii);

void BM_RenderFiveCopiesWithDrawer(benchmark::State& state) {
  const std::string text = receipt();
  for (auto _ : state) benchmark::DoNotOptimize(zd::escpos(text, 5, "epson", true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RenderFiveCopiesWithDrawer);

void BM_Cp1252(benchmark::State& state) {
  const std::string text = receipt();
  for (auto _ : state) benchmark::DoNotOptimize(zd::cp1252(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Cp1252);

void BM_AsciiText(benchmark::State& state) {
  const std::string text = receipt();
  for (auto _ : state) benchmark::DoNotOptimize(zd::asciiText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AsciiText);

// The largest text a print request may carry (32768 bytes), five copies.
void BM_RenderLargestRequest(benchmark::State& state) {
  std::string text;
  const std::string base = receipt() + "\n";
  while (text.size() + base.size() <= 32768) text += base;
  for (auto _ : state) benchmark::DoNotOptimize(zd::escpos(text, 5, "epson", true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RenderLargestRequest);

}  // namespace

BENCHMARK_MAIN();
