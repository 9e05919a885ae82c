// The compression, resolution, convolution and colour-dropout methods of the scanner object:
// the dropout table itself, the capability records, what goes to device control and what the
// simulated scanner ends up holding.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/time.h"
#include "scanner_interface/tests/scan_session_support.h"
#include "scanner_interface/tests/scanif_fixture.h"
#include "simulator/tables.h"
#include "simulator/test_device.h"

namespace {

using scantest::Answer;
using scantest::Params;
using scantest::Sent;

// Checks the colour-dropout table by itself, then the scanner object's option methods at two
// levels. Against recorded requests, sent_ holds what went out and answer_ decides the reply;
// against the simulated scanner, the kernel and table are read back from the device. Index, Cubes
// and Dropped form an independent model of the table, 32 cells per channel with red varying
// slowest, so expected bytes never come from the class under test. The option methods need an open
// session whose lock is held, and calls refused over session, lock or arguments must send nothing.
size_t Index(int r, int g, int b) { return (static_cast<size_t>(r) * 32 + g) * 32 + b; }

// Returns a copy, so a later Build on the same object cannot change what a test has already taken.
// The size check is an EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<BYTE> TableOf(const CColorDropoutLUT& lut) {
  const BYTE* t = nullptr;
  DWORD size = 0;
  EXPECT_TRUE(lut.GetTable(&t, &size));
  EXPECT_EQ(size, 32768u);
  return std::vector<BYTE>(t, t + size);
}

// The table a list of colour cubes gives, worked out cell by cell.
std::vector<BYTE> Cubes(const std::vector<FENRO_RGB>& colours, const std::vector<WORD>& levels) {
  // A cell of 1 keeps the colour and 0 drops it, so the model starts with nothing dropped and each
  // cube only clears cells. Overlapping or repeated colours therefore need no special handling.
  std::vector<BYTE> t(32768, 1);
  for (int r = 0; r < 32; ++r)
    for (int g = 0; g < 32; ++g)
      for (int b = 0; b < 32; ++b)
        for (size_t i = 0; i < colours.size(); ++i) {
          // The level counts table cells, not steps of the 0 to 255 component range.
          const int L = levels[i];
          // A cell is dropped when it lies within L cells on all three channels, which makes a
          // cube rather than a sphere. The loops run from 0 to 31, so a cube past the edge is
          // clipped: black at level 2 reaches cells 0 to 2 per channel, 27 cells instead of 125.
          if (std::abs(r - (colours[i].byRed >> 3)) <= L && std::abs(g - (colours[i].byGreen >> 3)) <= L &&
              std::abs(b - (colours[i].byBlue >> 3)) <= L)
            t[Index(r, g, b)] = 0;
        }
  return t;
}

// Counts zero cells, the dropped ones, so a case can state its result as plain cube arithmetic.
size_t Dropped(const std::vector<BYTE>& t) {
  size_t n = 0;
  for (BYTE v : t) n += v == 0;
  return n;
}

TEST(ColorDropoutLUT, CubesRoundEachColour) {
  struct Case {
    const char* what;
    std::vector<FENRO_RGB> colours;
    std::vector<WORD> levels;
    size_t dropped;
  };
  // White sits in cell 31, so level 1 leaves cells 30 and 31 per channel, 8 in all. 128 falls in
  // cell 16, and level 3 spans 13 to 19, 7 * 7 * 7 = 343. In the overlap case 24 falls in cell 3,
  // whose cube spans 1 to 5 (125 cells) and shares cells 1 and 2 per channel with the black cube,
  // hence the 8 taken off.
  const Case cases[] = {
      {"black, level 2", {{0, 0, 0}}, {2}, 27},
      {"white, level 1", {{255, 255, 255}}, {1}, 8},
      {"level 0: the colour's own cell", {{100, 150, 200}}, {0}, 1},
      {"level 31 covers everything", {{0, 0, 0}}, {31}, 32768},
      {"level far past the cube", {{128, 8, 250}}, {65535}, 32768},
      {"mid colour, level 3", {{128, 128, 128}}, {3}, 343},
      {"overlapping cubes give their union", {{0, 0, 0}, {24, 24, 24}}, {2, 2}, 27 + 125 - 8},
      {"the same colour twice", {{64, 32, 16}, {64, 32, 16}}, {1, 1}, 27},
      {"four colours all count", {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {0, 0, 0, 0}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CColorDropoutLUT lut;
    ASSERT_TRUE(lut.Build(static_cast<int>(c.colours.size()), c.levels.data(), c.colours.data()));
    const std::vector<BYTE> t = TableOf(lut);
    // The hand-computed number checks the model as well as the class; the full comparison below
    // then fixes which cells are dropped.
    EXPECT_EQ(Dropped(t), c.dropped);
    EXPECT_EQ(t, Cubes(c.colours, c.levels));
    // Count follows the number of colours passed in, not the distinct ones: the same colour given
    // twice counts as 2.
    EXPECT_EQ(lut.Count(), c.colours.size());
  }
  // Components fall in their cell by their top five bits.
  CColorDropoutLUT lut;
  // 0x47 >> 3 is 8, 0x4F >> 3 is 9 and 0x40 >> 3 is 8. The first two are the top values of their
  // cells, so rounding to the nearest cell instead of cutting would miss the expected one.
  const FENRO_RGB grey{0x47, 0x4F, 0x40};
  const WORD zero = 0;
  ASSERT_TRUE(lut.Build(1, &zero, &grey));
  EXPECT_EQ(TableOf(lut)[Index(8, 9, 8)], 0);
}

TEST(ColorDropoutLUT, EachBuildStartsFromAFullTable) {
  CColorDropoutLUT lut;
  // A table that was never built drops nothing.
  EXPECT_EQ(Dropped(TableOf(lut)), 0u);
  const FENRO_RGB c{0, 0, 0};
  const WORD level = 2;
  ASSERT_TRUE(lut.Build(1, &level, &c));
  ASSERT_EQ(Dropped(TableOf(lut)), 27u);
  // No colours: the table is full again and the count of the last build stays.
  ASSERT_TRUE(lut.Build(0, nullptr, nullptr));
  EXPECT_EQ(Dropped(TableOf(lut)), 0u);
  EXPECT_EQ(lut.Count(), 1);
  // Builds a cube again first, so that the negative count below has something to clear. A count
  // below zero acts like zero even when valid arrays come with it.
  ASSERT_TRUE(lut.Build(1, &level, &c));
  ASSERT_TRUE(lut.Build(-3, &level, &c));
  EXPECT_EQ(Dropped(TableOf(lut)), 0u);
  DWORD size = 0;
  // The table pointer is optional: a caller may ask for the size alone, but a call with neither
  // pointer fails.
  EXPECT_FALSE(lut.GetTable(nullptr, nullptr));
  EXPECT_TRUE(lut.GetTable(nullptr, &size));
  EXPECT_EQ(size, 32768u);
}

class CompressionOptions : public scantest::ScanSession {
 protected:
  // The block device control got for the convolution kernel: ten u32.
  static std::vector<DWORD> Words(const Sent& s) {
    // Copies through memcpy because the byte buffer need not be aligned for DWORD. Bytes beyond
    // the last whole word are left out, so the tests check the length separately.
    std::vector<DWORD> w(s.data.size() / 4);
    std::memcpy(w.data(), s.data.data(), w.size() * 4);
    return w;
  }
  // The dropout flag shows up in the scan parameters, so this sets a fresh set of parameters and
  // reads bit 0x40 of the resulting ADF field. Tests call it after ColorDropout to see which state
  // the flag was left in.
  DWORD DropoutBitAfterParameters() {
    SCANNER_PARAMETERS p = Params(1, 8, 300, 300);
    EXPECT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), S_OK);
    return static_cast<DWORD>(scanner_->ScParam().ADF) & 0x40;
  }
};

TEST_F(CompressionOptions, CompressionCapabilities) {
  COMPRESSION_CAPABILITIES c;
  // The fill pattern makes any byte the method fails to write show up in the memcmp below, which
  // covers the whole record and not just the named fields.
  std::memset(&c, 0xAB, sizeof c);
  ASSERT_EQ(scanner_->GetCompressionCapabilities(session_, &c, &error_), S_OK);
  EXPECT_EQ(error_, 0u);
  COMPRESSION_CAPABILITIES want{};
  want.dwTypesOfCompression = 5;
  want.dwDefaultCompressionType = 1;
  want.dwCompressionLongevity = 2;
  want.dwJPEGLevelMinimum = 1;
  want.dwJPEGLevelMaximum = 12;
  want.dwCompressionOptions = 1;
  want.wMaxHWCompressionResolution = 600;
  want.dwExcludeBWCompressionTypes = 4;
  EXPECT_EQ(std::memcmp(&c, &want, sizeof c), 0);
  // The record is answered without a request to the device.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(CompressionOptions, ResolutionsOfTheFeederOnly) {
  const WORD feeder[] = {75, 100, 150, 200, 240, 300, 400, 500, 600};
  // Only method 1 has resolutions. The other values are not errors: the call succeeds and the
  // record comes back all zero, with a count of 0.
  for (WORD method : {0, 1, 2, 3, 0xFFFF}) {
    SCOPED_TRACE(method);
    RESCCD_CAPABILITIES c;
    std::memset(&c, 0xAB, sizeof c);
    ASSERT_EQ(scanner_->GetResCCDCapabilities(session_, method, &c, &error_), S_OK);
    RESCCD_CAPABILITIES want{};
    if (method == 1) {
      want.wDiscreteResCount = 9;
      // Each entry has the same resolution both ways; no mixed pairs are offered.
      for (int i = 0; i < 9; ++i) {
        want.wDiscreteRes[i].wXRes = feeder[i];
        want.wDiscreteRes[i].wYRes = feeder[i];
      }
    }
    EXPECT_EQ(std::memcmp(&c, &want, sizeof c), 0);
  }
}

TEST_F(CompressionOptions, CapabilityRecordsOfARefusedCallComeBackCleared) {
  // Compared against all three records below, so it must be at least as large as the largest of
  // them, since memcmp reads sizeof the record from it.
  const std::vector<BYTE> zero(600, 0);
  struct Case {
    const char* what;
    DWORD session;
    bool unlock;
    DWORD error;
  };
  // The order of the cases matters. The second gives up the lock and nothing takes it back, so the
  // unknown session has to be tried first, while the lock is still held and cannot be the cause of
  // the refusal.
  for (const Case& c : {Case{"unknown session", session_ + 1, false, SERR_INVALID_SESSION},
                        Case{"lock not held", session_, true, SERR_SCANNER_NOT_LOCKED}}) {
    SCOPED_TRACE(c.what);
    if (c.unlock) {
      ASSERT_EQ(scanner_->UnlockScanner(session_, &error_), S_OK);
    }
    COMPRESSION_CAPABILITIES comp;
    RESCCD_CAPABILITIES res;
    CONVOLUTION_CAPABILITIES conv;
    std::memset(&comp, 0xAB, sizeof comp);
    std::memset(&res, 0xAB, sizeof res);
    std::memset(&conv, 0xAB, sizeof conv);
    // A refused call still writes to the caller's record: the pattern set above must be gone and
    // every byte zero.
    EXPECT_EQ(scanner_->GetCompressionCapabilities(c.session, &comp, &error_), E_FAIL);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(scanner_->GetResCCDCapabilities(c.session, 1, &res, &error_), E_FAIL);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(scanner_->GetConvolutionCapabilities(c.session, &conv, &error_), E_FAIL);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(std::memcmp(&comp, zero.data(), sizeof comp), 0);
    EXPECT_EQ(std::memcmp(&res, zero.data(), sizeof res), 0);
    EXPECT_EQ(std::memcmp(&conv, zero.data(), sizeof conv), 0);
  }
}

TEST_F(CompressionOptions, MissingPointersAreRefusedAndTouchNothing) {
  COMPRESSION_CAPABILITIES comp;
  RESCCD_CAPABILITIES res;
  CONVOLUTION_CAPABILITIES conv;
  COLORDROPOUT_CAPABILITIES drop;
  std::memset(&comp, 0xAB, sizeof comp);
  std::memset(&res, 0xAB, sizeof res);
  std::memset(&conv, 0xAB, sizeof conv);
  std::memset(&drop, 0xAB, sizeof drop);
  BYTE m[9] = {};
  WORD level = 1;
  FENRO_RGB colour{1, 2, 3};
  // A marker value: a null-pointer refusal comes before the error code is touched, so 77 must
  // survive all the calls up to the check below.
  error_ = 77;
  EXPECT_EQ(scanner_->GetCompressionCapabilities(session_, nullptr, &error_), E_POINTER);
  EXPECT_EQ(scanner_->GetCompressionCapabilities(session_, &comp, nullptr), E_POINTER);
  EXPECT_EQ(scanner_->GetResCCDCapabilities(session_, 1, nullptr, &error_), E_POINTER);
  EXPECT_EQ(scanner_->GetResCCDCapabilities(session_, 1, &res, nullptr), E_POINTER);
  EXPECT_EQ(scanner_->GetConvolutionCapabilities(session_, nullptr, &error_), E_POINTER);
  EXPECT_EQ(scanner_->GetConvolutionCapabilities(session_, &conv, nullptr), E_POINTER);
  EXPECT_EQ(scanner_->GetColorDropoutCapabilities(session_, &drop, nullptr), E_POINTER);
  EXPECT_EQ(scanner_->SetConvolutionMatrices(session_, 1, 9, m, 1, m, 1, m, 1, nullptr), E_POINTER);
  EXPECT_EQ(scanner_->SetConvolutionMatrices(session_, 1, 9, nullptr, 1, m, 1, m, 1, &error_), E_POINTER);
  EXPECT_EQ(scanner_->SetConvolutionMatrices(session_, 1, 9, m, 1, m, 1, nullptr, 1, &error_), E_POINTER);
  EXPECT_EQ(scanner_->ColorDropout(session_, 1, &level, &colour, nullptr), E_POINTER);
  EXPECT_EQ(scanner_->ColorDropout(session_, 1, nullptr, &colour, &error_), E_POINTER);
  // With a count above zero both arrays are required, and either one being null is enough to
  // refuse the call.
  EXPECT_EQ(scanner_->ColorDropout(session_, 2, &level, nullptr, &error_), E_POINTER);
  EXPECT_EQ(error_, 77u);
  // The pattern is still in place, in contrast to a refusal over session or lock, which clears the
  // capability records.
  EXPECT_EQ(comp.dwTypesOfCompression, 0xABABABABu);
  EXPECT_EQ(res.wDiscreteResCount, 0xABAB);
  EXPECT_EQ(conv.wRows, 0xABAB);
  EXPECT_EQ(drop.byHasColorDropout, 0xAB);
  EXPECT_TRUE(sent_.empty());
  // With no colours the arrays are not read.
  EXPECT_EQ(scanner_->ColorDropout(session_, 0, nullptr, nullptr, &error_), S_OK);
}

TEST_F(CompressionOptions, ColorDropoutCapabilitiesKeepTheCallersReservedBytes) {
  COLORDROPOUT_CAPABILITIES c;
  std::memset(&c, 0xAB, sizeof c);
  ASSERT_EQ(scanner_->GetColorDropoutCapabilities(session_, &c, &error_), S_OK);
  EXPECT_EQ(c.byHasColorDropout, 1);
  // The advertised limits of 3 colours and level 256 are information for the caller; ColorDropout
  // itself takes more of both, as a later test shows.
  EXPECT_EQ(c.wMaxDropoutColorsSupported, 3);
  EXPECT_EQ(c.wMaxDropoutLevel, 256);
  EXPECT_EQ(c.wRecommendedDropoutLevel, 1);
  EXPECT_EQ(c.dwLUTentriesPerChannel, 256u);
  EXPECT_EQ(c.dwLUTmaxEntryValue, 255u);
  EXPECT_EQ(c.dwLUTbytesPerEntry, 1u);
  EXPECT_EQ(c.wDropoutAlgorithm, 2);
  // This method fills its fields one by one and leaves the reserved words alone, so the record
  // cannot be compared whole as the other capability records are.
  for (WORD w : c.wReserved) EXPECT_EQ(w, 0xABAB);
  // The record is looked at only after the session: a bad session wins over a null record.
  EXPECT_EQ(scanner_->GetColorDropoutCapabilities(session_ + 1, nullptr, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_SESSION));
  EXPECT_EQ(scanner_->GetColorDropoutCapabilities(session_, nullptr, &error_), E_POINTER);
  // The session check has already reset the error code by the time the null record is noticed, so
  // 0 replaces the code of the call before.
  EXPECT_EQ(error_, 0u);
}

TEST_F(CompressionOptions, ConvolutionSendsEachColoursKernelWithTheDevicesQualifier) {
  BYTE red[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  BYTE green[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  // Values above 127 show that each coefficient is widened as unsigned: 255 has to arrive as 255
  // and not as a negative word.
  BYTE blue[9] = {255, 0, 128, 0, 255, 0, 128, 0, 255};
  ASSERT_EQ(scanner_->SetConvolutionMatrices(session_, 1, 9, red, 16, green, 32, blue, 200, &error_), S_OK);
  EXPECT_EQ(error_, 0u);
  // One write per colour. All three carry the same code and qualifier, so the order red, green,
  // blue is the only thing that tells them apart.
  ASSERT_EQ(sent_.size(), 3u);
  const BYTE* matrices[] = {red, green, blue};
  const DWORD scales[] = {16, 32, 200};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(sent_[k].op, ZOP_WRITE);
    EXPECT_EQ(sent_[k].dtc, QDRC_CONVOLUTION);
    EXPECT_EQ(sent_[k].dtq, QDRD_CONVOLUTION_GANNET);
    // Nine coefficients and the scale, each widened from its own type to four bytes: 10 * 4 = 40.
    EXPECT_EQ(sent_[k].length, 40u);
    std::vector<DWORD> want(matrices[k], matrices[k] + 9);
    want.push_back(scales[k]);
    EXPECT_EQ(Words(sent_[k]), want);
  }
}

TEST_F(CompressionOptions, ConvolutionRefusals) {
  BYTE m[9] = {};
  struct Case {
    const char* what;
    WORD rows, columns;
    size_t failAt;  // request that fails; 3: none
    HRESULT hr;
    DWORD error;
    size_t sent;
  };
  // The shape must be exactly 1 x 9; nine coefficients arranged as 3 x 3 or 9 x 1 are refused
  // before anything is sent. When the device refuses a write, the method stops there, so the sent
  // count is the failing index plus one, and the error code is 0 because only the method's own
  // refusals set one.
  const Case cases[] = {
      {"3 x 3", 3, 3, 3, E_FAIL, SERR_INVALID_PARAMETER, 0},
      {"9 x 1", 9, 1, 3, E_FAIL, SERR_INVALID_PARAMETER, 0},
      {"1 x 8", 1, 8, 3, E_FAIL, SERR_INVALID_PARAMETER, 0},
      {"red refused", 1, 9, 0, E_FAIL, 0, 1},
      {"green refused", 1, 9, 1, E_FAIL, 0, 2},
      {"blue refused", 1, 9, 2, E_FAIL, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent_.clear();
    answer_ = [&](const Sent&, size_t n) {
      Answer a;
      if (n == c.failAt) a.dwLastErr = 0x1001;
      return a;
    };
    // A stale code, which shows that a device failure resets the error to 0 rather than leaving it
    // as it was.
    error_ = 55;
    EXPECT_EQ(scanner_->SetConvolutionMatrices(session_, c.rows, c.columns, m, 1, m, 1, m, 1, &error_), c.hr);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(sent_.size(), c.sent);
  }
}

TEST_F(CompressionOptions, ColorDropoutSendsTheTableAndSetsTheFlag) {
  // The last colour's level of 300 exceeds the 31 cells between opposite edges, so its cube covers
  // everything and the expected table is all zero.
  const FENRO_RGB colours[] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {40, 80, 160}};
  const WORD levels[] = {2, 1, 0, 300};  // more colours and higher levels than advertised
  ASSERT_EQ(scanner_->ColorDropout(session_, 4, const_cast<WORD*>(levels), const_cast<FENRO_RGB*>(colours), &error_),
            S_OK);
  EXPECT_EQ(error_, 0u);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].op, ZOP_WRITE);
  EXPECT_EQ(sent_[0].dtc, QDRC_COLORDROP_TABLE);
  EXPECT_EQ(sent_[0].dtq, 0);
  EXPECT_EQ(sent_[0].length, 32768u);
  EXPECT_EQ(sent_[0].data, Cubes({colours, colours + 4}, {levels, levels + 4}));
  EXPECT_EQ(DropoutBitAfterParameters(), 0x40u);

  // No colours: nothing goes to the device and the flag is off, however often.
  for (int i = 0; i < 2; ++i) {
    // Forgets the requests made so far, so that emptiness is judged for this call alone.
    sent_.clear();
    ASSERT_EQ(scanner_->ColorDropout(session_, 0, nullptr, nullptr, &error_), S_OK);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(DropoutBitAfterParameters(), 0u);
  }
}

TEST_F(CompressionOptions, AFailedTableSendLeavesTheFlag) {
  const FENRO_RGB colour{10, 20, 30};
  WORD level = 1;
  // Tried from both states, since a failed send must neither switch the flag on nor switch it off.
  for (DWORD before : {0u, 1u}) {
    SCOPED_TRACE(before);
    scanner_->SetColorDropout(before);
    answer_ = [](const Sent& s, size_t) {
      Answer a;
      // Only the table write is refused; other requests get the default answer.
      if (s.dtc == QDRC_COLORDROP_TABLE) a.dwLastErr = 0x1007;
      return a;
    };
    EXPECT_EQ(scanner_->ColorDropout(session_, 1, &level, const_cast<FENRO_RGB*>(&colour), &error_), E_FAIL);
    EXPECT_EQ(error_, 0u);
    // Restores the default answer before the parameters are set, so the flag can be read back
    // normally.
    answer_ = nullptr;
    EXPECT_EQ(DropoutBitAfterParameters(), before ? 0x40u : 0u);
  }
}

TEST_F(CompressionOptions, RefusedSessionOrLockSendsNothing) {
  BYTE m[9] = {};
  WORD level = 1;
  FENRO_RGB colour{};
  ASSERT_EQ(scanner_->UnlockScanner(session_, &error_), S_OK);
  EXPECT_EQ(scanner_->SetConvolutionMatrices(session_, 1, 9, m, 1, m, 1, m, 1, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  EXPECT_EQ(scanner_->ColorDropout(session_, 1, &level, &colour, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  // An unknown session is reported as such and not as a missing lock, even with no colours, where
  // nothing would have been sent anyway.
  EXPECT_EQ(scanner_->ColorDropout(session_ + 1, 0, nullptr, nullptr, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_SESSION));
  EXPECT_TRUE(sent_.empty());
}

TEST(CompressionOptionsLog, LinesOfTheDeviceTraffic) {
  scaniftest::Env env(0.001);
  env.EnableFileLog();
  // A fresh object reads the log settings written above.
  auto* s = new platform::ComObject<scantest::ProbeScanner>;
  s->AddRef();
  int convolutions = 0;
  s->SetRequestHookForTest([&](QDR_VndCmd* c, void*, void*, QDR_ImgStatus* st) {
    *st = QDR_ImgStatus{};
    // Counting only the convolution writes makes the second one green, whatever other requests
    // opening and locking may cause.
    if (c->byDTC == QDRC_CONVOLUTION && ++convolutions == 2) st->dwLastErr = 0x1001;  // green refused
    return st->dwLastErr == 0 ? TRUE : FALSE;
  });
  WCHAR none[] = {0};
  DWORD h = 0, e = 0;
  ASSERT_EQ(s->OpenScannerSession(none, 1, &h, &e), S_OK);
  ASSERT_EQ(s->LockScanner(h, 1, 5000, &e), S_OK);
  BYTE m[9] = {};
  EXPECT_EQ(s->SetConvolutionMatrices(h, 1, 9, m, 1, m, 1, m, 1, &e), E_FAIL);
  const FENRO_RGB colours[] = {{255, 128, 7}, {0, 1, 2}};
  WORD levels[] = {3, 256};
  EXPECT_EQ(s->ColorDropout(h, 2, levels, const_cast<FENRO_RGB*>(colours), &e), S_OK);
  EXPECT_EQ(s->ColorDropout(h, 0, nullptr, nullptr, &e), S_OK);
  // The session is closed and the object released before the log file is read.
  s->UnlockScanner(h, &e);
  s->CloseScannerSession(h, &e);
  s->Release();

  std::vector<std::string> qdr;
  // Cuts each line at the marker, so whatever the log puts in front of it does not take part in
  // the comparison.
  for (const std::string& line : scaniftest::LogLines(env.LogPath()))
    if (line.find("## QDR") != std::string::npos) qdr.push_back(line.substr(line.find("## QDR")));
  // There is no line for blue, because the method stops at the refused green write. The exact
  // match also means that no other request in this run may log a QDR line.
  const std::vector<std::string> want = {
      "## QDR : ==> SetConvolution : R",
      "## QDR : ==> SetConvolution : G",
      "## QDR : dwLastErr = 0x1001 ",
      "## QDR : @@ FALSE @@ ",
      "## QDR : ==> ColorDropout = (255, 128, 7) Level = 3",
      "## QDR : ==> ColorDropout = (0, 1, 2) Level = 256",
      "## QDR : ==> ColorDropout Disabled",
  };
  EXPECT_EQ(qdr, want);
}

// Against the simulated scanner: the kernel and the table as the device holds them.
class CompressionOptionsOnDevice : public ::testing::Test {
 protected:
  // The environment and the simulated device must exist before the session is opened by device
  // name, and the scanner is initialized only once the lock is held.
  void SetUp() override {
    env_ = std::make_unique<scaniftest::Env>();
    sim_ = std::make_unique<fenro::sim::TestDevice>("usbscan0");
    scanner_ = new platform::ComObject<scantest::ProbeScanner>;
    scanner_->AddRef();
    scaniftest::WideName name(scaniftest::kDevice0);
    ASSERT_EQ(scanner_->OpenScannerSession(name.get(), 0, &session_, &error_), S_OK) << error_;
    ASSERT_EQ(scanner_->LockScanner(session_, 1, 5000, &error_), S_OK);
    ASSERT_EQ(scanner_->InitializeScanner(session_, &error_), S_OK);
  }
  // Undoes SetUp in reverse: the scanner object goes while the simulated device is still there.
  void TearDown() override {
    scanner_->UnlockScanner(session_, &error_);
    scanner_->CloseScannerSession(session_, &error_);
    scanner_->Release();
    sim_.reset();
    env_.reset();
  }
  fenro::sim::TableStore& Tables() { return sim_->device().Tables(); }

  std::unique_ptr<scaniftest::Env> env_;
  std::unique_ptr<fenro::sim::TestDevice> sim_;
  // Held by reference count: SetUp's AddRef is balanced by Release in TearDown, so it is not
  // deleted directly.
  platform::ComObject<scantest::ProbeScanner>* scanner_ = nullptr;
  DWORD session_ = 0;
  DWORD error_ = 0;
};

TEST_F(CompressionOptionsOnDevice, TheDeviceHoldsTheKernelAndTheTable) {
  // The same kernel and scale go out for all three colours, so the result does not depend on which
  // of the writes the store returns.
  BYTE kernel[9] = {0, 1, 2, 4, 8, 4, 2, 1, 0};
  ASSERT_EQ(scanner_->SetConvolutionMatrices(session_, 1, 9, kernel, 22, kernel, 22, kernel, 22, &error_), S_OK)
      << error_;
  const auto held = Tables().Table(fenro::sim::kCodeConvolution, 1);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 40u);
  for (int i = 0; i < 10; ++i) {
    // Puts the words together byte by byte, lowest first, so the check does not depend on the
    // host's byte order. The top byte is cast before the shift to keep it out of the sign bit.
    // Word 9 is the scale, 22.
    const uint32_t word = (*held)[4 * i] | (*held)[4 * i + 1] << 8 | (*held)[4 * i + 2] << 16 |
                          static_cast<uint32_t>((*held)[4 * i + 3]) << 24;
    EXPECT_EQ(word, i < 9 ? kernel[i] : 22u) << i;
  }

  // White at level 1 drops 8 cells. The red falls in cell (25, 3, 3), and level 2 around it drops
  // 5 * 5 * 5 = 125 more; the two cubes do not touch.
  const FENRO_RGB colours[] = {{255, 255, 255}, {200, 30, 30}};
  WORD levels[] = {1, 2};
  ASSERT_EQ(scanner_->ColorDropout(session_, 2, levels, const_cast<FENRO_RGB*>(colours), &error_), S_OK) << error_;
  const auto entries = Tables().ColorDropEntries();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, Cubes({colours, colours + 2}, {levels, levels + 2}));
}

}  // namespace
