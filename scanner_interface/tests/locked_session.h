// A locked session on a scanner object whose device requests a test answers, with the log
// going to a file the test reads: for the button, feeder, calibration and property methods.
// Also a locked session on the in-process simulated scanner for the same methods end to end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scanner_interface/scanner.h"
#include "scanner_interface/tests/scanif_fixture.h"
#include "simulator/test_device.h"

namespace locktest {

// The object's own state, for cases that set it up as other methods would or read it back.
class Probe : public CScanner {
 public:
  QDR_ScParam_WIA& Block() { return m_sScParam; }
  DWORD& ColorDropout() { return m_bColorDropout; }
  DWORD& CancelPressed() { return m_bCancelPressed; }
  DWORD& PauseFlag() { return m_bPauseFlag; }
  DWORD& ScParamInit() { return m_bScParamInit; }
};

// One request as the object made it.
struct Sent {
  BYTE op;
  BYTE dtc;
  WORD dtq;
  DWORD length;
  std::vector<BYTE> data;  // write data
  bool operator==(const Sent&) const = default;
};

// The status record and read data a request is answered with.
struct Reply {
  DWORD dwLastErr = 0;
  BYTE bySensorStatus = 0x02;
  BYTE byButtonStatus = 0;
  BYTE byFWInfo = 0;
  std::vector<BYTE> data;
};

// Whether one of the lines is the text, after the indent of the call scopes it was written in.
inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    const size_t start = l.find_first_not_of(' ');
    if (start != std::string::npos && l.compare(start, std::string::npos, text) == 0) return true;
  }
  return false;
}

inline std::vector<BYTE> U32Bytes(std::initializer_list<uint32_t> words) {
  std::vector<BYTE> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(w >> (8 * i)));
  return out;
}

class LockedSession : public ::testing::Test {
 protected:
  // level: the log filter of the scanner class (every category and severity by default).
  explicit LockedSession(DWORD level = 0xF00000FF) : env_(0.0001) {
    env_.EnableFileLog(level);
    scanner_ = new platform::ComObject<Probe>;
    scanner_->AddRef();
    scanner_->SetRequestHookForTest([this](QDR_VndCmd* c, void* w, void* r, QDR_ImgStatus* s) {
      Sent sent{c->byOP, c->byDTC, c->wDTQ, c->dwDataLength, {}};
      if (w != nullptr) {
        const BYTE* b = static_cast<const BYTE*>(w);
        sent.data.assign(b, b + c->dwDataLength);
      }
      sent_.push_back(sent);
      Reply a;
      if (reply_) a = reply_(sent, sent_.size() - 1);
      *s = QDR_ImgStatus{};
      s->dwLastErr = a.dwLastErr;
      s->bySensorStatus = a.bySensorStatus;
      s->byButtonStatus = a.byButtonStatus;
      s->byFWInfo = a.byFWInfo;
      if (r != nullptr && !a.data.empty())
        std::memcpy(r, a.data.data(), std::min<size_t>(a.data.size(), c->dwDataLength));
      return a.dwLastErr == 0 ? TRUE : FALSE;
    });
    scaniftest::WideName none("");
    EXPECT_EQ(scanner_->OpenScannerSession(none.get(), 1, &session_, &error_), S_OK);
    EXPECT_EQ(scanner_->LockScanner(session_, 1, 5000, &error_), S_OK);
    sent_.clear();
  }
  ~LockedSession() override {
    scanner_->UnlockScanner(session_, &error_);
    scanner_->CloseScannerSession(session_, &error_);
    scanner_->Release();
  }

  // Every request answered alike.
  void ReplyAll(Reply r) {
    reply_ = [r](const Sent&, size_t) { return r; };
  }
  // Requests of one control code, in order.
  std::vector<Sent> SentOf(BYTE dtc) const {
    std::vector<Sent> out;
    for (const Sent& s : sent_)
      if (s.dtc == dtc) out.push_back(s);
    return out;
  }
  // Log lines written from now on: call Mark() first.
  void Mark() { mark_ = scaniftest::LogLines(env_.LogPath()).size(); }
  std::vector<std::string> NewLines() const {
    std::vector<std::string> lines = scaniftest::LogLines(env_.LogPath());
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(mark_, lines.size())));
    return lines;
  }
  // The same session, without the lock, for the lock check.
  void Unlock() { ASSERT_EQ(scanner_->UnlockScanner(session_, &error_), S_OK); }

  scaniftest::Env env_;
  platform::ComObject<Probe>* scanner_ = nullptr;
  DWORD session_ = 0;
  DWORD error_ = 0;
  std::vector<Sent> sent_;
  std::function<Reply(const Sent&, size_t)> reply_;
  size_t mark_ = 0;
};

// A locked, initialised session with device control on the in-process simulated scanner.
class DeviceSession : public ::testing::Test {
 protected:
  // Real time: the transfers keep their full time-outs, however busy the machine.
  DeviceSession() : env_(1.0) {
    sim_ = std::make_unique<fenro::sim::TestDevice>("usbscan0");
    scanner_ = new platform::ComObject<Probe>;
    scanner_->AddRef();
    scaniftest::WideName name(scaniftest::kDevice0);
    EXPECT_EQ(scanner_->OpenScannerSession(name.get(), 0, &session_, &error_), S_OK) << error_;
    EXPECT_EQ(scanner_->LockScanner(session_, 1, 5000, &error_), S_OK);
    EXPECT_EQ(scanner_->InitializeScanner(session_, &error_), S_OK) << error_;
  }
  ~DeviceSession() override {
    scanner_->UnlockScanner(session_, &error_);
    scanner_->CloseScannerSession(session_, &error_);
    scanner_->Release();
    sim_.reset();
  }

  fenro::sim::ScannerDevice& Device() { return sim_->device(); }
  void SetState(std::function<void(fenro::sim::DeviceState&)> change) {
    fenro::sim::DeviceState s = Device().State();
    change(s);
    Device().SetState(s);
  }
  // Wire codes of the commands the device received since the last ClearExchanges.
  std::vector<uint8_t> WireCodes() {
    std::vector<uint8_t> out;
    for (const auto& e : Device().Exchanges()) out.push_back(e.command.code);
    return out;
  }

  scaniftest::Env env_;
  std::unique_ptr<fenro::sim::TestDevice> sim_;
  platform::ComObject<Probe>* scanner_ = nullptr;
  DWORD session_ = 0;
  DWORD error_ = 0;
};

}  // namespace locktest
