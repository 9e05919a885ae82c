// Records and values as a caller hands them to the scanner object's interface methods: scan
// parameters and the buffer they need, feeder options and trays, calibration area, colour
// matrix, gamma and convolution tables, colour dropout, NVRAM bytes, values and strings, panel
// values and strings, string tables, property tags; then a scan started and read as they
// left it.
//
// Input: a sequence of calls, each a u8 choice followed by what that call takes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/scanner_world.h"
#include "platform/com.h"

namespace {

using fenro_fuzz::Input;

template <class T>
T Record(Input& in) {
  T r;
  in.Fill(&r, sizeof r);
  return r;
}

// A caller's buffer holds what the call says it holds: at most 64 KiB here.
std::vector<BYTE> Buffer(Input& in, DWORD n) {
  std::vector<BYTE> b(n);
  in.Fill(b.data(), n);
  return b;
}

void Call(fenro_fuzz::LockedScanner& s, Input& in) {
  const DWORD h = s.Session();
  DWORD e = 0;
  switch (in.U8() % 21) {
    case 0: {
      SCANNER_PARAMETERS p = Record<SCANNER_PARAMETERS>(in);
      s->SetScannerParameters(h, &p, &e);
      break;
    }
    case 1: {
      SCANNER_PARAMETERS p = Record<SCANNER_PARAMETERS>(in);
      BUFFER_INFO info;
      s->GetBufferInfo(h, &p, &info, &e);
      break;
    }
    case 2:
      s->SetADFOptions(h, in.U32(), &e);
      break;
    case 3:
      s->SetADFInputTray(h, in.U16(), &e);
      break;
    case 4: {
      ADF_INTRAY_CAPABILITIES caps;
      s->GetADFInputTrayCapabilities(h, in.U16(), &caps, &e);
      break;
    }
    case 5: {
      CALIBRATION_AREA a = Record<CALIBRATION_AREA>(in);
      s->SetCalibrationType(h, in.U32(), &e);
      s->SetCalibrationArea(h, &a, &e);
      break;
    }
    case 6: {
      RGB_MATRIX m = Record<RGB_MATRIX>(in);
      s->SetRGBMatrix(h, &m, &e);
      break;
    }
    case 7: {
      const DWORD n = in.U16();
      std::vector<BYTE> r = Buffer(in, n), g = Buffer(in, n), b = Buffer(in, n);
      s->SetGammaTable(h, n, r.data(), g.data(), b.data(), &e);
      break;
    }
    case 8: {
      const WORD rows = in.U8(), cols = in.U8();
      const DWORD n = static_cast<DWORD>(rows) * cols;
      std::vector<BYTE> r = Buffer(in, n), g = Buffer(in, n), b = Buffer(in, n);
      s->SetConvolutionMatrices(h, rows, cols, r.data(), in.U8(), g.data(), in.U8(), b.data(), in.U8(), &e);
      break;
    }
    case 9: {
      const WORD count = in.U8();
      std::vector<WORD> levels(count);
      std::vector<FENRO_RGB> colors(count);
      in.Fill(levels.data(), levels.size() * sizeof(WORD));
      in.Fill(colors.data(), colors.size() * sizeof(FENRO_RGB));
      s->ColorDropout(h, count, levels.data(), colors.data(), &e);
      break;
    }
    case 10: {
      // The plain and the raw NVRAM calls, each a write or a read.
      const uint8_t how = in.U8();
      const INT start = static_cast<INT>(in.U32());
      const DWORD n = in.U16();
      std::vector<BYTE> b = Buffer(in, n);
      DWORD actual = 0;
      auto call = (how & 1) ? ((how & 2) ? &CScanner::RAWWriteNVRAM : &CScanner::WriteNVRAM)
                            : ((how & 2) ? &CScanner::RAWReadNVRAM : &CScanner::ReadNVRAM);
      (s.Get()->*call)(h, start, n, b.data(), &actual, &e);
      if (actual > n) __builtin_trap();
      break;
    }
    case 11: {
      const DWORD var = in.U32();
      std::u16string text = fenro_fuzz::WideText(in, in.U16());
      s->SetNVRAMString(h, var, text.data(), &e);
      LPWSTR out = nullptr;
      if (s->GetNVRAMString(h, var, &out, &e) == S_OK) CoTaskMemFree(out);
      break;
    }
    case 12: {
      const DWORD var = in.U32();
      DWORD v = in.U32();
      s->SetNVRAMValue(h, var, v, &e);
      s->GetNVRAMValue(h, var, &v, &e);
      break;
    }
    case 13: {
      const DWORD var = in.U32();
      DWORD v = in.U32();
      s->SetControlPanelValue(h, var, v, &e);
      s->GetControlPanelValue(h, var, &v, &e);
      break;
    }
    case 14: {
      CONTROL_PANEL_CAPABILITIES caps;
      s->GetControlPanelCapabilities(h, &caps, &e);
      const DWORD var = in.U32();
      std::u16string text = fenro_fuzz::WideText(in, in.U16());
      s->SetControlPanelString(h, var, text.data(), static_cast<DWORD>(2 * (text.size() + 1)), &e);
      LPWSTR out = nullptr;
      DWORD bytes = 0;
      if (s->GetControlPanelString(h, var, &out, &bytes, &e) == S_OK) CoTaskMemFree(out);
      break;
    }
    case 15: {
      const DWORD index = in.U32();
      std::u16string text = fenro_fuzz::WideText(in, in.U16());
      s->SetControlPanelDestinationString(h, index, text.data(), &e);
      break;
    }
    case 16: {
      const DWORD n = in.U16();
      std::vector<BYTE> b = Buffer(in, n);
      s->SetStringTable(h, n, b.data(), &e);
      break;
    }
    case 17: {
      std::u16string tag = fenro_fuzz::WideText(in, in.U8());
      DWORD v = 0;
      s->GetHWPropValue(h, tag.data(), &v, &e);
      LPWSTR out = nullptr;
      if (s->GetHWPropString(h, tag.data(), &out, &e) == S_OK) CoTaskMemFree(out);
      break;
    }
    case 18: {
      s->SetCompressionType(h, in.U32(), &e);
      s->SetCompressionLongevity(h, in.U32(), &e);
      const DWORD option = in.U32();
      s->SetCompressionOption(h, option, in.U32(), &e);
      break;
    }
    case 19:
      s->SetHWDuplexToggleState(h, in.U8(), &e);
      s->SetLampTimer(h, in.U16(), &e);
      s->SetLampInstantWarmupState(h, in.U8(), &e);
      break;
    case 20: {
      // A scan as the calls before left it; the healthy scanner sends no image, so each
      // read ends or fails at once.
      if (s->StartScan(h, &e) != S_OK) break;
      const DWORD n = in.U16();
      std::vector<BYTE> b(n);
      for (int i = 0; i < 4; ++i) {
        DWORD got = 0;
        const HRESULT hr = s->ReadScanEx(h, n != 0 ? b.data() : nullptr, n, &got, &e);
        if (got > n) __builtin_trap();
        if (hr != S_OK) break;
      }
      s->StopScan(h, &e);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fenro_fuzz::SetUpScannerWorld("records");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  fenro_fuzz::LockedScanner s;
  if (!s.Ok()) __builtin_trap();
  for (int calls = 0; calls < 16 && !in.Empty(); ++calls) Call(s, in);
  return 0;
}
