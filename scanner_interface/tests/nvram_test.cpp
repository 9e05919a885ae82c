// The NVRAM interfaces against the in-process simulated scanner: named values and texts
// round-tripped across the map, event flags, raw ranges and their bounds, failed transfers;
// and, with a scripted device, the busy poll each method runs first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/com.h"
#include "scanner_interface/nvram_map.h"
#include "scanner_interface/tests/scanif_fixture.h"
#include "simulator/test_device.h"

namespace {

using fenro::sim::Bytes;
using scaniftest::Env;
using scaniftest::LogLines;
using scaniftest::Scanner;
using scaniftest::WideName;

// Runs the scanner object's NVRAM methods in two fixtures. NvramDevice puts them against a
// simulated device and checks each call from several sides: the result and error code, the bytes
// left in the device's memory, the commands the device recorded and the trace in the log file. Its
// tests start from memory holding kFill and an empty exchange record, so stray writes and stray
// traffic show up. Tests that set named values call GetCaps first, because the session's copy of
// the capabilities decides what may be set. NvramScripted answers requests from a hook instead,
// taking poll replies from a queue, so a test decides how long the device seems busy.
constexpr uint8_t kWireNVRAM = 0x10;
constexpr BYTE kFill = 0xEE;  // what the memory holds where a test wrote nothing

// Widens char by char, which is right for ASCII and nothing else; the case with an accented letter
// and a euro sign therefore spells its text as a u"" literal.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The text may stand anywhere in a line, so callers need not know what a log line begins with.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Whether the texts appear in this order (other lines between them allowed).
bool HasInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  // k is the index of the text being waited for. A line can satisfy one text at most, so two texts
  // that sit in the same line do not both count: "SetNVRAM ASSET" has to be found in a later line
  // than "SetNVRAM ASSET Clear", though the first line contains both.
  size_t k = 0;
  for (const std::string& l : lines)
    if (k < texts.size() && l.find(texts[k]) != std::string::npos) ++k;
  return k == texts.size();
}

class NvramDevice : public ::testing::Test {
 protected:
  // The checks here are EXPECT, since a fatal gtest assertion cannot be used in a constructor. The
  // log is switched on first and the device exists before the session is opened by its name.
  NvramDevice() {
    env.EnableFileLog();
    sim = std::make_unique<fenro::sim::TestDevice>("usbscan0");
    scanner = std::make_unique<Scanner>();
    WideName name(scaniftest::kDevice0);
    EXPECT_EQ(s()->OpenScannerSession(name.get(), 0, &session, &err), S_OK) << err;
    EXPECT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 5000, &err), S_OK) << err;
    Nvram().SetNVRAM(0, Bytes(fenro::sim::kNVRAMBytes, kFill));
    // Opening and locking may already have talked to the device. Clearing the record here lets a
    // test demand that it is empty and mean its own calls.
    Dev().ClearExchanges();
  }
  // The order matters: the session is unlocked and closed while the device can still answer, and
  // the scanner object goes before the device it used.
  ~NvramDevice() override {
    s()->UnlockScanner(session, &err);
    s()->CloseScannerSession(session, &err);
    scanner.reset();
    sim.reset();
  }
  CScanner* s() { return scanner->get(); }
  fenro::sim::ScannerDevice& Dev() { return sim->device(); }
  fenro::sim::LampNvram& Nvram() { return Dev().LampAndNvram(); }
  // Copies a part of the device's memory without going through the interface. There is no bounds
  // check, so at + n must not exceed kNVRAMBytes.
  Bytes Memory(size_t at, size_t n) {
    const Bytes all = Nvram().NVRAM();
    return Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
  }
  // NVRAM commands the device received since the last clear.
  std::vector<fenro::sim::Command> NvramCommands() {
    // Status polls carry another command code and inquiries another op, so neither is counted. An
    // empty result means that no data was moved, not that nothing was sent; for the latter, tests
    // look at Exchanges() itself.
    std::vector<fenro::sim::Command> out;
    for (const auto& x : Dev().Exchanges())
      if (x.command.code == kWireNVRAM && x.command.op != fenro::sim::kOpInquiry) out.push_back(x.command);
    return out;
  }
  // Fills the capabilities copy kept in the session. Without it SetNVRAMValue refuses a variable
  // with SERR_INVALID_PARAMETER before it sends anything. The exchange record is cleared
  // afterwards, so the caller starts from zero.
  void GetCaps() {
    NVRAMWrapper_CAPABILITIES caps{};
    ASSERT_EQ(s()->GetNVRAMWrapperCapabilities(session, &caps, &err), S_OK);
    Dev().ClearExchanges();
  }
  // Reads the log again at each call, so take it after the calls whose lines are wanted.
  std::vector<std::string> Log() { return LogLines(env.LogPath()); }

  // Nothing here runs a wait out, so the clock keeps its speed and the transfers their full
  // time-outs (1 s and 20 s) on a loaded machine.
  Env env;
  std::unique_ptr<fenro::sim::TestDevice> sim;
  std::unique_ptr<Scanner> scanner;
  DWORD session = 0;
  // Shared by the calls of a test as their error output. Where a test must see that the call wrote
  // it, the test sets it to some other value first.
  DWORD err = 0;
};

// The named values as the map gives them.
struct ValueCase {
  // Selects the variable in the get and set calls. A call takes one such bit; combinations are
  // refused.
  DWORD bit;
  // Byte position in the memory, which also has to appear as the qualifier of the command sent.
  WORD offset;
  size_t bytes;
  bool settable;
  const char* getName;
  // The trace names the length differently by value and by direction: the test date is read with
  // "cbRequested = " and written with "byDataLength = ", while the scan count uses the first label
  // both ways.
  const char* getLabel;
  // Null for values that cannot be set, so it may be used only after settable has been checked.
  // The spelling can differ from getName, as in "Count At Clean" on reading and "Count at Clean"
  // on writing.
  const char* setName;
  const char* setLabel;
};
constexpr char kCount[] = "cbRequested = ";
constexpr char kData[] = "byDataLength = ";
// Values that are whole little-endian numbers. The two event flags share one byte and follow other
// rules, so they have a test of their own.
const ValueCase kValues[] = {
    {0x1, 0, 4, true, "Scan Count", kCount, "Scan Count", kCount},
    {0x2, 12, 3, true, "Man Test Date", kCount, "Man Test Date", kData},
    {0x4, 15, 1, true, "Man Test Site", kCount, "Man Test Site", kData},
    {0x8, 16, 3, true, "Born on Date", kCount, "Born on Date", kData},
    {0x10, 19, 3, true, "Last Repair Date", kCount, "Last Repair Date", kData},
    {0x20, 22, 1, true, "Number of Repairs", kCount, "Number of Repairs", kData},
    {0x40, 40, 4, false, "Error 1 Scan Count", kCount, nullptr, nullptr},
    {0x80, 44, 4, false, "Error 2 Scan Count", kCount, nullptr, nullptr},
    {0x100, 48, 4, false, "Error 3 Scan Count", kCount, nullptr, nullptr},
    {0x400, 90, 1, true, "Error 1", kCount, "Error 1", kData},
    {0x800, 91, 1, true, "Error 2", kCount, "Error 2", kData},
    {0x1000, 92, 1, true, "Error 3", kCount, "Error 3", kData},
    {0x2000, 80, 2, false, "Jam Count", kCount, nullptr, nullptr},
    {0x4000, 56, 2, false, "Pick Failure Count", kCount, nullptr, nullptr},
    {0x8000, 82, 2, true, "Clean Count", kData, "Clean Count", kData},
    {0x10000, 84, 2, true, "Roller Replace Count", kData, "Roller Replace Count", kData},
    {0x2000000, 64, 4, true, "Count At Clean", kData, "Count at Clean", kData},
    {0x4000000, 68, 4, true, "Count At Roller", kData, "Count at Roller Replace", kData},
};

TEST_F(NvramDevice, CapabilitiesAndTheSessionCopyThatGatesSetting) {
  // Before the wrapper capabilities were asked for, nothing can be set and nothing is sent.
  for (const ValueCase& c : kValues) {
    SCOPED_TRACE(c.getName);
    // A value that is neither success nor the expected code, so the check below proves that the
    // call wrote the error.
    err = 0xABCD;
    EXPECT_EQ(s()->SetNVRAMValue(session, c.bit, 1, &err), E_FAIL);
    EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  }
  EXPECT_TRUE(Dev().Exchanges().empty());

  NVRAM_CAPABILITIES nc;
  // Filled with a pattern so that a field the method leaves alone cannot pass for a zero it wrote.
  std::memset(&nc, 0x5A, sizeof nc);
  EXPECT_EQ(s()->GetNVRAMCapabilities(0xBAD, &nc, &err), E_FAIL);  // the record is cleared even so
  EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_SESSION));
  EXPECT_EQ(nc.wNVRAMSize, 0);
  EXPECT_EQ(s()->GetNVRAMCapabilities(session, &nc, &err), S_OK);
  NVRAM_CAPABILITIES expected{};
  // 776 is where the UUID text area ends (736 + 40). It is not the limit for raw ranges: those
  // reach up to 0x12C0, or 4800 bytes, as the raw tests show.
  expected.wNVRAMSize = 776;
  EXPECT_EQ(std::memcmp(&nc, &expected, sizeof nc), 0);

  NVRAMWrapper_CAPABILITIES wc;
  std::memset(&wc, 0x5A, sizeof wc);
  EXPECT_EQ(s()->GetNVRAMWrapperCapabilities(session, &wc, &err), S_OK);
  EXPECT_EQ(wc.wNVRAMSize, 776);
  // Bit 0x4000, the pick failure count, is clear in this mask although the value can be read, so
  // setting it fails at the mask. The error scan counts and the jam count are in the mask, and
  // setting them is refused later, after the poll. The part 0x18000000 belongs to no entry of
  // kValues.
  EXPECT_EQ(wc.dwNVRAMSupportedValues, 0x1E01BDFFu);
  // Of the low five bits 0x2 is the one missing, and text id 2 is refused in the text tests.
  EXPECT_EQ(wc.dwNVRAMSupportedStrings, 0x1Du);
  // This copy is what SetNVRAMValue consults, so it has to match what the caller was given byte
  // for byte.
  const NVRAMWrapper_CAPABILITIES copy = FindSession(session)->m_sState.sNVRAMWrapperCaps;
  EXPECT_EQ(std::memcmp(&copy, &wc, sizeof wc), 0);
  EXPECT_TRUE(Dev().Exchanges().empty());  // capabilities never reach the device

  EXPECT_EQ(s()->GetNVRAMCapabilities(session, nullptr, &err), E_POINTER);
  EXPECT_EQ(s()->GetNVRAMWrapperCapabilities(session, &wc, nullptr), E_POINTER);
}

TEST_F(NvramDevice, NamedValuesRoundTripAcrossTheMap) {
  GetCaps();
  // Four different bytes, none equal to kFill, so a wrong order or width shows. In the three-byte
  // field at 12 it is stored as D4 C3 B2 and reads back as 0x00B2C3D4.
  const DWORD value = 0xA1B2C3D4;
  for (const ValueCase& c : kValues) {
    SCOPED_TRACE(c.getName);
    // Refilled in each round, because some fields are neighbours: what was written to Error 1 at
    // 90 would otherwise stand before Error 2 at 91.
    Nvram().SetNVRAM(0, Bytes(fenro::sim::kNVRAMBytes, kFill));
    Dev().ClearExchanges();
    const HRESULT set = s()->SetNVRAMValue(session, c.bit, value, &err);
    // The field with the byte after it, and the one before it where there is one.
    const size_t from = c.offset > 0 ? c.offset - 1u : 0u;
    // The number of guard bytes in front of the field: 1, or 0 for the scan count at offset 0,
    // where stepping back would leave the memory.
    const size_t lead = c.offset - from;
    const Bytes around = Memory(from, lead + c.bytes + 1);
    if (c.settable) {
      ASSERT_EQ(set, S_OK) << err;
      Bytes want(lead + c.bytes + 1, kFill);
      for (size_t i = 0; i < c.bytes; ++i) want[lead + i] = static_cast<BYTE>(value >> (8 * i));
      EXPECT_EQ(around, want);  // the field's low bytes, little-endian; its neighbours untouched
      // The whole field goes out in one command; a write split into bytes would leave the same
      // memory but fail here.
      ASSERT_EQ(NvramCommands().size(), 1u);
      EXPECT_EQ(NvramCommands()[0].qualifier, c.offset);
      EXPECT_EQ(NvramCommands()[0].length, c.bytes);
    } else {
      // Readable only: refused (the pick-failure count already by the session's mask).
      EXPECT_EQ(set, E_FAIL);
      EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
      EXPECT_EQ(around, Bytes(lead + c.bytes + 1, kFill));
      EXPECT_TRUE(NvramCommands().empty());
      EXPECT_EQ(Dev().Exchanges().empty(), c.bit == NVRAM_VALUE_PICK_FAILURE_COUNT);  // before or after the poll
      Bytes field(c.bytes);
      for (size_t i = 0; i < c.bytes; ++i) field[i] = static_cast<BYTE>(value >> (8 * i));
      // The refused set left nothing to read back, so the field is put straight into the device's
      // memory and the read below can be checked in the same way for both kinds.
      Nvram().SetNVRAM(c.offset, field);
    }
    // Not zero, so that a read which stores just the field's bytes is caught: a one-byte field has
    // to give 0x000000D4, not 0x5A5A5AD4.
    DWORD got = 0x5A5A5A5A;
    ASSERT_EQ(s()->GetNVRAMValue(session, c.bit, &got, &err), S_OK) << err;
    // Four bytes are taken apart because shifting a 32-bit number by 32 is undefined. Three bytes
    // give (1 << 24) - 1 = 0xFFFFFF.
    const DWORD mask = c.bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * c.bytes)) - 1;
    EXPECT_EQ(got, value & mask);
    const auto log = Log();
    if (c.settable) {
      // The trace prints the value given as a signed decimal, here -1582119980, and not the part
      // that fitted into the field. The space after the length ends the number, so "= 1 " cannot
      // match inside "= 12 ".
      EXPECT_TRUE(HasInOrder(log, {std::string("## QDR : ==> SetNVRAM ") + c.setName,
                                   "## QDR : wOffset = 0x" + [&] {
                                     char b[8];
                                     std::snprintf(b, sizeof b, "%.4X", c.offset);
                                     return std::string(b);
                                   }(),
                                   std::string("## QDR : ") + c.setLabel + std::to_string(c.bytes) + " ",
                                   "NVRAMWrapper: Variable " + std::to_string(c.bit) + " set to " +
                                       std::to_string(static_cast<int>(value))}));
    }
    // A read ends with the same "set to" wording as a write, but with the value cut to the field:
    // 212 for a one-byte field.
    EXPECT_TRUE(HasInOrder(log, {std::string("## QDR : ==> GetNVRAM ") + c.getName,
                                 std::string("## QDR : ") + c.getLabel + std::to_string(c.bytes) + " ",
                                 "NVRAMWrapper: Variable " + std::to_string(c.bit) + " set to " +
                                     std::to_string(static_cast<int>(got))}));
  }
}

TEST_F(NvramDevice, ValuesAreLittleEndianNumbersOfTheirBytes) {
  GetCaps();
  Nvram().SetNVRAM(12, {0x01, 0x02, 0x03});
  DWORD got = 0;
  ASSERT_EQ(s()->GetNVRAMValue(session, NVRAM_VALUE_MAN_TEST_DATE, &got, &err), S_OK);
  EXPECT_EQ(got, 0x030201u);
  // A value too large for its field is no error: 0x1234 succeeds and stores 0x34, with the upper
  // byte dropped and both neighbours left alone.
  ASSERT_EQ(s()->SetNVRAMValue(session, NVRAM_VALUE_NUMBER_OF_REPAIRS, 0x1234, &err), S_OK);
  EXPECT_EQ(Memory(21, 3), (Bytes{kFill, 0x34, kFill}));
}

TEST_F(NvramDevice, VariablesOutsideTheMapAreRefused) {
  GetCaps();
  // Zero names nothing, the single bits are gaps in the map, and the last two combine bits. 0x3 is
  // made of two valid variables and is still refused, so a call cannot ask for several at once.
  const DWORD bad[] = {0, 0x200, 0x20000, 0x100000, 0x1000000, 0x20000000, 0x80000000, 0x3, 0x18000000};
  for (DWORD v : bad) {
    SCOPED_TRACE(v);
    DWORD got = 0x5A5A;
    EXPECT_EQ(s()->GetNVRAMValue(session, v, &got, &err), E_FAIL);
    EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
    // The number is set to 0 on this failure. GetNVRAMString differs: with an unknown id it leaves
    // the caller's pointer as it was.
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(s()->SetNVRAMValue(session, v, 0, &err), E_FAIL);
    EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  }
  // Checks NVRAM commands alone, so a status poll sent before the refusal would be allowed.
  EXPECT_TRUE(NvramCommands().empty());
  EXPECT_EQ(s()->GetNVRAMValue(session, 1, nullptr, &err), E_POINTER);
  EXPECT_EQ(s()->SetNVRAMValue(session, 1, 0, nullptr), E_POINTER);
}

TEST_F(NvramDevice, EventFlagsAreReadAsBitsAndCanOnlyBeCleared) {
  GetCaps();
  struct Case {
    const char* what;
    DWORD var;
    BYTE before;
    // Zero asks to clear the flag. Any other value cannot set it: the call reports S_OK and the
    // byte stays as it was.
    DWORD value;
    BYTE after;
    // Whether a write has to follow the read. It does even when the flag is clear already, in
    // which case the same byte goes back.
    bool written;
  };
  // Both flags live in the byte at 86, paper path in bit 0 and roller in bit 1. From 0x0F,
  // clearing the roller flag leaves 0x01 and clearing the paper path flag leaves 0x0A: further
  // bits go with the flag, but the other event's own bit stays.
  const Case cases[] = {
      {"roller, non-zero value: nothing written", NVRAM_VALUE_ROLLER_REPLACE_EVENT, 0x0F, 5, 0x0F, false},
      {"roller cleared", NVRAM_VALUE_ROLLER_REPLACE_EVENT, 0x0F, 0, 0x01, true},
      {"paper path cleared", NVRAM_VALUE_CLEAN_PAPER_PATH_EVENT, 0x0F, 0, 0x0A, true},
      {"paper path, flag already clear", NVRAM_VALUE_CLEAN_PAPER_PATH_EVENT, 0x02, 0, 0x02, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Nvram().SetNVRAM(86, {c.before});
    Dev().ClearExchanges();
    ASSERT_EQ(s()->SetNVRAMValue(session, c.var, c.value, &err), S_OK) << err;
    EXPECT_EQ(Memory(85, 3), (Bytes{kFill, c.after, kFill}));
    const auto cmds = NvramCommands();
    // The byte is read first in all cases, since the new value is built from the old one; the
    // write is the second command.
    ASSERT_EQ(cmds.size(), c.written ? 2u : 1u);
    EXPECT_EQ(cmds[0].op, fenro::sim::kOpRead);
    EXPECT_EQ(cmds[0].qualifier, 86);
    EXPECT_EQ(cmds[0].length, 1u);
    if (c.written) {
      EXPECT_EQ(cmds[1].op, fenro::sim::kOpWrite);
    }
  }
  EXPECT_TRUE(HasInOrder(Log(), {"## QDR : ==> SetNVRAM Paper Path Clean Event", "## QDR : wOffset = 0x0056 ",
                                 "## QDR : byDataLength = 1 "}));
  EXPECT_TRUE(HasLine(Log(), "## QDR : ==> SetNVRAM Replace Roller Event"));

  // The result is 0 or 1, not the masked byte: 0x02 gives 1 for the roller. 0xFC gives 0 for both,
  // as the bits above the lowest two do not count.
  const struct {
    BYTE flags;
    DWORD paper, roller;
  } reads[] = {{0x00, 0, 0}, {0x01, 1, 0}, {0x02, 0, 1}, {0xFF, 1, 1}, {0xFC, 0, 0}};
  for (const auto& r : reads) {
    SCOPED_TRACE(static_cast<int>(r.flags));
    Nvram().SetNVRAM(86, {r.flags});
    // Neither 0 nor 1, so a call that leaves it alone fails the check.
    DWORD got = 7;
    ASSERT_EQ(s()->GetNVRAMValue(session, NVRAM_VALUE_CLEAN_PAPER_PATH_EVENT, &got, &err), S_OK);
    EXPECT_EQ(got, r.paper);
    ASSERT_EQ(s()->GetNVRAMValue(session, NVRAM_VALUE_ROLLER_REPLACE_EVENT, &got, &err), S_OK);
    EXPECT_EQ(got, r.roller);
  }
}

// GetCaps is not called here: unlike the named values, texts can be set without the session's copy
// of the wrapper capabilities.
TEST_F(NvramDevice, TextsRoundTripThroughTheirAreas) {
  struct Case {
    const char* what;
    DWORD id;
    WORD offset;
    size_t area;
    std::u16string text;
    std::string stored;  // the bytes written, terminator included
  };
  // 13 characters and the terminator fill the 14-byte area exactly, the longest serial number
  // accepted.
  const std::u16string sn13 = u"SN-1234567890";
  // Texts are stored in a one-byte code page: é becomes E9 and the euro sign 80, as in
  // Windows-1252. An empty text still writes its terminator, one byte.
  const Case cases[] = {
      {"serial number of 13 characters", NVRAM_STRING_SN, 25, 14, sn13, "SN-1234567890" + std::string(1, '\0')},
      {"asset", NVRAM_STRING_ASSET, 160, 64, u"Asset 42", std::string("Asset 42") + '\0'},
      {"system location, 511 characters", NVRAM_STRING_SYSLOCATION, 224, 512, U16(std::string(511, 'L')),
       std::string(511, 'L') + '\0'},
      {"UUID", NVRAM_STRING_UUID, 736, 40, u"123e4567-e89b-12d3-a456-426614174000",
       std::string("123e4567-e89b-12d3-a456-426614174000") + '\0'},
      {"code-page characters", NVRAM_STRING_ASSET, 160, 64, u"Caf\u00e9 \u20ac", std::string("Caf\xe9 \x80") + '\0'},
      {"empty text", NVRAM_STRING_UUID, 736, 40, u"", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Nvram().SetNVRAM(0, Bytes(fenro::sim::kNVRAMBytes, kFill));
    // A copy for the call, because the parameter is a pointer to non-const characters.
    std::u16string text = c.text;
    ASSERT_EQ(s()->SetNVRAMString(session, c.id, text.data(), &err), S_OK) << err;
    const Bytes area = Memory(c.offset, c.area);
    EXPECT_EQ(Bytes(area.begin(), area.begin() + static_cast<long>(c.stored.size())),
              Bytes(c.stored.begin(), c.stored.end()));
    // The asset area is cleared first; the others keep what lay past the text.
    const BYTE rest = c.id == NVRAM_STRING_ASSET ? 0 : kFill;
    EXPECT_EQ(Bytes(area.begin() + static_cast<long>(c.stored.size()), area.end()),
              Bytes(c.area - c.stored.size(), rest));
    // The bytes on both sides of the area must keep the fill; for the asset this also bounds the
    // clearing, which must stay within its 64 bytes.
    EXPECT_EQ(Memory(c.offset - 1, 1)[0], kFill);
    EXPECT_EQ(Memory(c.offset + c.area, 1)[0], kFill);

    LPWSTR got = nullptr;
    ASSERT_EQ(s()->GetNVRAMString(session, c.id, &got, &err), S_OK) << err;
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::u16string(got), c.text);
    // The method allocates the text and the caller owns it, to be released with CoTaskMemFree.
    CoTaskMemFree(got);
  }
  // An asset takes two writes at 0x00A0 (160): 64 zero bytes, then the 9 bytes of "Asset 42" with
  // its terminator.
  EXPECT_TRUE(HasInOrder(Log(), {"## QDR : ==> SetNVRAM ASSET Clear", "## QDR : wOffset = 0x00A0 ",
                                 "## QDR : cbRequested = 64 ", "## QDR : ==> SetNVRAM ASSET",
                                 "## QDR : wOffset = 0x00A0 ", "## QDR : cbRequested = 9 "}));
  // A read asks for the whole area, here 512 bytes at 0x00E0 (224), whatever the length of the
  // text in it.
  EXPECT_TRUE(HasInOrder(Log(), {"## QDR : ==> GetNVRAM ", "## QDR : wOffset = 0x00E0 ", "## QDR : cbRequested = 512 "}));
}

TEST_F(NvramDevice, TextsPastTheirLimitOrOfUnknownFieldsAreRefused) {
  struct Case {
    const char* what;
    DWORD id;
    std::u16string text;
    DWORD code;
    const char* line;
  };
  // The size in the trace includes the terminator, so 14 characters count as 15 against an area of
  // 14. The limit is an upper one: shorter texts pass, as the round trips show, although the trace
  // line prints "!=".
  const Case cases[] = {
      {"serial number of 14 characters", NVRAM_STRING_SN, u"SN-12345678901", SERR_INVALID_PARAMETER,
       "## QDR : dwSize(15) != NVRAM_SIZE_SN "},
      {"asset of 64 characters", NVRAM_STRING_ASSET, U16(std::string(64, 'A')), SERR_INVALID_PARAMETER,
       "## QDR : dwSize(65) != NVRAM_SIZE_ASSET "},
      {"system location of 512", NVRAM_STRING_SYSLOCATION, U16(std::string(512, 'L')), SERR_INVALID_PARAMETER,
       "## QDR : dwSize(513) != NVRAM_SIZE_SYSLOCATION "},
      {"UUID of 40", NVRAM_STRING_UUID, U16(std::string(40, 'U')), SERR_INVALID_PARAMETER,
       "## QDR : dwSize(41) != NVRAM_SIZE_UUID "},
      {"text id 2", 2, u"x", SERR_INVALID_PARAMETER, nullptr},
      {"text id 0", 0, u"x", SERR_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string text = c.text;
    EXPECT_EQ(s()->SetNVRAMString(session, c.id, text.data(), &err), E_FAIL);
    EXPECT_EQ(err, c.code);
    if (c.line != nullptr) {
      EXPECT_TRUE(HasLine(Log(), c.line));
    }
  }
  // Any address that is not null will do as a marker; it is compared and not followed.
  LPWSTR got = reinterpret_cast<LPWSTR>(this);
  EXPECT_EQ(s()->GetNVRAMString(session, 2, &got, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  EXPECT_EQ(got, reinterpret_cast<LPWSTR>(this));  // untouched on failure
  EXPECT_TRUE(NvramCommands().empty());
  // The asset area still holds the fill too, so the length is checked before the area is cleared.
  EXPECT_EQ(Nvram().NVRAM(), Bytes(fenro::sim::kNVRAMBytes, kFill));

  // A null text is reported as E_FAIL with SERR_OUT_OF_MEMORY, whereas a null output or error
  // pointer gives E_POINTER.
  EXPECT_EQ(s()->SetNVRAMString(session, NVRAM_STRING_SN, nullptr, &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_OUT_OF_MEMORY));
  EXPECT_EQ(s()->GetNVRAMString(session, NVRAM_STRING_SN, nullptr, &err), E_POINTER);
  EXPECT_EQ(s()->GetNVRAMString(session, NVRAM_STRING_SN, &got, nullptr), E_POINTER);
  std::u16string t = u"x";
  EXPECT_EQ(s()->SetNVRAMString(session, NVRAM_STRING_SN, t.data(), nullptr), E_POINTER);
}

TEST_F(NvramDevice, ATextWithoutACodePageFormIsCountedAsConverted) {
  // A surrogate pair becomes one '?': the byte count follows the converted text, so nothing
  // past its terminator reaches the memory.
  std::u16string text = u"ab\U0001F600";
  ASSERT_EQ(s()->SetNVRAMString(session, NVRAM_STRING_SN, text.data(), &err), S_OK) << err;
  EXPECT_EQ(Memory(25, 14), (Bytes{'a', 'b', '?', 0, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill,
                                   kFill}));
  const auto cmds = NvramCommands();
  ASSERT_EQ(cmds.size(), 1u);
  // "ab?" and its terminator. Counting UTF-16 units would give 5, because the surrogate pair is
  // two of them, and one byte too many would be sent.
  EXPECT_EQ(cmds[0].length, 4u);
}

TEST_F(NvramDevice, AreasWithoutATerminatorAndEmptyAreasReadWhole) {
  Nvram().SetNVRAM(224, Bytes(512, 'x'));
  // The first byte is the terminator, so the text is empty whatever follows it.
  Nvram().SetNVRAM(736, {0, 'n', 'o', 't'});
  Nvram().SetNVRAM(25, Bytes(14, 'S'));  // followed by the fill, which must not be read
  struct Case {
    DWORD id;
    std::u16string want;
  } cases[] = {{NVRAM_STRING_SYSLOCATION, U16(std::string(512, 'x'))},
               {NVRAM_STRING_UUID, u""},
               {NVRAM_STRING_SN, U16(std::string(14, 'S'))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    LPWSTR got = nullptr;
    ASSERT_EQ(s()->GetNVRAMString(session, c.id, &got, &err), S_OK);
    EXPECT_EQ(std::u16string(got), c.want);
    CoTaskMemFree(got);
  }
}

TEST_F(NvramDevice, RawRangesRoundTrip) {
  struct Case {
    const char* what;
    bool raw;
    INT start;
    DWORD count;
  };
  const Case cases[] = {
      {"300 bytes at 0", false, 0, 300},
      {"the profile area", true, 784, 3360},
      {"the last byte", false, 0x12BF, 1},
      {"the whole memory", true, 0, 0x12C0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Nvram().SetNVRAM(0, Bytes(fenro::sim::kNVRAMBytes, kFill));
    std::vector<BYTE> data(c.count);
    // Neighbouring bytes differ and the pattern repeats after 256 bytes, not sooner, so data
    // shifted by fewer bytes than that is noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + 1);
    DWORD actual = 0xABCD;
    // The RAW pair and the plain pair take the same arguments and must act alike, so the cases are
    // shared out between them.
    const HRESULT w = c.raw ? s()->RAWWriteNVRAM(session, c.start, c.count, data.data(), &actual, &err)
                            : s()->WriteNVRAM(session, c.start, c.count, data.data(), &actual, &err);
    ASSERT_EQ(w, S_OK) << err;
    EXPECT_EQ(actual, c.count);
    EXPECT_EQ(Memory(static_cast<size_t>(c.start), c.count), Bytes(data.begin(), data.end()));
    if (c.start > 0) {
      EXPECT_EQ(Memory(static_cast<size_t>(c.start) - 1, 1)[0], kFill);
    }
    std::vector<BYTE> back(c.count, 0);
    actual = 0;
    const HRESULT r = c.raw ? s()->RAWReadNVRAM(session, c.start, c.count, back.data(), &actual, &err)
                            : s()->ReadNVRAM(session, c.start, c.count, back.data(), &actual, &err);
    ASSERT_EQ(r, S_OK) << err;
    EXPECT_EQ(actual, c.count);
    EXPECT_EQ(back, data);
  }
  // The test does not call GetNVRAMCapabilities itself, so its trace before the first transfer
  // must come from inside another call.
  EXPECT_TRUE(HasInOrder(Log(), {"scanif::GetNVRAMCapabilities", "## QDR : ==> SetNVRAM ", "## QDR : wOffset = 0x0000 ",
                                 "## QDR : cbRequested = 300 ", "scanif::ReadNVRAM", "## QDR : ==> GetNVRAM "}));
}

TEST_F(NvramDevice, RangesOutsideTheMemoryAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    INT start;
    DWORD count;
  };
  // The memory ends at 0x12BF. Adding 16 to 0xFFFFFFF8 gives 8 in 32 bits, so a check on the plain
  // sum would let that case through. 0x1FFFF keeps its low 16 bits, 0xFFFF, which is past the end
  // as well.
  const Case cases[] = {
      {"start -1 (address 0xFFFF)", -1, 1},
      {"one past the last byte", 0x12C0, 1},
      {"runs off the end", 0x12BF, 2},
      {"count near 2^32", 16, 0xFFFFFFF8u},
      {"start past 16 bits wraps onto a far address", 0x1FFFF, 1},
  };
  std::vector<BYTE> buf(16, 0x11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int method = 0; method < 4; ++method) {
      DWORD actual = 0xABCD;
      err = 0;
      HRESULT hr = E_NOTIMPL;
      switch (method) {
        case 0: hr = s()->WriteNVRAM(session, c.start, c.count, buf.data(), &actual, &err); break;
        case 1: hr = s()->ReadNVRAM(session, c.start, c.count, buf.data(), &actual, &err); break;
        case 2: hr = s()->RAWWriteNVRAM(session, c.start, c.count, buf.data(), &actual, &err); break;
        default: hr = s()->RAWReadNVRAM(session, c.start, c.count, buf.data(), &actual, &err); break;
      }
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_EQ(err, static_cast<DWORD>(SERR_INVALID_PARAMETER));
      EXPECT_EQ(actual, 0u);
    }
  }
  // Not even a status poll is sent: the range is checked first.
  EXPECT_TRUE(Dev().Exchanges().empty());
  EXPECT_EQ(buf, std::vector<BYTE>(16, 0x11));

  // A start that wraps onto a valid address reaches it.
  DWORD actual = 0;
  // The low 16 bits of 0x10005 are 5, so the two bytes land at 5 and 6.
  ASSERT_EQ(s()->WriteNVRAM(session, 0x10005, 2, buf.data(), &actual, &err), S_OK);
  EXPECT_EQ(Memory(4, 4), (Bytes{kFill, 0x11, 0x11, kFill}));

  // Nothing to move: no transfer.
  Dev().ClearExchanges();
  actual = 0xABCD;
  // A count of 0 succeeds, but the count moved is still written, as 0.
  EXPECT_EQ(s()->ReadNVRAM(session, 10, 0, buf.data(), &actual, &err), S_OK);
  EXPECT_EQ(actual, 0u);
  EXPECT_TRUE(NvramCommands().empty());

  EXPECT_EQ(s()->ReadNVRAM(session, 0, 1, nullptr, &actual, &err), E_POINTER);
  EXPECT_EQ(s()->WriteNVRAM(session, 0, 1, buf.data(), nullptr, &err), E_POINTER);
  EXPECT_EQ(s()->RAWWriteNVRAM(session, 0, 1, buf.data(), &actual, nullptr), E_POINTER);
}

TEST_F(NvramDevice, FailedTransfersReportCommunicationFailure) {
  GetCaps();
  struct Case {
    const char* what;
    // Picks the transfer that fails. The event case names the read, so the call has to stop there,
    // before its write.
    uint8_t op;
    std::function<HRESULT()> call;
  };
  BYTE buf[8] = {};
  DWORD actual = 0xABCD;
  DWORD value = 0;
  std::u16string text = u"abc";
  LPWSTR got = nullptr;
  const Case cases[] = {
      {"raw write", fenro::sim::kOpWrite, [&] { return s()->WriteNVRAM(session, 0, 8, buf, &actual, &err); }},
      {"raw read", fenro::sim::kOpRead, [&] { return s()->RAWReadNVRAM(session, 0, 8, buf, &actual, &err); }},
      {"value read", fenro::sim::kOpRead, [&] { return s()->GetNVRAMValue(session, 1, &value, &err); }},
      {"value write", fenro::sim::kOpWrite, [&] { return s()->SetNVRAMValue(session, 1, 5, &err); }},
      {"event read", fenro::sim::kOpRead,
       [&] { return s()->SetNVRAMValue(session, NVRAM_VALUE_ROLLER_REPLACE_EVENT, 0, &err); }},
      {"text read", fenro::sim::kOpRead, [&] { return s()->GetNVRAMString(session, 1, &got, &err); }},
      {"text write", fenro::sim::kOpWrite, [&] { return s()->SetNVRAMString(session, 1, text.data(), &err); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dev().AddFault({fenro::sim::FaultKind::kDeviceError, 0x101, 1, c.op, kWireNVRAM});
    // Set again in each round, because the raw calls must report 0 bytes moved when the transfer
    // fails.
    actual = 0xABCD;
    EXPECT_EQ(c.call(), E_FAIL);
    EXPECT_EQ(err, static_cast<DWORD>(SERR_SCANNER_COMMUNICATION_FAILED));
    // True when the name starts with "raw"; the other calls do not touch actual.
    if (std::string(c.what).rfind("raw", 0) == 0) {
      EXPECT_EQ(actual, 0u);
    }
    Dev().ClearFaults();
  }
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(HasInOrder(Log(), {"## QDR : dwLastErr = 0x1012 ", "## QDR : @@ FALSE @@ "}));
  // The raw write and the scan count both aim at offset 0, so this shows that neither failed write
  // changed the memory.
  EXPECT_EQ(Memory(0, 8), Bytes(8, kFill));
}

TEST_F(NvramDevice, AFailedAssetClearStillWritesTheText) {
  // The fault strikes once, so it takes the clearing write and lets the write of the text through.
  Dev().AddFault({fenro::sim::FaultKind::kDeviceError, 0x101, 1, fenro::sim::kOpWrite, kWireNVRAM});
  std::u16string text = u"tag";
  EXPECT_EQ(s()->SetNVRAMString(session, NVRAM_STRING_ASSET, text.data(), &err), E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_SCANNER_COMMUNICATION_FAILED));
  // The byte after the terminator still holds the fill, proof that the clearing did not happen.
  // The caller gets an error although the new text is in place.
  EXPECT_EQ(Memory(160, 5), (Bytes{'t', 'a', 'g', 0, kFill}));
  EXPECT_EQ(NvramCommands().size(), 2u);
}

TEST_F(NvramDevice, EveryMethodNeedsTheLock) {
  ASSERT_EQ(s()->UnlockScanner(session, &err), S_OK);
  BYTE buf[4] = {};
  DWORD actual = 0, value = 0;
  std::u16string text = u"x";
  LPWSTR got = nullptr;
  NVRAM_CAPABILITIES nc{};
  NVRAMWrapper_CAPABILITIES wc{};
  // The arguments are otherwise usable, so the lock alone decides. SetNVRAMValue is called without
  // GetCaps and must still report the missing lock, which means that the lock is checked before
  // the capabilities.
  const std::function<HRESULT()> calls[] = {
      [&] { return s()->GetNVRAMCapabilities(session, &nc, &err); },
      [&] { return s()->WriteNVRAM(session, 0, 4, buf, &actual, &err); },
      [&] { return s()->ReadNVRAM(session, 0, 4, buf, &actual, &err); },
      [&] { return s()->GetNVRAMWrapperCapabilities(session, &wc, &err); },
      [&] { return s()->GetNVRAMValue(session, 1, &value, &err); },
      [&] { return s()->SetNVRAMValue(session, 1, 1, &err); },
      [&] { return s()->GetNVRAMString(session, 1, &got, &err); },
      [&] { return s()->SetNVRAMString(session, 1, text.data(), &err); },
      [&] { return s()->RAWWriteNVRAM(session, 0, 4, buf, &actual, &err); },
      [&] { return s()->RAWReadNVRAM(session, 0, 4, buf, &actual, &err); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    err = 0;
    EXPECT_EQ(calls[i](), E_FAIL);
    EXPECT_EQ(err, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  }
  EXPECT_TRUE(Dev().Exchanges().empty());
  // Locked again so that the fixture's destructor finds a lock to release.
  EXPECT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 5000, &err), S_OK);
}

// ---- the busy poll, with a scripted device ---------------------------------------------

class NvramScripted : public ::testing::Test {
 protected:
  struct Sent {
    BYTE op, dtc;
    WORD dtq;
    DWORD length;
  };
  // The defaults describe a device that is ready and without an error.
  struct Reply {
    DWORD lastErr = 0;
    BYTE fwInfo = 0;
  };
  NvramScripted() {
    env.EnableFileLog();
    scanner = std::make_unique<Scanner>();
    WideName none("");
    EXPECT_EQ(s()->OpenScannerSession(none.get(), 1, &session, &err), S_OK);
    EXPECT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 0, &err), S_OK);
    // Takes the place of the device: it records the command, then answers it. Status requests use
    // up the queue in order; once it is empty the default reply applies, so the poll comes to an
    // end. NVRAM requests fill the caller's buffer with 0x42 unless an error is set.
    s()->SetRequestHookForTest([this](QDR_VndCmd* c, void*, void* r, QDR_ImgStatus* st) {
      sent.push_back({c->byOP, c->byDTC, c->wDTQ, c->dwDataLength});
      Reply a;
      if (c->byDTC == QDRC_DEVICE_STATUS && !polls.empty()) {
        a = polls.front();
        polls.pop_front();
      } else if (c->byDTC == QDRC_NVRAM) {
        a.lastErr = nvramErr;
        if (r != nullptr && a.lastErr == 0) std::memset(r, 0x42, c->dwDataLength);
      }
      *st = QDR_ImgStatus{};
      st->dwLastErr = a.lastErr;
      st->byFWInfo = a.fwInfo;
      return a.lastErr == 0 ? TRUE : FALSE;
    });
  }
  // The hook uses this object's members. The session is closed here, in the destructor body, while
  // sent and polls still exist; as members they are destroyed before scanner.
  ~NvramScripted() override {
    s()->UnlockScanner(session, &err);
    s()->CloseScannerSession(session, &err);
  }
  CScanner* s() { return scanner->get(); }

  Env env{0.0001};
  std::unique_ptr<Scanner> scanner;
  DWORD session = 0;
  DWORD err = 0;
  std::vector<Sent> sent;
  std::deque<Reply> polls;
  DWORD nvramErr = 0;
};

TEST_F(NvramScripted, ValueReadsPollQuietlyAndOthersTraceTheFirmwareState) {
  // A firmware state of 3 makes the caller ask again and 0 ends the poll: three status requests,
  // then the transfer, hence four commands below.
  polls = {{0, 3}, {0, 3}, {0, 0}};
  DWORD value = 0;
  ASSERT_EQ(s()->GetNVRAMValue(session, NVRAM_VALUE_ERROR1, &value, &err), S_OK);
  EXPECT_EQ(value, 0x42u);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].dtc, QDRC_NVRAM);
  auto log = LogLines(env.LogPath());
  EXPECT_TRUE(HasInOrder(log, {"IqyDeviceStatus <0>", "IqyDeviceStatus <1>", "IqyDeviceStatus <2>",
                               "## QDR : ==> GetNVRAM Error 1"}));
  // Has to stand before the raw read below, which does trace the state and would add such a line
  // to the same log.
  EXPECT_FALSE(HasLine(log, "byFWInfo"));

  polls = {{0, 3}, {0, 0}};
  BYTE buf[2];
  DWORD actual = 0;
  ASSERT_EQ(s()->ReadNVRAM(session, 0, 2, buf, &actual, &err), S_OK);
  EXPECT_TRUE(HasLine(LogLines(env.LogPath()), "## QDR : byFWInfo = 0x03 "));
}

TEST_F(NvramScripted, ADeviceErrorInThePollFailsTheCallButTheTransferStillRuns) {
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  };
  DWORD value = 0, actual = 0;
  BYTE buf[4] = {};
  // A stale pointer that a failed text read must not leave behind.
  LPWSTR got = reinterpret_cast<LPWSTR>(buf);
  const Case cases[] = {
      {"value read", [&] { return s()->GetNVRAMValue(session, NVRAM_VALUE_SCAN_COUNT, &value, &err); }},
      {"raw read", [&] { return s()->ReadNVRAM(session, 0, 4, buf, &actual, &err); }},
      {"text read", [&] { return s()->GetNVRAMString(session, NVRAM_STRING_UUID, &got, &err); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    // A single reply is enough: an error ends the poll at once, so one status request and one
    // transfer are expected.
    polls = {{0x1010, 0}};
    EXPECT_EQ(c.call(), E_FAIL);
    // The failure shows in the HRESULT alone; the error code stays 0, so a caller that looks just
    // at the code would miss it.
    EXPECT_EQ(err, 0u);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].dtc, QDRC_NVRAM);
  }
  // The transfer ran in spite of the failed poll, and its data and count were handed over.
  EXPECT_EQ(value, 0x42424242u);
  EXPECT_EQ(actual, 4u);
  // The text's bytes arrived as well, but the pointer is cleared rather than set, so there is
  // nothing to free.
  EXPECT_EQ(got, nullptr);
}

}  // namespace
