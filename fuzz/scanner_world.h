// The scanner object in a fuzz target, as a front-end reaches it: a private registry,
// semaphore folder and temporary folder, a fresh object per input with a locked session, and
// every device request answered as a healthy scanner answers it (success, zeroed data), so
// that only what the caller sends varies.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/com_module.h"
#include "platform/registry.h"
#include "platform/time.h"
#include "scanner_interface/scanner.h"

namespace fenro_fuzz {

// Once per process.
inline void SetUpScannerWorld(const char* tag) {
  const std::string dir = ProcessDir(tag);
  ::mkdir((dir + "/tmp").c_str(), 0700);
  platform::SetRegistryPath((dir + "/registry.sqlite").c_str());
  ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
  ::setenv("FENRO_GLOBAL_DIR", (dir + "/global").c_str(), 1);
  platform::SetTimeScale(0.001);
}

class LockedScanner {
 public:
  LockedScanner() : m_p(new platform::ComObject<CScanner>) {
    m_p->AddRef();
    m_p->SetRequestHookForTest([](QDR_VndCmd* c, void*, void* r, QDR_ImgStatus* s) {
      *s = QDR_ImgStatus{};
      s->bySensorStatus = 0x02;
      if (r != nullptr && c->dwDataLength != 0) std::memset(r, 0, c->dwDataLength);
      return TRUE;
    });
    WCHAR none[] = {0};
    DWORD error = 0;
    m_ok = m_p->OpenScannerSession(none, 1, &m_session, &error) == S_OK &&
           m_p->LockScanner(m_session, 1, 5000, &error) == S_OK;
  }
  ~LockedScanner() {
    DWORD error = 0;
    m_p->UnlockScanner(m_session, &error);
    m_p->CloseScannerSession(m_session, &error);
    m_p->Release();
  }
  LockedScanner(const LockedScanner&) = delete;
  LockedScanner& operator=(const LockedScanner&) = delete;

  bool Ok() const { return m_ok; }
  CScanner* operator->() const { return m_p; }
  CScanner* Get() const { return m_p; }
  DWORD Session() const { return m_session; }

 private:
  platform::ComObject<CScanner>* m_p;
  DWORD m_session = 0;
  bool m_ok = false;
};

// The input's bytes as UTF-16 text with its terminator (an odd last byte is dropped).
inline std::u16string WideText(Input& in, size_t maxChars) {
  std::u16string s;
  while (!in.Empty() && s.size() < maxChars) {
    if (in.Left() < 2) break;
    s.push_back(static_cast<char16_t>(in.U16()));
  }
  return s;
}

}  // namespace fenro_fuzz
