// The device's registry data: what the driver reads from the device key, its DeviceData and
// Events subkeys, and what it publishes there from the scanner interface object.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/log_attr.h"
#include "platform/pipe.h"
#include "platform/text.h"
#include "sti_driver/fenro_usd.h"

namespace {

// Moves settings between the device's registry key, the driver object's members and the scanner
// object. Registry reads go through ReadDword and ReadString, which report failure by returning
// false, so a bad value costs only its default and not the load. GatherDeviceData fills members
// that later methods use: the I/O type and LoadSettingsOnce for StoreDeviceCapabilities, the
// language for UpdateNVRAMStrings, the install class for CheckInstantLampOn. ReadInstallPath sets
// the path that CheckInstantLampOn builds on, so both must run before it. Methods that change or
// query the scanner lock it with m_hSession first and release the interfaces they obtained.
constexpr DWORD kInvalidProperty = 14;  // SERR_INVALID_PROPERTY

// REG_EXPAND_SZ is accepted too, but ReadString copies its text as stored: a %variable% in it is
// not expanded.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

LONG WriteDword(HKEY hKey, const char* pszName, DWORD dwValue) {
  return RegSetValueExA(hKey, pszName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof dwValue);
}

// cbValue must count the terminator, because REG_SZ data is stored with it: a three-letter string
// is written with cbValue 4.
LONG WriteString(HKEY hKey, const char* pszName, const char* pszValue, DWORD cbValue) {
  return RegSetValueExA(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszValue), cbValue);
}

std::string Narrow(const WCHAR* s) {
  char buf[MAX_PATH] = {};
  WideToAnsi(buf, s, sizeof buf);
  return buf;
}

}  // namespace

// A number is 4 bytes of REG_DWORD or REG_BINARY; anything else keeps the default, with an
// error for a value that is there but cannot be one.
bool CFenroUsd::ReadDword(HKEY hKey, const char* pszName, DWORD* pdwOut) {
  // The buffer is wider than a DWORD so that an 8-byte value is still read and then refused by the
  // size test. Anything longer comes back as ERROR_MORE_DATA and is refused with the same message.
  BYTE data[8] = {};
  DWORD type = 0, size = sizeof data;
  const LONG rc = RegQueryValueExA(hKey, pszName, nullptr, &type, data, &size);
  // A value that is not there is an ordinary case and is not logged here; the caller decides what
  // its absence means.
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return false;
  if (rc == static_cast<LONG>(ERROR_SUCCESS) && size == 4 && (type == REG_DWORD || type == REG_BINARY)) {
    // This is the only write to *pdwOut, so whatever the caller put there beforehand survives
    // every failure.
    std::memcpy(pdwOut, data, 4);
    return true;
  }
  if (rc == static_cast<LONG>(ERROR_SUCCESS) || rc == static_cast<LONG>(ERROR_MORE_DATA))
    m_pLog->LogFormat(LOGATTR_ERROR, "Registry value %s is not a 4-byte number (type %lu, %lu bytes); default kept",
                      pszName, static_cast<unsigned long>(type), static_cast<unsigned long>(size));
  // Other registry errors also arrive here, without a log line.
  return false;
}

// A string must be a string that fits the buffer with its terminator.
bool CFenroUsd::ReadString(HKEY hKey, const char* pszName, char* pszOut, DWORD cbOut) {
  // Registry strings may be stored without a terminator. The buffer has one zero byte more than
  // the registry is told about, so the text is terminated whatever was stored.
  std::string buf(static_cast<size_t>(cbOut) + 1, '\0');
  DWORD type = 0, size = cbOut;
  const LONG rc = RegQueryValueExA(hKey, pszName, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return false;
  if (rc == static_cast<LONG>(ERROR_MORE_DATA)) {
    m_pLog->LogFormat(LOGATTR_ERROR, "Registry value %s is longer than %lu bytes; default kept", pszName,
                      static_cast<unsigned long>(cbOut - 1));
    return false;
  }
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) return false;
  if (!IsStringType(type)) {
    m_pLog->LogFormat(LOGATTR_ERROR, "Registry value %s is not a string (type %lu); default kept", pszName,
                      static_cast<unsigned long>(type));
    return false;
  }
  // size now holds the number of bytes stored, so the text ends at its first NUL or at the end of
  // the data, whichever comes first.
  const size_t len = strnlen(buf.data(), size);
  // Catches data that fills the buffer without a terminator. With cbOut 4, an unterminated "abc"
  // has length 3 and is taken; an unterminated "abcd" has length 4 and is refused, as its
  // terminator would not fit.
  if (len >= cbOut) {
    m_pLog->LogFormat(LOGATTR_ERROR, "Registry value %s is longer than %lu bytes; default kept", pszName,
                      static_cast<unsigned long>(cbOut - 1));
    return false;
  }
  // pszOut is touched only once all checks have passed, so callers may preset it or clear it
  // themselves after a false return.
  std::memcpy(pszOut, buf.data(), len);
  pszOut[len] = '\0';
  return true;
}

// Returns FALSE only when DeviceData cannot be opened. The vendor is read from the device key
// itself, the install path from its DeviceData subkey.
BOOL CFenroUsd::ReadInstallPath(HKEY hKey) {
  // The defaults stand even when the device has no DeviceData.
  if (m_strInstallRegPath.empty()) m_strInstallRegPath = "Software\\" + VendorName() + "\\Pictora";
  CHKEY data;
  if (RegOpenKeyExA(hKey, "DeviceData", 0, KEY_READ, &data) != static_cast<LONG>(ERROR_SUCCESS)) return FALSE;
  char vendor[MAX_PATH] = {};
  // A missing and an empty Vendor both take the built-in name. This must come before the path is
  // read, because the fallback path below is built from VendorName().
  SetVendorName(ReadString(hKey, "Vendor", vendor, sizeof vendor) && vendor[0] != '\0' ? vendor : "Corvane");
  char path[MAX_PATH] = {};
  if (ReadString(data, "InstallRegPath", path, sizeof path))
    m_strInstallRegPath = path;
  else
    m_strInstallRegPath = "Software\\" + VendorName() + "\\Pictora";
  return TRUE;
}

// pszOut must hold MAX_PATH bytes. It is emptied first, so an empty string afterwards means there
// is no pipe to use. bDefault matters only when the value cannot be read: a name that is read but
// refused leaves the pipe empty even if a default exists.
void CFenroUsd::ReadPipeName(HKEY hKey, const char* pszValue, char* pszOut, bool bDefault) {
  pszOut[0] = '\0';
  char name[MAX_PATH] = {};
  if (!ReadString(hKey, pszValue, name, sizeof name)) {
    if (bDefault) {
      std::strcpy(pszOut, kDefaultPipeName);
      m_pLog->LogFormat("GatherDeviceData: No NamedPipe found in registry, defaulting to %s", pszOut);
    } else {
      m_pLog->LogFormat("GatherDeviceData: No %s found in registry. No default.", pszValue);
    }
    return;
  }
  // Only a plain name stays inside the pipe folder.
  if (!platform::IsValidPipeName(name)) {
    m_pLog->LogFormat(LOGATTR_ERROR, "GatherDeviceData: %s \"%s\" is not a plain pipe name; the pipe is not used",
                      pszValue, name);
    return;
  }
  // A plain name has at most 100 characters, so the prefixed name fits.
  const std::string full = std::string(kPipePrefix) + name;
  // The count includes the terminator and is capped at the size of the output buffer; the next
  // line terminates the string even if the cap were reached.
  std::memcpy(pszOut, full.c_str(), std::min<size_t>(full.size() + 1, MAX_PATH));
  pszOut[MAX_PATH - 1] = '\0';
  m_pLog->LogFormat("Using %s %s", pszValue, pszOut);
}

// If DeviceData cannot be opened, all members keep what they held. Otherwise each value is handled
// on its own, so one that is missing or malformed does not stop those after it.
void CFenroUsd::GatherDeviceData(HKEY hKey) {
  CHRESULT hr("CFenroUsd::GatherDeviceData");
  CHKEY data;
  if (RegOpenKeyExA(hKey, "DeviceData", 0, KEY_READ, &data) != static_cast<LONG>(ERROR_SUCCESS)) return;
  char text[MAX_PATH] = {};

  if (ReadString(data, "FenroCLSID", text, sizeof text)) {
    m_pLog->LogFormat("CLSID of Fenro driver is %s", text);
    WCHAR wide[MAX_PATH] = {};
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide, MAX_PATH);
    // The result is reset to GUID_NULL on failure, so text that does not parse cannot leave an
    // earlier or partial identifier behind.
    if (FAILED(CLSIDFromString(wide, &m_scannerClsid))) {
      m_scannerClsid = GUID_NULL;
      m_pLog->LogFormat(LOGATTR_ERROR, "GatherDeviceData:  FenroCLSID %s is not a class identifier", text);
    }
  } else {
    m_pLog->LogString(LOGATTR_ERROR, "GatherDeviceData:  Unable to obtain FenroCLSID in the registry!!");
  }

  if (ReadString(data, "InstallCLSID", m_szInstallCLSID, sizeof m_szInstallCLSID))
    m_pLog->LogFormat("InstallCLSID is %s", m_szInstallCLSID);
  else
    m_pLog->LogString(LOGATTR_ERROR, "GatherDeviceData:  Unable to obtain InstallCLSID in the registry!!");

  if (!ReadString(data, "ModelString", m_szModel, sizeof m_szModel)) {
    m_szModel[0] = '\0';
    m_pLog->LogString("GatherDeviceData: No ModelString found in registry (may be 1st time driver load)");
  }

  if (!ReadString(data, "FenroDriver", m_szDriverName, sizeof m_szDriverName)) m_szDriverName[0] = '\0';

  // Shared by several reads below. Each uses it only after ReadDword returned true, so a number
  // left by an earlier read is never taken for the next one.
  DWORD value = 0;
  // The range is tested before the cast to WORD: 0x10001 would otherwise be cut to 1 and pass for
  // another I/O type. It becomes DEVICE_IO_UNKNOWN instead.
  if (ReadDword(data, "FenroIOType", &value) && value <= 0xFFFF) {
    m_wIOType = static_cast<WORD>(value);
  } else {
    m_pLog->LogString(LOGATTR_ERROR, "GatherDeviceData:  FenroIOType not set by .INF");
    m_wIOType = DEVICE_IO_UNKNOWN;
  }

  if (!ReadString(data, "NetworkDeviceID", m_szNetworkDeviceID, sizeof m_szNetworkDeviceID)) {
    m_szNetworkDeviceID[0] = '\0';
    m_pLog->LogString("GatherDeviceData: No Net Device ID specified (may not be a network device)");
  }

  // With no usable value the member becomes 1, the state in which StoreDeviceCapabilities writes 2
  // to the registry. A later load then reads 2, and that step is not repeated.
  if (ReadDword(data, "LoadSettingsOnce", &value)) {
    m_dwLoadSettingsOnce = value;
    m_pLog->LogFormat(LOGATTR_MESSAGE, "GatherDeviceData: LoadSettingsOnce in registry %d",
                      static_cast<int>(m_dwLoadSettingsOnce));
  } else {
    m_dwLoadSettingsOnce = 1;
    m_pLog->LogFormat(LOGATTR_MESSAGE, "GatherDeviceData: LoadSettingsOnce not registry (do only once) %d",
                      static_cast<int>(m_dwLoadSettingsOnce));
  }

  // The separate flag tells a mask that is present with value 0 from one that is absent.
  if (ReadDword(data, "VLCDmask", &m_dwVLCDmask)) {
    m_bHasVLCDmask = true;
    m_pLog->LogFormat("VLCD mask specified, value = %lx", static_cast<unsigned long>(m_dwVLCDmask));
  }
  if (ReadDword(data, "RKQmask", &m_dwRKQmask)) {
    m_bHasRKQmask = true;
    m_pLog->LogFormat("RKQ mask specified, value = %lx", static_cast<unsigned long>(m_dwRKQmask));
  }

  // Zero stands for "not specified", so the size is cleared before the read and does not keep a
  // value from an earlier call.
  m_dwInterruptBlockSize = 0;
  if (ReadDword(data, "InterruptBlockSize", &value)) {
    m_pLog->LogFormat("Interrupt Block Size specified, value = %d", static_cast<int>(value));
    // A size above the limit is lowered to the limit, not dropped; the limit itself is accepted
    // unchanged.
    if (value > kMaxInterruptBlockSize) {
      m_pLog->LogFormat(LOGATTR_ERROR, "Interrupt Block Size %lu is too large, %lu is used",
                        static_cast<unsigned long>(value), static_cast<unsigned long>(kMaxInterruptBlockSize));
      value = kMaxInterruptBlockSize;
    }
    m_dwInterruptBlockSize = value;
  }

  // Only the first pipe falls back to a default name; the other two stay empty when the registry
  // does not name them.
  ReadPipeName(data, "NamedPipe", m_szNamedPipe, true);
  ReadPipeName(data, "NamedPipe2", m_szNamedPipe2, false);
  ReadPipeName(data, "RKQpipe", m_szRKQPipe, false);

  m_lInstalledOSLang = 0;
  if (ReadString(data, "InstalledOSLang", text, sizeof text)) {
    // A decimal conversion: leading blanks and a sign, digits up to the first other character
    // (none: 0); a number past the range is held at its end.
    const long lang = std::strtol(text, nullptr, 10);
    // The upper limit is 32 because UpdateNVRAMStrings turns the number into one bit of a 32-bit
    // mask. "7abc" gives 7, while "40" and "-1" are logged and become 0, which selects no
    // language.
    if (lang < 0 || lang > 32) {
      // The clamp serves the log only: long can be wider than the int that %d expects.
      m_pLog->LogFormat("Invalid InstalledOSLang %d specified, must be between 0 and 32)",
                        static_cast<int>(std::clamp<long>(lang, INT32_MIN, INT32_MAX)));
      m_lInstalledOSLang = 0;
    } else {
      m_lInstalledOSLang = static_cast<LONG>(lang);
    }
    m_pLog->LogFormat("InstalledOSLang val = %d", static_cast<int>(m_lInstalledOSLang));
  } else {
    m_pLog->LogString("GatherDeviceData: No InstalledOSLang found in registry.  If needed, English is default.");
  }
}

// Works in two passes over the Events subkeys: the first counts them to size the tables, the
// second places each GUID at the slot its Index names. m_dwDeviceSubType must be set before the
// call, since it decides whether there is a mask table. If Events cannot be opened, the earlier
// tables stay.
void CFenroUsd::GetButtonGUIDs(HKEY hKey) {
  CHRESULT hr("CFenroUsd::GetButtonGUIDs");
  CHKEY events;
  if (RegOpenKeyExA(hKey, "Events", 0, KEY_READ, &events) != static_cast<LONG>(ERROR_SUCCESS)) return;
  char name[MAX_PATH] = {};
  DWORD count = 0;
  {
    // This enumerator has a scope of its own; the second pass uses a new one to go through the
    // subkeys from the start.
    SubKeyEnumerator e(events);
    while (e.Next(name, sizeof name)) ++count;
  }
  if (count > kMaxEventEntries) {
    m_pLog->LogFormat(LOGATTR_ERROR, "GetButtonGUIDs: %lu events, only the first %lu are used",
                      static_cast<unsigned long>(count), static_cast<unsigned long>(kMaxEventEntries));
    count = kMaxEventEntries;
  }
  // Every slot starts as GUID_NULL, so a slot that no subkey fills with a valid GUID reads as
  // unmapped and no mapping from an earlier call remains.
  m_eventTable.assign(count, GUID_NULL);
  // For other subtypes the mask table is emptied, so the loop below must test this flag before it
  // indexes that table.
  const bool masks = m_dwDeviceSubType == DEVICE_SUBTYPE_MASK || m_dwDeviceSubType == DEVICE_SUBTYPE_VALUE;
  if (masks)
    m_maskTable.assign(count, 0);
  else
    m_maskTable.clear();
  m_wEventCount = static_cast<WORD>(count);
  if (count == 0) return;

  SubKeyEnumerator e(events);
  while (e.Next(name, sizeof name)) {
    CHKEY sub;
    if (RegOpenKeyExA(events, name, 0, KEY_READ, &sub) != static_cast<LONG>(ERROR_SUCCESS)) continue;
    DWORD index = 0;
    // Keeps the index inside the tables. With three events 0 to 2 are accepted, and a missing
    // Index or one of 3 or more goes to slot 0. Where subkeys share a slot, the last valid GUID
    // enumerated stands.
    if (!ReadDword(sub, "Index", &index) || index >= count) index = 0;
    char text[MAX_PATH] = {};
    if (ReadString(sub, "GUID", text, sizeof text)) {
      m_pLog->LogFormat("Button %s index %d mapped to CLSID %s", name, static_cast<int>(index), text);
      WCHAR wide[MAX_PATH] = {};
      MultiByteToWideChar(CP_ACP, 0, text, -1, wide, MAX_PATH);
      // Parsed into a local, so a malformed GUID leaves the slot as it was.
      GUID guid = GUID_NULL;
      if (SUCCEEDED(CLSIDFromString(wide, &guid)))
        m_eventTable[index] = guid;
      else
        m_pLog->LogFormat(LOGATTR_ERROR, "GetButtonGUIDs: GUID %s of button %s is not an identifier", text, name);
    }
    if (masks) {
      DWORD mask = 0;
      if (!ReadDword(sub, "Mask", &mask)) mask = 0;
      m_maskTable[index] = mask;
    }
  }
}

// Loading and running a library that the registry names happens only on the old platform,
// which this system never runs on.
BOOL CFenroUsd::RegisterDriverOnWin9x() { return TRUE; }

// Collects everything from the scanner into locals under the lock, then writes it to DeviceData. A
// failed lock, failed basic capabilities or a registry error gives FALSE; an optional interface
// that is absent or fails just leaves its starting value.
BOOL CFenroUsd::StoreDeviceCapabilities(HKEY hKey, IScanner* pScanner) {
  if (pScanner == nullptr) return FALSE;
  // Forces the pointer to null on failure, so the code below can test for an interface by its
  // pointer alone.
  auto query = [pScanner](const IID& iid, auto** pp) {
    *pp = nullptr;
    if (FAILED(pScanner->QueryInterface(iid, reinterpret_cast<void**>(pp)))) *pp = nullptr;
    return *pp != nullptr;
  };
  IADF* pADF = nullptr;
  IADF2* pADF2 = nullptr;
  IADF3* pADF3 = nullptr;
  ICompression* pCompression = nullptr;
  IControlPanel* pPanel = nullptr;
  ILampTimer* pLampTimer = nullptr;
  IGRUAdapter* pGRU = nullptr;
  IHWProperty* pProperty = nullptr;
  query(IID_IADF, &pADF);
  query(IID_IADF2, &pADF2);
  query(IID_IADF3, &pADF3);
  query(IID_ICompression, &pCompression);
  query(IID_IControlPanel, &pPanel);
  query(IID_ILampTimer, &pLampTimer);
  query(IID_IGRUAdapter, &pGRU);
  query(IID_IHWProperty, &pProperty);
  // Must run exactly once on every way out after the queries: it does not clear the pointers, so a
  // second run would release them twice.
  auto releaseAll = [&] {
    for (IUnknown* p : std::initializer_list<IUnknown*>{pADF, pADF2, pADF3, pCompression, pPanel, pLampTimer, pGRU,
                                                        pProperty})
      if (p != nullptr) p->Release();
  };

  // The lamp, ADF and GRU flags start from the mere presence of their interface; the last two can
  // be replaced by hardware properties below.
  DWORD compTypes = 0, compDefault = 0, maxDepth = 0, legal = 0, extLamp = pLampTimer ? 1 : 0;
  DWORD adf = pADF ? 1 : 0, gru = pGRU ? 1 : 0, duplex = 0, duplexSwitch = 0, sixGlass = 0, sixGRU = 0;
  DWORD dust = 0, scanButton = 1;
  char model[16] = {};
  std::string exact;

  {
    // The enclosing block limits the guard's life to the scanner calls, ahead of the registry
    // work.
    ScannerLockGuard guard(pScanner, m_hSession);
    if (!guard.IsLocked()) {
      releaseAll();
      return FALSE;
    }
    DWORD dwError = 0;
    SCANNER_CAPABILITIES caps{};
    if (FAILED(pScanner->GetScannerCapabilities(m_hSession, &caps, &dwError))) {
      releaseAll();
      return FALSE;
    }
    if (caps.wLampWarmupTime == 0) m_bLampOnAtButton = TRUE;
    // Copies at most 15 of the 16 zeroed bytes, so the model is terminated even if the scanner's
    // field is not.
    std::memcpy(model, caps.byModelNumber, sizeof model - 1);
    // The plain model number serves as the exact one unless the property further down supplies a
    // better string.
    exact = model;
    // Takes the largest depth up to the first zero, which ends the list: 8, 16, 0 gives 16, and
    // entries after the zero are ignored.
    for (BYTE bits : caps.byColorBitsPerChannel) {
      maxDepth = std::max<DWORD>(maxDepth, bits);
      if (bits == 0) break;
    }
    if (caps.dwMaximumHeight >= 4200) legal = 1;
    if (caps.dwScanModesSupported & 0x8) sixGlass = 1;

    if (pGRU != nullptr) {
      GRU_CAPABILITIES g{};
      if (SUCCEEDED(pGRU->GetGRUCapabilities(m_hSession, &g, &dwError))) {
        if (g.dwScanModesSupported & 0x8) sixGRU = 1;
        // Dust removal is reported only for devices that are not on the network, even if the
        // adapter itself supports it.
        if (m_wIOType != DEVICE_IO_NETWORK && (g.dwProcessingSupported & 0x10)) dust = 1;
      }
    }
    if (pADF != nullptr) {
      ADF_CAPABILITIES a{};
      // Either the glass or the document feeder reaching 4200 is enough to set the flag; a feeder
      // below that does not clear it.
      if (SUCCEEDED(pADF->GetADFCapabilities(m_hSession, &a, &dwError)) && a.dwMaximumHeight >= 4200) legal = 1;
    }
    if (pProperty != nullptr) {
      WCHAR tagADF[] = u"ADF";
      WCHAR tagQFV[] = u"QFV";
      WCHAR tagModel[] = u"Exact Model String";
      DWORD v = 0;
      dwError = 0;
      // A call can succeed and still report an unknown property through dwError, so both are
      // tested. An unknown property keeps the 1 from the interface's presence, while a valid value
      // replaces it, even with 0.
      if (adf == 1 && SUCCEEDED(pProperty->GetHWPropValue(m_hSession, tagADF, &v, &dwError)) &&
          dwError != kInvalidProperty)
        adf = v;
      v = 0;
      dwError = 0;
      if (gru == 1 && SUCCEEDED(pProperty->GetHWPropValue(m_hSession, tagQFV, &v, &dwError)) &&
          dwError != kInvalidProperty)
        gru = v;
      LPWSTR text = nullptr;
      dwError = 0;
      if (SUCCEEDED(pProperty->GetHWPropString(m_hSession, tagModel, &text, &dwError)) &&
          dwError != kInvalidProperty && text != nullptr)
        exact = Narrow(text);
      // The string is the caller's to free, whether or not it was used. Narrow has already made
      // its own copy by now.
      if (text != nullptr) CoTaskMemFree(text);
    }
    // The newer interface is preferred and is the only source for the duplex switch. ADF2 is asked
    // only when ADF3 is absent, not when the ADF3 call fails.
    if (pADF3 != nullptr) {
      ADF3_CAPABILITIES a{};
      if (SUCCEEDED(pADF3->GetADF3Capabilities(m_hSession, &a, &dwError))) {
        duplex = (a.dwADFOptionsSupported & 1) ? 1 : 0;
        duplexSwitch = a.byHasHWDuplexToggle != 0 ? 1 : 0;
      }
    } else if (pADF2 != nullptr) {
      ADF2_CAPABILITIES a{};
      if (SUCCEEDED(pADF2->GetADF2Capabilities(m_hSession, &a, &dwError)))
        duplex = (a.dwADFOptionsSupported & 1) ? 1 : 0;
    }
    if (pCompression != nullptr) {
      COMPRESSION_CAPABILITIES c{};
      if (SUCCEEDED(pCompression->GetCompressionCapabilities(m_hSession, &c, &dwError))) {
        compTypes = c.dwTypesOfCompression;
        compDefault = c.dwDefaultCompressionType;
      }
    }
    if (pPanel != nullptr) {
      CONTROL_PANEL_CAPABILITIES c{};
      // Two or more destinations give 2; none, one or a failed call give 1.
      if (SUCCEEDED(pPanel->GetControlPanelCapabilities(m_hSession, &c, &dwError)))
        scanButton = c.dwDestinationListEntries > 1 ? 2 : 1;
    }
  }
  releaseAll();

  CHKEY data;
  if (RegOpenKeyExA(hKey, "DeviceData", 0, KEY_ALL_ACCESS, &data) != static_cast<LONG>(ERROR_SUCCESS)) return FALSE;
  // All the values or none.
  const bool batch = platform::RegBeginBatch() == static_cast<LONG>(ERROR_SUCCESS);
  // If no batch could be begun, the values are still written one by one, and the rollback and
  // commit below are skipped.
  LONG rc = WriteString(data, "ModelString", model, static_cast<DWORD>(std::strlen(model) + 1));
  // The first failure stops all later writes, and its code stays in rc for the log.
  auto put = [&](const char* name, DWORD v) {
    if (rc == static_cast<LONG>(ERROR_SUCCESS)) rc = WriteDword(data, name, v);
  };
  if (rc == static_cast<LONG>(ERROR_SUCCESS))
    rc = WriteString(data, "ExactModelString", exact.c_str(), static_cast<DWORD>(exact.size() + 1));
  put("HWCompressionTypesSupported", compTypes);
  put("HWCompressionTypeDefault", compDefault);
  put("HWMaxPixelDepth", maxDepth);
  put("HWLegalConfigSupported", legal);
  put("HWExtendedLampSupported", extLamp);
  put("ADFSupported", adf);
  put("GRUSupported", gru);
  put("ADFDuplexSupported", duplex);
  put("HasADFDuplexSwitch", duplexSwitch);
  put("HW6ColorScanCapableGlass", sixGlass);
  put("HW6ColorScanCapableGRU", sixGRU);
  put("HWDustAndScratchRemovalCapable", dust);
  put("HasScanButton", scanButton);
  // Written together with the capabilities, so in a batch the registry moves to 2 only if they are
  // stored as well.
  if (m_dwLoadSettingsOnce == 1) put("LoadSettingsOnce", 2);
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
    if (batch) platform::RegRollbackBatch();
    m_pLog->LogFormat(LOGATTR_ERROR, "StoreDeviceCapabilities: the capabilities could not be written, error %ld",
                      static_cast<long>(rc));
    return FALSE;
  }
  if (batch && platform::RegCommitBatch() != static_cast<LONG>(ERROR_SUCCESS)) {
    m_pLog->LogString(LOGATTR_ERROR, "StoreDeviceCapabilities: the capabilities could not be written");
    return FALSE;
  }
  // The member follows only after the commit. Had anything failed it would still be 1, and the
  // next call would try again.
  if (m_dwLoadSettingsOnce == 1) m_dwLoadSettingsOnce = 2;
  return TRUE;
}

// Returns 0 on every path; a failed lock shows only in the log. The string table and the panel
// language are independent, and either interface may be missing.
DWORD CFenroUsd::UpdateNVRAMStrings(IScanner* pScanner) {
  CHRESULT hr("CFenroUsd::UpdateNVRAMStrings");
  if (pScanner == nullptr) return 0;
  IStringTable* pStrings = nullptr;
  IControlPanel* pPanel = nullptr;
  if (FAILED(pScanner->QueryInterface(IID_IStringTable, reinterpret_cast<void**>(&pStrings)))) pStrings = nullptr;
  if (FAILED(pScanner->QueryInterface(IID_IControlPanel, reinterpret_cast<void**>(&pPanel)))) pPanel = nullptr;
  DWORD dwError = 0;
  // A bounded wait: a program that keeps the scanner must not hold the service's start.
  const HRESULT hrLock = pScanner->LockScanner(m_hSession, 1, kSettingsLockTimeoutMs, &dwError);
  if (FAILED(hrLock))
    m_pLog->LogFormat(LOGATTR_ERROR, "UpdateNVRAMStrings: the scanner could not be locked (0x%08lX); panel not set",
                      static_cast<unsigned long>(hrLock));
  if (SUCCEEDED(hrLock)) {
    if (pStrings != nullptr) {
      STRINGTABLE_CAPABILITIES caps{};
      if (SUCCEEDED(pStrings->GetStringTableCapabilities(m_hSession, &caps, &dwError)) && caps.byHasStringTable == 1)
        pStrings->LoadDefaultStringTable(m_hSession, &dwError);
    }
    if (pPanel != nullptr) {
      CONTROL_PANEL_CAPABILITIES caps{};
      // Bit 0x80 of the supported values is the same number, 128, that is passed to
      // SetControlPanelValue below; without it the panel's language is left alone.
      if (SUCCEEDED(pPanel->GetControlPanelCapabilities(m_hSession, &caps, &dwError)) &&
          (caps.dwSupportedValues & 0x80)) {
        const LONG lang = m_lInstalledOSLang;
        // Language n becomes bit n-1: 1 gives 0x1, 3 gives 0x4 and 32 gives 0x80000000. The range
        // test keeps the shift count within 0 to 31, since a shift outside the type's width is
        // undefined.
        DWORD mask = (lang <= 0 || lang > 32) ? 0 : (1u << (lang - 1));
        // A zero mask always passes this test. A language the display lacks is turned into 0,
        // which is still sent.
        if ((caps.dwSupportedLCDlanguages & mask) != mask) {
          m_pLog->LogFormat("UpdateNVRAMstrings: LCD lang %d NOT supported by LCD", static_cast<int>(lang));
          mask = 0;
        }
        pPanel->SetControlPanelValue(m_hSession, 128, mask, &dwError);
      }
    }
    // Reached only when the lock was obtained. The interfaces are released after it, on the path
    // without a lock too.
    pScanner->UnlockScanner(m_hSession, &dwError);
  }
  if (pStrings != nullptr) pStrings->Release();
  if (pPanel != nullptr) pPanel->Release();
  return 0;
}

// With bAsk set it only answers whether the lamp state has still to be applied and does not touch
// pScanner; otherwise it applies it. InstantLampWarmUp under the device key marks the work as
// done, while the wanted state comes from the preferences key.
BOOL CFenroUsd::CheckInstantLampOn(HKEY hKey, IScanner* pScanner, BOOL bAsk) {
  CHRESULT hr("CMiniDrv::IStiUSD::CheckInstantLampOn");
  char desc[MAX_PATH] = {};
  if (!ReadString(hKey, "DriverDesc", desc, sizeof desc)) return FALSE;
  const std::string first =
      m_strInstallRegPath + "\\Lumo Settings\\Defaults\\" + desc + "\\ScanPreferencesDefaults";
  CHKEY prefs;
  // The length is tested first, so a path that is too long is never opened and goes to the
  // fallback key like one that is missing.
  if (first.size() >= MAX_PATH ||
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, first.c_str(), 0, KEY_READ, &prefs) != static_cast<LONG>(ERROR_SUCCESS)) {
    m_pLog->LogFormat(LOGATTR_ERROR, "InstantLampWarmup not found at HKLM\\%s", first.c_str());
    const std::string second = "Software\\" + VendorName() + "\\Orvella\\" + m_szInstallCLSID;
    if (second.size() >= MAX_PATH ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, second.c_str(), 0, KEY_READ, &prefs) != static_cast<LONG>(ERROR_SUCCESS)) {
      m_pLog->LogFormat(LOGATTR_ERROR, "InstantLampWarmup not found at HKLM\\%s, exiting", second.c_str());
      return FALSE;
    }
  }
  char pref[MAX_PATH] = {};
  if (!ReadString(prefs, "InstantLampWarmUp", pref, sizeof pref)) {
    m_pLog->LogString(LOGATTR_ERROR, "Failed to open Lumo settings regkey for instant lamp warmup");
    return FALSE;
  }
  // Only the first character counts: "1" and "10" switch it on; "0", "yes" and an empty string
  // switch it off.
  const BYTE state = pref[0] == '1' ? 1 : 0;
  m_pLog->LogFormat("Registry setting for Instant Lamp Warmup is %d", static_cast<int>(state));

  DWORD size = 0;
  // With no data buffer this asks only whether the value exists; its type and content do not
  // matter.
  if (RegQueryValueExA(hKey, "InstantLampWarmUp", nullptr, nullptr, nullptr, &size) ==
      static_cast<LONG>(ERROR_SUCCESS))
    return bAsk ? FALSE : TRUE;
  if (bAsk) return TRUE;

  m_pLog->LogString("First time setting the instant lamp warmup state");
  ScannerLockGuard guard(pScanner, m_hSession);
  if (!guard.IsLocked()) {
    m_pLog->LogString(LOGATTR_ERROR, "Failed to lock scanner");
    return FALSE;
  }
  ILampInstantWarmup* pLamp = nullptr;
  if (SUCCEEDED(pScanner->QueryInterface(IID_ILampInstantWarmup, reinterpret_cast<void**>(&pLamp))) &&
      pLamp != nullptr) {
    m_pLog->LogString("Device has a Lamp Warmup interface");
    DWORD dwError = 0;
    if (SUCCEEDED(pLamp->SetLampInstantWarmupState(m_hSession, state, &dwError))) {
      // The marker is written only after the device accepted the state, so a refusal leaves the
      // work for a later call. A state of 0 counts as done too, since the value then exists.
      WriteDword(hKey, "InstantLampWarmUp", state);
      m_pLog->LogFormat("Lamp Warmup state set to %d", static_cast<int>(state));
    }
    pLamp->Release();
  }
  // Also reached when the device has no such interface or refused the state, so TRUE here does not
  // prove that the lamp was set.
  return TRUE;
}
