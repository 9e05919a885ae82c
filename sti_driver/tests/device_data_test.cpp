// The device's registry data: what is read (and refused), the capability publication with its
// once-only rule, the panel language and the instant-lamp preference.
#include <map>
#include <string>

#include "sti_driver/tests/sti_test_support.h"

namespace stitest {
namespace {

// These tests write device values into a registry key, run a driver against the scripted scanner
// in m_fake, and then compare registry, log and recorded calls. Most are tables of cases sharing
// one fixture, so each case clears the device key, and the fake where it is used, before setting
// its own values. RunOnce covers tests that need a complete initialisation; others call the
// reading methods directly and query the driver before releasing it. Published collects the
// capability values for comparison as text.
class DeviceData : public DriverTest {
 protected:
  // Initialises a driver on the scripted scanner and releases it.
  HRESULT RunOnce(const std::u16string& port = u"\\\\.\\usbscan0") {
    // The control object lives on this frame and the driver is released before it goes, so the
    // driver can use it throughout the run.
    DeviceControl control(port);
    CFenroUsd* driver = NewDriver();
    const HRESULT hr = driver->Initialize(&control, 0, m_deviceKey);
    driver->Release();
    return hr;
  }
  std::map<std::string, std::string> Published() {
    std::map<std::string, std::string> out;
    for (const char* name : {"ModelString", "ExactModelString"}) {
      std::string s;
      // Values that are absent stay out of the map, so a missing value and a stored 0 compare as
      // different.
      if (DataString(name, &s)) out[name] = s;
    }
    for (const char* name :
         {"HWCompressionTypesSupported", "HWCompressionTypeDefault", "HWMaxPixelDepth", "HWLegalConfigSupported",
          "HWExtendedLampSupported", "ADFSupported", "GRUSupported", "ADFDuplexSupported", "HasADFDuplexSwitch",
          "HW6ColorScanCapableGlass", "HW6ColorScanCapableGRU", "HWDustAndScratchRemovalCapable", "HasScanButton",
          "LoadSettingsOnce"}) {
      DWORD v = 0;
      if (DataDword(name, &v)) out[name] = std::to_string(v);
    }
    return out;
  }
};

// Offers every optional interface the cases use and gives the fields distinct values, so that a
// result taken from the wrong record shows up. Cases that need less start from this script and
// remove parts.
void ScriptFullScanner(FakeScannerState& s) {
  s.offered = {"IButton", "IADF", "IADF2", "IADF3", "ICompression", "IControlPanel", "ILampTimer", "IGRUAdapter",
               "IHWProperty"};
  std::memcpy(s.caps.byModelNumber, "QX-9", 5);
  s.caps.wLampWarmupTime = 0;
  s.caps.dwMaximumHeight = 3000;
  s.caps.dwScanModesSupported = 0x8 | 0x1;
  // The expected depth is 16: the largest entry before the first zero. The 99 behind the zero must
  // not become the result.
  const BYTE bits[8] = {8, 16, 12, 0, 99, 0, 0, 0};
  std::memcpy(s.caps.byColorBitsPerChannel, bits, 8);
  // The feeder is scripted with a height of 4200 and the glass with 3000. The bare case turns this
  // round, with 4200 on the glass and no feeder, and expects HWLegalConfigSupported to be 1 as
  // well.
  s.adf.dwMaximumHeight = 4200;
  s.adf3.dwADFOptionsSupported = 0x187;
  s.adf3.byHasHWDuplexToggle = 1;
  s.adf2.dwADFOptionsSupported = 0;
  s.compression.dwTypesOfCompression = 5;
  s.compression.dwDefaultCompressionType = 4;
  // With destination entries on the panel HasScanButton is expected to be 2; the bare case, which
  // offers no panel, expects 1.
  s.panel.dwDestinationListEntries = 3;
  s.gru.dwScanModesSupported = 0x8;
  s.gru.dwProcessingSupported = 0x10;
  // The first number is the property's value and the second its status. Status 0 lets 3 and 5
  // through to ADFSupported and GRUSupported.
  s.propValues[u"ADF"] = {3, 0};
  s.propValues[u"QFV"] = {5, 0};
  s.propStrings[u"Exact Model String"] = {u"QX-9 Exact", 0};
}

// Runs a full initialisation per case and compares the complete set of published values. The first
// two cases differ in the connection kind alone, 1 against 5, and so show that dust removal
// depends on it even when the adapter reports the ability.
TEST_F(DeviceData, CapabilitiesArePublishedFromWhatTheObjectOffers) {
  Watchdog watchdog;
  struct Case {
    const char* what;
    std::function<void(FakeScannerState&)> script;
    WORD ioType;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"every interface",
       ScriptFullScanner,
       1,
       {{"ModelString", "QX-9"},
        {"ExactModelString", "QX-9 Exact"},
        {"HWCompressionTypesSupported", "5"},
        {"HWCompressionTypeDefault", "4"},
        {"HWMaxPixelDepth", "16"},
        {"HWLegalConfigSupported", "1"},
        {"HWExtendedLampSupported", "1"},
        {"ADFSupported", "3"},
        {"GRUSupported", "5"},
        {"ADFDuplexSupported", "1"},
        {"HasADFDuplexSwitch", "1"},
        {"HW6ColorScanCapableGlass", "1"},
        {"HW6ColorScanCapableGRU", "1"},
        {"HWDustAndScratchRemovalCapable", "1"},
        {"HasScanButton", "2"},
        {"LoadSettingsOnce", "2"}}},
      {"a network device has no dust removal",
       ScriptFullScanner,
       5,
       {{"ModelString", "QX-9"},
        {"ExactModelString", "QX-9 Exact"},
        {"HWCompressionTypesSupported", "5"},
        {"HWCompressionTypeDefault", "4"},
        {"HWMaxPixelDepth", "16"},
        {"HWLegalConfigSupported", "1"},
        {"HWExtendedLampSupported", "1"},
        {"ADFSupported", "3"},
        {"GRUSupported", "5"},
        {"ADFDuplexSupported", "1"},
        {"HasADFDuplexSwitch", "1"},
        {"HW6ColorScanCapableGlass", "1"},
        {"HW6ColorScanCapableGRU", "1"},
        {"HWDustAndScratchRemovalCapable", "0"},
        {"HasScanButton", "2"},
        {"LoadSettingsOnce", "2"}}},
      {"properties the object does not know keep the defaults; duplex from the older feeder record",
       [](FakeScannerState& s) {
         ScriptFullScanner(s);
         s.offered.erase("IADF3");
         // Without IADF3 the duplex answer has to come from bit 0x1 of the older record. That
         // interface also carried the duplex toggle, so HasADFDuplexSwitch drops to 0.
         s.adf2.dwADFOptionsSupported = 0x1;
         // A status of 14 makes the value 7 count for nothing, so ADFSupported falls back to 1.
         // Erasing QFV has the same effect on GRUSupported, and the refused model string leaves
         // ExactModelString equal to ModelString.
         s.propValues[u"ADF"] = {7, 14};
         s.propValues.erase(u"QFV");
         s.propStrings[u"Exact Model String"] = {u"ignored", 14};
       },
       1,
       {{"ModelString", "QX-9"},
        {"ExactModelString", "QX-9"},
        {"HWCompressionTypesSupported", "5"},
        {"HWCompressionTypeDefault", "4"},
        {"HWMaxPixelDepth", "16"},
        {"HWLegalConfigSupported", "1"},
        {"HWExtendedLampSupported", "1"},
        {"ADFSupported", "1"},
        {"GRUSupported", "1"},
        {"ADFDuplexSupported", "1"},
        {"HasADFDuplexSwitch", "0"},
        {"HW6ColorScanCapableGlass", "1"},
        {"HW6ColorScanCapableGRU", "1"},
        {"HWDustAndScratchRemovalCapable", "1"},
        {"HasScanButton", "2"},
        {"LoadSettingsOnce", "2"}}},
      {"nothing but the scanner",
       [](FakeScannerState& s) {
         s.offered = {"IButton"};
         // All sixteen bytes are letters, so a plain string read would run past the field. The
         // expected text keeps the first fifteen, ending in O.
         std::memcpy(s.caps.byModelNumber, "ABCDEFGHIJKLMNOP", 16);  // no terminator
         s.caps.wLampWarmupTime = 30;
         s.caps.dwMaximumHeight = 4200;
         // The leading 1 shows that the depth is the largest entry and not the first: the expected
         // value is 8.
         const BYTE bits[8] = {1, 8, 8, 8, 8, 8, 8, 8};
         std::memcpy(s.caps.byColorBitsPerChannel, bits, 8);
       },
       1,
       {{"ModelString", "ABCDEFGHIJKLMNO"},
        {"ExactModelString", "ABCDEFGHIJKLMNO"},
        {"HWCompressionTypesSupported", "0"},
        {"HWCompressionTypeDefault", "0"},
        {"HWMaxPixelDepth", "8"},
        {"HWLegalConfigSupported", "1"},
        {"HWExtendedLampSupported", "0"},
        {"ADFSupported", "0"},
        {"GRUSupported", "0"},
        {"ADFDuplexSupported", "0"},
        {"HasADFDuplexSwitch", "0"},
        {"HW6ColorScanCapableGlass", "0"},
        {"HW6ColorScanCapableGRU", "0"},
        {"HWDustAndScratchRemovalCapable", "0"},
        {"HasScanButton", "1"},
        {"LoadSettingsOnce", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_fake->Reset();
    c.script(*m_fake);
    // Clearing the key matters here because the previous case left LoadSettingsOnce at 2, which
    // would suppress this publication.
    RegDeleteTreeA(m_deviceKey, nullptr);
    // The stored model "Q" differs from every scripted model, so the comparison also proves that
    // publication overwrites it.
    Device({Str("DeviceData", "FenroCLSID", kFakeClsidText), Num("DeviceData", "FenroIOType", c.ioType),
            Str("DeviceData", "ModelString", "Q"), Str("DeviceData", "NetworkDeviceID", "net-1")});
    DeviceControl control(u"\\\\.\\usbscan0");
    CFenroUsd* driver = NewDriver();
    ASSERT_EQ(driver->Initialize(&control, 0, m_deviceKey), S_OK);
    // The lamp flag is held by the driver and not in the registry, so it is checked before the
    // release. A warm-up time of 0 means TRUE; the bare case uses 30 and expects FALSE.
    EXPECT_EQ(driver->GetLampOnAtButton(), m_fake->caps.wLampWarmupTime == 0 ? TRUE : FALSE);
    driver->Release();
    EXPECT_EQ(Published(), c.expected);
  }
}

// LoadSettingsOnce steers the publication: absent or 1 means publish and then store 2, 2 means
// skip, and 0 means publish on every load and stay 0. If the scanner cannot be locked, nothing is
// published and the value stays 1, so a later load can still do it.
TEST_F(DeviceData, PublicationHappensOnceUnlessTheDataSayEveryTime) {
  Watchdog watchdog;
  struct Case {
    const char* what;
    std::vector<Value> values;
    HRESULT lock;
    int runs;
    bool published;
    std::string loadSettingsOnce;  // value after the runs; "" absent
    // Counts reads over all runs of the case: two runs from a fresh key read once, while three
    // runs with the value 0 read three times.
    int capabilityReads;
  };
  const Case cases[] = {
      {"first load", {}, S_OK, 2, true, "2", 1},
      {"stored already", {Num("DeviceData", "LoadSettingsOnce", 2)}, S_OK, 2, false, "2", 0},
      {"every time", {Num("DeviceData", "LoadSettingsOnce", 0)}, S_OK, 3, true, "0", 3},
      {"lock held elsewhere", {Num("DeviceData", "LoadSettingsOnce", 1)}, HRESULT_LOCK_VIOLATION, 2, false, "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_fake->Reset();
    m_fake->lockResult = c.lock;
    std::memcpy(m_fake->caps.byModelNumber, "QX-9", 5);
    RegDeleteTreeA(m_deviceKey, nullptr);
    Device(BasicDevice());
    Device(c.values);
    // The key is kept between runs while each run has a new driver, so what one load stored
    // decides what the next one does.
    for (int i = 0; i < c.runs; ++i) ASSERT_EQ(RunOnce(), S_OK);
    std::map<std::string, std::string> published = Published();
    const std::string once = published.count("LoadSettingsOnce") ? published["LoadSettingsOnce"] : "";
    // The flag has its own comparison and the model may be in the key beforehand, so both are
    // taken out before asking whether anything was published.
    published.erase("LoadSettingsOnce");
    published.erase("ModelString");
    EXPECT_EQ(!published.empty(), c.published);
    EXPECT_EQ(once, c.loadSettingsOnce);
    EXPECT_EQ(m_fake->Count("GetScannerCapabilities"), c.capabilityReads);
  }
  EXPECT_TRUE(LogHas("Device: \\\\.\\usbscan0, settings done"));
}

TEST_F(DeviceData, ThePanelLanguageIsSetWhenThePanelHasIt) {
  Watchdog watchdog;
  struct Case {
    const char* lang;  // null: absent
    DWORD supportedValues;
    DWORD languages;
    int calls;
    DWORD value;
    bool notSupported;
  };
  const Case cases[] = {
      {"7", 0x80, 0x40, 1, 0x40, false}, {"7", 0xF2, 0x3F, 1, 0, true}, {"33", 0x80, 0xFFFFFFFF, 1, 0, false},
      {"-1", 0x80, 0xFFFFFFFF, 1, 0, false}, {nullptr, 0x80, 0x7F, 1, 0, false}, {"1", 0x80, 0x7F, 1, 1, false},
      {"32", 0x80, 0x80000000, 1, 0x80000000, false}, {"x3", 0x80, 0x7F, 1, 0, false},
      // Read as a decimal number: blanks before it, anything after it.
      {"7 ", 0x80, 0x40, 1, 0x40, false}, {" 5x", 0x80, 0x10, 1, 0x10, false},
      {"99999999999", 0x80, 0xFFFFFFFF, 1, 0, false},
      {"3", 0x7F, 0x7F, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "(absent)");
    m_fake->Reset();
    m_fake->offered = {"IButton", "IControlPanel"};
    m_fake->panel.dwSupportedValues = c.supportedValues;
    m_fake->panel.dwSupportedLCDlanguages = c.languages;
    RegDeleteTreeA(m_deviceKey, nullptr);
    Device(BasicDevice());
    if (c.lang != nullptr) Device({Str("DeviceData", "InstalledOSLang", c.lang)});
    const std::string before = LogText();
    ASSERT_EQ(RunOnce(), S_OK);
    int calls = 0;
    for (const FakeCall& call : m_fake->Calls()) {
      if (call.name != "SetControlPanelValue") continue;
      ++calls;
      EXPECT_EQ(call.args[1], 128u);
      EXPECT_EQ(call.args[2], c.value);
    }
    EXPECT_EQ(calls, c.calls);
    const std::string log = LogText().substr(before.size());
    EXPECT_EQ(log.find("NOT supported by LCD") != std::string::npos, c.notSupported);
  }
  // The panel's string table is loaded only when the object has one.
  for (BYTE has : {0, 1}) {
    m_fake->Reset();
    m_fake->offered = {"IButton", "IStringTable"};
    m_fake->strings.byHasStringTable = has;
    RegDeleteTreeA(m_deviceKey, nullptr);
    Device(BasicDevice());
    ASSERT_EQ(RunOnce(), S_OK);
    EXPECT_EQ(m_fake->Count("LoadDefaultStringTable"), has);
  }
}

// The preference is looked up in two places under HKEY_LOCAL_MACHINE, sent to the lamp interface
// and then recorded in the device key. A record already there stops a second sending, and a case
// that sends nothing must not create one, so that a later load can still try.
TEST_F(DeviceData, TheInstantLampPreferenceIsSentOnce) {
  Watchdog watchdog;
  // The last parts of this path follow the device's DriverDesc, so the key can be found only when
  // a description is stored.
  const std::string first = "Software\\Corvane\\Pictora\\Lumo Settings\\Defaults\\Fenro Q520\\ScanPreferencesDefaults";
  // This path ends in the InstallCLSID value written below. In the case with 250 letters as
  // description the preference sits here, which shows that an unusable first key does not stop the
  // search.
  const std::string second = "Software\\Corvane\\Orvella\\{INSTALL-1}";
  struct Case {
    const char* what;
    std::vector<Value> device;
    std::vector<std::pair<std::string, std::string>> prefs;  // key under HKLM, InstantLampWarmUp text
    HRESULT lock;
    bool offered;
    int sent;
    BYTE state;
    // In the case "sent before" the record stays 0 although the preference says 1, so an existing
    // record is not overwritten.
    const char* recorded;  // device key value afterwards; null absent
  };
  const Case cases[] = {
      {"on, from the first key", {Str("", "DriverDesc", "Fenro Q520")}, {{first, "1"}}, S_OK, true, 1, 1, "1"},
      {"off, from the second key", {Str("", "DriverDesc", "Fenro Q520")}, {{second, "0"}}, S_OK, true, 1, 0, "0"},
      {"no description", {}, {{first, "1"}}, S_OK, true, 0, 0, nullptr},
      {"no preference anywhere", {Str("", "DriverDesc", "Fenro Q520")}, {}, S_OK, true, 0, 0, nullptr},
      {"sent before", {Str("", "DriverDesc", "Fenro Q520"), Num("", "InstantLampWarmUp", 0)}, {{first, "1"}}, S_OK,
       true, 0, 0, "0"},
      {"lock held elsewhere", {Str("", "DriverDesc", "Fenro Q520")}, {{first, "1"}}, HRESULT_LOCK_VIOLATION, true, 0,
       0, nullptr},
      {"no lamp interface", {Str("", "DriverDesc", "Fenro Q520")}, {{first, "1"}}, S_OK, false, 0, 0, nullptr},
      {"an over-long description", {Str("", "DriverDesc", std::string(250, 'd'))}, {{second, "1"}}, S_OK, true, 1, 1,
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_fake->Reset();
    m_fake->lockResult = c.lock;
    if (c.offered) m_fake->offered.insert("ILampInstantWarmup");
    RegDeleteTreeA(m_deviceKey, nullptr);
    // The preference keys lie outside the device key and survive its deletion; left in place, they
    // would give the next case a preference it does not declare.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Corvane\\Pictora");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Corvane\\Orvella\\{INSTALL-1}");
    Device(BasicDevice());
    // The value 2 marks the capabilities as stored already, so this initialisation skips their
    // publication and the test isolates the lamp preference.
    Device({Str("DeviceData", "InstallCLSID", "{INSTALL-1}"), Num("DeviceData", "LoadSettingsOnce", 2)});
    Device(c.device);
    for (const auto& [key, text] : c.prefs) WriteValue(HKEY_LOCAL_MACHINE, Str(key, "InstantLampWarmUp", text));
    ASSERT_EQ(RunOnce(), S_OK);
    EXPECT_EQ(m_fake->Count("SetLampInstantWarmupState"), c.sent);
    for (const FakeCall& call : m_fake->Calls()) {
      if (call.name == "SetLampInstantWarmupState") {
        // Argument 1 is the state passed to the scanner: the preference text "0" or "1" turned
        // into a number.
        EXPECT_EQ(call.args[1], c.state);
      }
    }
    DWORD v = 0, type = 0, size = 4;
    const bool present =
        RegQueryValueExA(m_deviceKey, "InstantLampWarmUp", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) == 0;
    EXPECT_EQ(present, c.recorded != nullptr);
    // Type and value are compared only after a successful read, since v would otherwise still hold
    // its initial 0.
    if (present && c.recorded != nullptr) {
      EXPECT_EQ(type, REG_DWORD);
      EXPECT_EQ(std::to_string(v), c.recorded);
    }
  }
}

TEST_F(DeviceData, ValuesAreReadWithTheirDefaultsAndBadOnesAreRefusedClearly) {
  struct Case {
    const char* what;
    std::vector<Value> values;
    std::function<void(CFenroUsd&)> check;
    const char* logged;  // a message the reading must leave; null: none asked
  };
  const Case cases[] = {
      {"pipe names prefixed",
       {Str("DeviceData", "NamedPipe", "MyReader"), Str("DeviceData", "NamedPipe2", "Second.2"),
        Str("DeviceData", "RKQpipe", "rkq_reader")},
       [](CFenroUsd& d) {
         EXPECT_STREQ(d.GetPipeName(0), "\\\\.\\pipe\\MyReader");
         EXPECT_STREQ(d.GetPipeName(1), "\\\\.\\pipe\\Second.2");
         EXPECT_STREQ(d.GetPipeName(2), "\\\\.\\pipe\\rkq_reader");
       },
       "Using NamedPipe \\\\.\\pipe\\MyReader"},
      {"no pipes: the default display reader only", {},
       [](CFenroUsd& d) {
         EXPECT_STREQ(d.GetPipeName(0), "\\\\.\\pipe\\FNOVLCDReader");
         EXPECT_STREQ(d.GetPipeName(1), "");
         EXPECT_STREQ(d.GetPipeName(2), "");
       },
       "GatherDeviceData: No NamedPipe2 found in registry. No default."},
      {"a pipe name that leaves the pipe folder",
       {Str("DeviceData", "NamedPipe", "..\\..\\tmp\\x"), Str("DeviceData", "RKQpipe", "a/b")},
       [](CFenroUsd& d) {
         EXPECT_STREQ(d.GetPipeName(0), "");
         EXPECT_STREQ(d.GetPipeName(2), "");
       },
       "is not a plain pipe name"},
      {"a pipe name too long for the prefix", {Str("DeviceData", "NamedPipe2", std::string(251, 'p'))},
       [](CFenroUsd& d) { EXPECT_STREQ(d.GetPipeName(1), ""); }, "is not a plain pipe name"},
      {"a pipe name longer than the buffer", {Str("DeviceData", "NamedPipe", std::string(400, 'p'))},
       [](CFenroUsd& d) { EXPECT_STREQ(d.GetPipeName(0), "\\\\.\\pipe\\FNOVLCDReader"); },
       "Registry value NamedPipe is longer than 259 bytes; default kept"},
      {"a pipe name that is a number", {Num("DeviceData", "NamedPipe", 7)},
       [](CFenroUsd& d) { EXPECT_STREQ(d.GetPipeName(0), "\\\\.\\pipe\\FNOVLCDReader"); },
       "Registry value NamedPipe is not a string (type 4); default kept"},
      {"connection kind and model both survive",
       {Num("DeviceData", "FenroIOType", 1), Str("DeviceData", "ModelString", "Q520RX")},
       [](CFenroUsd& d) {
         EXPECT_EQ(d.GetIOType(), 1);
         EXPECT_STREQ(d.GetModel(), "Q520RX");
       },
       nullptr},
      {"a model that fills sixteen bytes", {Str("DeviceData", "ModelString", "ABCDEFGHIJKLMNOP")},
       [](CFenroUsd& d) { EXPECT_STREQ(d.GetModel(), ""); },
       "GatherDeviceData: No ModelString found in registry (may be 1st time driver load)"},
      {"a connection kind that is text", {Raw("DeviceData", "FenroIOType", REG_SZ, std::string("1\0\0", 4))},
       [](CFenroUsd& d) { EXPECT_EQ(d.GetIOType(), 0); }, "GatherDeviceData:  FenroIOType not set by .INF"},
      {"a number of two bytes", {Raw("DeviceData", "LoadSettingsOnce", REG_BINARY, std::string("\2\0", 2))},
       [](CFenroUsd& d) { EXPECT_EQ(d.GetLoadSettingsOnce(), 1u); },
       "Registry value LoadSettingsOnce is not a 4-byte number (type 3, 2 bytes); default kept"},
      {"a huge interrupt block", {Num("DeviceData", "InterruptBlockSize", 100000)},
       [](CFenroUsd& d) { EXPECT_EQ(d.GetInterruptBlockSize(), kMaxInterruptBlockSize); },
       "Interrupt Block Size 100000 is too large, 4096 is used"},
      {"masks", {Num("DeviceData", "VLCDmask", 0), Num("DeviceData", "RKQmask", 0x40)},
       [](CFenroUsd& d) {
         EXPECT_TRUE(d.HasDisplayMask());
         EXPECT_TRUE(d.HasDeviceManagementMask());
       },
       "RKQ mask specified, value = 40"},
      {"no masks", {},
       [](CFenroUsd& d) {
         EXPECT_FALSE(d.HasDisplayMask());
         EXPECT_FALSE(d.HasDeviceManagementMask());
       },
       nullptr},
      {"a language that is no number", {Str("DeviceData", "InstalledOSLang", "seven")},
       [](CFenroUsd& d) { EXPECT_EQ(d.GetInstalledLanguage(), 0); }, "InstalledOSLang val = 0"},
      {"a language out of range", {Str("DeviceData", "InstalledOSLang", "-3")},
       [](CFenroUsd& d) { EXPECT_EQ(d.GetInstalledLanguage(), 0); },
       "Invalid InstalledOSLang -3 specified, must be between 0 and 32)"},
      {"a language with a trailing blank", {Str("DeviceData", "InstalledOSLang", "7 ")},
       [](CFenroUsd& d) { EXPECT_EQ(d.GetInstalledLanguage(), 7); }, "InstalledOSLang val = 7"},
      {"a language", {Str("DeviceData", "InstalledOSLang", "12")},
       [](CFenroUsd& d) { EXPECT_EQ(d.GetInstalledLanguage(), 12); }, "InstalledOSLang val = 12"},
      {"install path and vendor", {Str("", "Vendor", "Acme"), Str("DeviceData", "FenroDriver", "x.so")},
       [](CFenroUsd& d) {
         EXPECT_EQ(d.GetInstallRegPath(), "Software\\Acme\\Pictora");
         EXPECT_EQ(VendorName(), "Acme");
       },
       nullptr},
      {"install path given", {Str("DeviceData", "InstallRegPath", "Software\\Elsewhere")},
       [](CFenroUsd& d) { EXPECT_EQ(d.GetInstallRegPath(), "Software\\Elsewhere"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeA(m_deviceKey, nullptr);
    Device({Str("DeviceData", "FenroCLSID", kFakeClsidText)});
    Device(c.values);
    CFenroUsd* driver = NewDriver();
    const std::string before = LogText();
    driver->ReadInstallPath(m_deviceKey);
    driver->GatherDeviceData(m_deviceKey);
    c.check(*driver);
    EXPECT_EQ(driver->GetScannerClsid(), CLSID_FakeScanner);
    if (c.logged != nullptr) {
      EXPECT_NE(LogText().substr(before.size()).find(c.logged), std::string::npos);
    }
    driver->Release();
  }
}

// Index, not the order of the subkeys, places an entry: One, Two and Three with 2, 0 and 1 give b,
// c3, a. An index at or above the number of subkeys goes to 0, as 9 does with three entries. An
// unreadable identifier keeps its place as GUID_NULL, so the other indexes still fit.
TEST_F(DeviceData, TheEventTableComesFromTheEventsSubkeys) {
  constexpr GUID a = platform::MakeGuid("AAAAAAAA-0000-0000-0000-000000000001");
  constexpr GUID b = platform::MakeGuid("BBBBBBBB-0000-0000-0000-000000000002");
  constexpr GUID c3 = platform::MakeGuid("CCCCCCCC-0000-0000-0000-000000000003");
  struct Case {
    const char* what;
    DWORD subType;
    std::vector<Value> values;
    std::vector<GUID> events;
    // For the mask sub-type the table runs parallel to the events, with 0 where a subkey has no
    // Mask value; the index cases expect it to stay empty.
    std::vector<DWORD> masks;
  };
  const Case cases[] = {
      {"indexes place the entries", 1,
       {Num("Events\\One", "Index", 2), Str("Events\\One", "GUID", platform::GuidToString(a)),
        Num("Events\\Two", "Index", 0), Str("Events\\Two", "GUID", platform::GuidToString(b)),
        Num("Events\\Three", "Index", 1), Str("Events\\Three", "GUID", platform::GuidToString(c3))},
       {b, c3, a},
       {}},
      {"an index beyond the count lands at 0", 1,
       {Num("Events\\A", "Index", 9), Str("Events\\A", "GUID", platform::GuidToString(a)),
        Num("Events\\B", "Index", 1), Str("Events\\B", "GUID", platform::GuidToString(b)),
        Num("Events\\C", "Index", 2), Str("Events\\C", "GUID", platform::GuidToString(c3))},
       {a, b, c3},
       {}},
      {"a text that is no identifier leaves a null entry", 1,
       {Num("Events\\A", "Index", 0), Str("Events\\A", "GUID", "{nonsense}"), Num("Events\\B", "Index", 1),
        Str("Events\\B", "GUID", platform::GuidToString(b))},
       {GUID_NULL, b},
       {}},
      {"masks for the mask sub-type", 3,
       {Num("Events\\A", "Index", 1), Num("Events\\A", "Mask", 0x30), Str("Events\\A", "GUID", platform::GuidToString(a)),
        Num("Events\\B", "Index", 0), Str("Events\\B", "GUID", platform::GuidToString(b))},
       {b, a},
       {0, 0x30}},
      {"no Events key", 4, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeA(m_deviceKey, nullptr);
    Device(c.values);
    CFenroUsd* driver = NewDriver();
    // The sub-type has to be set before the subkeys are read, since it decides whether masks are
    // collected.
    driver->SetDeviceSubType(c.subType);
    driver->GetButtonGUIDs(m_deviceKey);
    EXPECT_EQ(driver->EventTable(), c.events);
    EXPECT_EQ(driver->MaskTable(), c.masks);
    driver->Release();
  }
}

// While another program holds the scanner, initialisation must still succeed and leave the panel
// untouched. The free case is the control: with the same settings it sets the language once.
TEST_F(DeviceData, AScannerHeldElsewhereNeverHoldsTheFirstLoadForever) {
  Watchdog watchdog;
  struct Case {
    const char* what;
    HRESULT lock;
    bool panelSet;
  };
  const Case cases[] = {
      {"scanner free: capabilities, then the panel", S_OK, true},
      {"scanner taken: both wait for the next initialisation", HRESULT_LOCK_VIOLATION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_fake->Reset();
    m_fake->lockResult = c.lock;
    m_fake->offered = {"IButton", "IControlPanel"};
    m_fake->panel.dwSupportedValues = 0x80;
    m_fake->panel.dwSupportedLCDlanguages = 0x7F;
    RegDeleteTreeA(m_deviceKey, nullptr);
    Device(BasicDevice());
    // Language 3 stands for bit 0x4, which lies within the panel's set 0x7F, so the lock result
    // alone decides whether the call is made.
    Device({Str("DeviceData", "InstalledOSLang", "3")});
    ASSERT_EQ(RunOnce(), S_OK);
    EXPECT_EQ(m_fake->Count("SetControlPanelValue"), c.panelSet ? 1 : 0);
    // Every lock the first load asks for has a bound.
    for (const FakeCall& call : m_fake->Calls()) {
      if (call.name == "LockScanner") {
        // The argument count is asserted first because the next check reads the third one, the
        // time limit; INFINITE there could block the load for as long as the scanner is held.
        ASSERT_EQ(call.args.size(), 3u);
        EXPECT_NE(call.args[2], INFINITE);
      }
    }
  }
}

}  // namespace
}  // namespace stitest
