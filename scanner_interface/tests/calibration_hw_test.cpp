// Calibration type and gains, the colour matrix in the device's fixed point, the lamp-off
// timer and the hardware properties; against scripted requests and the simulated scanner.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/com.h"
#include "scanner_interface/tests/locked_session.h"
#include "simulator/lamp_nvram.h"
#include "simulator/tables.h"

namespace {

using locktest::Contains;
using locktest::Reply;
using locktest::Sent;
using locktest::U32Bytes;

// Listed in the order SetCalibrationType must write them. Entries pair by index with kSlotNames,
// so both arrays have to be changed together; 0x11 is 1200C and 0x21 is 600C, the two slots the
// gains are read from.
const WORD kSlots[] = {0x11, 0x12, 0x21, 0x22, 0x31, 0x32, 0x41, 0x42, 0x51, 0x52};
const char* const kSlotNames[] = {"1200C", "1200G", "600C", "600G", "300C", "300G", "200C", "200G", "150C", "150G"};

// Builds the 80-byte record expected in a slot: all zero but for the enable bytes, which start at
// offset 16.
std::vector<BYTE> CalibRecord(std::initializer_list<BYTE> enable) {
  std::vector<BYTE> r(80, 0);
  std::copy(enable.begin(), enable.end(), r.begin() + 16);
  return r;
}

// Keeps a null pointer apart from an empty string, and lets both be compared and printed.
std::u16string Text(const WCHAR* p) { return p ? std::u16string(p) : std::u16string(u"(null)"); }

class Calibration : public locktest::LockedSession {};

// One type value selects four enable bytes, and the same record is written to the ten slots in
// turn. 0xFFFFFFFF is a valid type that clears all four; for example, type 1 gives 1, 1, 1, 0.
TEST_F(Calibration, TypeSelectsTheEnableBytesOfAllTenSlots) {
  struct Case {
    DWORD type;
    std::vector<BYTE> record;
  };
  const Case cases[] = {
      {0, CalibRecord({1, 1, 1, 1})}, {1, CalibRecord({1, 1, 1, 0})},          {2, CalibRecord({0, 0, 1, 0})},
      {4, CalibRecord({0, 1, 1, 1})}, {0xFFFFFFFF, CalibRecord({0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    sent_.clear();
    Mark();
    EXPECT_EQ(scanner_->SetCalibrationType(session_, c.type, &error_), S_OK);
    EXPECT_EQ(error_, 0u);
    std::vector<Sent> expected;
    for (WORD slot : kSlots) expected.push_back({ZOP_WRITE, QDRC_CALIB_PARAM, slot, 80, c.record});
    EXPECT_EQ(sent_, expected);
    std::vector<std::string> names;
    // The slot names are picked out of the log in the order written. 29 is the length of the
    // searched prefix, so what remains of the line is the name, which must end the line for the
    // comparison to hold.
    for (const std::string& l : NewLines()) {
      const size_t at = l.find("## QDR : ==> SetCalibParam : ");
      if (at != std::string::npos) names.push_back(l.substr(at + 29));
    }
    EXPECT_EQ(names, std::vector<std::string>(std::begin(kSlotNames), std::end(kSlotNames)));
  }
  // Types are single values and not flags: 3 is refused although 1 and 2 are accepted. A refusal
  // sets the error word to 0, so the HRESULT alone reports it.
  for (DWORD type : {3u, 5u, 0x80000000u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(type);
    sent_.clear();
    error_ = 0x77;
    EXPECT_EQ(scanner_->SetCalibrationType(session_, type, &error_), E_FAIL);
    EXPECT_EQ(error_, 0u);
    EXPECT_TRUE(sent_.empty());
  }
}

// Slots before the failing one stay written and those after it are not tried. With index 4 failing
// there are five writes, the last to slot 0x31. The device's code appears in the log while error_
// is 0.
TEST_F(Calibration, TypeStopsAtTheFirstSlotThatFails) {
  for (size_t failing : {size_t{0}, size_t{4}, size_t{9}}) {
    SCOPED_TRACE(failing);
    reply_ = [&](const Sent&, size_t i) {
      Reply r;
      if (i == failing) r.dwLastErr = QDRE_TRANSPORT;
      return r;
    };
    sent_.clear();
    Mark();
    EXPECT_EQ(scanner_->SetCalibrationType(session_, 0, &error_), E_FAIL);
    EXPECT_EQ(error_, 0u);
    ASSERT_EQ(sent_.size(), failing + 1);
    EXPECT_EQ(sent_.back().dtq, kSlots[failing]);
    EXPECT_TRUE(Contains(NewLines(), "## QDR : dwLastErr = 0x1010 "));
    EXPECT_TRUE(Contains(NewLines(), "## QDR : @@ FALSE @@ "));
  }
}

TEST_F(Calibration, AreaIsAlwaysRefused) {
  CALIBRATION_AREA area{};
  // A null area gets E_FAIL like a valid one, not E_POINTER, since the refusal does not depend on
  // the argument. The cast gives both list entries the same type, without which the loop's list
  // could not be deduced.
  for (CALIBRATION_AREA* p : {&area, static_cast<CALIBRATION_AREA*>(nullptr)}) {
    error_ = 0x77;
    EXPECT_EQ(scanner_->SetCalibrationArea(session_, p, &error_), E_FAIL);
    EXPECT_EQ(error_, 0u);
  }
  EXPECT_TRUE(sent_.empty());
}

// Red, green and blue gains are bytes 4, 5 and 6 of a slot's record, widened to DWORD. The 600 dpi
// slot is read first, then 1200 dpi, and each group is stored once its read has succeeded.
TEST_F(Calibration, GainsComeFromTheColourSlotsOf600And1200Dpi) {
  auto record = [](BYTE r, BYTE g, BYTE b) {
    // The filler differs from all gains used below, so a read from a wrong offset shows up in the
    // result.
    std::vector<BYTE> rec(80, 0xCC);
    rec[4] = r;
    rec[5] = g;
    rec[6] = b;
    return rec;
  };
  struct Case {
    const char* what;
    DWORD err600, err1200;
    HRESULT hr;
    std::vector<DWORD> gains;
    size_t requests;
  };
  // Marks outputs that were not written: if the second read fails, the first three gains are valid
  // and the last three keep this value.
  const DWORD u = 0xEEEEEEEE;
  const Case cases[] = {
      {"both read", 0, 0, S_OK, {10, 20, 30, 200, 210, 255}, 2},
      {"second read fails", 0, QDRE_TRANSPORT, E_FAIL, {10, 20, 30, u, u, u}, 2},
      {"first read fails", QDRE_TRANSPORT, 0, E_FAIL, {u, u, u, u, u, u}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer depends on the slot asked for and not on the order. The data is supplied even
    // with an error, so an untouched output proves that a failed block is not copied.
    reply_ = [&](const Sent& s, size_t) {
      Reply r;
      r.dwLastErr = s.dtq == 0x21 ? c.err600 : c.err1200;
      r.data = s.dtq == 0x21 ? record(10, 20, 30) : record(200, 210, 255);
      return r;
    };
    sent_.clear();
    std::vector<DWORD> g(6, u);
    EXPECT_EQ(scanner_->GetCurrentCalibrationGain(session_, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &error_), c.hr);
    EXPECT_EQ(error_, 0u);
    EXPECT_EQ(g, c.gains);
    const std::vector<Sent> reads = {{ZOP_READ, QDRC_CALIB_PARAM, 0x21, 80, {}},
                                     {ZOP_READ, QDRC_CALIB_PARAM, 0x11, 80, {}}};
    // The expected requests are a prefix of the full list: one if the first read fails, otherwise
    // both.
    EXPECT_EQ(sent_, std::vector<Sent>(reads.begin(), reads.begin() + static_cast<long>(c.requests)));
  }
  // Any one of the six missing is refused before anything is read.
  DWORD g[6];
  // Takes away one pointer at a time, so that a check left out for a single output would be
  // noticed. The error word keeps 0x77.
  for (int missing = 0; missing < 6; ++missing) {
    DWORD* p[6] = {&g[0], &g[1], &g[2], &g[3], &g[4], &g[5]};
    p[missing] = nullptr;
    DWORD e = 0x77;
    EXPECT_EQ(scanner_->GetCurrentCalibrationGain(session_, p[0], p[1], p[2], p[3], p[4], p[5], &e), E_POINTER);
    EXPECT_EQ(e, 0x77u);
  }
}

class Matrix : public locktest::LockedSession {};

// The reserved words must turn from 0xA5A5A5A5 to 0 here, whereas GetEventCapabilities leaves its
// reserved words as they were.
TEST_F(Matrix, CapabilitiesAreClearedThenFilled) {
  RGB_MATRIX_CAPABILITIES caps;
  std::memset(&caps, 0xA5, sizeof caps);
  EXPECT_EQ(scanner_->GetRGBMatrixCapabilities(session_, &caps, &error_), S_OK);
  EXPECT_EQ(caps.wScanModesSupported, 1);
  EXPECT_EQ(caps.byCanUploadMatrix, 1);
  EXPECT_EQ(caps.byCanDownloadMatrix, 1);
  for (DWORD w : caps.dwReserved) EXPECT_EQ(w, 0u);
  EXPECT_TRUE(sent_.empty());
}

// Each value is multiplied by 1024 and cut towards zero, not rounded: 1.9999 gives 2047.8976 and
// so 2047, and -0.0009 gives -0.9216 and so 0. The lowest accepted value, -2097152.0, lands
// exactly on the smallest 32-bit integer.
TEST_F(Matrix, SetSendsCoefficientsTimes1024TruncatedWithShift10) {
  struct Case {
    double value;
    int32_t coefficient;
  };
  const Case cases[] = {
      {1.0, 1024},        {0.0, 0},           {-0.0009, 0},          {-0.5, -512},
      {1.9999, 2047},     {-1.9999, -2047},   {0.0009766, 1},        {2097151.999, 2147483646},
      {-2097152.0, std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RGB_MATRIX m{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, c.value};
    sent_.clear();
    ASSERT_EQ(scanner_->SetRGBMatrix(session_, &m, &error_), S_OK);
    ASSERT_EQ(sent_.size(), 1u);
    // Thirteen 32-bit words make the 52 bytes: nine coefficients row by row, three zero words,
    // then the shift. Negative coefficients travel as two's complement.
    std::vector<BYTE> block = U32Bytes({1024, 0, 0, 0, 1024, 0, 0, 0, static_cast<uint32_t>(c.coefficient), 0, 0, 0, 10});
    EXPECT_EQ(sent_[0], (Sent{ZOP_WRITE, QDRC_RGB_MATRIX, QDRD_MATRIX_3x3, 52, block}));
  }
}

// 2097152.0 times 1024 is 2147483648, one more than a signed 32-bit word can hold. NaN compares
// false with every bound, so a range test must be written to refuse it; converting such values to
// an integer would be undefined.
TEST_F(Matrix, SetRefusesValuesTheDeviceCannotHold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {2097152.0, -2097152.001, 1e300, nan, inf, -inf}) {
    SCOPED_TRACE(v);
    // The bad value is tried in all nine cells, addressed from dm11 on as consecutive doubles.
    // This relies on the record holding the nine members in a row without gaps.
    for (int cell = 0; cell < 9; ++cell) {
      RGB_MATRIX m{};
      (&m.dm11)[cell] = v;
      sent_.clear();
      EXPECT_EQ(scanner_->SetRGBMatrix(session_, &m, &error_), E_FAIL);
      EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_PARAMETER));
      EXPECT_TRUE(sent_.empty());
    }
  }
  DWORD e = 0x77;
  EXPECT_EQ(scanner_->SetRGBMatrix(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(e, 0x77u);
}

// The divisor comes from the shift word the device returns, not from the 10 that SetRGBMatrix
// sends. With shift 16, 65536 reads as 1.0; with shift 40, 2 to the 20th becomes 2 to the -20th.
TEST_F(Matrix, GetDividesByTwoToTheDevicesShift) {
  struct Case {
    uint32_t shift;
    int32_t coefficient;
    double value;
  };
  const Case cases[] = {
      {10, 1024, 1.0},       {10, -512, -0.5},    {0, 3, 3.0},
      {16, 65536, 1.0},      {31, 1 << 30, 0.5},  {40, 1 << 20, std::ldexp(1.0, -20)},
      {0xFFFFFFFF, 1 << 30, 0.0},  // no integer shift of 32 bits or more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    Reply r;
    // The same thirteen-word layout as for writing. The negated coefficient in the ninth word
    // checks the sign and the last cell in the same pass.
    r.data = U32Bytes({static_cast<uint32_t>(c.coefficient), 0, 0, 0, 0, 0, 0, 0, static_cast<uint32_t>(-c.coefficient), 0,
                       0, 0, c.shift});
    ReplyAll(r);
    sent_.clear();
    RGB_MATRIX m;
    std::memset(&m, 0xA5, sizeof m);
    ASSERT_EQ(scanner_->GetRGBMatrix(session_, &m, &error_), S_OK);
    EXPECT_EQ(m.dm11, c.value);
    EXPECT_EQ(m.dm12, 0.0);
    EXPECT_EQ(m.dm33, -c.value);
    EXPECT_EQ(sent_, (std::vector<Sent>{{ZOP_READ, QDRC_RGB_MATRIX, QDRD_MATRIX_3x3, 52, {}}}));
  }
  // A failed read still fills the record from what the block holds, and says so.
  Reply failed;
  // This reply carries an error and no data. The zeros expected afterwards replace the 0xA5
  // pattern, so the record was filled despite E_FAIL; a caller must look at the result before
  // using the matrix.
  failed.dwLastErr = QDRE_TRANSPORT;
  ReplyAll(failed);
  RGB_MATRIX m;
  std::memset(&m, 0xA5, sizeof m);
  Mark();
  EXPECT_EQ(scanner_->GetRGBMatrix(session_, &m, &error_), E_FAIL);
  EXPECT_EQ(error_, 0u);
  EXPECT_EQ(m.dm11, 0.0);
  EXPECT_EQ(m.dm33, 0.0);
  EXPECT_TRUE(Contains(NewLines(), "## QDR : @@ FALSE @@ "));
}

class LampTimer : public locktest::LockedSession {};

// The one value is widened to 32 bits and repeated four times, 16 bytes in all. 0 and 65535 are
// passed on unchanged, with no range check in between.
TEST_F(LampTimer, MinutesGoIntoAllFourWords) {
  for (WORD minutes : {WORD{0}, WORD{15}, WORD{65535}}) {
    SCOPED_TRACE(minutes);
    sent_.clear();
    Mark();
    EXPECT_EQ(scanner_->SetLampTimer(session_, minutes, &error_), S_OK);
    EXPECT_EQ(sent_, (std::vector<Sent>{{ZOP_WRITE, QDRC_LAMP_STATE, QDRD_LAMP_OFF_TIMER, 16,
                                         U32Bytes({minutes, minutes, minutes, minutes})}}));
    EXPECT_TRUE(Contains(NewLines(), "## QDR : ==> SetLampTimer = " + std::to_string(minutes) + " "));
  }
  Reply failed;
  failed.dwLastErr = QDRE_TRANSPORT;
  ReplyAll(failed);
  // As with the calibration calls, a device failure gives E_FAIL with error word 0.
  EXPECT_EQ(scanner_->SetLampTimer(session_, 5, &error_), E_FAIL);
  EXPECT_EQ(error_, 0u);
  EXPECT_EQ(scanner_->SetLampTimer(session_, 5, nullptr), E_POINTER);
}

class Properties : public locktest::LockedSession {
 protected:
  // The string answer, or "(null)"; the pointer starts as garbage the method must clear.
  std::u16string Ask(const std::u16string& tag, HRESULT* hr) {
    // The method takes a non-const string pointer, so it is handed a copy of the tag.
    std::u16string t = tag;
    // If the method failed to clear this pointer on refusal, Text would read through it, so a
    // missing reset cannot pass unnoticed.
    LPWSTR out = reinterpret_cast<LPWSTR>(0x1);
    *hr = scanner_->GetHWPropString(session_, t.data(), &out, &error_);
    const std::u16string text = Text(out);
    // The returned string belongs to the caller, who frees it with CoTaskMemFree; the text is
    // copied before that.
    if (out != nullptr) CoTaskMemFree(out);
    return text;
  }
  // A capability record whose firmware word is v.
  static std::vector<BYTE> CapabilityRecord(uint32_t v) {
    std::vector<BYTE> rec(216, 0x11);
    // The firmware word sits at offset 200, lowest byte first. The 0x11 filler around it would
    // change the version if another offset were read.
    for (int i = 0; i < 4; ++i) rec[200 + i] = static_cast<BYTE>(v >> (8 * i));
    return rec;
  }
};

// A tag must match completely, including case and trailing spaces. Text is available for six of
// the tags, while a number exists for just the two support tags, with FALSE as 0 and TRUE as 1.
// These answers need no request to the device.
TEST_F(Properties, TagsAnswerTextsAndValues) {
  struct Case {
    std::u16string tag;
    std::u16string text;  // "(null)": refused
    HRESULT valueHr;
    DWORD value;
  };
  const Case cases[] = {
      {u"PROPSTR_CCDTYPE", u"TOSHIBA", E_FAIL, 0},
      {u"PROPSTR_ACTIVELAMP", u"ADF", E_FAIL, 0},
      {u"PROPSTR_SUPPORTQFV", u"FALSE", S_OK, 0},
      {u"PROPSTR_SUPPORTADF", u"TRUE", S_OK, 1},
      {u"PROPSTR_ADFFWVERSION", u"0.0.0.1", E_FAIL, 0},
      {u"CCD Type", u"TOSHIBA", E_FAIL, 0},
      // Compared in full and by case.
      {u"propstr_ccdtype", u"(null)", E_FAIL, 0},
      {u"PROPSTR_CCDTYPE ", u"(null)", E_FAIL, 0},
      {u"PROPSTR_CCD", u"(null)", E_FAIL, 0},
      {u"CCD type", u"(null)", E_FAIL, 0},
      {u"propstr_supportadf", u"(null)", E_FAIL, 0},
      {u"", u"(null)", E_FAIL, 0},
      {u"ADF", u"(null)", E_FAIL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag.begin(), c.tag.end()));
    HRESULT hr = 0;
    EXPECT_EQ(Ask(c.tag, &hr), c.text);
    EXPECT_EQ(hr, c.text == u"(null)" ? E_FAIL : S_OK);
    // An unknown tag gives error 14, which tells it apart from a device failure, where the error
    // word is 0.
    EXPECT_EQ(error_, c.text == u"(null)" ? 14u : 0u);

    std::u16string t = c.tag;
    DWORD value = 0xEE;
    EXPECT_EQ(scanner_->GetHWPropValue(session_, t.data(), &value, &error_), c.valueHr);
    // A refused value request writes 0 over the 0xEE, so the output is defined even on failure.
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(error_, c.valueHr == S_OK ? 0u : 14u);
  }
  EXPECT_TRUE(sent_.empty());

  DWORD e = 0x77;
  LPWSTR out = reinterpret_cast<LPWSTR>(0x1);
  DWORD value = 0;
  std::u16string tag = u"PROPSTR_CCDTYPE";
  EXPECT_EQ(scanner_->GetHWPropString(session_, nullptr, &out, &e), E_POINTER);
  // A null tag is refused, but the output pointer has been cleared by then, so a caller may test
  // it after any such failure.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(scanner_->GetHWPropString(session_, tag.data(), nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetHWPropValue(session_, nullptr, &value, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetHWPropValue(session_, tag.data(), nullptr, &e), E_POINTER);
  EXPECT_EQ(e, 0x77u);
}

TEST_F(Properties, FirmwareVersionIsReadFromTheCapabilityRecord) {
  // 1 in the top nine bits, 7 in bits 13-22, 2 in bits 5-8, 3 in bits 0-4.
  const uint32_t word = (1u << 23) | (7u << 13) | (2u << 5) | 3u;
  for (const std::u16string& tag : {std::u16string(u"Firmware Version"), std::u16string(u"PROPSTR_FWVERSION")}) {
    SCOPED_TRACE(std::string(tag.begin(), tag.end()));
    // The firmware byte of the status reply takes no part in the text: 0 and 7 both lead to the
    // same version.
    for (BYTE fw : {BYTE{0}, BYTE{7}}) {
      reply_ = [&](const Sent& s, size_t) {
        Reply r;
        r.byFWInfo = fw;
        if (s.dtc == QDRC_CAPABILITIES) r.data = CapabilityRecord(word);
        return r;
      };
      sent_.clear();
      Mark();
      HRESULT hr = 0;
      EXPECT_EQ(Ask(tag, &hr), u"1.2.3.7");
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(error_, 0u);
      // The status inquiry comes before the capability read, and both are made although the
      // version is taken from the capability record.
      EXPECT_EQ(sent_, (std::vector<Sent>{{ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0, {}},
                                          {ZOP_READ, QDRC_CAPABILITIES, QDRD_CAP_GANNET, 216, {}}}));
      EXPECT_TRUE(Contains(NewLines(), "## QDR : ==> GetCapability"));
    }
  }
  struct Failure {
    BYTE dtc;
    size_t requests;
  };
  // A failed status inquiry ends the call before the capability read, so one request is made; if
  // the read itself fails there are two. In both cases no string is returned.
  for (const Failure& f : {Failure{QDRC_DEVICE_STATUS, 1}, Failure{QDRC_CAPABILITIES, 2}}) {
    SCOPED_TRACE(int(f.dtc));
    reply_ = [&](const Sent& s, size_t) {
      Reply r;
      if (s.dtc == f.dtc) r.dwLastErr = QDRE_TRANSPORT;
      r.data = CapabilityRecord(word);
      return r;
    };
    sent_.clear();
    HRESULT hr = 0;
    EXPECT_EQ(Ask(u"Firmware Version", &hr), u"(null)");
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(error_, 0u);
    EXPECT_EQ(sent_.size(), f.requests);
  }
}

// The text is not in bit order: it takes the top nine bits, then bits 5-8, bits 0-4 and lastly
// bits 13-22. All ones therefore give 511.15.31.1023, the largest value of each field. For
// 0x01234567 the same fields are 2, 11, 7 and 282.
TEST_F(Properties, FirmwareWordFormatsItsFourFields) {
  struct Case {
    DWORD word;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.0.0.0"},
      {(1u << 23) | (7u << 13) | (2u << 5) | 3u, "1.2.3.7"},
      {0xFFFFFFFFu, "511.15.31.1023"},
      {0x00001E00u, "0.0.0.0"},  // bits 9-12 are no field
      {0x01234567u, "2.11.7.282"},
  };
  for (const Case& c : cases) EXPECT_EQ(CScanner::FormatFirmwareVersion(c.word), c.text) << c.word;
}

// The lock is required by every method here before any request.
TEST_F(Properties, EveryMethodNeedsTheLock) {
  // The tests start locked, so the lock has to be given up first. The arguments prepared below are
  // valid, leaving the missing lock as the one reason for refusal.
  Unlock();
  DWORD g[6];
  RGB_MATRIX m{};
  RGB_MATRIX_CAPABILITIES caps{};
  CALIBRATION_AREA area{};
  std::u16string tag = u"PROPSTR_CCDTYPE";
  LPWSTR out = nullptr;
  DWORD value = 0;
  const std::vector<std::pair<const char*, std::function<HRESULT(DWORD*)>>> calls = {
      {"SetCalibrationType", [&](DWORD* e) { return scanner_->SetCalibrationType(session_, 0, e); }},
      {"SetCalibrationArea", [&](DWORD* e) { return scanner_->SetCalibrationArea(session_, &area, e); }},
      {"GetCurrentCalibrationGain",
       [&](DWORD* e) { return scanner_->GetCurrentCalibrationGain(session_, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], e); }},
      {"GetRGBMatrixCapabilities", [&](DWORD* e) { return scanner_->GetRGBMatrixCapabilities(session_, &caps, e); }},
      {"GetRGBMatrix", [&](DWORD* e) { return scanner_->GetRGBMatrix(session_, &m, e); }},
      {"SetRGBMatrix", [&](DWORD* e) { return scanner_->SetRGBMatrix(session_, &m, e); }},
      {"SetLampTimer", [&](DWORD* e) { return scanner_->SetLampTimer(session_, 1, e); }},
      {"GetHWPropString", [&](DWORD* e) { return scanner_->GetHWPropString(session_, tag.data(), &out, e); }},
      {"GetHWPropValue", [&](DWORD* e) { return scanner_->GetHWPropValue(session_, tag.data(), &value, e); }},
  };
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    DWORD e = 0x77;
    EXPECT_EQ(call(&e), E_FAIL);
    EXPECT_EQ(e, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
    // A null error pointer is noticed ahead of the missing lock, so the answer is E_POINTER.
    EXPECT_EQ(call(nullptr), E_POINTER);
  }
  EXPECT_TRUE(sent_.empty());
  // The refused string request left no memory for the caller to free.
  EXPECT_EQ(out, nullptr);
}

// Runs the same calls against the simulated scanner and looks at what it stored, which checks the
// byte layouts from the receiving side.
class CalibrationOnDevice : public locktest::DeviceSession {};

TEST_F(CalibrationOnDevice, SettingsReachTheDeviceAndComeBack) {
  ASSERT_EQ(scanner_->SetCalibrationType(session_, 1, &error_), S_OK) << error_;
  for (WORD slot : kSlots) {
    const auto rec = Device().LampAndNvram().CalibParam(slot);
    ASSERT_TRUE(rec.has_value()) << slot;
    EXPECT_EQ(*rec, CalibRecord({1, 1, 1, 0})) << slot;
  }
  DWORD g[6];
  // This checks that the reads succeed on records just written; the gain values themselves are not
  // compared.
  ASSERT_EQ(scanner_->GetCurrentCalibrationGain(session_, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &error_), S_OK);

  // All cells are multiples of 1/1024, so truncation loses nothing: 0.125 becomes 128 and -0.25
  // becomes -256. That is what allows the bytewise comparison after reading back; a value such as
  // 0.1 would return slightly smaller.
  RGB_MATRIX m{0.5, -0.25, 0.0, 0.0, 1.0, 0.0, 0.125, 0.0, 1.5};
  ASSERT_EQ(scanner_->SetRGBMatrix(session_, &m, &error_), S_OK) << error_;
  const auto table = Device().Tables().Table(0x0D, 1);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, U32Bytes({512, static_cast<uint32_t>(-256), 0, 0, 1024, 0, 128, 0, 1536, 0, 0, 0, 10}));
  RGB_MATRIX back{};
  ASSERT_EQ(scanner_->GetRGBMatrix(session_, &back, &error_), S_OK) << error_;
  EXPECT_EQ(std::memcmp(&back, &m, sizeof m), 0);

  ASSERT_EQ(scanner_->SetLampTimer(session_, 30, &error_), S_OK) << error_;
  EXPECT_EQ(Device().LampAndNvram().OffTimerWords(), (std::array<uint32_t, 4>{30, 30, 30, 30}));
}

TEST_F(CalibrationOnDevice, FirmwareVersionComesFromTheDevicesCapabilityWords) {
  // The fifth word carries the version: 3 in the top bits, 12 in bits 13-22, 1 in bits 5-8 and 9
  // in the low five, which reads as 3.1.9.12.
  Device().SetCapabilityWords({0, 0, 0, 0, (3u << 23) | (12u << 13) | (1u << 5) | 9u, 0, 0});
  std::u16string tag = u"PROPSTR_FWVERSION";
  LPWSTR out = nullptr;
  ASSERT_EQ(scanner_->GetHWPropString(session_, tag.data(), &out, &error_), S_OK) << error_;
  EXPECT_EQ(Text(out), u"3.1.9.12");
  CoTaskMemFree(out);
}

}  // namespace
