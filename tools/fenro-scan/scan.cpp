#include "tools/fenro-scan/scan.h"

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/com.h"
#include "scanner_interface/scanif_interfaces.h"
#include "tools/fenro-scan/diagnosis.h"
#include "tools/fenro-scan/page_files.h"
#include "tools/fenro-scan/progress.h"
#include "tools/fenro-scan/signals.h"

namespace fenro_scan {
namespace {

std::vector<WCHAR> Wide(const std::string& s) {
  std::vector<WCHAR> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

}  // namespace

int Scan(const Options& o) {
  unsigned firstSheet = 1;
  if (!CheckOutput(o, &firstSheet)) return kExitFailed;
  if (o.resolution < 600 && !o.quiet) {
    static const unsigned kScanned[] = {75, 100, 150, 200, 240, 300, 400, 500, 600};
    for (unsigned dpi : kScanned) {
      if (dpi < o.resolution) continue;
      if (dpi != o.resolution) std::fprintf(stderr, "scanning at %u dpi, the next the scanner has above %u\n", dpi, o.resolution);
      break;
    }
  }
  IScanner* scanner = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                reinterpret_cast<void**>(&scanner));
  if (FAILED(hr) || scanner == nullptr) {
    SayNoScannerObject(hr);
    return kExitFailed;
  }
  IADF4* feeder = nullptr;
  ICompression* compression = nullptr;
  IEventNotify* events = nullptr;
  Reporter r;
  Progress progress(o.quiet);
  DWORD err = 0, session = 0;
  bool ok = false, open = false, locked = false, noSheet = false, badOption = false;
  // A call that refuses a value the options gave is a bad option, named with them.
  auto settingOk = [&](const char* call, HRESULT res, DWORD code, const std::string& settings) {
    if (code == kErrInvalidParameter) {
      badOption = true;
      return r.Ok(call, res, code, "the scanner refuses " + settings);
    }
    return r.Ok(call, res, code);
  };
  std::vector<WCHAR> name = Wide(o.device);
  do {
    if (FAILED(scanner->QueryInterface(IID_IADF4, reinterpret_cast<void**>(&feeder))) ||
        FAILED(scanner->QueryInterface(IID_ICompression, reinterpret_cast<void**>(&compression))) ||
        FAILED(scanner->QueryInterface(IID_IEventNotify, reinterpret_cast<void**>(&events)))) {
      SayMissingInterface();
      break;
    }
    if (Interrupted()) break;
    hr = scanner->OpenScannerSession(name.data(), 0, &session, &err);
    if (!r.Ok("OpenScannerSession", hr, err, err == 3 ? NotFoundBecause(o.device) : std::string())) break;
    open = true;
    if (Interrupted()) break;
    hr = scanner->LockScanner(session, 1, 20000, &err);
    if (!r.Ok("LockScanner", hr, err)) break;
    locked = true;
    r.Session(events, session);
    if (Interrupted()) break;
    hr = scanner->InitializeScanner(session, &err);
    if (!r.Ok("InitializeScanner", hr, err)) break;
    if (Interrupted()) break;
    hr = compression->SetCompressionType(session, o.jpeg != 0 ? 4 : 1, &err);
    if (!settingOk("SetCompressionType", hr, err, o.jpeg != 0 ? "--jpeg" : "raw data")) break;
    if (o.jpeg != 0) {
      hr = compression->SetCompressionOption(session, 1, o.jpeg, &err);
      if (!settingOk("SetCompressionOption", hr, err, "--jpeg " + std::to_string(o.jpeg))) break;
    }
    if (Interrupted()) break;
    // Every sheet: one job that feeds the stack. A count: one job a sheet, so that the
    // scanner feeds no sheet past it.
    const DWORD adf = (o.duplex ? K_ADF_DUPLEX : 0) | (o.sheets == 0 ? K_ADF_MULTIPAGE_FLOW : K_ADF_SINGLEPAGE_FLOW);
    hr = feeder->SetADFOptions(session, adf, &err);
    if (!settingOk("SetADFOptions", hr, err, o.duplex ? "--duplex" : "--simplex")) break;
    if (Interrupted()) break;
    // The area and resolution against what the scanner says it can do, before a sheet moves.
    SCANNER_CAPABILITIES caps{};
    hr = scanner->GetScannerCapabilities(session, &caps, &err);
    if (!r.Ok("GetScannerCapabilities", hr, err)) break;
    // A long page may run past the bed's length, as far as the feeder's long-page mode goes.
    ADF2_CAPABILITIES adf2{};
    DWORD longest = caps.dwMaximumHeight;
    if (SUCCEEDED(feeder->GetADF2Capabilities(session, &adf2, &err)) && err == 0)
      longest = std::max<DWORD>(longest, o.duplex ? adf2.dwDuplexLongPageMaximumHeight : adf2.dwLongPageMaximumHeight);
    if (const std::string past = PastCapabilities(o, caps, longest); !past.empty()) {
      SayBadOption(past);
      badOption = true;
      break;
    }
    SCANNER_PARAMETERS p{};
    p.dwLeft = o.area[0];
    p.dwTop = o.area[1];
    p.dwWidth = o.area[2];
    p.dwLength = o.area[3];
    p.dwScanMode = o.mode;
    p.byBitsPerChannel = o.bits;
    p.wXResolution = static_cast<WORD>(o.resolution);
    p.wYResolution = static_cast<WORD>(o.resolution);
    p.wGreyChannel = K_GREY_GREEN;
    p.wScanMethod = K_SCAN_METHOD_ADF;
    hr = scanner->SetScannerParameters(session, &p, &err);
    if (!settingOk("SetScannerParameters", hr, err, ScanSettings(o))) break;
    if (Interrupted()) break;
    BUFFER_INFO info{};
    hr = scanner->GetBufferInfo(session, &p, &info, &err);
    if (!settingOk("GetBufferInfo", hr, err, ScanSettings(o))) break;
    const SideFormat format = FormatOf(o, info);
    // Reads of about 64 lines.
    const uint64_t chunk64 = static_cast<uint64_t>(info.dwBytesPerLine) * 64;
    const DWORD chunk = static_cast<DWORD>(chunk64 < 65536 ? 65536 : (chunk64 > (16u << 20) ? (16u << 20) : chunk64));
    std::vector<BYTE> buffer(chunk);
    // A raw page's size, for the progress; hardware JPEG's is known only at its end.
    const uint64_t pageBytes = o.jpeg != 0 ? 0 : uint64_t{info.dwBytesPerLine} * info.dwPixelHeight;
    bool failed = false;
    // Each start serves one page: in duplex the front and then the back of each sheet.
    const unsigned sidesPerSheet = o.duplex ? 2 : 1;
    const char* sides[] = {"front", "back"};
    for (unsigned page = 0; !failed && (o.sheets == 0 || page < o.sheets * sidesPerSheet); ++page) {
      const unsigned sheet = firstSheet + page / sidesPerSheet;
      const char* side = sides[page % sidesPerSheet];
      if (Interrupted()) {
        failed = true;
        break;
      }
      hr = scanner->StartScan(session, &err);
      // An empty feeder ends the job at a sheet's front; a back side that cannot start is a
      // failure like any other.
      if (FAILED(hr) && err == kErrAdfEmpty && page % sidesPerSheet == 0) {
        if (page == 0) {
          SayNoSheet();
          noSheet = true;
        }
        break;
      }
      // The scan parameters go to the scanner with the start.
      if (!settingOk("StartScan", hr, err, ScanSettings(o))) {
        failed = true;
        break;
      }
      PageFile file(o, format, info, PagePath(o, sheet, side, format));
      bool empty = false;  // the feeder had no sheet for this page's pick
      for (;;) {
        if (Interrupted()) {
          // The job is cancelled, so that the stop below aborts it and the scanner is idle.
          events->SendAppEvent(session, K_EVENT_SW_CANCEL, &err);
          failed = true;
          break;
        }
        DWORD got = 0;
        hr = scanner->ReadScanEx(session, buffer.data(), chunk, &got, &err);
        if (got > chunk) got = chunk;
        if (SUCCEEDED(hr) && err == kErrCancel) {
          if (!Interrupted()) SayCancelledAtScanner();
          failed = true;
          break;
        }
        if (FAILED(hr) && err == kErrAdfEmpty && file.Bytes() == 0 && got == 0 && page % sidesPerSheet == 0) {
          empty = true;
          break;
        }
        if (FAILED(hr) && err != kErrEndOfPage) {
          r.Ok("ReadScanEx", hr, err);
          failed = true;
          break;
        }
        if (!file.Add(buffer.data(), got)) {
          failed = true;
          break;
        }
        progress.Update(sheet, side, file.Bytes(), pageBytes);
        if (FAILED(hr)) break;  // the end of the page
      }
      if (!failed && Interrupted()) failed = true;
      if (!failed && !empty) {
        std::string written;
        if (file.Finish(&written))
          progress.Written(written, file.Bytes());
        else
          failed = true;
      }
      hr = scanner->StopScan(session, &err);
      // A feeder that ran empty ended the job itself, which the stop reports as cancelled.
      if (empty && err == kErrCancel) {
        hr = S_OK;
        err = 0;
      }
      if (!failed && !r.Ok("StopScan", hr, err)) failed = true;
      if (empty) {
        // The end of the stack: done after a sheet, nothing scanned before one.
        if (page == 0) {
          SayNoSheet();
          noSheet = true;
        }
        break;
      }
    }
    if (failed || Interrupted()) break;
    progress.Done();
    ok = !noSheet;
  } while (false);
  if (locked) scanner->UnlockScanner(session, &err);
  if (open) scanner->CloseScannerSession(session, &err);
  if (events != nullptr) events->Release();
  if (compression != nullptr) compression->Release();
  if (feeder != nullptr) feeder->Release();
  scanner->Release();
  if (Interrupted()) return SignalStatus();
  if (badOption) return kExitUsage;
  if (noSheet) return kExitNoSheet;
  return ok ? 0 : kExitFailed;
}

}  // namespace fenro_scan
