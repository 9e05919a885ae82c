// A locked session on a scanner object for the scan-parameter and scanning tests: a private
// registry and semaphore folder, the object as the class factory makes it, and a recorder
// that stands in for device control and answers each request as a test scripts it.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/com_module.h"
#include "platform/registry.h"
#include "platform/time.h"
#include "scanner_interface/scanner.h"

namespace scantest {

// One request as the object made it.
struct Sent {
  BYTE op;
  BYTE dtc;
  WORD dtq;
  DWORD length;
  std::vector<BYTE> data;  // write data
};

// The answer to a request: the status record's error and sensor byte, and read data.
struct Answer {
  DWORD dwLastErr = 0;
  BYTE bySensorStatus = 0x02;
  BYTE byFWInfo = 0;
  std::vector<BYTE> data;
};

inline std::string TempDir() {
  const char* t = std::getenv("FENRO_TEST_TMP");
  std::string base = (t && *t) ? t : "/tmp";
  ::mkdir(base.c_str(), 0700);
  std::string tmpl = base + "/scantest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  return buf.data();
}

// The object's protected state, for the few cases that set it up as other methods would.
class ProbeScanner : public CScanner {
 public:
  QDR_ScParam_WIA& Block() { return m_sScParam; }
  void SetColorDropout(DWORD v) { m_bColorDropout = v; }
  void SetCancel(DWORD v) { m_bCancelPressed = v; }
  void SetPause(DWORD v) { m_bPauseFlag = v; }
  DWORD Cancel() const { return m_bCancelPressed; }
  DWORD Pause() const { return m_bPauseFlag; }
};

class ScanSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    platform::SetRegistryPath((dir_ + "/registry.sqlite").c_str());
    ::setenv("FENRO_GLOBAL_DIR", (dir_ + "/global").c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    platform::SetTimeScale(0.001);
    scanner_ = new platform::ComObject<ProbeScanner>;
    scanner_->AddRef();
    scanner_->SetRequestHookForTest([this](QDR_VndCmd* c, void* w, void* r, QDR_ImgStatus* s) {
      Sent sent{c->byOP, c->byDTC, c->wDTQ, c->dwDataLength, {}};
      if (w != nullptr) {
        const BYTE* b = static_cast<const BYTE*>(w);
        sent.data.assign(b, b + c->dwDataLength);
      }
      sent_.push_back(sent);
      Answer a;
      if (answer_) a = answer_(sent, sent_.size() - 1);
      *s = QDR_ImgStatus{};
      s->dwLastErr = a.dwLastErr;
      s->bySensorStatus = a.bySensorStatus;
      s->byFWInfo = a.byFWInfo;
      if (r != nullptr && !a.data.empty())
        std::memcpy(r, a.data.data(), std::min<size_t>(a.data.size(), c->dwDataLength));
      return a.dwLastErr == 0 ? TRUE : FALSE;
    });
    WCHAR none[] = {0};
    ASSERT_EQ(scanner_->OpenScannerSession(none, 1, &session_, &error_), S_OK);
    ASSERT_EQ(scanner_->LockScanner(session_, 1, 5000, &error_), S_OK);
    sent_.clear();
  }
  void TearDown() override {
    scanner_->UnlockScanner(session_, &error_);
    scanner_->CloseScannerSession(session_, &error_);
    scanner_->Release();
    platform::SetRegistryPath(nullptr);
    platform::SetTimeScale(1.0);
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  // Requests of one control code, in order.
  std::vector<Sent> SentOf(BYTE dtc) const {
    std::vector<Sent> out;
    for (const Sent& s : sent_)
      if (s.dtc == dtc) out.push_back(s);
    return out;
  }

  std::string dir_;
  platform::ComObject<ProbeScanner>* scanner_ = nullptr;
  DWORD session_ = 0;
  DWORD error_ = 0;
  std::vector<Sent> sent_;
  std::function<Answer(const Sent&, size_t)> answer_;
};

// A record as a front-end fills it: 1/300-inch window, no options.
inline SCANNER_PARAMETERS Params(DWORD mode, BYTE bits, WORD xres, WORD yres, DWORD width = 2550,
                                 DWORD length = 3300) {
  SCANNER_PARAMETERS p{};
  p.dwWidth = width;
  p.dwLength = length;
  p.dwScanMode = mode;
  p.byBitsPerChannel = bits;
  p.wXResolution = xres;
  p.wYResolution = yres;
  p.wGreyChannel = K_GREY_GREEN;
  return p;
}

}  // namespace scantest
