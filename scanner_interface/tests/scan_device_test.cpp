// Scanning with device control against the in-process simulated scanner: what reaches the
// device, the pages that come back, and the feeder's failures as the interface reports them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device_control/tests/transport_limits.h"
#include "platform/com_module.h"
#include "platform/registry.h"
#include "platform/time.h"
#include "scanner_interface/scanner.h"
#include "scanner_interface/tests/scan_session_support.h"
#include "simulator/image_stream.h"
#include "simulator/scanner_commands.h"
#include "simulator/tables.h"
#include "simulator/test_device.h"

namespace {

using scantest::Params;

// Runs whole scans through the scanner interface and compares what comes back with what the
// simulated device was given. The usual path is LoadSheets, Set, StartScan, ReadPage until the
// call stops returning S_OK, then StopScan. A sheet's picture follows from its seed, so Expected
// can render the same side again from the parameter block the device last received. Faults are
// added for a chosen command to see which error code comes out. ScanDeviceLink builds on this
// fixture for lost, short and late replies, where a complete scan afterwards proves that the link
// is back in step.
class ScanDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scantest::TempDir();
    // The registry and the directories are moved into a fresh temporary directory before the
    // scanner object exists, so a test neither reads nor changes the machine's own settings.
    platform::SetRegistryPath((dir_ + "/registry.sqlite").c_str());
    ::setenv("FENRO_GLOBAL_DIR", (dir_ + "/global").c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    platform::SetTimeScale(1.0);
    sim_ = std::make_unique<fenro::sim::TestDevice>("usbscan0");
    scanner_ = new platform::ComObject<scantest::ProbeScanner>;
    // Takes the one reference that the Release in TearDown gives back.
    scanner_->AddRef();
    std::vector<WCHAR> name;
    for (char c : std::string("\\\\.\\usbscan0")) name.push_back(static_cast<WCHAR>(c));
    name.push_back(0);
    ASSERT_EQ(scanner_->OpenScannerSession(name.data(), 0, &session_, &error_), S_OK) << error_;
    ASSERT_EQ(scanner_->LockScanner(session_, 1, 5000, &error_), S_OK);
    // This also installs the default gamma curve, which the gamma test expects to find on the
    // device.
    ASSERT_EQ(scanner_->InitializeScanner(session_, &error_), S_OK);
  }
  void TearDown() override {
    scanner_->UnlockScanner(session_, &error_);
    scanner_->CloseScannerSession(session_, &error_);
    scanner_->Release();
    sim_.reset();
    // Registry path and time scale are shared by the whole process, so both are put back for the
    // tests that follow. The path is reset before the directory it points into is deleted.
    platform::SetRegistryPath(nullptr);
    platform::SetTimeScale(1.0);
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  fenro::sim::ScannerDevice& Device() { return sim_->device(); }
  void LoadSheets(uint32_t n, uint32_t firstSeed = 1) {
    std::vector<fenro::sim::Sheet> sheets(n);
    // Sheet i gets firstSeed + i, so a test can work out the seed of a page from its place in the
    // stack.
    for (uint32_t i = 0; i < n; ++i) sheets[i].seed = firstSeed + i;
    Device().Stream().LoadSheets(sheets);
  }
  void Set(SCANNER_PARAMETERS p, DWORD adf = 0) {
    ASSERT_EQ(scanner_->SetADFOptions(session_, adf, &error_), S_OK);
    ASSERT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), S_OK);
  }
  // Reads one page; the final HRESULT and error code and the bytes.
  std::vector<BYTE> ReadPage(HRESULT* last, DWORD* lastError, DWORD chunk = 100000) {
    std::vector<BYTE> page, buf(chunk);
    // Stops a read that does not come to an end; an ordinary page leaves the loop at the break.
    for (int guard = 0; guard < 100000; ++guard) {
      DWORD got = 0;
      *last = scanner_->ReadScanEx(session_, buf.data(), chunk, &got, lastError);
      EXPECT_LE(got, chunk);
      // Added before the result is looked at, so bytes that come along with the last call are
      // kept. The min keeps the copy inside buf even if got is too large, which the check above
      // reports.
      page.insert(page.end(), buf.begin(), buf.begin() + std::min(got, chunk));
      // The end of a page is no success: it comes as E_FAIL with SERR_ADF_END_OF_PAGE, so callers
      // must look at the code to tell it from a real failure.
      if (*last != S_OK || *lastError != 0) break;
    }
    return page;
  }
  // The page the device scanned of a sheet's side, cut to the host's line size.
  std::vector<BYTE> Expected(uint32_t seed, int side, uint32_t outBytes) {
    // The block is the one sent by the last StartScan, so this may be called only after a scan has
    // started.
    const auto block = Device().Model().ScanParameters();
    EXPECT_TRUE(block.has_value());
    const uint32_t devBytes = (*block)[fenro::sim::kSpWidthBytes];
    const uint32_t lines = (*block)[fenro::sim::kSpLines];
    fenro::sim::Sheet sheet;
    sheet.seed = seed;
    const fenro::sim::PageImage img = fenro::sim::RenderSide(sheet, side, devBytes, lines);
    std::vector<BYTE> out;
    // The device's lines can be longer than the host's. The first outBytes of each are kept, and
    // outBytes must not exceed devBytes.
    for (uint32_t y = 0; y < lines; ++y)
      out.insert(out.end(), img.data.begin() + size_t(y) * devBytes, img.data.begin() + size_t(y) * devBytes + outBytes);
    return out;
  }

  std::string dir_;
  std::unique_ptr<fenro::sim::TestDevice> sim_;
  platform::ComObject<scantest::ProbeScanner>* scanner_ = nullptr;
  DWORD session_ = 0;
  DWORD error_ = 0;
};

TEST_F(ScanDevice, EmptyFeederGivesAdfEmptyAndSendsNoBlock) {
  Set(Params(1, 8, 150, 150, 600, 600));
  // The count before the call; it must not move, which shows that the feeder is checked before the
  // scan parameters are sent.
  const uint32_t writes = Device().Model().ScanParameterWrites();
  EXPECT_EQ(scanner_->StartScan(session_, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_ADF_EMPTY));
  EXPECT_EQ(Device().Model().ScanParameterWrites(), writes);
}

TEST_F(ScanDevice, PagesComeAsTheDeviceScannedThem) {
  struct Case {
    const char* what;
    SCANNER_PARAMETERS p;
    DWORD adf;
    uint32_t sheets;
  };
  const Case cases[] = {
      {"colour simplex, two sheets", Params(1, 8, 150, 150, 640, 450), K_ADF_MULTIPAGE_FLOW, 2},
      {"grey 16 duplex", Params(2, 16, 100, 100, 960, 300), K_ADF_MULTIPAGE_FLOW | K_ADF_DUPLEX, 1},
      {"line art single sheet", Params(4, 1, 300, 300, 640, 300), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadSheets(c.sheets, 10);
    Set(c.p, c.adf);
    BUFFER_INFO info{};
    SCANNER_PARAMETERS p = c.p;
    ASSERT_EQ(scanner_->GetBufferInfo(session_, &p, &info, &error_), S_OK);
    const int sides = (c.adf & K_ADF_DUPLEX) ? 2 : 1;
    // Each page has its own StartScan and StopScan, the back side of a duplex sheet included. With
    // two sides, pages 0 and 1 are the front and back of the first sheet: page / sides gives the
    // sheet, page % sides the side.
    for (uint32_t page = 0; page < c.sheets * sides; ++page) {
      SCOPED_TRACE(page);
      ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK) << error_;
      HRESULT hr;
      DWORD err;
      // An odd chunk size, so that reads end in the middle of lines and the joins are tested too.
      const std::vector<BYTE> got = ReadPage(&hr, &err, 7777);
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
      EXPECT_EQ(got.size(), size_t(info.dwBytesPerLine) * info.dwPixelHeight);
      EXPECT_TRUE(got == Expected(10 + page / sides, page % sides, info.dwBytesPerLine));
      ASSERT_EQ(scanner_->StopScan(session_, &error_), S_OK) << error_;
    }
    // All sheets are used up, so one more start must find the feeder empty and not deliver an old
    // page again.
    EXPECT_EQ(scanner_->StartScan(session_, &error_), E_FAIL);
    EXPECT_EQ(error_, static_cast<DWORD>(SERR_ADF_EMPTY));
    scanner_->StopScan(session_, &error_);
  }
}

TEST_F(ScanDevice, TheBlockReachesTheDeviceWithEveryValueAsGiven) {
  LoadSheets(1);
  SCANNER_PARAMETERS p = Params(2, 8, 200, 300, 1920, 600);  // 1280 pixels: aligned already
  p.dwLeft = 33;
  p.dwTop = 45;
  p.dwScanOptions = K_SCANOPT_BW_DITHER | K_BW_THRESHOLD;
  p.dwBWThreshold = 0x4321;
  p.wGreyChannel = K_GREY_BLUE;
  Set(p);
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
  const auto got = Device().Model().ScanParameters();
  ASSERT_TRUE(got.has_value());
  QDR_ScParam_WIA b = scanner_->ScParam();
  // The block is viewed as 46 LONGs so that a field can be found by its index; the assertion below
  // stops the build if the structure's size changes.
  LONG fields[46];
  static_assert(sizeof fields == sizeof b);
  std::memcpy(fields, &b, sizeof b);
  for (int f = 0; f < fenro::sim::kSpFieldCount; ++f) {
    SCOPED_TRACE(f);
    // The device copy carries the scanner's own bed width.
    const uint32_t want = f == fenro::sim::kSpBedWidth ? 8960u : static_cast<uint32_t>(fields[f]);
    EXPECT_EQ((*got)[static_cast<fenro::sim::ScanField>(f)], want);
  }
  // Position and width are given in 1/300 inch: at 200 dpi 1920 becomes 1920 * 200 / 300 = 1280
  // pixels, and the left edge 33 becomes 22.
  EXPECT_EQ((*got)[fenro::sim::kSpWidthPixels], 1280u);
  EXPECT_EQ((*got)[fenro::sim::kSpWindowX], 22u);
  EXPECT_EQ((*got)[fenro::sim::kSpGrayChannel], 2u);
  // The upper byte of the 16-bit threshold is sent: 0x4321 becomes 0x43.
  EXPECT_EQ((*got)[fenro::sim::kSpBWThreshold], 0x43u);
  EXPECT_EQ((*got)[fenro::sim::kSpDitherParam1], 140u);
}

TEST_F(ScanDevice, GammaTablesReachTheDeviceByteForByte) {
  LoadSheets(2);
  Set(Params(1, 8, 150, 150, 600, 300), K_ADF_SINGLEPAGE_FLOW);
  // The default curve first (InitializeScanner installed it).
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
  // The default curve and the application's table are filed under different qualifiers, 0x11 here
  // and 1 further down.
  const auto def = Device().Tables().Table(fenro::sim::kCodeGamma, 0x11);
  ASSERT_TRUE(def.has_value());
  // Three channels of 256 bytes; the samples below take one entry from each.
  ASSERT_EQ(def->size(), 768u);
  EXPECT_EQ((*def)[11], 25);
  EXPECT_EQ((*def)[256 + 64], 155);
  EXPECT_EQ((*def)[512 + 169], 254);
  HRESULT hr;
  DWORD err;
  ReadPage(&hr, &err);
  ASSERT_EQ(scanner_->StopScan(session_, &error_), S_OK);

  std::vector<BYTE> ch[3];
  for (int k = 0; k < 3; ++k) {
    ch[k].resize(131072);
    for (size_t i = 0; i < 65536; ++i) {
      // Each channel falls at its own rate, so swapped channels show: entry 256 has the upper byte
      // 254 in the first and 252 in the third. For the second and third the number passes zero and
      // wraps within 16 bits.
      const WORD v = static_cast<WORD>(65535 - i * (k + 1));
      ch[k][2 * i] = static_cast<BYTE>(v & 0xFF);
      ch[k][2 * i + 1] = static_cast<BYTE>(v >> 8);
    }
  }
  ASSERT_EQ(scanner_->SetGammaTable(session_, 131072, ch[0].data(), ch[1].data(), ch[2].data(), &error_), S_OK);
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK) << error_;
  const auto app = Device().Tables().Table(fenro::sim::kCodeGamma, 1);
  ASSERT_TRUE(app.has_value());
  // 65536 entries for three channels at one byte each: of every 16-bit entry the upper byte alone
  // is sent.
  ASSERT_EQ(app->size(), 196608u);
  for (int k = 0; k < 3; ++k) {
    std::vector<BYTE> want(65536);
    for (size_t i = 0; i < 65536; ++i) want[i] = ch[k][2 * i + 1];
    EXPECT_TRUE(std::equal(want.begin(), want.end(), app->begin() + k * 65536)) << "channel " << k;
  }
  // The scanner object no longer holds the application's table once the start has sent it.
  EXPECT_EQ(scanner_->GammaTable(), nullptr);
  ReadPage(&hr, &err);
  scanner_->StopScan(session_, &error_);
}

TEST_F(ScanDevice, JamMidPageIsReportedAndTheNextScanWorks) {
  LoadSheets(1);
  fenro::sim::StreamOptions o = Device().Stream().Options();
  o.faultSheet = 0;
  // Three blocks of 16 lines are 48 lines, so the jam comes after the page has begun and must
  // reach the caller through the read, not through the start.
  o.faultAfterBlocks = 3;
  o.faultCode = fenro::sim::kCodeJam;
  o.blockLines = 16;
  Device().Stream().SetOptions(o);
  Set(Params(1, 8, 150, 150, 600, 600));
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK);
  HRESULT hr;
  DWORD err;
  ReadPage(&hr, &err);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_JAMMED));
  scanner_->StopScan(session_, &error_);

  // The jam cleared: a new sheet scans whole.
  o.faultSheet.reset();
  Device().Stream().SetOptions(o);
  LoadSheets(1, 5);
  SCANNER_PARAMETERS p = Params(1, 8, 150, 150, 600, 600);
  Set(p);
  BUFFER_INFO info{};
  ASSERT_EQ(scanner_->GetBufferInfo(session_, &p, &info, &error_), S_OK);
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK) << error_;
  const std::vector<BYTE> page = ReadPage(&hr, &err);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
  EXPECT_TRUE(page == Expected(5, 0, info.dwBytesPerLine));
  EXPECT_EQ(scanner_->StopScan(session_, &error_), S_OK);
}

// The quantisation-table segments of a JPEG file, in order, up to its scan.
std::vector<std::vector<BYTE>> QuantSegments(const std::vector<BYTE>& f) {
  std::vector<std::vector<BYTE>> out;
  // Skips the two-byte start marker. After it come segments of a two-byte marker and a two-byte
  // length, high byte first, that counts itself but not the marker.
  size_t i = 2;
  // Stops at the scan marker, since the compressed data behind it has no lengths to step by.
  while (i + 4 <= f.size() && f[i] == 0xFF && f[i + 1] != 0xDA) {
    const size_t len = size_t(f[i + 2]) << 8 | f[i + 3];
    // A length that is too small or runs past the end stops the walk, so nothing outside the
    // buffer is read.
    if (len < 2 || i + 2 + len > f.size()) break;
    // Takes the contents without marker and length: with a length of 67 these are the 65 bytes
    // from i + 4, and the next segment starts at i + 69.
    if (f[i + 1] == 0xDB) out.emplace_back(f.begin() + i + 4, f.begin() + i + 2 + len);
    i += 2 + len;
  }
  return out;
}

// Hardware JPEG without a chosen level: the scanner is sent a level, and the header of each
// page carries the tables it compressed with, as the scanner's own file of the page does.
TEST_F(ScanDevice, JpegWithoutALevelHeadersCarryTheScannersTables) {
  LoadSheets(1);
  Set(Params(1, 8, 150, 150, 640, 300));
  // No compression option is set after this, so the level has to come from the scanner interface
  // itself.
  ASSERT_EQ(scanner_->SetCompressionType(session_, 4, &error_), S_OK);
  ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK) << error_;
  HRESULT hr;
  DWORD err;
  const std::vector<BYTE> page = ReadPage(&hr, &err);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
  ASSERT_EQ(scanner_->StopScan(session_, &error_), S_OK) << error_;
  ASSERT_TRUE(Device().Tables().QuantTables().has_value()) << "no tables reached the scanner";
  const auto files = Device().Stream().JpegFiles();
  ASSERT_EQ(files.size(), 1u);
  const auto own = QuantSegments(files[0]);
  // Needed before the comparison: two files in which no tables were found would compare equal.
  ASSERT_EQ(own.size(), 2u);
  EXPECT_TRUE(QuantSegments(page) == own) << "the header's tables are not the scanner's";
}

TEST_F(ScanDevice, ADeviceErrorAtEachStepOfStartIsMapped) {
  struct Case {
    const char* what;
    // Together these name one command of the start sequence, so the steps before it run normally
    // and the fault strikes just there.
    uint8_t op, code;
    uint32_t device;
    DWORD serr;
  };
  const Case cases[] = {
      {"pick, cover open", 0x14, 0x16, fenro::sim::kCodeCoverOpen, SERR_ADF_HATCH_OPEN},
      {"pick, jam", 0x14, 0x16, fenro::sim::kCodeJam, SERR_ADF_JAMMED},
      {"status, multi-feed", 0x12, 0x02, fenro::sim::kCodeMultiFeed, SERR_ADF_MPD},
      {"block, jam", 0x2A, 0x09, fenro::sim::kCodeJam, SERR_ADF_JAMMED},
      {"gamma, pick failed", 0x2A, 0x0C, fenro::sim::kCodePickFailed, SERR_ADF_PICK_FAILED},
      {"start, jam", 0x14, 0x05, fenro::sim::kCodeJam, SERR_ADF_JAMMED},
      {"JPEG level, cover open", 0x2A, 0x27, fenro::sim::kCodeCoverOpen, SERR_ADF_HATCH_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadSheets(1);
    // Starts each case afresh after the failed start of the one before.
    ASSERT_EQ(scanner_->InitializeScanner(session_, &error_), S_OK);
    Set(Params(1, 8, 150, 150, 600, 300));
    // Hardware JPEG, so that the level is sent too.
    ASSERT_EQ(scanner_->SetCompressionType(session_, 4, &error_), S_OK);
    ASSERT_EQ(scanner_->SetCompressionOption(session_, 1, 6, &error_), S_OK);
    Device().AddFault({fenro::sim::FaultKind::kDeviceError, c.device, 1, c.op, c.code});
    EXPECT_EQ(scanner_->StartScan(session_, &error_), E_FAIL);
    EXPECT_EQ(error_, c.serr);
    Device().ClearFaults();
    scanner_->StopScan(session_, &error_);
  }
}

// One scan of a sheet after the options and parameters: its front page as the device sent it.
class ScanDeviceLink : public ScanDevice {
 protected:
  // Scans one sheet and compares the page byte for byte. A leftover reply from an earlier failure
  // would shift or spoil the data, so success shows more than that the calls return S_OK.
  void ExpectScan(uint32_t seed) {
    LoadSheets(1, seed);
    SCANNER_PARAMETERS p = Params(1, 8, 150, 150, 600, 300);
    ASSERT_EQ(scanner_->SetADFOptions(session_, 0, &error_), S_OK) << error_;
    ASSERT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), S_OK) << error_;
    BUFFER_INFO info{};
    ASSERT_EQ(scanner_->GetBufferInfo(session_, &p, &info, &error_), S_OK);
    ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK) << error_;
    HRESULT hr;
    DWORD err;
    const std::vector<BYTE> page = ReadPage(&hr, &err);
    EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
    EXPECT_TRUE(page == Expected(seed, 0, info.dwBytesPerLine));
    EXPECT_EQ(scanner_->StopScan(session_, &error_), S_OK);
  }
  size_t Packets() { return Device().Exchanges().size(); }
};

// A scanner that answers nothing: the options fail after the lost reply and a recovery that
// needs no reply wait of its own, and what a front-end asks next to explain it fails at once,
// nothing sent; a new session uses the scanner again once it answers.
TEST_F(ScanDeviceLink, ADeadScannerIsReportedWithinAQuarterWaitOfItsLostReply) {
  platform::SetTimeScale(0.05);  // a reply wait of 1 s
  // Bound to no command and no number of times, so the device stays silent until the faults are
  // cleared.
  Device().AddFault({fenro::sim::FaultKind::kNoReply, 0, 0, {}, {}});
  // Measured after the time scale is set and before the clock starts, so the limit below fits the
  // machine the test runs on.
  const DWORD wait = dctest::MeasuredReplyWait();
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(scanner_->SetADFOptions(session_, 0, &error_), E_FAIL);
  const size_t sent = Packets();
  // Not 0, to show that the failing call clears it.
  DWORD extended = 99;
  EXPECT_EQ(scanner_->GetADFExtendedErrorInfo(session_, &extended), E_FAIL);
  EXPECT_EQ(extended, 0u);
  DWORD events = 0;
  EXPECT_EQ(scanner_->SubscribeDriverEvents(session_, nullptr, K_EVENT_LAMP_WARMUP, &events), E_FAIL);
  EXPECT_EQ(events, static_cast<DWORD>(QDRE_TRANSPORT));
  BYTE ready = 0;
  DWORD readyErr = 0;
  EXPECT_EQ(scanner_->ADFIsReady(session_, &ready, &readyErr), E_FAIL);
  EXPECT_EQ(Packets(), sent);
  // Covers the lost reply and the three calls after it together: with a wait of 1000 ms they must
  // be done within 1250 ms.
  EXPECT_LE(GetTickCount() - t0, wait + wait / 4);

  Device().ClearFaults();
  // The failure stays with the session, so it has to be closed and a new one opened even though
  // the device answers again.
  ASSERT_EQ(scanner_->UnlockScanner(session_, &error_), S_OK);
  ASSERT_EQ(scanner_->CloseScannerSession(session_, &error_), S_OK);
  std::vector<WCHAR> name;
  for (char c : std::string("\\\\.\\usbscan0")) name.push_back(static_cast<WCHAR>(c));
  name.push_back(0);
  ASSERT_EQ(scanner_->OpenScannerSession(name.data(), 0, &session_, &error_), S_OK) << error_;
  ASSERT_EQ(scanner_->LockScanner(session_, 1, 5000, &error_), S_OK);
  ExpectScan(3);
}

// A status reply at the start of a session lost, cut short or late once: the inquiry is asked
// again when the link is back in step, and the job goes on.
TEST_F(ScanDeviceLink, OneFailedStatusReplyAtTheStartIsAskedAgainAndTheJobGoesOn) {
  const dctest::ShortReplyWait wait;  // 300 ms
  struct Case {
    const char* what;
    fenro::sim::FaultKind kind;
    // Its meaning depends on the kind: a length for a short reply and a time for a late one, where
    // 450 ms is past the reply wait of 300 ms.
    uint32_t value;
    uint32_t skip;  // status inquiries before it
  };
  const Case cases[] = {
      {"first reply lost", fenro::sim::FaultKind::kNoReply, 0, 0},
      {"first reply cut short", fenro::sim::FaultKind::kShortReply, 8, 0},
      {"first reply late", fenro::sim::FaultKind::kDelayReply, 450, 0},
      {"third reply lost", fenro::sim::FaultKind::kNoReply, 0, 2},
      {"third reply cut short", fenro::sim::FaultKind::kShortReply, 8, 2},
      {"third reply late", fenro::sim::FaultKind::kDelayReply, 450, 2},
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Strikes one status inquiry. A skip of 2 lets the first two pass and hits the third.
    Device().AddFault({c.kind, c.value, 1, 0x12, 0x02, c.skip});
    ExpectScan(++seed);
    Device().ClearFaults();
  }
}

// A device code in the reply to the page's read command fails the read at once with that
// code's error; the next scan works.
TEST_F(ScanDeviceLink, ADeviceCodeOnTheImageReadFailsTheReadAtOnce) {
  struct Case {
    const char* what;
    uint32_t device;
    DWORD serr;
  };
  const Case cases[] = {
      {"jam", fenro::sim::kCodeJam, SERR_ADF_JAMMED},
      {"cover open", fenro::sim::kCodeCoverOpen, SERR_ADF_HATCH_OPEN},
      {"refused", 0x201, SERR_NOT_IMPLEMENTED},
  };
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadSheets(1, ++seed);
    Set(Params(1, 8, 150, 150, 600, 300));
    ASSERT_EQ(scanner_->StartScan(session_, &error_), S_OK) << error_;
    // Added after the start succeeded, so the fault meets the command that reads the image.
    Device().AddFault({fenro::sim::FaultKind::kDeviceError, c.device, 1, 0x28, 0x04});
    BYTE buf[1000];
    DWORD got = 0;
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(scanner_->ReadScanEx(session_, buf, sizeof buf, &got, &error_), E_FAIL);
    EXPECT_EQ(error_, c.serr);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(GetTickCount() - t0, ZED_BulkInTimeout());  // no block was waited for
    scanner_->StopScan(session_, &error_);
    Device().ClearFaults();
    // A new seed gives another picture, so data left over from the failed page could not pass for
    // this one.
    ExpectScan(++seed);
  }
}

}  // namespace
