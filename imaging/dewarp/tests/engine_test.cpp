// The engine's result codes, its reduction, repeatability and robustness.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imaging/dewarp/card_dewarper.h"
#include "synthetic_card.h"

using namespace CardDewarpLib;
using namespace dewarp_test;

namespace {

// Builds a centred card 81 % as wide and 80 % as high as the page, turned by degrees. Grey pages
// keep the layout's default colours; callers then change bow, noise or place as they need.
CardLayout Card(int w, int h, int channels, double degrees) {
  CardLayout s;
  s.width = w;
  s.height = h;
  s.channels = channels;
  if (channels == 3) {
    const uint8_t bg[3] = {30, 60, 90}, card[3] = {230, 220, 200};
    std::copy(bg, bg + 3, s.background);
    std::copy(card, card + 3, s.card);
  }
  PlaceCard(s, w / 2.0, h / 2.0, w * 0.81, h * 0.8, degrees);
  s.markers = {{0.3, 0.4}, {0.6, 0.7}};
  s.markerRadius = 4;
  return s;
}

// In the accepted rows both sides are halved, dropping remainders, while the longer one is 640 or
// more: 801 x 1601 becomes 400 x 800 and then 200 x 400.
TEST(DewarpEngine, ReductionOfThePage) {
  struct Case {
    int w, h;
    DewarpResult result;
    int workW, workH;
    double scale;
  };
  const Case cases[] = {
      {280, 100, kDewarpTooSmall, 0, 0, 0},  // long side under 288
      {287, 287, kDewarpTooSmall, 0, 0, 0},
      {288, 100, kDewarpOk, 288, 100, 1},
      {300, 200, kDewarpOk, 300, 200, 1},    // no reduction
      {639, 400, kDewarpOk, 639, 400, 1},
      {640, 400, kDewarpOk, 320, 200, 2},
      {1280, 800, kDewarpOk, 320, 200, 4},   // two halvings
      {801, 1601, kDewarpOk, 200, 400, 4},   // scale from the heights: 1601 / 400
      {300, 10, kDewarpTooSmall, 0, 0, 0},   // too low to search for edges
      {2000, 40, kDewarpTooSmall, 0, 0, 0},  // 40 rows halve to 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<uint8_t> page(static_cast<size_t>(c.w) * c.h, 128);
    CardDewarper engine;
    ASSERT_EQ(engine.SetInput(page.data(), c.w, c.h, 1), c.result);
    if (c.result != kDewarpOk) {
      EXPECT_EQ(engine.GetOutput(), nullptr);
      // A refused page leaves the engine without input, so Dewarp reports bad arguments and does
      // not repeat kDewarpTooSmall.
      EXPECT_EQ(engine.Dewarp(), kDewarpBadArguments);
      continue;
    }
    EXPECT_EQ(engine.WorkingWidth(), c.workW);
    EXPECT_EQ(engine.WorkingHeight(), c.workH);
    EXPECT_EQ(engine.ScaleFactor(), c.scale);
    // Loaded: the output is the unchanged page.
    ASSERT_NE(engine.GetOutput(), nullptr);
    EXPECT_EQ(std::memcmp(engine.GetOutput(), page.data(), page.size()), 0);
  }
}

TEST(DewarpEngine, BadArguments) {
  // Large enough for the sizes passed with it: the biggest, 210 x 300 x 4, needs 252000 of its
  // 378000 bytes. A refusal therefore comes from the arguments and not from a short buffer.
  std::vector<uint8_t> page(420 * 300 * 3, 100);
  struct Case {
    const char* name;
    const uint8_t* pixels;
    int w, h, bpp;
  };
  const Case cases[] = {
      {"null buffer", nullptr, 420, 300, 1},
      {"no bytes per pixel", page.data(), 420, 300, 0},
      {"16-bit grey", page.data(), 420, 150, 2},
      {"four channels", page.data(), 210, 300, 4},
      {"48-bit colour", page.data(), 210, 150, 6},
      {"negative bytes per pixel", page.data(), 420, 300, -3},
      {"no width", page.data(), 0, 300, 1},
      {"negative width", page.data(), -420, 300, 1},
      {"no height", page.data(), 420, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardDewarper engine;
    EXPECT_EQ(engine.SetInput(c.pixels, c.w, c.h, c.bpp), kDewarpBadArguments);
    EXPECT_EQ(engine.Dewarp(), kDewarpBadArguments);
    EXPECT_EQ(engine.GetOutput(), nullptr);
  }
  CardDewarper fresh;
  EXPECT_EQ(fresh.Dewarp(), kDewarpBadArguments);  // no input yet
  EXPECT_EQ(fresh.GetOutput(), nullptr);

  // A good input, then a refused one: nothing of the first is left.
  CardDewarper engine;
  ASSERT_EQ(engine.SetInput(page.data(), 420, 300, 3), kDewarpOk);
  EXPECT_EQ(engine.SetInput(page.data(), 280, 100, 3), kDewarpTooSmall);
  EXPECT_EQ(engine.GetOutput(), nullptr);
  EXPECT_EQ(engine.Dewarp(), kDewarpBadArguments);
}

TEST(DewarpEngine, MemoryThatCannotBeHadGivesFailure) {
  // 1.6 GB of page: the copy is refused like an exhausted heap, before any
  // pixel is read.
  uint8_t pixel = 0;
  CardDewarper engine;
  // 40000 * 40000 = 1600000000 still fits a 32-bit int, so the refusal is about size and not
  // overflow. The buffer is a single byte: reading it as a page would run past its end.
  EXPECT_EQ(engine.SetInput(&pixel, 40000, 40000, 1), kDewarpFailure);
  EXPECT_EQ(engine.GetOutput(), nullptr);
  EXPECT_EQ(engine.Dewarp(), kDewarpBadArguments);
}

TEST(DewarpEngine, PagesWithoutAUsableCard) {
  struct Case {
    const char* name;
    int channels;
    // Centre plus or minus half the size gives the edges: 0.45 - 0.95 / 2 = -0.025 puts the first
    // card above the page, and 0.41 - 0.82 / 2 = 0 puts the next on the left border. With height
    // 0.6 the top edge is at 0.2, row 60 of 300.
    double cx, cy, cw, ch;  // card centre and size as fractions of the page; cw 0: blank
  };
  const Case cases[] = {
      {"blank grey page", 1, 0, 0, 0, 0},
      {"blank colour page", 3, 0, 0, 0, 0},
      {"card over the top border", 1, 0.5, 0.45, 0.81, 0.95},
      {"card touching the left border", 1, 0.41, 0.5, 0.82, 0.8},
      {"card touching the bottom border", 3, 0.5, 0.59, 0.81, 0.82},
      {"card edges outside the top and bottom bands", 1, 0.5, 0.5, 0.81, 0.6},
      {"card too narrow for the side bands", 1, 0.5, 0.5, 0.05, 0.8},
  };
  const int W = 420, H = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardLayout s = Card(W, H, c.channels, 0);
    if (c.cw == 0) {
      std::copy(s.background, s.background + 3, s.card);
      s.markers.clear();
    } else {
      PlaceCard(s, W * c.cx, H * c.cy, W * c.cw, H * c.ch, 0);
    }
    const std::vector<uint8_t> page = DrawCard(s);
    CardDewarper engine;
    engine.SetRandomSeed(3);
    ASSERT_EQ(engine.SetInput(page.data(), W, H, c.channels), kDewarpOk);
    EXPECT_EQ(engine.Dewarp(), kDewarpNoCard);
    // The output stays the unchanged page.
    ASSERT_NE(engine.GetOutput(), nullptr);
    EXPECT_EQ(std::memcmp(engine.GetOutput(), page.data(), page.size()), 0);
  }
}

// Runs a fresh engine, seeded before it gets the page. Dewarp runs only if SetInput succeeds. A
// null output becomes an empty vector, so two refused runs would compare equal and callers must
// check the result as well.
std::vector<uint8_t> DewarpOnce(const std::vector<uint8_t>& page, int w, int h, int channels, uint32_t seed,
                                DewarpResult* result) {
  CardDewarper engine;
  engine.SetRandomSeed(seed);
  *result = engine.SetInput(page.data(), w, h, channels);
  if (*result == kDewarpOk) *result = engine.Dewarp();
  const uint8_t* out = engine.GetOutput();
  return out ? std::vector<uint8_t>(out, out + page.size()) : std::vector<uint8_t>();
}

TEST(DewarpEngine, SameInputAndSeedGiveTheSameOutputAgain) {
  CardLayout s = Card(420, 300, 3, 2.0);
  s.bowLeft = 2;
  s.noise = 3;  // the background estimate then depends on the draws
  const std::vector<uint8_t> page = DrawCard(s);
  DewarpResult r1, r2, r3;
  const std::vector<uint8_t> a = DewarpOnce(page, 420, 300, 3, 11, &r1);
  const std::vector<uint8_t> b = DewarpOnce(page, 420, 300, 3, 11, &r2);
  ASSERT_EQ(r1, kDewarpOk);
  ASSERT_EQ(r2, kDewarpOk);
  EXPECT_EQ(a, b);
  // Another seed may change bytes through the background estimate, so only the result code is
  // checked.
  DewarpOnce(page, 420, 300, 3, 12345, &r3);
  EXPECT_EQ(r3, kDewarpOk);

  // A second run of one engine starts from the page again.
  CardDewarper engine;
  engine.SetRandomSeed(11);
  ASSERT_EQ(engine.SetInput(page.data(), 420, 300, 3), kDewarpOk);
  ASSERT_EQ(engine.Dewarp(), kDewarpOk);
  // Dewarping twice without a new SetInput must neither work on the first run's output nor go on
  // with its random draws; either could make the bytes differ from a.
  ASSERT_EQ(engine.Dewarp(), kDewarpOk);
  EXPECT_EQ(std::memcmp(engine.GetOutput(), a.data(), a.size()), 0);
}

// Aborts the test binary when a join does not come back in time.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : m_thread([this, limit] {
          std::unique_lock<std::mutex> lock(m_mutex);
          // The predicate is checked before waiting as well as after each wake-up, so a destructor
          // that was faster than this thread is not missed and a spurious wake-up does not end the
          // wait.
          if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
            std::fprintf(stderr, "watchdog: threads did not finish\n");
            // A join that hangs cannot be cancelled from outside, so ending the process is what
            // turns a deadlock into a failed test.
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      // Held while the flag is set, so the change cannot slip between the other thread's check and
      // its wait. The block releases it before notify_all, so the woken thread need not wait for
      // it.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  // Must stay the last member: members are built in this order, and the thread uses the mutex, the
  // condition and the flag as soon as it starts.
  std::thread m_thread;
};

TEST(DewarpEngine, EnginesOnSeveralThreadsAgreeWithOneThread) {
  struct Job {
    CardLayout layout;
    std::vector<uint8_t> page;
    std::vector<uint8_t> reference;
  };
  std::vector<Job> jobs(3);
  jobs[0].layout = Card(420, 300, 1, -3.0);
  jobs[1].layout = Card(420, 300, 3, 1.0);
  jobs[1].layout.bowRight = 3;
  jobs[2].layout = Card(420, 300, 1, 0.0);
  jobs[2].layout.noise = 2;
  for (Job& j : jobs) {
    j.page = DrawCard(j.layout);
    DewarpResult r;
    j.reference = DewarpOnce(j.page, 420, 300, j.layout.channels, 5, &r);
    ASSERT_EQ(r, kDewarpOk);
  }
  // Six threads over three jobs give each page to two threads at once, so state shared between
  // engines could show for equal as well as different input.
  constexpr int kThreads = 6;
  std::vector<std::vector<uint8_t>> outputs(kThreads);
  std::vector<DewarpResult> results(kThreads, -1);
  std::atomic<int> ready{0};
  {
    Watchdog watchdog(std::chrono::seconds(120));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const Job& j = jobs[t % jobs.size()];
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();  // start together
        // Each thread writes only its own element of the two vectors, whose size is fixed
        // beforehand, so no lock is needed; they are read after the joins.
        outputs[t] = DewarpOnce(j.page, 420, 300, j.layout.channels, 5, &results[t]);
      });
    for (std::thread& th : threads) th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], kDewarpOk) << "thread " << t;
    EXPECT_TRUE(outputs[t] == jobs[t % jobs.size()].reference) << "thread " << t;
  }
}

// Deterministic pseudo-random numbers for the sweep.
struct Rng {
  // Must not be zero: shifts and exclusive-ors of zero give zero for ever.
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  int Range(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint32_t>(hi - lo + 1)); }
  // Keeps the top 24 bits and divides by 2^24 = 16777216, which gives 0 up to but not including 1.
  double Unit() { return (Next() >> 8) / 16777216.0; }
};

TEST(DewarpEngine, SweepOfRandomSmallPagesEndsCleanly) {
  Rng rng{0x2545F491u};
  int ok = 0, noCard = 0, small = 0;
  for (int i = 0; i < 300; ++i) {
    const int kind = i % 6;
    int w, h;
    if (i % 25 == 0) {  // extreme shapes
      // The long side always reaches the 288 limit, so what is tried here is a page that is too
      // low or, after the swap, too narrow.
      w = rng.Range(288, 660);
      h = rng.Range(1, 40);
      if (rng.Next() & 1) std::swap(w, h);
    } else {
      w = rng.Range(150, 340);
      h = rng.Range(100, 330);
    }
    const int channels = (rng.Next() & 1) ? 3 : 1;
    std::vector<uint8_t> page;
    if (kind <= 2) {
      // A random quadrilateral, often off the bands, sometimes off the page.
      CardLayout s;
      s.width = w;
      s.height = h;
      s.channels = channels;
      for (int c = 0; c < 3; ++c) {
        s.background[c] = static_cast<uint8_t>(rng.Range(0, 255));
        s.card[c] = static_cast<uint8_t>(rng.Range(0, 255));
      }
      // Each coordinate runs from -0.1 to 1.1 times the page size, and the corners are
      // independent, so sides may cross.
      for (PointD& p : s.corners) p = {rng.Unit() * w * 1.2 - 0.1 * w, rng.Unit() * h * 1.2 - 0.1 * h};
      // Only kind 0 replaces these corners by a centred card at most 6 degrees off upright, the
      // sort of page on which the engine can succeed.
      if (kind == 0) PlaceCard(s, w / 2.0, h / 2.0, w * (0.6 + 0.3 * rng.Unit()), h * (0.7 + 0.2 * rng.Unit()), rng.Unit() * 12 - 6);
      s.bowLeft = rng.Unit() * 20 - 10;
      s.bowRight = rng.Unit() * 20 - 10;
      s.noise = kind == 2 ? rng.Unit() * 20 : 0;
      s.noiseSeed = rng.Next();
      for (int m = rng.Range(0, 6); m > 0; --m) s.markers.push_back({rng.Unit(), rng.Unit()});
      s.markerRadius = rng.Range(1, 12);
      page = DrawCard(s);
    } else {
      page.resize(static_cast<size_t>(w) * h * channels);
      const int period = rng.Range(1, 40);
      for (size_t p = 0; p < page.size(); ++p) {
        // p counts bytes, so p / channels is the pixel. Checks and stripes thus give all channels
        // of a pixel one value, while noise draws each byte anew.
        const size_t x = (p / channels) % w, y = (p / channels) / w;
        switch (kind) {
          case 3: page[p] = static_cast<uint8_t>(rng.Next()); break;                    // noise
          case 4: page[p] = ((x / period + y / period) % 2) ? 230 : 20; break;        // checkerboard
          default: page[p] = static_cast<uint8_t>(((x * 7 + y * 3) / period) % 2 ? 250 : 0); break;  // stripes
        }
      }
    }
    CardDewarper engine;
    engine.SetRandomSeed(static_cast<uint32_t>(i));
    const DewarpResult in = engine.SetInput(page.data(), w, h, channels);
    ASSERT_TRUE(in == kDewarpOk || in == kDewarpTooSmall) << "page " << i << ": " << in;
    if (in != kDewarpOk) {
      ++small;
      continue;
    }
    const DewarpResult r = engine.Dewarp();
    ASSERT_TRUE(r == kDewarpOk || r == kDewarpNoCard) << "page " << i << ": " << r;
    ASSERT_NE(engine.GetOutput(), nullptr);
    (r == kDewarpOk ? ok : noCard)++;
  }
  // Without these three checks the sweep could pass while every page ended the same way.
  EXPECT_GT(ok, 0);
  EXPECT_GT(noCard, 0);
  EXPECT_GT(small, 0);
}

}  // namespace
