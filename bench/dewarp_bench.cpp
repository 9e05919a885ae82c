// Card dewarping of 300-dpi colour pages: a card-sized scan holding a skewed
// business card, and a letter page filled by a large card.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "imaging/dewarp/card_dewarper.h"

namespace {

struct Page {
  int width, height;
  std::vector<uint8_t> pixels;  // RGB
};

// A card of cw x ch pixels turned by `degrees` about the page centre, its
// left and right edges bowed outwards by `bow` pixels, with a few dark dots;
// edges anti-aliased by 4 x 4 supersampling.
Page MakePage(int width, int height, double cw, double ch, double degrees, double bow) {
  Page page{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  const double a = degrees * 3.141592653589793 / 180.0, c = std::cos(a), s = std::sin(a);
  const double cx = width / 2.0, cy = height / 2.0;
  const uint8_t background[3] = {35, 62, 88}, card[3] = {236, 230, 214}, ink[3] = {30, 40, 120};
  const double dots[3][2] = {{0.2, 0.3}, {0.65, 0.45}, {0.4, 0.75}};
  const double radius = ch / 60.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int inCard = 0, inDot = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          // Into the card's own frame: u across, v down, 0..1.
          const double px = x + (i + 0.5) / 4 - cx, py = y + (j + 0.5) / 4 - cy;
          const double rx = px * c + py * s, ry = -px * s + py * c;
          const double v = ry / ch + 0.5;
          const double half = cw / 2 + bow * std::sin(3.141592653589793 * std::clamp(v, 0.0, 1.0));
          if (v < 0 || v > 1 || std::fabs(rx) > half) continue;
          ++inCard;
          const double u = (rx + half) / (2 * half);
          for (const auto& d : dots)
            if (std::hypot((u - d[0]) * cw, (v - d[1]) * ch) <= radius) ++inDot;
        }
      uint8_t* p = &page.pixels[(static_cast<size_t>(y) * width + x) * 3];
      for (int k = 0; k < 3; ++k) {
        const double value = background[k] + inCard / 16.0 * (card[k] - background[k]) + inDot / 16.0 * (ink[k] - card[k]);
        p[k] = static_cast<uint8_t>(std::lround(value));
      }
    }
  }
  return page;
}

void Dewarp(benchmark::State& state, const Page& page) {
  int result = -1;
  for (auto _ : state) {
    CardDewarpLib::CardDewarper engine;
    engine.SetRandomSeed(1);
    result = engine.SetInput(page.pixels.data(), page.width, page.height, 3);
    if (result == CardDewarpLib::kDewarpOk) result = engine.Dewarp();
    benchmark::DoNotOptimize(engine.GetOutput());
  }
  if (result != CardDewarpLib::kDewarpOk) state.SkipWithError("the card was not found");
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MP"] = page.width * static_cast<double>(page.height) / 1e6;
}

// 4.0 x 2.5 in at 300 dpi holding a 3.5 x 2 in card.
void BM_DewarpCardScan(benchmark::State& state) {
  static const Page page = MakePage(1200, 750, 1050, 600, 2.0, 4.0);
  Dewarp(state, page);
}
BENCHMARK(BM_DewarpCardScan)->Unit(benchmark::kMillisecond);

// 8.5 x 11 in at 300 dpi with a card filling 80 % of its height.
void BM_DewarpLetterPage(benchmark::State& state) {
  static const Page page = MakePage(2550, 3300, 2100, 2640, -1.5, 12.0);
  Dewarp(state, page);
}
BENCHMARK(BM_DewarpLetterPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
