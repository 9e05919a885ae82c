// The feeder interfaces: constant capability records, the ready and tray-loaded tests, eject
// and end of job, the feeder lamp, the extended error and the methods that only answer;
// against scripted requests and against the simulated scanner.
#include <gtest/gtest.h>

#include "scanner_interface/tests/locked_session.h"
#include "simulator/lamp_nvram.h"

namespace {

using locktest::Contains;
using locktest::Reply;
using locktest::Sent;
using locktest::U32Bytes;

// Matches text anywhere inside a line, so a test can look for a name without knowing what else the
// line holds. An empty list gives false.
bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Takes a typed pointer so that sizeof *p is the size of the record, not of the pointer. Padding
// is overwritten too. A non-zero pattern lets a test tell bytes that a method wrote from bytes it
// left alone.
template <class T>
void Fill(T* p, BYTE b) {
  std::memset(p, b, sizeof *p);
}

// Looks at raw bytes from offset to the end of the record, padding included, so a record that was
// prefilled passes only if it was cleared as a block and not just member by member. Offset 0
// checks the whole record.
template <class T>
bool AllZeroFrom(const T& rec, size_t offset) {
  const BYTE* p = reinterpret_cast<const BYTE*>(&rec);
  for (size_t i = offset; i < sizeof rec; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The requests the tests expect. The second value is the request code, which the scripted replies
// read as dtc; the fourth is the byte count and the fifth the data sent. None of these five
// carries data, whereas the lamp requests further down have a count of 16 for four 32-bit words.
const Sent kInquiry{ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0, {}};
const Sent kPick{ZOP_COMMAND, QDRC_PICK_MEDIA, 0, 0, {}};
const Sent kAbort{ZOP_COMMAND, QDRC_ABORT_SCAN, 0, 0, {}};
const Sent kEject{ZOP_COMMAND, QDRC_EJECT_MEDIA, 0, 0, {}};
const Sent kCalibrate{ZOP_COMMAND, QDRC_CALIBRATION, 0, 0, {}};

// Runs the methods against scripted replies. The tests compare sent_ as a whole list, so the
// number and order of requests are part of what is fixed here. Loops clear sent_ before each call
// or case, because requests would otherwise pile up from one to the next.
class Feeder : public locktest::LockedSession {};

TEST_F(Feeder, CapabilityRecordsAreClearedThenFilled) {
  ADF_CAPABILITIES a;
  ADF2_CAPABILITIES a2;
  ADF3_CAPABILITIES a3;
  ADF4_CAPABILITIES a4;
  // The prefill makes the zero checks below meaningful: a byte the method neither clears nor sets
  // would still read 0xA5.
  Fill(&a, 0xA5);
  Fill(&a2, 0xA5);
  Fill(&a3, 0xA5);
  Fill(&a4, 0xA5);
  ASSERT_EQ(scanner_->GetADFCapabilities(session_, &a, &error_), S_OK);
  ASSERT_EQ(scanner_->GetADF2Capabilities(session_, &a2, &error_), S_OK);
  ASSERT_EQ(scanner_->GetADF3Capabilities(session_, &a3, &error_), S_OK);
  ASSERT_EQ(scanner_->GetADF4Capabilities(session_, &a4, &error_), S_OK);
  // All four records are answered without a single request to the scanner.
  EXPECT_TRUE(sent_.empty());

  // Only the first record says there is no feeder.
  EXPECT_EQ(a.byHasADF, 0);
  EXPECT_EQ(a2.byHasADF, 1);
  EXPECT_EQ(a3.byHasADF, 1);
  EXPECT_EQ(a4.byHasADF, 1);
  for (const BYTE* model : {a.byModelNumber, a2.byModelNumber, a3.byModelNumber, a4.byModelNumber}) {
    // "Q520RX" takes indexes 0 to 5 and its terminator index 6, so the loop from 7 to 15 proves
    // that the rest of the 16-byte field was cleared as well.
    EXPECT_STREQ(reinterpret_cast<const char*>(model), "Q520RX");
    for (int i = 7; i < 16; ++i) EXPECT_EQ(model[i], 0) << i;
  }
  EXPECT_EQ(a.wADFType, 1);
  EXPECT_EQ(a.wOpticalResolution, 600);
  EXPECT_EQ(a.wMinimumResolution, 75);
  // Sizes count in 1/300 inch: legal paper is 14 inches high, which gives the 4200 below, and 2550
  // is 8.5 inches. By the same measure the long-page height of 10200 further down is 34 inches.
  EXPECT_EQ(a.dwMaximumWidth, 2550u);
  EXPECT_EQ(a.dwMinimumWidth, 300u);
  EXPECT_EQ(a.dwMaximumHeight, 4200u);  // legal size, which the still-image driver publishes
  EXPECT_EQ(a.dwScanModesSupported, 7u);
  EXPECT_EQ(a.dwScanOptionsSupported, 0x20Eu);
  EXPECT_EQ(a.wGreyChannelsSupported, 0x17);
  EXPECT_EQ(a.wGammaTableSize, 0);
  EXPECT_EQ(std::vector<BYTE>(a.byColorBitsPerChannel, a.byColorBitsPerChannel + 8),
            (std::vector<BYTE>{8, 16, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<BYTE>(a.byGreyBitsPerChannel, a.byGreyBitsPerChannel + 8),
            (std::vector<BYTE>{8, 16, 0, 0, 0, 0, 0, 0}));
  // One entry for each 16-bit value: 65536 entries, the highest value 65535, which just fits the
  // two bytes per entry.
  EXPECT_EQ(a.dwGammaEntriesPerChannel, 65536u);
  EXPECT_EQ(a.dwGammaMaxEntryValue, 65535u);
  EXPECT_EQ(a.dwGammaBytesPerEntry, 2);
  EXPECT_EQ(a.wMaxGreyCCDResolution, 0);
  // From this member to the end of the record nothing may be set. The check depends on member
  // order, so filling a later member, or moving a filled one behind this point, makes it fail.
  EXPECT_TRUE(AllZeroFrom(a, offsetof(ADF_CAPABILITIES, byCanSharpen)));

  // Duplex is published from bit 0 of the options, the duplex switch from the toggle byte.
  EXPECT_EQ(a2.dwADFOptionsSupported, 0x187u);
  EXPECT_EQ(a2.byADFCanDetectEndOfPage, 1);
  EXPECT_EQ(a2.byADFFeedCanDetectLengthOfPage, 0);
  EXPECT_EQ(a2.dwDuplexMaximumWidth, 2550u);
  EXPECT_EQ(a2.dwDuplexMinimumHeight, 300u);
  // The first record must give 0 for the same member, so the two records cannot be filled from one
  // shared set of values.
  EXPECT_EQ(a2.wMaxGreyCCDResolution, 600);
  EXPECT_EQ(a2.dwLongPageMaximumHeight, 10200u);
  EXPECT_EQ(a2.dwDuplexLongPageMaximumHeight, 10200u);
  EXPECT_EQ(a2.dwOverscanYDelta, 0u);
  EXPECT_TRUE(AllZeroFrom(a2, offsetof(ADF2_CAPABILITIES, byCanSharpen)));

  EXPECT_EQ(a3.dwADFOptionsSupported, 0x187u);
  EXPECT_EQ(a3.byHasHWDuplexToggle, 0);
  EXPECT_EQ(a3.wHWDuplexToggleType, 0);
  EXPECT_EQ(a3.wMaxFeederCapacity, 50);
  EXPECT_EQ(a3.wRotation, 0);
  EXPECT_EQ(a3.dwDuplexMaximumHeight, 4200u);
  EXPECT_EQ(a3.dwLongPageMaximumHeight, 10200u);
  EXPECT_TRUE(AllZeroFrom(a3, offsetof(ADF3_CAPABILITIES, dwOverscanYDelta)));

  EXPECT_EQ(a4.wADFType, 1);
  EXPECT_EQ(a4.wLampWarmupTime, 0);
  EXPECT_EQ(a4.wNumInputTrays, 1);
  EXPECT_EQ(a4.dwInputTrayOptions, 2u);
  EXPECT_TRUE(AllZeroFrom(a4, offsetof(ADF4_CAPABILITIES, dwMaxRotationSimplexBytes)));
}

// The clearing must come before the session and lock checks. A caller that ignores E_FAIL then
// finds zeros and not its own old bytes.
TEST_F(Feeder, CapabilityRecordIsClearedEvenForAnUnknownSession) {
  ADF_CAPABILITIES a;
  ADF2_CAPABILITIES a2;
  Fill(&a, 0xA5);
  Fill(&a2, 0xA5);
  EXPECT_EQ(scanner_->GetADFCapabilities(session_ + 1, &a, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_SESSION));
  EXPECT_TRUE(AllZeroFrom(a, 0));
  // From here on the session number is right but the lock is gone, so the same kind of failure
  // must carry a different error code.
  Unlock();
  EXPECT_EQ(scanner_->GetADF2Capabilities(session_, &a2, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  EXPECT_TRUE(AllZeroFrom(a2, 0));
}

// Unlike the capability records, this one is not cleared first: the method sets chosen members and
// leaves the others to the caller. A tray other than 0 is no error either; the call succeeds and
// writes nothing to the record.
TEST_F(Feeder, InputTrayRecordIsWrittenFieldByFieldForTrayZeroOnly) {
  ADF_INTRAY_CAPABILITIES t;
  Fill(&t, 0xA5);
  EXPECT_EQ(scanner_->GetADFInputTrayCapabilities(session_, 1, &t, &error_), S_OK);
  EXPECT_EQ(error_, 0u);
  ADF_INTRAY_CAPABILITIES untouched;
  Fill(&untouched, 0xA5);
  // Comparing raw bytes is sound here because both records were filled with memset, so even their
  // padding is equal unless the method wrote to it.
  EXPECT_EQ(std::memcmp(&t, &untouched, sizeof t), 0);

  // Reuses t, which still holds 0xA5 throughout after the call for tray 1. The checks for
  // untouched members at the end of the test rely on that.
  EXPECT_EQ(scanner_->GetADFInputTrayCapabilities(session_, 0, &t, &error_), S_OK);
  EXPECT_EQ(t.byADFCanDetectEndOfPage, 1);
  EXPECT_EQ(t.byADFFeedCanDetectLengthOfPage, 0);
  EXPECT_EQ(t.byHasHWDuplexToggle, 0);
  EXPECT_EQ(t.dwADFOptionsSupported, 0x187u);
  EXPECT_EQ(t.dwInputMaximumWidth, 2550u);
  EXPECT_EQ(t.dwInputMinimumWidth, 630u);
  EXPECT_EQ(t.dwInputMaximumHeight, 4200u);
  EXPECT_EQ(t.dwInputMinimumHeight, 870u);
  EXPECT_EQ(t.dwDuplexMaximumWidth, 2550u);
  EXPECT_EQ(t.wMaxFeederCapacity, 50);
  EXPECT_EQ(t.wIntrayOrientation, 0);
  EXPECT_EQ(t.dwLongPageMaximumHeight, 10200u);
  // Entry 2 must be written as 0, while entry 3 keeps 0xA5 as checked below. The method thus
  // writes the start of the array up to a closing zero and leaves the next entry alone.
  EXPECT_EQ(t.byGreyBitsPerChannel[1], 16);
  EXPECT_EQ(t.byGreyBitsPerChannel[2], 0);
  // What the record does not name keeps the caller's bytes.
  EXPECT_EQ(t.wADFDuplexDefaultHWOrientation, 0xA5A5);
  EXPECT_EQ(t.wHasDuplexSensor, 0xA5A5);
  EXPECT_EQ(t.wCustomOrientationOffset, 0xA5A5);
  EXPECT_EQ(t.byCanSharpen, 0xA5);
  EXPECT_EQ(t.byGreyBitsPerChannel[3], 0xA5);
  EXPECT_TRUE(sent_.empty());
}

// Only the low four bits count: 0xF2 reads like 0x02 and 0x10 like 0x00. The nibble is matched as
// a whole value, not bit by bit: 0x02 is ready, yet 0x06 and 0x0A, which contain that bit, are
// jams, and 0x03 and 0x0E are unknown. A feeder that is not ready is still a successful call; the
// reason travels in the error value.
TEST_F(Feeder, ReadyTestDecodesTheSensorNibble) {
  struct Case {
    BYTE sensor;
    BYTE ready;
    DWORD error;
  };
  const Case cases[] = {
      {0x00, 0, SERR_ADF_EMPTY},  {0x01, 0, SERR_ADF_HATCH_OPEN}, {0x02, 1, 0},
      {0xF2, 1, 0},               {0x06, 0, SERR_ADF_JAMMED},     {0x0A, 0, SERR_ADF_JAMMED},
      {0x0C, 0, SERR_ADF_JAMMED}, {0x03, 0, SERR_UNKNOWN},        {0x04, 0, SERR_UNKNOWN},
      {0x08, 0, SERR_UNKNOWN},    {0x0E, 0, SERR_UNKNOWN},        {0x0F, 0, SERR_UNKNOWN},
      {0x10, 0, SERR_ADF_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sensor 0x" << std::hex << int(c.sensor));
    Reply r;
    r.bySensorStatus = c.sensor;
    ReplyAll(r);
    // For tray 0 the tray-loaded test must give the same answer, error and requests as the ready
    // test, so every sensor value runs through both.
    for (bool tray : {false, true}) {
      sent_.clear();
      Mark();
      // Neither start value is a valid outcome here, so the checks fail if a method leaves the
      // flag or the error unwritten, including the error value 0 on success.
      BYTE ready = 0xEE;
      error_ = 0x77;
      const HRESULT hr = tray ? scanner_->IsInputTrayLoaded(session_, 0, &ready, &error_)
                              : scanner_->ADFIsReady(session_, &ready, &error_);
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(ready, c.ready);
      EXPECT_EQ(error_, c.error);
      // The order matters: the first inquiry finds out whether the firmware is idle, the pick
      // moves the paper, and the sensor byte that decides the answer is read only afterwards.
      EXPECT_EQ(sent_, (std::vector<Sent>{kInquiry, kPick, kInquiry}));
      char line[64];
      // The log shows the full sensor byte in two digits, not the masked nibble, so 0xF2 appears
      // as 0xF2 although it is decoded as 2.
      std::snprintf(line, sizeof line, "## QDR : bySensorStatus = 0x%.2X ", c.sensor);
      EXPECT_TRUE(Contains(NewLines(), line));
      EXPECT_TRUE(Contains(NewLines(), "## QDR : Pick paper "));
    }
  }
}

// For tray 1 the requests are the same as for tray 0, but the sensor no longer affects the result.
// Even 0x06, a jam for tray 0, gives not loaded with error 0.
TEST_F(Feeder, OtherTraysStillPickButAreNeverLoaded) {
  for (BYTE sensor : {BYTE{0x00}, BYTE{0x02}, BYTE{0x06}}) {
    Reply r;
    r.bySensorStatus = sensor;
    ReplyAll(r);
    sent_.clear();
    BYTE loaded = 0xEE;
    EXPECT_EQ(scanner_->IsInputTrayLoaded(session_, 1, &loaded, &error_), S_OK);
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(error_, 0u);
    EXPECT_EQ(sent_, (std::vector<Sent>{kInquiry, kPick, kInquiry}));
  }
}

// The index passed to the script counts requests since sent_ was last cleared. A default Reply has
// to stand for an idle scanner with paper ready, since the first part expects ready without
// setting a sensor value.
TEST_F(Feeder, ReadyTestWaitsForTheFirmwareAndStopsAtTheFirstFailure) {
  // Busy twice, then idle.
  reply_ = [](const Sent&, size_t i) {
    Reply r;
    // Requests 0 and 1 answer busy and request 2 idle, so three inquiries go out before the pick,
    // and a fourth follows it to read the sensor.
    r.byFWInfo = i < 2 ? 1 : 0;
    return r;
  };
  BYTE ready = 0;
  EXPECT_EQ(scanner_->ADFIsReady(session_, &ready, &error_), S_OK);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(sent_, (std::vector<Sent>{kInquiry, kInquiry, kInquiry, kPick, kInquiry}));

  struct Case {
    size_t failing;
  };
  // The index names the step that fails: 0 is the first inquiry, 1 the pick, 2 the inquiry after
  // it. Nothing may be sent after the failing step, hence the expected count of failing + 1.
  for (const Case& c : {Case{0}, Case{1}, Case{2}}) {
    SCOPED_TRACE(c.failing);
    reply_ = [&](const Sent&, size_t i) {
      Reply r;
      if (i == c.failing) r.dwLastErr = QDRE_TRANSPORT;
      return r;
    };
    for (bool tray : {false, true}) {
      sent_.clear();
      Mark();
      ready = 0xEE;
      const HRESULT hr = tray ? scanner_->IsInputTrayLoaded(session_, 0, &ready, &error_)
                              : scanner_->ADFIsReady(session_, &ready, &error_);
      EXPECT_EQ(hr, E_FAIL);
      // A failed request is reported differently from a sensor finding: E_FAIL with error 0, where
      // an empty or jammed feeder gives S_OK with an error code. The flag must still be
      // overwritten with 0.
      EXPECT_EQ(error_, 0u);
      EXPECT_EQ(ready, 0);
      EXPECT_EQ(sent_.size(), c.failing + 1);
      EXPECT_TRUE(Contains(NewLines(), "## QDR : @@ FALSE @@ "));
    }
  }
}

// With the flag at 0 an abort has to go out before the eject; with 1 the eject goes out alone. An
// abort that ends as cancelled counts as done, while another abort failure stops the sequence and
// is mapped to an error code. A failed eject returns E_FAIL with error 0, so callers cannot learn
// the jam from this call.
TEST_F(Feeder, EjectAbortsFirstWhileTheFirmwareMayNotBeAddressed) {
  struct Case {
    const char* what;
    DWORD cmdForFW;
    DWORD abortErr, ejectErr;
    HRESULT hr;
    DWORD error;
    std::vector<Sent> sent;
  };
  const Case cases[] = {
      {"firmware addressable", 1, 0, 0, S_OK, 0, {kEject}},
      {"abort first", 0, 0, 0, S_OK, 0, {kAbort, kEject}},
      {"abort ends on the cancel record", 0, QDRE_CANCELLED, 0, S_OK, 0, {kAbort, kEject}},
      {"abort fails", 0, QDRE_TRANSPORT, 0, E_FAIL, SERR_SCANNER_COMMUNICATION_FAILED, {kAbort}},
      {"eject fails", 0, 0, QDRE_PAPER_JAM, E_FAIL, 0, {kAbort, kEject}},
      {"eject fails alone", 1, 0, QDRE_PAPER_JAM, E_FAIL, 0, {kEject}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each case, so that no row depends on what the previous call left in the flag.
    scanner_->ScanCtrl().SetFlag_CmdForFW(c.cmdForFW);
    reply_ = [&](const Sent& s, size_t) {
      Reply r;
      // The reply is picked by request code and not by index, because the eject is request 0 or
      // request 1 depending on the flag.
      r.dwLastErr = s.dtc == QDRC_ABORT_SCAN ? c.abortErr : c.ejectErr;
      return r;
    };
    sent_.clear();
    Mark();
    EXPECT_EQ(scanner_->ADFEjectMedia(session_, &error_), c.hr);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(sent_, c.sent);
    const std::vector<std::string> lines = NewLines();
    // The log lines record attempts: the abort line is expected even when the abort fails, and the
    // eject line whenever an eject was sent, whatever came of it.
    EXPECT_EQ(Contains(lines, "## QDR Cancel Pressed Aborting scan"), c.cmdForFW == 0);
    EXPECT_EQ(Contains(lines, "## QDR : ==> CmdEjectMedia"), c.sent.back() == kEject);
    EXPECT_EQ(Contains(lines, "## QDR : @@ FALSE @@ "), c.hr == E_FAIL);
  }
}

// Follows the same abort rule as the eject, with calibration as the second step, but here a
// failure of either step is turned into an error code. A jam becomes SERR_ADF_JAMMED, an open
// hatch SERR_ADF_HATCH_OPEN, and a code without a mapping, such as 0x2000, SERR_UNKNOWN.
TEST_F(Feeder, EndOfJobCalibratesAndMapsItsFailures) {
  struct Case {
    const char* what;
    DWORD cmdForFW;
    DWORD abortErr, calibErr;
    HRESULT hr;
    DWORD error;
    std::vector<Sent> sent;
  };
  const Case cases[] = {
      {"firmware addressable", 1, 0, 0, S_OK, 0, {kCalibrate}},
      {"abort first", 0, 0, 0, S_OK, 0, {kAbort, kCalibrate}},
      {"abort fails", 0, QDRE_PAPER_JAM, 0, E_FAIL, SERR_ADF_JAMMED, {kAbort}},
      {"calibration fails", 0, 0, QDRE_HATCH_OPEN, E_FAIL, SERR_ADF_HATCH_OPEN, {kAbort, kCalibrate}},
      {"calibration fails unmapped", 1, 0, 0x2000, E_FAIL, SERR_UNKNOWN, {kCalibrate}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scanner_->ScanCtrl().SetFlag_CmdForFW(c.cmdForFW);
    reply_ = [&](const Sent& s, size_t) {
      Reply r;
      r.dwLastErr = s.dtc == QDRC_ABORT_SCAN ? c.abortErr : c.calibErr;
      return r;
    };
    sent_.clear();
    Mark();
    EXPECT_EQ(scanner_->ADFEndJob(session_, &error_), c.hr);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(sent_, c.sent);
    EXPECT_EQ(Contains(NewLines(), "## Info FW do Calibration"), c.sent.back() == kCalibrate);
  }
}

// The reply holds four 32-bit words, of which 1 and 3 are ignored. The row with 0x100 shows that
// the whole word is tested: its lowest byte is 0, yet the lamp counts as on.
TEST_F(Feeder, LampStateIsOnWhenWordZeroOrTwoIsSet) {
  struct Case {
    std::vector<BYTE> words;
    BYTE on;
  };
  const Case cases[] = {
      {U32Bytes({0, 0, 0, 0}), 0}, {U32Bytes({1, 0, 0, 0}), 1}, {U32Bytes({0, 0, 7, 0}), 1},
      {U32Bytes({0, 1, 0, 1}), 0}, {U32Bytes({0x100, 0, 0, 0}), 1},
  };
  for (const Case& c : cases) {
    Reply r;
    r.data = c.words;
    ReplyAll(r);
    sent_.clear();
    BYTE on = 0xEE;
    EXPECT_EQ(scanner_->GetADFLampStatus(session_, &on, &error_), S_OK);
    EXPECT_EQ(on, c.on);
    EXPECT_EQ(sent_, (std::vector<Sent>{{ZOP_READ, QDRC_LAMP_STATE, QDRD_LAMP_TURN_ON, 16, {}}}));
  }
  Reply failed;
  failed.dwLastErr = QDRE_TRANSPORT;
  // The failed reply carries words that would mean on, so the expected 0 shows that its data must
  // not be used.
  failed.data = U32Bytes({1, 1, 1, 1});
  ReplyAll(failed);
  BYTE on = 0xEE;
  EXPECT_EQ(scanner_->GetADFLampStatus(session_, &on, &error_), E_FAIL);
  EXPECT_EQ(error_, 0u);
  EXPECT_EQ(on, 0);
}

// Both directions send all four words in one write of 16 bytes. On sets word 0 to 1 and leaves the
// rest 0; off sends zeros throughout, which also covers word 2, the other word the status call
// looks at.
TEST_F(Feeder, LampSwitchWritesOneWordOrNone) {
  ASSERT_EQ(scanner_->ADFLampOn(session_, &error_), S_OK);
  ASSERT_EQ(scanner_->ADFLampOff(session_, &error_), S_OK);
  EXPECT_EQ(sent_, (std::vector<Sent>{{ZOP_WRITE, QDRC_LAMP_STATE, QDRD_LAMP_TURN_ON, 16, U32Bytes({1, 0, 0, 0})},
                                      {ZOP_WRITE, QDRC_LAMP_STATE, QDRD_LAMP_TURN_ON, 16, U32Bytes({0, 0, 0, 0})}}));
  Reply failed;
  failed.dwLastErr = QDRE_TRANSPORT;
  ReplyAll(failed);
  // The marked stretch holds just the two failing calls, so the ON and OFF lines must be logged
  // even when the write does not succeed.
  Mark();
  EXPECT_EQ(scanner_->ADFLampOn(session_, &error_), E_FAIL);
  EXPECT_EQ(error_, 0u);
  EXPECT_EQ(scanner_->ADFLampOff(session_, &error_), E_FAIL);
  EXPECT_EQ(error_, 0u);
  EXPECT_TRUE(Contains(NewLines(), "## QDR : ==> SetLampState : ON "));
  EXPECT_TRUE(Contains(NewLines(), "## QDR : ==> SetLampState : OFF "));
}

// Sorts the low nibble into two answers: zero gives 101, anything else tried gives 132. 0x80
// therefore counts as zero, and 0x02, which the ready test accepts as ready, gives 132 here. The
// call reads the sensor with one inquiry and, unlike the ready test, does not pick.
TEST_F(Feeder, ExtendedErrorIsEmptyOrJamCleanout) {
  struct Case {
    BYTE sensor;
    DWORD error;
  };
  for (const Case& c : {Case{0x00, 101}, Case{0x80, 101}, Case{0x01, 132}, Case{0x02, 132}, Case{0x0F, 132}}) {
    SCOPED_TRACE(int(c.sensor));
    Reply r;
    r.bySensorStatus = c.sensor;
    ReplyAll(r);
    sent_.clear();
    EXPECT_EQ(scanner_->GetADFExtendedErrorInfo(session_, &error_), S_OK);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(sent_, std::vector<Sent>{kInquiry});
  }
  Reply failed;
  failed.dwLastErr = QDRE_TRANSPORT;
  ReplyAll(failed);
  Mark();
  EXPECT_EQ(scanner_->GetADFExtendedErrorInfo(session_, &error_), E_FAIL);
  EXPECT_EQ(error_, 0u);
  EXPECT_TRUE(Contains(NewLines(), "## QDR : dwLastErr = 0x1010 "));
}

// These methods must work without sending a request, which the empty sent_ near the end confirms
// for all of them together.
TEST_F(Feeder, MethodsThatOnlyAnswer) {
  Mark();
  EXPECT_EQ(scanner_->ADFPaperFeed(session_, &error_), S_OK);
  EXPECT_EQ(scanner_->ADFStartJob(session_, &error_), S_OK);
  EXPECT_EQ(scanner_->DiagnosticCommand(session_, 1, 2, 3, &error_), S_OK);
  DWORD result = 0;
  EXPECT_EQ(scanner_->DiagnosticStatus(session_, 1, &result, &error_), S_OK);
  EXPECT_EQ(result, 1u);
  DWORD side = 0xEE;
  EXPECT_EQ(scanner_->GetCurrentSide(session_, &side, &error_), S_OK);
  EXPECT_EQ(side, 0u);
  // The length is passed by pointer but must come back unchanged, and the log repeats it.
  DWORD length = 4200;
  EXPECT_EQ(scanner_->ADF2PaperFeed(session_, &length, &error_), S_OK);
  EXPECT_EQ(length, 4200u);
  BYTE toggle = 1;
  EXPECT_EQ(scanner_->GetHWDuplexToggleState(session_, &toggle, &error_), S_OK);
  // There is no switch: the answer is simplex, whatever the caller left in the byte.
  EXPECT_EQ(toggle, 0);
  EXPECT_EQ(scanner_->SetHWDuplexToggleState(session_, 0, &error_), S_OK);
  // Tray 0 is refused like tray 1, although the capability and loaded calls accept it.
  for (WORD tray : {0, 1}) {
    EXPECT_EQ(scanner_->SetADFInputTray(session_, tray, &error_), E_FAIL);
    EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(sent_.empty());
  const std::vector<std::string> lines = NewLines();
  EXPECT_TRUE(Contains(lines, "Side being scanned: 0"));
  EXPECT_TRUE(Contains(lines, "ADF2PaperFeed: Length set to 4200"));
  EXPECT_TRUE(Contains(lines, "HWDuplexToggleState is DUPLEX"));
  EXPECT_TRUE(Contains(lines, "HWDuplexToggleState is SIMPLEX"));
  // The log entry for SetADFInputTray carries a longer name than the method. The trailing space in
  // the second pattern is needed: without it the pattern would match the start of the longer name
  // and the check would fail.
  EXPECT_TRUE(AnyContains(lines, "scanif::SetADFInputTrayOptions"));
  EXPECT_FALSE(AnyContains(lines, "scanif::SetADFInputTray "));
}

// Every method here requires the lock before any request; every pointer, including those the
// interface leaves unchecked, is refused when null.
TEST_F(Feeder, FrameChecksComeFirst) {
  ADF_CAPABILITIES a{};
  ADF2_CAPABILITIES a2{};
  ADF3_CAPABILITIES a3{};
  ADF4_CAPABILITIES a4{};
  ADF_INTRAY_CAPABILITIES t{};
  BYTE b = 0;
  DWORD d = 0;
  // Each entry takes the error pointer as its parameter, so one list serves both the null pass and
  // the unlocked pass. The lambdas hold references to the locals above, which must therefore
  // outlive the list. A new feeder method belongs in this list to get both checks.
  const std::vector<std::pair<const char*, std::function<HRESULT(DWORD*)>>> calls = {
      {"GetADFCapabilities", [&](DWORD* e) { return scanner_->GetADFCapabilities(session_, &a, e); }},
      {"ADFPaperFeed", [&](DWORD* e) { return scanner_->ADFPaperFeed(session_, e); }},
      {"ADFIsReady", [&](DWORD* e) { return scanner_->ADFIsReady(session_, &b, e); }},
      {"GetADF2Capabilities", [&](DWORD* e) { return scanner_->GetADF2Capabilities(session_, &a2, e); }},
      {"ADFEjectMedia", [&](DWORD* e) { return scanner_->ADFEjectMedia(session_, e); }},
      {"ADF2PaperFeed", [&](DWORD* e) { return scanner_->ADF2PaperFeed(session_, &d, e); }},
      {"GetADF3Capabilities", [&](DWORD* e) { return scanner_->GetADF3Capabilities(session_, &a3, e); }},
      {"GetHWDuplexToggleState", [&](DWORD* e) { return scanner_->GetHWDuplexToggleState(session_, &b, e); }},
      {"SetHWDuplexToggleState", [&](DWORD* e) { return scanner_->SetHWDuplexToggleState(session_, 1, e); }},
      {"ADFStartJob", [&](DWORD* e) { return scanner_->ADFStartJob(session_, e); }},
      {"ADFEndJob", [&](DWORD* e) { return scanner_->ADFEndJob(session_, e); }},
      {"GetADF4Capabilities", [&](DWORD* e) { return scanner_->GetADF4Capabilities(session_, &a4, e); }},
      {"GetADFInputTrayCapabilities",
       [&](DWORD* e) { return scanner_->GetADFInputTrayCapabilities(session_, 0, &t, e); }},
      {"SetADFInputTray", [&](DWORD* e) { return scanner_->SetADFInputTray(session_, 0, e); }},
      {"IsInputTrayLoaded", [&](DWORD* e) { return scanner_->IsInputTrayLoaded(session_, 0, &b, e); }},
      {"GetCurrentSide", [&](DWORD* e) { return scanner_->GetCurrentSide(session_, &d, e); }},
      {"GetADFLampStatus", [&](DWORD* e) { return scanner_->GetADFLampStatus(session_, &b, e); }},
      {"ADFLampOn", [&](DWORD* e) { return scanner_->ADFLampOn(session_, e); }},
      {"ADFLampOff", [&](DWORD* e) { return scanner_->ADFLampOff(session_, e); }},
      {"GetADFExtendedErrorInfo", [&](DWORD* e) { return scanner_->GetADFExtendedErrorInfo(session_, e); }},
      {"DiagnosticCommand", [&](DWORD* e) { return scanner_->DiagnosticCommand(session_, 0, 0, 0, e); }},
      {"DiagnosticStatus", [&](DWORD* e) { return scanner_->DiagnosticStatus(session_, 0, &d, e); }},
  };
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // The lock is still held in this pass, so the refusal can come only from the null error
    // pointer.
    EXPECT_EQ(call(nullptr), E_POINTER);
  }
  Unlock();
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    DWORD e = 0x77;
    EXPECT_EQ(call(&e), E_FAIL);
    EXPECT_EQ(e, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  }
  // Covers both passes, with and without the lock: neither may have reached the scanner.
  EXPECT_TRUE(sent_.empty());

  // The session is still unlocked here, yet the answer must be E_POINTER and not the lock error,
  // so the pointer checks come before the lock check. The final comparison shows that these
  // refusals leave the error value as the caller set it.
  DWORD e = 0x77;
  EXPECT_EQ(scanner_->GetADFCapabilities(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetADF2Capabilities(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetADF3Capabilities(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetADF4Capabilities(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetADFInputTrayCapabilities(session_, 0, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->ADFIsReady(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->IsInputTrayLoaded(session_, 0, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->ADF2PaperFeed(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetHWDuplexToggleState(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetCurrentSide(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->GetADFLampStatus(session_, nullptr, &e), E_POINTER);
  EXPECT_EQ(scanner_->DiagnosticStatus(session_, 0, nullptr, &e), E_POINTER);
  EXPECT_EQ(e, 0x77u);
}

// Runs the same methods against the simulated scanner, so these tests can check the state of the
// device and the codes on the wire as well as the answers.
class FeederOnDevice : public locktest::DeviceSession {};

TEST_F(FeederOnDevice, AnEmptyFeederIsReportedAfterAPick) {
  // Drops the exchanges made while the session was set up, so that the code looked for below must
  // come from the ready test.
  Device().ClearExchanges();
  BYTE ready = 0xEE;
  ASSERT_EQ(scanner_->ADFIsReady(session_, &ready, &error_), S_OK) << error_;
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_ADF_EMPTY));
  const std::vector<uint8_t> codes = WireCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 0x16), codes.end());
  // With the feeder still empty, the extended error must agree with the error the ready test gave.
  EXPECT_EQ(scanner_->GetADFExtendedErrorInfo(session_, &error_), S_OK);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_ADF_EMPTY));
}

// The pick stages a sheet; what the device then reports must read as ready, not as a jam,
// for every poll and for the last sheet too.
TEST_F(FeederOnDevice, ALoadedFeederIsReadyAndAnEmptyOneIsNot) {
  const struct {
    uint32_t sheets;
    BYTE ready;
    DWORD error;
  } cases[] = {{2, 1, 0}, {1, 1, 0}, {0, 0, SERR_ADF_EMPTY}};
  // With 2 sheets one is staged and one stays in the feeder; with 1 the feeder ends empty but the
  // staged sheet still reads as ready; with 0 nothing is staged. The cases share one device and
  // nothing ejects between them, so LoadSheets has to replace the old sheets and drop the staged
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheets);
    std::vector<fenro::sim::Sheet> sheets(c.sheets);
    Device().Stream().LoadSheets(sheets);
    // Two rounds of two calls make four ready tests per case, each of which asks for a pick. The
    // checks after the loop show that repeated picks must not move a second sheet.
    for (int poll = 0; poll < 2; ++poll) {
      BYTE ready = 0xEE, loaded = 0xEE;
      error_ = 0x77;
      ASSERT_EQ(scanner_->ADFIsReady(session_, &ready, &error_), S_OK);
      EXPECT_EQ(ready, c.ready);
      EXPECT_EQ(error_, c.error);
      error_ = 0x77;
      ASSERT_EQ(scanner_->IsInputTrayLoaded(session_, 0, &loaded, &error_), S_OK);
      EXPECT_EQ(loaded, c.ready);
      EXPECT_EQ(error_, c.error);
    }
    EXPECT_EQ(Device().Stream().SheetStaged(), c.sheets > 0);  // picked once, however often polled
    // The condition avoids computing 0 - 1, which would wrap to 4294967295 in this unsigned type.
    EXPECT_EQ(Device().Stream().SheetsInFeeder(), c.sheets > 0 ? c.sheets - 1 : 0u);
  }
}

// Checks the round trip: the words must arrive in the device as sent, and the status must then
// follow them. Reading after both on and off matters, because the variable holds 1 before the last
// call and has to be changed back to 0.
TEST_F(FeederOnDevice, FeederLampWordsReachTheDeviceAndComeBack) {
  ASSERT_EQ(scanner_->ADFLampOn(session_, &error_), S_OK) << error_;
  EXPECT_EQ(Device().LampAndNvram().LampWords(), (std::array<uint32_t, 4>{1, 0, 0, 0}));
  BYTE on = 0;
  ASSERT_EQ(scanner_->GetADFLampStatus(session_, &on, &error_), S_OK) << error_;
  EXPECT_EQ(on, 1);
  ASSERT_EQ(scanner_->ADFLampOff(session_, &error_), S_OK) << error_;
  EXPECT_EQ(Device().LampAndNvram().LampWords(), (std::array<uint32_t, 4>{0, 0, 0, 0}));
  ASSERT_EQ(scanner_->GetADFLampStatus(session_, &on, &error_), S_OK) << error_;
  EXPECT_EQ(on, 0);
}

TEST_F(FeederOnDevice, EndOfJobRunsTheCalibrationCommand) {
  // With the flag at 0 exactly one 0x07 goes out ahead of the closing 0x3A; with 1 there is none.
  // This mirrors the scripted rows with and without the abort.
  for (DWORD fw : {0u, 1u}) {
    SCOPED_TRACE(fw);
    scanner_->ScanCtrl().SetFlag_CmdForFW(fw);
    Device().ClearExchanges();
    EXPECT_EQ(scanner_->ADFEndJob(session_, &error_), S_OK) << error_;
    const std::vector<uint8_t> codes = WireCodes();
    // An assertion that ends the test is needed, since back() on an empty vector is undefined.
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), 0x3A);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x07), fw == 0 ? 1 : 0);
  }
}

// The test loads no sheet itself, and the eject must still succeed with error 0, both with the
// abort in front and without it.
TEST_F(FeederOnDevice, EjectBetweenJobsSucceeds) {
  for (DWORD fw : {0u, 1u}) {
    SCOPED_TRACE(fw);
    scanner_->ScanCtrl().SetFlag_CmdForFW(fw);
    EXPECT_EQ(scanner_->ADFEjectMedia(session_, &error_), S_OK) << error_;
    EXPECT_EQ(error_, 0u);
  }
}

}  // namespace
