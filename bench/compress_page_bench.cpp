// Page compression against libjpeg-turbo on a synthetic 300-dpi letter page:
// the same example tables of the JPEG standard (quality 50), 4:2:0 sampling, no
// Huffman optimisation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "imaging/transforms/compress_page.h"
#include "imaging/transforms/vector_paths.h"

namespace {

constexpr std::uint32_t kWidth = 2550, kHeight = 3300, kDpi = 300;

// White paper, lines of dark text strokes, a photo block and mild noise.
std::vector<std::uint8_t> MakePage(int comps) {
  // The colour page takes 25245000 bytes, the grey one 8415000.
  std::vector<std::uint8_t> page(static_cast<std::size_t>(kWidth) * kHeight * comps);
  // A fixed seed gives the same page in every run, so compressed sizes can be compared between
  // runs.
  unsigned seed = 12345;
  auto rnd = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat after short periods.
    return (seed >> 16) & 0x7FFF;
  };
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &page[(static_cast<std::size_t>(y) * kWidth + x) * comps];
      int v[3] = {245, 244, 240};
      const bool photo = x >= 300 && x < 1500 && y >= 400 && y < 1300;
      if (photo) {
        v[0] = static_cast<int>(128 + 100 * std::sin(x * 0.01) * std::cos(y * 0.013));
        v[1] = static_cast<int>(120 + 90 * std::sin((x + y) * 0.007));
        v[2] = static_cast<int>(110 + 80 * std::cos(x * 0.004 - y * 0.009));
      } else if (y >= 1500 && y < 3100 && x >= 250 && x < 2300) {
        // Text: 50-pixel lines of 30-pixel glyph cells with vertical and horizontal strokes.
        const std::uint32_t ly = (y - 1500) % 50, lx = (x - 250) % 30, cell = (x - 250) / 30 + (y - 1500) / 50 * 97;
        // The hash of the cell number leaves about one cell in five blank, like gaps between
        // words. A glyph is 32 rows high in a 50-row line, with vertical strokes in columns 4 to 7
        // and 18 to 21 and a bar in rows 12 to 15.
        const bool ink = ly < 32 && ((cell * 2654435761u >> 7) % 5 != 0) &&
                         ((lx >= 4 && lx < 8) || (ly >= 12 && ly < 16 && lx < 22) || (lx >= 18 && lx < 22 && ly > 8));
        if (ink) v[0] = v[1] = v[2] = 30;
      }
      // Noise of -3 to 3, drawn once per pixel whatever the component count, so both pages carry
      // the same noise pattern.
      const int n = static_cast<int>(rnd() % 7) - 3;
      for (int c = 0; c < comps; ++c) {
        // The grey page takes the middle channel of the colour values.
        const int s = v[comps == 1 ? 1 : c] + n;
        p[c] = static_cast<std::uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
      }
    }
  }
  return page;
}

// Both pages are built on the first call, whichever is asked for. Callers fetch the page before
// their loop to keep this out of the timing. Any count other than 3 gives the grey page.
const std::vector<std::uint8_t>& Page(int comps) {
  static const std::vector<std::uint8_t> colour = MakePage(3);
  static const std::vector<std::uint8_t> grey = MakePage(1);
  return comps == 3 ? colour : grey;
}

// The raster is passed as writable memory, so callers refill it from the page before each call.
// Returns the compressed size, or 0 on failure.
std::size_t OursOnce(int comps, std::vector<std::uint8_t>& raster, std::vector<std::uint8_t>& out) {
  std::uint32_t bytes = 0;
  const int ok = CompressPage(nullptr, raster.data(), kWidth, kHeight, kDpi, static_cast<std::uint32_t>(raster.size()),
                              static_cast<std::uint8_t>(comps), out.data(), static_cast<std::uint32_t>(out.size()),
                              &bytes);
  return ok ? bytes : 0;
}

// The standard error manager ends the process on a fatal library error, so the 0 returned below
// stands only for a buffer that was replaced.
std::size_t TurboOnce(int comps, const std::vector<std::uint8_t>& page, std::vector<std::uint8_t>& out) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = out.data();
  unsigned long size = out.size();
  // The library starts with our buffer and puts the final byte count in size. If the buffer is too
  // small, it allocates another and changes buf, which is tested at the end.
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = comps;
  cinfo.in_color_space = comps == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // Needs in_color_space to be set already, and must precede the settings below because it would
  // overwrite them.
  jpeg_set_defaults(&cinfo);
  // At quality 50 the library's scale is 200 - 2 * 50 = 100 per cent.
  jpeg_set_quality(&cinfo, 50, TRUE);  // the example tables unscaled
  cinfo.dct_method = JDCT_IFAST;
  cinfo.optimize_coding = FALSE;
  cinfo.density_unit = 1;
  cinfo.X_density = cinfo.Y_density = kDpi;
  if (comps == 3) {
    // Two luminance samples each way against one for chrominance: an MCU covers 16 x 16 pixels.
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(kWidth) * comps;
  while (cinfo.next_scanline < cinfo.image_height) {
    // Sixteen rows make one MCU row at 4:2:0. 3300 lines give 206 such groups and a last one of 4.
    JSAMPROW rows[16];
    JDIMENSION n = 0;
    for (; n < 16 && cinfo.next_scanline + n < cinfo.image_height; ++n)
      rows[n] = const_cast<JSAMPROW>(page.data() + stride * (cinfo.next_scanline + n));
    // The call may take fewer rows than offered, so the loop goes by next_scanline and not by a
    // count of its own.
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  // Flushes the last bytes and sets size, so it has to come before the destroy call.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (buf != out.data()) {  // grew: not expected with an ample buffer
    std::free(buf);
    return 0;
  }
  return size;
}

void BM_CompressPage(benchmark::State& state) {
  const int comps = static_cast<int>(state.range(0));
  const auto& page = Page(comps);
  std::vector<std::uint8_t> raster(page.size()), out(page.size() + (1 << 20));
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The copy restores the raster outside the measured time.
    std::memcpy(raster.data(), page.data(), page.size());
    state.ResumeTiming();
    bytes = OursOnce(comps, raster, out);
    benchmark::DoNotOptimize(bytes);
  }
  if (!bytes) state.SkipWithError("CompressPage failed");
  state.counters["bytes"] = static_cast<double>(bytes);
  // 8.415 megapixels per iteration; the counter type multiplies by the iterations and divides by
  // the time.
  state.counters["MP/s"] = benchmark::Counter(kWidth * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LibjpegTurbo(benchmark::State& state) {
  const int comps = static_cast<int>(state.range(0));
  const auto& page = Page(comps);
  std::vector<std::uint8_t> out(page.size() + (1 << 20));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The source page is const here, so no refill is needed.
    bytes = TurboOnce(comps, page, out);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["MP/s"] = benchmark::Counter(kWidth * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Both encoders in turn within each iteration; "ratio" is ours over libjpeg-turbo's time.
// Arguments: components, and whether our vector paths may be used (0 = scalar code).
void BM_Ratio(benchmark::State& state) {
  const int comps = static_cast<int>(state.range(0));
  // The switch outlives this function, so the former value is restored at the end; otherwise later
  // benchmarks would run with this one's choice.
  const bool before = FNIPLib::VectorPathsEnabled();
  FNIPLib::SetVectorPathsEnabled(state.range(1) != 0);
  const auto& page = Page(comps);
  std::vector<std::uint8_t> raster(page.size()), out(page.size() + (1 << 20));
  using Clock = std::chrono::steady_clock;
  double ours = 0, turbo = 0;
  std::size_t oursBytes = 0, turboBytes = 0;
  for (auto _ : state) {
    // Done before t0, so the refill counts for neither encoder. The framework's own time for an
    // iteration does include it.
    std::memcpy(raster.data(), page.data(), page.size());
    auto t0 = Clock::now();
    oursBytes = OursOnce(comps, raster, out);
    auto t1 = Clock::now();
    turboBytes = TurboOnce(comps, page, out);
    auto t2 = Clock::now();
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    turbo += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["turbo_ms"] = turbo / n;
  // Below 1 our encoder is the faster: 20 ms against 25 ms gives 0.8.
  state.counters["ratio"] = turbo > 0 ? ours / turbo : 0;
  state.counters["ours_bytes"] = static_cast<double>(oursBytes);
  state.counters["turbo_bytes"] = static_cast<double>(turboBytes);
  FNIPLib::SetVectorPathsEnabled(before);
}

BENCHMARK(BM_CompressPage)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegTurbo)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);
// At least two seconds per case, to steady the averages behind the ratio.
BENCHMARK(BM_Ratio)->Args({3, 1})->Args({1, 1})->Args({3, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
