// What went wrong with the scanner, in words: every message about a failed call of the
// scanner object is made here.
#pragma once

#include <string>

#include "scanner_interface/scanif_interfaces.h"

namespace fenro_scan {

// The interface's error codes the scan loop acts on.
constexpr DWORD kErrAdfEmpty = 101;
constexpr DWORD kErrEndOfPage = 102;
constexpr DWORD kErrCancel = 16;
constexpr DWORD kErrInvalidParameter = 2;

// The interface's answer, reported when it failed.
class Reporter {
 public:
  // Set once the session is locked: a failure that comes without a code of its own is then
  // explained by one status inquiry, unless the link is known to be gone.
  void Session(IEventNotify* events, DWORD session) {
    m_events = events;
    m_session = session;
  }
  // True when the call succeeded; else says why. Called right after the call, so that the
  // transport's code for it is still the last error. `because`, when given, says why in
  // place of the error's own words.
  bool Ok(const char* call, HRESULT hr, DWORD error, const std::string& because = {});

 private:
  std::string AskScanner(DWORD failed);

  IEventNotify* m_events = nullptr;
  DWORD m_session = 0;
};

// Why a scanner that the scanner object did not find is not found, when it is there but this
// user may not open it; empty otherwise.
std::string NotFoundBecause(const std::string& device);

// Why the registry cannot be read: damaged, not a registry, refused; empty when it can be.
std::string RegistryTrouble();
// Why registering failed, from the result DllRegisterServer gave and the registry.
std::string RegistrationTrouble(HRESULT hr);

// The scanner object could not be created.
void SayNoScannerObject(HRESULT hr);
// The scanner object lacks an interface the tool uses.
void SayMissingInterface();
// The feeder was empty at the first sheet.
void SayNoSheet();
// The job was cancelled at the scanner's panel.
void SayCancelledAtScanner();
// COM did not start.
void SayNoCom();

}  // namespace fenro_scan
