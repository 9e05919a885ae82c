/*
 * Fits a caller's scan-parameter block to the scanner, sends it, and works out the line sizes that
 * reading needs. SendScanParameterWIA has ZED_PlanScParam build two blocks: `adjusted`, with a
 * supported resolution and a rescaled window, and `device`, the same block with an aligned line
 * and the bed width. It keeps the caller's block and the adjusted one in the object, sends the
 * device one as a command phase followed by a data phase, then fills m_sQDRScInfo4ReadScan from
 * the plan. GetScanParameterWIA goes the other way and overwrites both kept blocks with what the
 * scanner returns.
 */
#include "device_control/zed_scan_param.h"

#include <cstdint>
#include <cstring>

#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"

namespace {

constexpr DWORD kInfo = 0x12;
constexpr DWORD kError = 0x22;

// Largest value a block field can hold; sizes are worked out in 64 bits and compared with this
// before L narrows them.
constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// Block fields are signed but are calculated with as unsigned, so a field of -1 counts as
// 4294967295 and tends to fail the range checks.
uint32_t U(LONG v) { return static_cast<uint32_t>(v); }
// Keeps the low 32 bits, so the caller checks the range first. Values from 0x80000000 up are
// stored as negative, and U gives them back unchanged.
LONG L(uint64_t v) { return static_cast<LONG>(static_cast<uint32_t>(v)); }

// a * b / c with the product in 64 bits; false when the result does not fit 32 bits.
bool Scale(uint32_t a, uint32_t b, uint32_t c, uint64_t* out) {
  // The division truncates: position 101 taken from 120 to 150 dpi gives 150 * 101 / 120 = 126.
  // `c` must not be 0, which ZED_PlanScParam makes sure of by refusing zero resolutions first.
  const uint64_t r = static_cast<uint64_t>(a) * b / c;
  if (r > kMax32) return false;
  *out = r;
  return true;
}

// trunc(bits * pixels * 0.125 + 0.9) in doubles; false when it does not fit 32 bits.
bool LineBytes(uint32_t bits, uint32_t pixels, uint64_t* out) {
  // Adding 0.9 before truncation rounds a partly used byte up: 9 pixels of 1 bit give 1.125 + 0.9
  // = 2.025, so 2 bytes, while 8 pixels give 1.9, so 1.
  const double v = static_cast<double>(bits) * static_cast<double>(pixels) * 0.125 + 0.9;
  if (!(v < 4294967296.0)) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

}  // namespace

DWORD ZED_SupportedResolution(DWORD r) {
  switch (r) {
    case 75: case 100: case 150: case 200: case 240: case 300: case 400: case 500: case 600:
      return r;
    default:
      break;
  }
  // Only unsupported values get here, and the ascending order of the tests picks the nearest step
  // above: 120 gives 150. Above 600 the result goes down instead, so 1200 gives 600.
  if (r < 75) return 75;
  if (r < 100) return 100;
  if (r < 150) return 150;
  if (r < 200) return 200;
  if (r < 240) return 240;
  if (r < 300) return 300;
  if (r < 400) return 400;
  if (r < 500) return 500;
  return 600;
}

QDR_JobType ZED_JobType(DWORD adf) {
  // Masking 0x60 lets 0x47 match 0x07. The braces hold MultiPage, Duplex and UpFace in that order,
  // and a word that is not listed becomes a duplex job without MultiPage.
  switch (adf & ~0x60u) {
    case 0x07: case 0x87: return {0, 0, 0};
    case 0x0B: case 0x8B: return {0, 0, 1};
    case 0x17: return {1, 0, 0};
    case 0x1B: return {1, 0, 1};
    case 0x1F: return {1, 1, 0};
    default: return {0, 1, 0};
  }
}

// Works in two stages, since the device block is derived from the finished adjusted block. Errors
// can return halfway, so the plan is usable only after a result of 0.
DWORD ZED_PlanScParam(const QDR_ScParam_WIA& in, double dBedWidth, QDR_ScParamPlan* plan) {
  if (plan == nullptr) return QDRE_WRONG_CODE;
  std::memset(plan, 0, sizeof(*plan));
  const uint32_t x = U(in.Xresolution);
  const uint32_t y = U(in.Yresolution);
  // A resolution of 0 cannot be scaled from.
  if (x == 0 || y == 0) return QDRE_WRONG_CODE;
  // Has to look at the caller's own values: the adjusted resolution is never above 600, so 1200
  // could not be recognised later.
  plan->bSpecial1200 = (x == 1200 && in.PixelBits > 16) ? TRUE : FALSE;

  QDR_ScParam_WIA& a = plan->adjusted;
  // Fields not touched below pass through. If neither resolution changes, that includes the
  // caller's WidthPixels, WidthBytes, Lines and MaxBufferSize.
  a = in;
  const uint32_t x2 = ZED_SupportedResolution(x);
  const uint32_t y2 = ZED_SupportedResolution(y);
  plan->bResampleX = x2 != x ? TRUE : FALSE;
  plan->bResampleY = y2 != y ? TRUE : FALSE;
  a.Xresolution = L(x2);
  a.Yresolution = L(y2);
  // One changed axis sends both through the scaling. The unchanged axis is multiplied and divided
  // by the same number, so its window values stay the same.
  if (plan->bResampleX || plan->bResampleY) {
    uint64_t v = 0;
    if (!Scale(x2, U(a.Window.xPos), x, &v)) return QDRE_WRONG_CODE;
    a.Window.xPos = L(v);
    if (!Scale(x2, U(a.Window.xExtent), x, &v)) return QDRE_WRONG_CODE;
    a.Window.xExtent = L(v);
    // Resampled 1-bit scans are turned into 8-bit grey, with the width rounded up to whole groups
    // of 8 pixels: 1001 * 0.125 + 0.9 = 126.025, so 126 * 8 = 1008.
    if (a.PixelBits == 1) {
      a.PixelBits = 8;
      a.DataType = 2;
      const double eighths = static_cast<double>(U(a.Window.xExtent)) * 0.125 + 0.9;
      const uint64_t w = static_cast<uint64_t>(eighths) * 8;
      // Rounding up can pass the 32-bit limit even though the extent itself did fit.
      if (w > kMax32) return QDRE_WRONG_CODE;
      a.Window.xExtent = L(w);
    }
    // Must come after the rounding above, because the line width and the byte counts below are
    // taken from the final extent.
    a.WidthPixels = a.Window.xExtent;
    if (!LineBytes(U(a.PixelBits), U(a.WidthPixels), &v)) return QDRE_WRONG_CODE;
    a.WidthBytes = L(v);
    a.MaxBufferSize = L(v);
    if (!Scale(y2, U(a.Window.yPos), y, &v)) return QDRE_WRONG_CODE;
    a.Window.yPos = L(v);
    if (!Scale(y2, U(a.Window.yExtent), y, &v)) return QDRE_WRONG_CODE;
    a.Window.yExtent = L(v);
    a.Lines = a.Window.yExtent;
  }

  // The device copy: the scanner's bed width and a line aligned to what it sends.
  QDR_ScParam_WIA& d = plan->device;
  d = a;
  // Inches become thousandths of an inch, so 8.96 is sent as 8960.
  d.BedWidth = static_cast<LONG>(dBedWidth * 1000.0);
  // Line art is padded to 32 pixels, other types to 8. The adjusted DataType decides, so line art
  // turned into grey above uses 8.
  const uint64_t align = a.DataType == 1 ? 32 : 8;
  // A width of 1001 becomes 1024 for line art and 1008 for grey.
  const uint64_t width = (static_cast<uint64_t>(U(a.WidthPixels)) + align - 1) / align * align;
  // Exact, because the aligned width is a multiple of 8: 1008 pixels of 24 bits take 3024 bytes.
  const uint64_t bytes = static_cast<uint64_t>(U(a.PixelBits)) * width / 8;
  if (width > kMax32 || bytes > kMax32) return QDRE_WRONG_CODE;
  d.WidthPixels = L(width);
  d.WidthBytes = L(bytes);
  d.Window.xExtent = L(width);
  // Output lines are cut from the lines the device sends; they cannot be longer.
  if (U(a.WidthBytes) > bytes) return QDRE_WRONG_CODE;
  return 0;
}

void ZED_DeriveReadGeometry(const QDR_ScParam_WIA& in, const QDR_ScParamPlan& plan,
                            QDR_ScInfo4ReadScan* g) {
  const QDR_ScParam_WIA& a = plan.adjusted;
  const QDR_JobType job = ZED_JobType(U(a.ADF));
  g->MultiPage = job.MultiPage;
  g->Duplex = job.Duplex;
  g->UpFace = job.UpFace;
  g->byReserved = 0;
  g->bySpecial1200 = plan.bSpecial1200 ? 1 : 0;
  g->byResample = (plan.bResampleX || plan.bResampleY) ? 1 : 0;
  // Uses the adjusted depth, so resampled line art counts as 8-bit grey. The default covers 24
  // bits and any unlisted depth.
  switch (a.PixelBits) {
    case 1: g->byBitsPerSample = 1; g->bySamplesPerPixel = 1; break;
    case 8: g->byBitsPerSample = 8; g->bySamplesPerPixel = 1; break;
    case 16: g->byBitsPerSample = 16; g->bySamplesPerPixel = 1; break;
    case 48: g->byBitsPerSample = 16; g->bySamplesPerPixel = 3; break;
    default: g->byBitsPerSample = 8; g->bySamplesPerPixel = 3; break;
  }
  g->dwEnableJPEGMode = U(in.Compression);
  // The device pair describes the padded line that arrives, the output pair the line cut from it:
  // 1008 against 1001 pixels in the grey example.
  g->dwDevLinePixel = U(plan.device.WidthPixels);
  g->dwInLineBytes = U(plan.device.WidthBytes);
  g->dwOutLinePixel = U(a.WidthPixels);
  g->dwOutLineBytes = U(a.WidthBytes);
  g->dwLines = U(a.Lines);
  // Fits a WORD, because the adjusted resolution is at most 600.
  g->wXResolution = static_cast<WORD>(U(a.Xresolution));
}

void ZED_ShowScanParameterWIA(const QDR_ScParam_WIA& p) {
  g_objDebug.PrintMask(kInfo, "----------- Show ScanParameter by WIA -----------\n");
  // Entry i names the i-th 32-bit field of the block, so the order here must follow the struct.
  static const char* const kNames[40] = {
      "ADF", "TPA", "Endorser", "OpticalXResolution", "OpticalYResolution", "BedWidth",
      "BedHeight", "IntensityRange.lMin", "IntensityRange.lMax", "IntensityRange.lStep",
      "ContrastRange.lMin", "ContrastRange.lMax", "ContrastRange.lStep",
      "SupportedCompressionType", "SupportedDataTypes", "WidthPixels", "WidthBytes", "Lines",
      "DataType", "PixelBits", "Intensity", "Contrast", "Xresolution", "Yresolution",
      "Window.xPos", "Window.yPos", "Window.xExtent", "Window.yExtent", "DitherPattern",
      "Negative", "Mirror", "AutoBack", "ColorDitherPattern", "ToneMap", "Compression",
      "RawDataFormat", "RawPixelOrder", "bNeedDataAlignment", "DelayBetweenRead",
      "MaxBufferSize"};
  // 46 fields of 4 bytes match the 184-byte block. The last six are copied but not printed.
  LONG fields[46];
  std::memcpy(fields, &p, sizeof(fields));
  for (int i = 0; i < 40; ++i)
    g_objDebug.PrintMask(kInfo, "%s\t= %d\n", kNames[i], static_cast<int>(fields[i]));
}

// ---- scan-controller operations ----------------------------------------------------------

BOOL CZEDScanCtrl::SendScanParameterWIA(HANDLE hDevice, const QDR_ScParam_WIA* pParam,
                                        QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: SendScanParameterWIA==> #### Start #### \n");
  if (pParam == nullptr) return StoreLastErr(QDRE_NULL_BUFFER, pStatus);
  // The whole adaptation is worked out before anything is kept or sent: a block that
  // cannot describe a scan changes nothing.
  QDR_ScParamPlan plan;
  if (ZED_PlanScParam(*pParam, m_dBedWidth, &plan) != 0) {
    g_objDebug.PrintMask(kError, "==> @@@@ ScanParameter can't be adapted (X %d, Y %d)\n",
                         static_cast<int>(pParam->Xresolution), static_cast<int>(pParam->Yresolution));
    return StoreLastErr(QDRE_WRONG_CODE, pStatus);
  }
  // Allocated on first use and then reused. If one of the two allocations fails, the other block
  // stays and the next call asks only for the missing one.
  if (m_pQDRScParam_WIA == nullptr)
    m_pQDRScParam_WIA = static_cast<QDR_ScParam_WIA*>(AllocBlock(sizeof(QDR_ScParam_WIA)));
  if (m_pQDRScParam_Adjust == nullptr)
    m_pQDRScParam_Adjust = static_cast<QDR_ScParam_WIA*>(AllocBlock(sizeof(QDR_ScParam_WIA)));
  if (m_pQDRScParam_WIA == nullptr || m_pQDRScParam_Adjust == nullptr) {
    g_objDebug.PrintMask(kError, "==> @@@@ Alloc ScanParameter Failed\n");
    return StoreLastErr(QDRE_NO_MEMORY, pStatus);
  }

  // Reset only after planning and allocation have succeeded, so a refused block leaves the flag as
  // it was.
  m_bLineImage = FALSE;
  if (plan.bSpecial1200) g_objDebug.PrintMask(kInfo, "==> Enable Special Function for 1200 Dpi Scan\n");
  *m_pQDRScParam_WIA = *pParam;
  *m_pQDRScParam_Adjust = plan.adjusted;
  if (plan.bResampleX)
    g_objDebug.PrintMask(kInfo, "==> Enable Special Function for %d Dpi Scan\n",
                         static_cast<int>(pParam->Xresolution));
  if (plan.bResampleY)
    g_objDebug.PrintMask(kInfo, "==> Enable Special Function for %d Dpi Scan\n",
                         static_cast<int>(pParam->Yresolution));
  if (plan.adjusted.Lines == 2) g_objDebug.PrintMask(kInfo, "==> m_pQDRScParam_WIA->Line == 2\n==> For CCD Adjust\n");
  if (plan.adjusted.TPA == 1) g_objDebug.PrintMask(kInfo, "==> m_pQDRScParam_WIA->TPA == 1\n");
  if (CmdForFenro && !CmdForFW) g_objDebug.PrintMask(kInfo, "==> Initialize ScParam for Fenro\n");

  const BOOL sent = SendScParam_QLXWIA(hDevice, &plan.device, pStatus);
  // A failed send does not clear the flag, so it may still be TRUE from an earlier send.
  if (sent) m_bScParamSent = TRUE;

  // The geometry follows the block that was meant to be sent, whatever the send returned.
  ZED_DeriveReadGeometry(*pParam, plan, &m_sQDRScInfo4ReadScan);
  // A single-page job leaves the flag alone; CmdCalibration is where it is cleared.
  if (m_sQDRScInfo4ReadScan.MultiPage) m_bLastNoPick = TRUE;
  g_objDebug.PrintMask(kInfo, "==>MultiPage(%d),Duplex(%d),UpFace(%d)\n",
                       m_sQDRScInfo4ReadScan.MultiPage, m_sQDRScInfo4ReadScan.Duplex,
                       m_sQDRScInfo4ReadScan.UpFace);
  g_objDebug.PrintMask(kInfo, "Dump QLX ScanParameter\n");
  // Shows the adjusted block. The device block was already traced by SendScParam_QLXWIA, so the
  // trace holds both.
  ZED_ShowScanParameterWIA(*m_pQDRScParam_Adjust);
  g_objDebug.PrintMask(kInfo, "Dump dwOutLinePixel = %d\n", static_cast<int>(m_sQDRScInfo4ReadScan.dwOutLinePixel));
  g_objDebug.PrintMask(kInfo, "Dump dwOutLineBytes = %d\n", static_cast<int>(m_sQDRScInfo4ReadScan.dwOutLineBytes));
  return sent;
}

BOOL CZEDScanCtrl::SendScParam_QLXWIA(HANDLE hDevice, const QDR_ScParam_WIA* pParam,
                                      QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: SendScParam_QLXWIA==> #### Start #### \n");
  ZED_ShowScanParameterWIA(*pParam);
  // Announces the block's size; the data phase below must carry the same number of bytes. Both
  // pointers must be valid, as they are used without a test.
  const BOOL cmd = m_objQLX.SendVendorCmd(hDevice, ZOP_WRITE, 0x09, 1, sizeof(QDR_ScParam_WIA),
                                          pStatus->DeviceStatus());
  // Recorded before the result is examined, so the status names the device after a failure too.
  pStatus->hDevice = reinterpret_cast<uintptr_t>(hDevice);
  if (!cmd) {
    g_objDebug.PrintMask(kError, "==> @@@@ SendVendorCmd return FALSE\n");
    return StoreLastErr(m_objQLX.GetLastErr(), pStatus);
  }
  g_objDebug.PrintMask(kInfo, "==> SendVendorCmd return TRUE\n");
  if (!m_objQLX.SendVendorData(hDevice, pParam, sizeof(QDR_ScParam_WIA))) {
    g_objDebug.PrintMask(kError, "==> @@@@ SendVendorData return FALSE\n");
    return StoreLastErr(m_objQLX.GetLastErr(), pStatus);
  }
  g_objDebug.PrintMask(kInfo, "==> SendVendorData return TRUE\n");
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

BOOL CZEDScanCtrl::GetScParam_QLXWIA(HANDLE hDevice, QDR_ScParam_WIA* pParam,
                                     QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: GetScParam_QLXWIA==> #### Start #### \n");
  // Same code and qualifier as the send, with ZOP_READ turning the direction of the data phase
  // around.
  const BOOL cmd = m_objQLX.SendVendorCmd(hDevice, ZOP_READ, 0x09, 1, sizeof(QDR_ScParam_WIA),
                                          pStatus->DeviceStatus());
  pStatus->hDevice = reinterpret_cast<uintptr_t>(hDevice);
  if (!cmd) {
    g_objDebug.PrintMask(kError, "==> @@@@ SendVendorCmd return FALSE\n");
    return StoreLastErr(m_objQLX.GetLastErr(), pStatus);
  }
  g_objDebug.PrintMask(kInfo, "==> SendVendorCmd return TRUE\n");
  if (!m_objQLX.GetVendorData(hDevice, pParam, sizeof(QDR_ScParam_WIA))) {
    g_objDebug.PrintMask(kError, "==> @@@@ GetVendorData return FALSE\n");
    return StoreLastErr(m_objQLX.GetLastErr(), pStatus);
  }
  g_objDebug.PrintMask(kInfo, "==> GetVendorData return TRUE\n");
  ZED_ShowScanParameterWIA(*pParam);
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

BOOL CZEDScanCtrl::GetScanParameterWIA(HANDLE hDevice, QDR_ScParam_WIA* pParam,
                                       QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: GetScanParameterWIA==> #### Start #### \n");
  if (pParam == nullptr) return StoreLastErr(QDRE_NULL_BUFFER, pStatus);
  if (m_pQDRScParam_WIA == nullptr)
    m_pQDRScParam_WIA = static_cast<QDR_ScParam_WIA*>(AllocBlock(sizeof(QDR_ScParam_WIA)));
  if (m_pQDRScParam_Adjust == nullptr)
    m_pQDRScParam_Adjust = static_cast<QDR_ScParam_WIA*>(AllocBlock(sizeof(QDR_ScParam_WIA)));
  if (m_pQDRScParam_WIA == nullptr || m_pQDRScParam_Adjust == nullptr) {
    g_objDebug.PrintMask(kError, "==> @@@@ Alloc ScanParameter Failed\n");
    return StoreLastErr(QDRE_NO_MEMORY, pStatus);
  }
  // Read into a block of its own: a failed read leaves the kept copies as they were.
  QDR_ScParam_WIA got;
  std::memset(&got, 0, sizeof(got));
  // The error has already been stored by the callee. After a success both kept blocks are
  // identical, while the read geometry stays as the last send derived it.
  if (!GetScParam_QLXWIA(hDevice, &got, pStatus)) return FALSE;
  *m_pQDRScParam_Adjust = got;
  *m_pQDRScParam_WIA = got;
  std::memcpy(pParam, &got, sizeof(got));  // the caller's buffer need not be aligned
  return TRUE;
}
