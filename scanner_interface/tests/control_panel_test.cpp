// The control panel and its profiles through the scanner object, against a recorder standing
// in for device control: capabilities and the session's copy, the panel variables, the
// copy-count string both ways, the code page, destinations, and the profile document from its
// text to the NVRAM block and the count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "scanner_interface/panel_xml.h"
#include "scanner_interface/tests/scanif_fixture.h"
#include "simulator/lamp_nvram.h"
#include "simulator/service_ops.h"
#include "simulator/test_device.h"

namespace {

using scaniftest::Env;
using scaniftest::LogLines;

// The tests call the panel methods of a CScanner and compare the HRESULT, the error code and the
// requests that reached the device. In the first fixture a request hook turns each request into a
// Sent record and fills the reply from an Answer chosen by the test. In the second fixture the
// same methods talk to a simulated device, whose memory and counters are then read directly. Both
// fixtures open and lock a session first. The order of calls matters for strings, because their
// length limit stays 0 until the capabilities have been queried.
struct Sent {
  BYTE op;
  BYTE dtc;
  WORD dtq;
  DWORD length;
  std::vector<BYTE> data;
  // Comparing whole vectors of Sent therefore checks the number, the order and the payload of the
  // requests. For a request without a write buffer, data is empty and length alone shows the size
  // asked for.
  bool operator==(const Sent& o) const {
    return op == o.op && dtc == o.dtc && dtq == o.dtq && length == o.length && data == o.data;
  }
};

// GoogleTest uses this to print a mismatch. At most eight data bytes are shown, so a 3360-byte
// profile block does not flood the output.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  os << "{op 0x" << std::hex << int(s.op) << " dtc " << std::dec << int(s.dtc) << " q " << s.dtq << " len "
     << s.length << " data";
  for (size_t i = 0; i < s.data.size() && i < 8; ++i) os << " " << std::hex << int(s.data[i]) << std::dec;
  return os << "}";
}

// The default is a successful reply with a cleared status. Tests fill it by position, so Answer{0,
// 0, 7, {}} means no error, no firmware flags and a panel count of 7.
struct Answer {
  DWORD dwLastErr = 0;
  BYTE byFWInfo = 0;
  BYTE byPanelCount = 0;
  std::vector<BYTE> data;
};

// The status inquiry carries no data. It is expected wherever a method polls for a busy device or
// reads the panel count.
const Sent kStatus{ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0, {}};

class ControlPanel : public ::testing::Test {
 protected:
  ControlPanel() {
    env.EnableFileLog();
    scanner = new platform::ComObject<CScanner>;
    scanner->AddRef();
    // The hook takes the place of the device: it records the request first, then asks the test for
    // a reply, and returns TRUE only when the reply's error is 0.
    scanner->SetRequestHookForTest([this](QDR_VndCmd* c, void* w, void* r, QDR_ImgStatus* s) {
      Sent sent{c->byOP, c->byDTC, c->wDTQ, c->dwDataLength, {}};
      // The bytes are copied because the record outlives the call that owns the buffer.
      if (w != nullptr) sent.data.assign(static_cast<BYTE*>(w), static_cast<BYTE*>(w) + c->dwDataLength);
      sent_.push_back(sent);
      Answer a;
      // The request is already stored, so the index passed is its own position since the last
      // Take(), starting at 0.
      if (answer) a = answer(sent, sent_.size() - 1);
      *s = QDR_ImgStatus{};
      s->dwLastErr = a.dwLastErr;
      s->byFWInfo = a.byFWInfo;
      s->byPanelCount = a.byPanelCount;
      // The copy is bounded by both sizes. A reply shorter than the request leaves the rest of the
      // method's buffer as it was, and a failed reply copies nothing.
      if (r != nullptr && a.dwLastErr == 0 && !a.data.empty())
        std::memcpy(r, a.data.data(), std::min<size_t>(a.data.size(), c->dwDataLength));
      return a.dwLastErr == 0 ? TRUE : FALSE;
    });
    WCHAR none[] = {0};
    EXPECT_EQ(scanner->OpenScannerSession(none, 1, &session, &err), S_OK);
    EXPECT_EQ(scanner->LockScanner(session, 1, 5000, &err), S_OK);
    // Anything sent while opening and locking is dropped, so a test's first request has index 0.
    sent_.clear();
  }
  ~ControlPanel() override {
    scanner->UnlockScanner(session, &err);
    scanner->CloseScannerSession(session, &err);
    // The hook captures this fixture, so the scanner is let go here, while answer and sent_ still
    // exist.
    scanner->Release();
  }

  // The record itself is thrown away. What counts is the side effect: the session's copy is filled
  // and the copy-count limit rises from 0 to 3.
  void QueryCaps() {
    CONTROL_PANEL_CAPABILITIES caps;
    ASSERT_EQ(scanner->GetControlPanelCapabilities(session, &caps, &err), S_OK);
  }
  // The log is read from its start on each call, so a match may come from any earlier step of the
  // same test, and an EXPECT_FALSE covers everything logged so far. The search is for a substring:
  // the blank after "byPanelCount = 7 " keeps 70 from matching.
  bool Logged(const std::string& text) {
    for (const std::string& l : LogLines(env.LogPath()))
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Swapping empties the record as it is returned, so each case sees its own requests and the
  // hook's index restarts at 0.
  std::vector<Sent> Take() {
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }

  Env env{0.0001};
  platform::ComObject<CScanner>* scanner = nullptr;
  DWORD session = 0;
  DWORD err = 0;
  // While this is empty, every request succeeds with a cleared status.
  std::function<Answer(const Sent&, size_t)> answer;
  std::vector<Sent> sent_;
};

std::u16string U(const std::string& s) {
  std::u16string out;
  // The cast avoids sign extension: byte 0xE3 becomes 0x00E3, not 0xFFE3. Bytes are widened one by
  // one, so a character of two UTF-8 bytes turns into two units.
  for (char c : s) out.push_back(static_cast<unsigned char>(c));
  return out;
}

TEST_F(ControlPanel, CapabilitiesAndTheSessionsCopy) {
  ScannerSession* rec = FindSession(session).get();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->m_sState.sControlPanelCaps.wMaxStringCharacters[0], 0);  // nothing before the query
  CONTROL_PANEL_CAPABILITIES caps;
  // The fill pattern shows up in the memcmp below if the method leaves any byte unwritten.
  std::memset(&caps, 0xAB, sizeof caps);
  ASSERT_EQ(scanner->GetControlPanelCapabilities(session, &caps, &err), S_OK);
  EXPECT_EQ(err, 0u);
  CONTROL_PANEL_CAPABILITIES want{};
  want.byHasControlPanel = 1;
  // 0xF2 is 0x80 + 0x40 + 0x20 + 0x10 + 0x02, that is the variables 128, 64, 32, 16 and 2.
  want.dwSupportedValues = 0xF2;
  want.dwSupportedStrings = 1;  // the copy-count string, the one the string methods take
  want.wMaxStringCharacters[0] = 3;
  want.dwSupportedLCDlanguages = 0x7F;
  EXPECT_EQ(std::memcmp(&caps, &want, sizeof caps), 0);
  EXPECT_EQ(std::memcmp(&rec->m_sState.sControlPanelCaps, &want, sizeof caps), 0);
  // The capabilities are answered without asking the device.
  EXPECT_TRUE(Take().empty());

  std::memset(&caps, 0xAB, sizeof caps);
  // An unknown session fails, yet the record must still come back zeroed rather than with the fill
  // pattern.
  EXPECT_EQ(scanner->GetControlPanelCapabilities(session + 1, &caps, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_SESSION));
  const CONTROL_PANEL_CAPABILITIES zero{};
  EXPECT_EQ(std::memcmp(&caps, &zero, sizeof caps), 0);
  EXPECT_EQ(scanner->GetControlPanelCapabilities(session, nullptr, &err), E_POINTER);
  EXPECT_EQ(scanner->GetControlPanelCapabilities(session, &caps, nullptr), E_POINTER);
}

TEST_F(ControlPanel, TheSessionsCopyIsReadUnderTheRegistryLock) {
  fenro_test::Watchdog watchdog;
  // Without this the limit would be 0 and the text read below would be empty instead of "7".
  QueryCaps();
  // While the method talks to the device, another thread takes the registry's section for a
  // while: the copy read after the inquiry must wait for it.
  std::thread holder;
  std::atomic<bool> held{false}, released{false};
  // This runs inside the method's own request. It waits until the other thread really holds the
  // section, so the method must not hold that section while it talks to the device, or the wait
  // would never end.
  answer = [&](const Sent&, size_t) {
    // The thread is started on the first request only; later ones just get the reply.
    if (!holder.joinable()) {
      holder = std::thread([&] {
        CAutoCriticalSection guard(&SessionRegistryLock());
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
      });
      while (!held) std::this_thread::yield();
    }
    return Answer{0, 0, 7, {}};
  };
  LPWSTR text = nullptr;
  DWORD bytes = 0;
  ASSERT_EQ(scanner->GetControlPanelString(session, 1, &text, &bytes, &err), S_OK);
  // The flag is set at the end of the 200 ms, still inside the section. A method that read the
  // copy without the lock would return earlier and find it false.
  EXPECT_TRUE(released);
  ASSERT_TRUE(holder.joinable());
  holder.join();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"7");
  CoTaskMemFree(text);
}

// Variable 2 comes from the panel count of a status inquiry, 16 and 128 from one-byte reads with
// qualifiers 6 and 7. The other variables tried are refused before any request is sent.
TEST_F(ControlPanel, GetValueOfEachVariable) {
  struct Case {
    DWORD variable;
    Answer reply;
    HRESULT hr;
    DWORD error;
    std::vector<Sent> sent;
    DWORD value;  // 0xDEAD: not written
    const char* line;
  };
  const Sent index{ZOP_READ, QDRC_LCM, 6, 1, {}};
  const Sent language{ZOP_READ, QDRC_LCM, 7, 1, {}};
  const Case cases[] = {
      {2, {0, 0, 7, {}}, S_OK, 0, {kStatus}, 7, "## QDR : byPanelCount = 7 "},
      {16, {0, 0, 0, {3}}, S_OK, 0, {index}, 3, "## QDR : byIndex = 3 "},
      {128, {0, 0, 0, {0x40}}, S_OK, 0, {language}, 0x40, "## QDR : byLanguageValue = 64 "},
      // 64 is settable but cannot be read; 32 is reported only.
      {64, {}, E_FAIL, SERR_INVALID_PARAMETER, {}, 0xDEAD, "## QDR : @@ FALSE @@ "},
      {32, {}, E_FAIL, SERR_INVALID_PARAMETER, {}, 0xDEAD, nullptr},
      {1, {}, E_FAIL, SERR_INVALID_PARAMETER, {}, 0xDEAD, nullptr},
      {0x100, {}, E_FAIL, SERR_INVALID_PARAMETER, {}, 0xDEAD, nullptr},
      // A failed request: no error code, the value not written.
      {2, {0x1007, 0, 9, {}}, E_FAIL, 0, {kStatus}, 0xDEAD, "## QDR : dwLastErr = 0x1007 "},
      {16, {0x1010, 0, 0, {}}, E_FAIL, 0, {index}, 0xDEAD, "## QDR : dwLastErr = 0x1010 "},
      {128, {0x1001, 0, 0, {}}, E_FAIL, 0, {language}, 0xDEAD, "## QDR : dwLastErr = 0x1001 "},
  };
  for (const Case& c : cases) {
    answer = [&](const Sent&, size_t) { return c.reply; };
    DWORD value = 0xDEAD;
    // The preset shows that the method writes the error code itself, including the 0 that
    // accompanies a failed request.
    err = 0x55;
    EXPECT_EQ(scanner->GetControlPanelValue(session, c.variable, &value, &err), c.hr) << c.variable;
    EXPECT_EQ(err, c.error) << c.variable;
    EXPECT_EQ(value, c.value) << c.variable;
    EXPECT_EQ(Take(), c.sent) << c.variable;
    if (c.line != nullptr) {
      EXPECT_TRUE(Logged(c.line)) << c.line;
    }
  }
  EXPECT_TRUE(Logged("Control Panel: Variable 16 set to 3"));
  EXPECT_TRUE(Logged("Control Panel: Variable 128 set to 64"));
  // The failed inquiry above did carry a count of 9; it must be neither returned nor logged as a
  // value.
  EXPECT_FALSE(Logged("Control Panel: Variable 2 set to 9"));
  DWORD value = 0;
  EXPECT_EQ(scanner->GetControlPanelValue(session, 2, nullptr, &err), E_POINTER);
  EXPECT_EQ(scanner->GetControlPanelValue(session, 2, &value, nullptr), E_POINTER);
  EXPECT_TRUE(Take().empty());
}

// Variable 2 cannot be set here, since the copy count goes through SetControlPanelString.
// Variables 1, 16 and 32 succeed without any request, while 64 and 128 depend on the device's
// reply.
TEST_F(ControlPanel, SetValueOfEachVariable) {
  struct Case {
    DWORD variable;
    DWORD value;
    DWORD lastErr;
    HRESULT hr;
    DWORD error;
    std::vector<Sent> sent;
    const char* message;  // the log line of a value taken, or null
  };
  // For variable 64, zero sends the close command and the nonzero values tried, 1 and 2, send
  // open. For 128 only the low byte travels: 0x1234 is sent as 0x34, although the log line shows
  // the full 4660.
  const Case cases[] = {
      {2, 5, 0, E_FAIL, SERR_INVALID_PARAMETER, {}, nullptr},
      {16, 4, 0, S_OK, 0, {}, "Control Panel: Variable 16 set to 4"},
      {32, 1, 0, S_OK, 0, {}, "Control Panel: Variable 32 set to 1"},
      {1, 9, 0, S_OK, 0, {}, "Control Panel: Variable 1 set to 9"},
      {64, 1, 0, S_OK, 0, {{ZOP_COMMAND, QDRC_TWAIN_OPEN, 0, 0, {}}}, "Control Panel: Variable 64 set to 1"},
      {64, 0, 0, S_OK, 0, {{ZOP_COMMAND, QDRC_TWAIN_CLOSE, 0, 0, {}}}, "Control Panel: Variable 64 set to 0"},
      {128, 0x1234, 0, S_OK, 0, {{ZOP_WRITE, QDRC_LCM, 7, 1, {0x34}}}, "Control Panel: Variable 128 set to 4660"},
      // A value the device refuses is a failure (no error code), not a success.
      {64, 2, 0x1007, E_FAIL, 0, {{ZOP_COMMAND, QDRC_TWAIN_OPEN, 0, 0, {}}}, nullptr},
      {128, 8, 0x1010, E_FAIL, 0, {{ZOP_WRITE, QDRC_LCM, 7, 1, {0x08}}}, nullptr},
  };
  for (const Case& c : cases) {
    answer = [&](const Sent&, size_t) { return Answer{c.lastErr, 0, 0, {}}; };
    err = 0x55;
    EXPECT_EQ(scanner->SetControlPanelValue(session, c.variable, c.value, &err), c.hr) << c.variable;
    EXPECT_EQ(err, c.error) << c.variable;
    EXPECT_EQ(Take(), c.sent) << c.variable;
    if (c.message != nullptr) {
      EXPECT_TRUE(Logged(c.message)) << c.message;
    }
  }
  EXPECT_TRUE(Logged("## QDR : ==> Get K_CONTROL_PANEL_VALUE_VIRTUAL_EVENTS"));
  EXPECT_TRUE(Logged("## QDR : ==> Set to FW"));
  EXPECT_TRUE(Logged("## QDR : ==> Done"));
  EXPECT_TRUE(Logged("## QDR : dwLastErr = 0x1010 "));
  // These two values were refused by the device, so the line that marks a value as taken must be
  // absent.
  EXPECT_FALSE(Logged("Control Panel: Variable 128 set to 8"));
  EXPECT_FALSE(Logged("Control Panel: Variable 64 set to 2"));
}

TEST_F(ControlPanel, CodePageAndDestinations) {
  EXPECT_EQ(scanner->SetCodePage(session, 1252, &err), S_OK);
  EXPECT_EQ(err, 0u);
  for (DWORD cp : {65001u, 0u, 1251u}) {
    EXPECT_EQ(scanner->SetCodePage(session, cp, &err), E_FAIL) << cp;
    EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER)) << cp;
  }
  std::u16string text = u"dest";
  QueryCaps();
  // The capabilities report no destination entries, so even index 0 is out of range.
  EXPECT_EQ(scanner->SetControlPanelDestinationString(session, 0, text.data(), &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  // Were there entries, the index passes and the string is checked; nothing reaches the device.
  FindSession(session)->m_sState.sControlPanelCaps.dwDestinationListEntries = 2;
  EXPECT_EQ(scanner->SetControlPanelDestinationString(session, 1, nullptr, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_OUT_OF_MEMORY));
  EXPECT_EQ(scanner->SetControlPanelDestinationString(session, 1, text.data(), &err), E_FAIL);
  EXPECT_EQ(err, 0u);
  // With two entries the valid indexes are 0 and 1; an index equal to the count is the first one
  // refused.
  EXPECT_EQ(scanner->SetControlPanelDestinationString(session, 2, text.data(), &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  EXPECT_TRUE(Take().empty());
}

TEST_F(ControlPanel, CopyCountStringFrames) {
  struct Case {
    const char* text;
    BYTE number;
  };
  // The fourth byte is the number plus one, modulo 256: 12 gives 0x0C 0x0D, and 255 gives 0xFF
  // 0x00. The BYTE cast does the wrapping.
  auto frame = [](BYTE n) { return Sent{ZOP_WRITE, QDRC_PANEL_LCD_STRING, 1, 5, {0xFA, 0x01, n, BYTE(n + 1), 0xFD}}; };
  // Before the session's capability query the limit is 0: whatever the text, 0 is sent.
  std::u16string twelve = u"12";
  ASSERT_EQ(scanner->SetControlPanelString(session, 1, twelve.data(), 0, &err), S_OK);
  EXPECT_EQ(Take(), std::vector<Sent>{frame(0)});
  QueryCaps();
  // The text is cut first and parsed afterwards, so "1234" becomes 123, or 0x7B. Parsing skips
  // leading blanks, accepts a sign and stops at the first other character. Only the low byte is
  // sent: 300 is 0x12C and goes out as 0x2C, -1 as 0xFF.
  const Case cases[] = {
      {"", 0x00},     {"12", 0x0C},  {"1234", 0x7B},  // cut to three characters
      {"300", 0x2C},  // low byte
      {" -1x", 0xFF}, {"+7", 0x07},  {"abc", 0x00},   {"9\u00E9", 0x09},
  };
  for (const Case& c : cases) {
    std::u16string text = U(c.text);
    // The size argument is 99 here and 0 or 4 elsewhere, and the frame does not depend on it.
    EXPECT_EQ(scanner->SetControlPanelString(session, 1, text.data(), 99, &err), S_OK) << c.text;
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(Take(), std::vector<Sent>{frame(c.number)}) << c.text;
  }
  EXPECT_TRUE(Logged("## QDR : ==> SetPanelLCDString"));
  EXPECT_TRUE(Logged("## QDR : nTmp = 123"));
  EXPECT_TRUE(Logged("## QDR : nTmp = -1"));
  // The frame wraps its check byte.
  std::u16string t255 = u"255";
  ASSERT_EQ(scanner->SetControlPanelString(session, 1, t255.data(), 0, &err), S_OK);
  EXPECT_EQ(Take()[0].data, (std::vector<BYTE>{0xFA, 0x01, 0xFF, 0x00, 0xFD}));
  // Refusals and a failed write.
  EXPECT_EQ(scanner->SetControlPanelString(session, 2, twelve.data(), 0, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  EXPECT_EQ(scanner->SetControlPanelString(session, 1, nullptr, 0, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_OUT_OF_MEMORY));
  EXPECT_TRUE(Take().empty());
  answer = [](const Sent&, size_t) { return Answer{0x1007, 0, 0, {}}; };
  EXPECT_EQ(scanner->SetControlPanelString(session, 1, twelve.data(), 0, &err), E_FAIL);
  // A failed write gives E_FAIL with code 0, unlike the failed read in CopyCountStringRead, which
  // reports a communication error.
  EXPECT_EQ(err, 0u);
  EXPECT_TRUE(Logged("## QDR : dwLastErr = 0x1007 "));
}

TEST_F(ControlPanel, CopyCountStringRead) {
  struct Case {
    bool queried;
    BYTE count;
    std::u16string text;
  };
  // The unqueried case has to stay first: once QueryCaps has run, the limit remains set for the
  // rest of the test.
  const Case cases[] = {
      {false, 7, u""},  // no limit before the capability query
      {true, 7, u"7"},
      {true, 12, u"12"},  // as SetControlPanelString takes it
      {true, 255, u"255"},
      {true, 0, u"0"},
  };
  for (const Case& c : cases) {
    if (c.queried) QueryCaps();
    answer = [&](const Sent&, size_t) { return Answer{0, 0, c.count, {}}; };
    // The bogus pointer shows that the method stores a result of its own, even for an empty text.
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    DWORD bytes = 0;
    ASSERT_EQ(scanner->GetControlPanelString(session, 1, &text, &bytes, &err), S_OK) << int(c.count);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), c.text);
    // The size is in bytes and includes the terminator: "12" gives (2 + 1) * 2 = 6.
    EXPECT_EQ(bytes, (c.text.size() + 1) * 2);
    // The returned string belongs to the caller, who frees it with the COM task allocator.
    CoTaskMemFree(text);
    EXPECT_EQ(Take(), std::vector<Sent>{kStatus});
  }
  EXPECT_TRUE(Logged("## QDR : ==> IqyDeviceStatus "));
  EXPECT_TRUE(Logged("## QDR : byPanelCount = 255 "));

  LPWSTR text = reinterpret_cast<LPWSTR>(1);
  DWORD bytes = 77;
  answer = [](const Sent&, size_t) { return Answer{0x1008, 0, 0, {}}; };
  EXPECT_EQ(scanner->GetControlPanelString(session, 1, &text, &bytes, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_SCANNER_COMMUNICATION_FAILED));
  // On failure the text pointer is cleared but the size is left alone, hence the 77 expected next.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(bytes, 77u);
  EXPECT_EQ(scanner->GetControlPanelString(session, 2, &text, &bytes, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  EXPECT_EQ(scanner->GetControlPanelString(session, 1, nullptr, &bytes, &err), E_POINTER);
  EXPECT_EQ(scanner->GetControlPanelString(session, 1, &text, nullptr, &err), E_POINTER);
  EXPECT_EQ(scanner->GetControlPanelString(session, 1, &text, &bytes, nullptr), E_POINTER);
}

TEST_F(ControlPanel, EveryMethodNeedsTheLock) {
  ASSERT_EQ(scanner->UnlockScanner(session, &err), S_OK);
  DWORD value = 0;
  std::u16string doc = U("<a>1</a>");
  EXPECT_EQ(scanner->GetControlPanelValue(session, 2, &value, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  EXPECT_EQ(scanner->SetControlPanelValue(session, 128, 1, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  EXPECT_EQ(scanner->PutXML(session, doc.data(), &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  // The null table is not what fails here: the same call succeeds below once the scanner is locked
  // again.
  EXPECT_EQ(scanner->SetDropoutLUT(session, nullptr, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  EXPECT_TRUE(Take().empty());
  // The lock is taken again both for the remaining checks and because the fixture's destructor
  // gives it back.
  ASSERT_EQ(scanner->LockScanner(session, 1, 5000, &err), S_OK);
  EXPECT_EQ(scanner->SetDropoutLUT(session, nullptr, &err), S_OK);
  EXPECT_EQ(scanner->GetXML(session, nullptr, nullptr, &err), S_OK);
  EXPECT_EQ(scanner->PutXML(session, doc.data(), nullptr), E_POINTER);
  EXPECT_TRUE(Take().empty());
}

// At 156 characters this is long enough to be read as profiles. Shortened below 139, it would
// clear the stored profiles instead, and the tests built on it would check something else.
const char kSample[] =
    "<?xml version=\"1.0\"?><Panel><Profiles><P number=\"1\" name=\"Scan\"><Copy>2</Copy><L><Line1>A</Line1>"
    "<Line2>B</Line2><Line3>D</Line3></L></P></Profiles></Panel>";

// The qualifier is the offset of the block in NVRAM, and 3360 bytes are 30 records of 112 bytes.
// The block is written whole, even for a single profile.
Sent NVRAMWrite(const std::vector<BYTE>& block) {
  return Sent{ZOP_WRITE, QDRC_NVRAM, 784, 3360, block};
}
// The count goes out low byte first: 30 is sent as 0x1E 0x00.
Sent CountWrite(WORD n) { return Sent{ZOP_WRITE, QDRC_LCM, 5, 2, {BYTE(n & 0xFF), BYTE(n >> 8)}}; }

TEST_F(ControlPanel, PutXMLWritesTheProfileBlockAndTheCount) {
  std::u16string doc = U(kSample);
  ASSERT_EQ(doc.size(), 156u);
  ASSERT_EQ(scanner->PutXML(session, doc.data(), &err), S_OK);
  EXPECT_EQ(err, 0u);
  std::vector<BYTE> block(3360, 0);
  // A record starts with the profile number, low byte first. The copy count is at byte 3 and the
  // name begins at byte 4.
  const BYTE record[] = {1, 0, 0, 2, 'S', 'c', 'a', 'n'};
  std::memcpy(block.data(), record, sizeof record);
  // The three lines begin at bytes 36, 60 and 84. Bytes 108 to 111 hold the lengths of the name
  // and of the lines, here 4 for "Scan" and 1 for each letter.
  block[36] = 'A', block[60] = 'B', block[84] = 'D';
  block[108] = 4, block[109] = 1, block[110] = 1, block[111] = 1;
  // The order is part of the check: the busy poll, then the records, and the count last.
  EXPECT_EQ(Take(), (std::vector<Sent>{kStatus, NVRAMWrite(block), CountWrite(1)}));
  for (const char* line : {"## QDR : ==> IqyDeviceStatus <0>", "## QDR : Start Read XML ", "## QDR : Read OK!! ",
                           "## QDR : Save to profile ok ", "ProfileCount == 1 "})
    EXPECT_TRUE(Logged(line)) << line;

  // Thirty-one profiles: thirty records and the count 30.
  std::string profiles;
  // One profile more than the block can hold; the last is dropped without an error.
  for (int i = 1; i <= 31; ++i)
    profiles += "<P number=\"" + std::to_string(i) + "\" name=\"n\"><L><Line1>x</Line1></L></P>";
  doc = U("<W><Profiles>" + profiles + "</Profiles></W>");
  ASSERT_EQ(scanner->PutXML(session, doc.data(), &err), S_OK);
  const std::vector<Sent> sent = Take();
  ASSERT_EQ(sent.size(), 3u);
  // Record 29 is the last one and starts at 29 * 112 = 3248. Its number is 30, so the profiles
  // were stored in document order.
  EXPECT_EQ(sent[1].data[29 * 112], 30);
  EXPECT_EQ(sent[2], CountWrite(30));
}

TEST_F(ControlPanel, PutXMLShortDocumentsClearTheProfiles) {
  // Well-formed but under 139 characters: every record cleared and the count 0.
  std::u16string doc =
      U("<W><Profiles><P number=\"1\" name=\"A\"><Copy>1</Copy><L><Line1>a</Line1></L></P></Profiles></W>");
  // This guards the premise: a longer sample would be read as a profile and not clear anything.
  ASSERT_LT(doc.size(), 139u);
  ASSERT_EQ(scanner->PutXML(session, doc.data(), &err), S_OK);
  EXPECT_EQ(Take(), (std::vector<Sent>{kStatus, NVRAMWrite(std::vector<BYTE>(3360, 0)), CountWrite(0)}));
  EXPECT_FALSE(Logged("## QDR : Read OK!! "));

  // A long document whose profile list is empty is meant to clear as well.
  doc = U("<?xml version=\"1.0\"?><Panel><Profiles>" + std::string(120, ' ') + "</Profiles></Panel>");
  ASSERT_GE(doc.size(), 139u);
  ASSERT_EQ(scanner->PutXML(session, doc.data(), &err), S_OK);
  EXPECT_EQ(Take(), (std::vector<Sent>{kStatus, NVRAMWrite(std::vector<BYTE>(3360, 0)), CountWrite(0)}));
}

// Two profiles in a wrapper (none when `wrapper` is empty) and a list named `list`, each
// profile's attributes as given; longer than a document that only clears.
std::u16string Profiles(const std::string& wrapper, const std::string& list, const std::string& attributes) {
  std::string doc = "<" + list + ">";
  // Each profile adds about 100 characters, so two take the text past 139 and its length cannot be
  // what decides the result.
  for (int i = 0; i < 2; ++i)
    doc += "<P " + attributes + "><Copy>1</Copy><L><Line1>a</Line1><Line2>b</Line2><Line3>c</Line3></L></P>";
  doc += "</" + list + ">";
  if (!wrapper.empty()) doc = "<" + wrapper + ">" + doc + "</" + wrapper + ">";
  return U(doc);
}

TEST_F(ControlPanel, PutXMLRefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::u16string doc;
    bool poll;  // the busy poll ran before the refusal
    HRESULT hr;
    DWORD error;
  };
  // The blanks carry the small documents past 139 characters, so that their content is judged and
  // not their length.
  const std::u16string pad(150, u' ');
  // The empty document fails with code 0, the others with SERR_INVALID_PARAMETER. In the too-large
  // case the content alone fills the limit, and the tags take it 7 characters over.
  const Case cases[] = {
      {"empty", u"", true, E_FAIL, 0},
      {"empty-element tag", u"<A><b/></A>" + pad, true, E_FAIL, SERR_INVALID_PARAMETER},
      {"unclosed", u"<Panel><Profiles>" + pad, true, E_FAIL, SERR_INVALID_PARAMETER},
      {"entity declaration", u"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>" + pad, true, E_FAIL, SERR_INVALID_PARAMETER},
      {"too large", u"<a>" + std::u16string(CXMLFile::kMaxDocumentChars, u'x') + u"</a>", true, E_FAIL,
       SERR_INVALID_PARAMETER},
      // Well-formed, but not in the reader's dialect: read, they would erase the stored profiles.
      {"single-quoted attributes", Profiles("Panel", "Profiles", "number='1' name='Scan'"), true, E_FAIL,
       SERR_INVALID_PARAMETER},
      {"lower-case list", Profiles("Panel", "profiles", "number=\"1\" name=\"Scan\""), true, E_FAIL,
       SERR_INVALID_PARAMETER},
      {"name before number", Profiles("Panel", "Profiles", "name=\"Scan\" number=\"1\""), true, E_FAIL,
       SERR_INVALID_PARAMETER},
      {"no wrapper", Profiles("", "Profiles", "number=\"1\" name=\"Scan\""), true, E_FAIL, SERR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // The method takes a pointer to writable text, so each case is copied out of the constant
    // table.
    std::u16string doc = c.doc;
    err = 0x55;
    EXPECT_EQ(scanner->PutXML(session, doc.data(), &err), c.hr) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
    // The poll is the sole request: neither the block nor the count may follow a refusal.
    EXPECT_EQ(Take(), c.poll ? std::vector<Sent>{kStatus} : std::vector<Sent>{}) << c.what;
  }
  EXPECT_TRUE(Logged("## QDR : XML not read: malformed document "));
  EXPECT_TRUE(Logged("## QDR : XML not read: document too large "));
  EXPECT_TRUE(Logged("## QDR : XML not read: no profile list "));
  EXPECT_TRUE(Logged("## QDR : XML not read: no profile number "));
  // A null document is turned away earlier than the cases above, before the poll.
  EXPECT_EQ(scanner->PutXML(session, nullptr, &err), E_POINTER);
  EXPECT_TRUE(Take().empty());
}

TEST_F(ControlPanel, PutXMLDeviceFailures) {
  std::u16string doc = U(kSample);
  struct Case {
    const char* what;
    std::function<Answer(const Sent&, size_t)> reply;
    size_t requests;
  };
  // Work stops at the first failed request, so the number sent shows how far it got. In the last
  // case the block has already been written when the count fails.
  const Case cases[] = {
      // The poll's failed inquiry ends the method at once.
      {"status inquiry", [](const Sent&, size_t) { return Answer{0x1007, 0, 0, {}}; }, 1},
      {"profile block", [](const Sent& s, size_t) { return Answer{s.dtc == QDRC_NVRAM ? 0x1010u : 0u, 0, 0, {}}; }, 2},
      {"count", [](const Sent& s, size_t) { return Answer{s.dtc == QDRC_LCM ? 0x1001u : 0u, 0, 0, {}}; }, 3},
  };
  for (const Case& c : cases) {
    answer = c.reply;
    err = 0x55;
    EXPECT_EQ(scanner->PutXML(session, doc.data(), &err), E_FAIL) << c.what;
    EXPECT_EQ(err, 0u) << c.what;
    EXPECT_EQ(Take().size(), c.requests) << c.what;
  }
  // A busy firmware is waited for.
  answer = [](const Sent&, size_t n) { return Answer{0, BYTE(n < 2 ? 1 : 0), 0, {}}; };
  EXPECT_EQ(scanner->PutXML(session, doc.data(), &err), S_OK);
  const std::vector<Sent> sent = Take();
  // The first two inquiries report busy and the third does not, which makes three polls; the block
  // and the count follow.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2], kStatus);
  EXPECT_EQ(sent[3].dtc, QDRC_NVRAM);
  EXPECT_TRUE(Logged("## QDR : byFWInfo = 0x01 "));
}

// ---- against the simulated scanner ------------------------------------------------------

class ControlPanelDevice : public ::testing::Test {
 protected:
  ControlPanelDevice() {
    // The simulated device has to exist before the session is opened on its name.
    sim = std::make_unique<fenro::sim::TestDevice>("usbscan0");
    scanner = new platform::ComObject<CScanner>;
    scanner->AddRef();
    scaniftest::WideName name(scaniftest::kDevice0);
    EXPECT_EQ(scanner->OpenScannerSession(name.get(), 0, &session, &err), S_OK) << err;
    EXPECT_EQ(scanner->LockScanner(session, 1, 5000, &err), S_OK);
    EXPECT_EQ(scanner->InitializeScanner(session, &err), S_OK) << err;
    CONTROL_PANEL_CAPABILITIES caps;
    // This fills the session's copy of the limits; without it the text "42" would be sent as 0.
    EXPECT_EQ(scanner->GetControlPanelCapabilities(session, &caps, &err), S_OK);
  }
  ~ControlPanelDevice() override {
    scanner->UnlockScanner(session, &err);
    scanner->CloseScannerSession(session, &err);
    scanner->Release();
    // The device goes last, so that it is still there while the session is unlocked and closed.
    sim.reset();
  }
  fenro::sim::ScannerDevice& Device() { return sim->device(); }

  Env env;
  std::unique_ptr<fenro::sim::TestDevice> sim;
  platform::ComObject<CScanner>* scanner = nullptr;
  DWORD session = 0;
  DWORD err = 0;
};

TEST_F(ControlPanelDevice, ProfilesReachTheNVRAMAndTheCountThePanel) {
  std::u16string doc = U(
      "<?xml version=\"1.0\"?>\n<Panel>\n <Profiles>\n"
      "  <P number=\"3\" name=\"Invoices &amp; bills\"><Copy>2</Copy><L><Line1>To accounts</Line1>"
      "<Line2>Duplex</Line2><Line3>300 dpi</Line3></L></P>\n"
      "  <P number=\"4\" name=\"Cards\"><L><Line1>\xE3</Line1><Line2></Line2><Line3>x</Line3></L></P>\n"
      " </Profiles>\n</Panel>\n");
  // U() can only produce units up to 0xFF, so a placeholder stands in the text and is replaced by
  // the wide character here.
  for (char16_t& c : doc)
    if (c == 0xE3) c = 0x3042;
  ASSERT_EQ(scanner->PutXML(session, doc.data(), &err), S_OK) << err;
  const auto nvram = Device().LampAndNvram().NVRAM();
  ASSERT_GE(nvram.size(), 784u + 3360u);
  // The text is cut by the length byte stored in the record, so each comparison checks the field
  // and its length together.
  auto text = [&](size_t at, size_t lenAt) { return std::string(nvram.begin() + at, nvram.begin() + at + nvram[lenAt]); };
  // Record 0 at 784, record 1 at 896, little-endian numbers.
  EXPECT_EQ(nvram[784], 3);
  EXPECT_EQ(nvram[785], 0);
  EXPECT_EQ(nvram[787], 2);
  EXPECT_EQ(text(784 + 4, 784 + 108), "Invoices & bills");
  EXPECT_EQ(text(784 + 36, 784 + 109), "To accounts");
  EXPECT_EQ(text(784 + 60, 784 + 110), "Duplex");
  EXPECT_EQ(text(784 + 84, 784 + 111), "300 dpi");
  EXPECT_EQ(nvram[896], 4);
  // The second profile has no Copy element, which is stored as 0.
  EXPECT_EQ(nvram[896 + 3], 0);
  EXPECT_EQ(nvram[896 + 36], 0xB4);
  EXPECT_EQ(nvram[896 + 37], 0xB8);
  EXPECT_EQ(nvram[896 + 109], 2);
  EXPECT_EQ(nvram[896 + 110], 0);
  // The records after the two in use must be zero up to the end of the block, so no older profile
  // remains.
  for (size_t i = 784 + 2 * 112; i < 784 + 3360; ++i) ASSERT_EQ(nvram[i], 0) << i;
  EXPECT_EQ(Device().Service().LCM(5), (fenro::sim::Bytes{2, 0}));

  // A document that cannot be read leaves the scanner as it was.
  std::u16string bad = U("<Panel><Profiles><P number=\"9\" name=\"x\"/></Profiles></Panel>" + std::string(100, ' '));
  // With its 100 blanks this text has 160 characters, so it is parsed rather than taken as a
  // request to clear, and then refused for its empty-element tag.
  EXPECT_EQ(scanner->PutXML(session, bad.data(), &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  // The whole memory is compared, not just the profile block.
  EXPECT_EQ(Device().LampAndNvram().NVRAM(), nvram);
  EXPECT_EQ(Device().Service().LCM(5), (fenro::sim::Bytes{2, 0}));
}

TEST_F(ControlPanelDevice, PanelValuesAndTheCopyCount) {
  ASSERT_EQ(scanner->SetControlPanelValue(session, 128, 0x08, &err), S_OK) << err;
  EXPECT_EQ(Device().Service().LCM(7), (fenro::sim::Bytes{0x08}));
  DWORD value = 0;
  ASSERT_EQ(scanner->GetControlPanelValue(session, 128, &value, &err), S_OK) << err;
  EXPECT_EQ(value, 8u);
  // The index is placed on the device side, because setting variable 16 through the interface
  // sends no request.
  Device().Service().SetLCMProfileIndex(5);
  ASSERT_EQ(scanner->GetControlPanelValue(session, 16, &value, &err), S_OK) << err;
  EXPECT_EQ(value, 5u);
  // Earlier commands may already have been counted, so the check below is on the increase and not
  // on the totals.
  const uint32_t opens = Device().Service().CommandCount(0x2F), closes = Device().Service().CommandCount(0x30);
  ASSERT_EQ(scanner->SetControlPanelValue(session, 64, 1, &err), S_OK) << err;
  ASSERT_EQ(scanner->SetControlPanelValue(session, 64, 0, &err), S_OK) << err;
  EXPECT_EQ(Device().Service().CommandCount(0x2F), opens + 1);
  EXPECT_EQ(Device().Service().CommandCount(0x30), closes + 1);

  std::u16string copies = u"42";
  ASSERT_EQ(scanner->SetControlPanelString(session, 1, copies.data(), 4, &err), S_OK) << err;
  const auto panel = Device().Service().PanelValues();
  ASSERT_FALSE(panel.empty());
  EXPECT_EQ(panel.back().first, 1);
  EXPECT_EQ(panel.back().second, (fenro::sim::Bytes{0xFA, 0x01, 42, 43, 0xFD}));

  // The state is read, changed in one field and written back, which keeps the other fields as they
  // were.
  fenro::sim::DeviceState st = Device().State();
  st.panelCount = 42;
  Device().SetState(st);
  ASSERT_EQ(scanner->GetControlPanelValue(session, 2, &value, &err), S_OK) << err;
  EXPECT_EQ(value, 42u);
  LPWSTR text = nullptr;
  DWORD bytes = 0;
  ASSERT_EQ(scanner->GetControlPanelString(session, 1, &text, &bytes, &err), S_OK) << err;
  EXPECT_EQ(std::u16string(text), u"42");
  EXPECT_EQ(bytes, 6u);
  CoTaskMemFree(text);
}

}  // namespace
