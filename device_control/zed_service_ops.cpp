// Service and diagnostic operations: firmware boot and program code, test and debug
// options, motor curves and motor control, refresh and mode commands, the panel display
// module, diagnostic readouts, the two dumps to text files, the feed-mechanism commands
// with their pause handling and the calibration command. Each is one vendor command with at
// most one data phase, except the two dumps, which read a size and then the data it names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"
#include "device_control/zed_service_ops.h"
#include "device_control/zed_vendor_op.h"

namespace {

constexpr DWORD kInfo = 0x12;
constexpr DWORD kError = 0x22;

// These codes go into a command's byDTC field. One code may serve several operations, told apart
// by wDTQ and by direction; kWireMotor, for example, is used with qualifiers 1 to 0x0B.
constexpr BYTE kWireFW = 0x08;
constexpr BYTE kWireTestOptions = 0x0A;
constexpr BYTE kWireDebugOptions = 0x0B;
constexpr BYTE kWireMotor = 0x11;
constexpr BYTE kWireRefreshSetting = 0x15;
constexpr BYTE kWireDiagnosisMode = 0x1A;
constexpr BYTE kWireFactoryShading = 0x1B;
constexpr BYTE kWireShadingRefresh = 0x1C;
constexpr BYTE kWireNVRAMRefresh = 0x1D;
constexpr BYTE kWirePanelValue = 0x25;
constexpr BYTE kWireUSBSpeed = 0x29;
constexpr BYTE kWireExposeTime = 0x2C;
constexpr BYTE kWireUltraSonic = 0x2D;
constexpr BYTE kWireLCM = 0x2E;
constexpr BYTE kWireTWAINOpen = 0x2F;
constexpr BYTE kWireTWAINClose = 0x30;
constexpr BYTE kWireFWPanelCode = 0x31;
constexpr BYTE kWirePickPressure = 0x32;
constexpr BYTE kWireDSPReference = 0x35;
constexpr BYTE kWireDebugPC2FW = 0x36;
constexpr BYTE kWireDebugFW2PC = 0x37;
constexpr BYTE kWireMEPickUp = 0x38;
constexpr BYTE kWireMETorque = 0x39;
constexpr BYTE kWireCalibration = 0x3A;

constexpr auto kNone = ZedDataDir::kNone;
constexpr auto kRead = ZedDataDir::kRead;
constexpr auto kWrite = ZedDataDir::kWrite;

// Call this only after a failed exchange. If the chip layer reports 0 although the call failed,
// QLX_ERR_OTHER takes its place, so the caller does not record a zero as the reason.
DWORD ChipCode(CZEDChipLayer& chip) {
  const DWORD c = chip.GetLastErr();
  return c != 0 ? c : QLX_ERR_OTHER;
}

// A write exchange with a line traced between its command and its data phase.
BOOL RunWriteWithLine(CZEDChipLayer& chip, HANDLE hDevice, const ZedVendorOp& op, const void* pOut,
                      QDR_ImgStatus* pStatus, const char* line, DWORD* pChipCode) {
  *pChipCode = 0;
  // Command phase first, data phase only if the command was accepted. `pChipCode` stays 0 on
  // success and receives the chip layer's code on failure; storing it is left to RunLinedWrite.
  g_objDebug.PrintMask(kInfo, "%s", op.startLine);
  if (!chip.SendVendorCmd(hDevice, op.byOP, op.byDTC, op.wDTQ, op.dwLength, pStatus->DeviceStatus())) {
    g_objDebug.PrintMask(kError, "==> @@@@ SendVendorCmd return FALSE\n");
    *pChipCode = ChipCode(chip);
    return FALSE;
  }
  g_objDebug.PrintMask(kInfo, "==> SendVendorCmd return TRUE\n");
  // Printed only once the command has been accepted, and also when there are no data to follow.
  g_objDebug.PrintMask(kInfo, "%s", line);
  // A length of 0 ends the exchange after the command, and `pOut` is then not looked at.
  if (op.dwLength > 0) {
    if (!chip.SendVendorData(hDevice, pOut, op.dwLength)) {
      g_objDebug.PrintMask(kError, "==> @@@@ SendVendorData return FALSE\n");
      *pChipCode = ChipCode(chip);
      return FALSE;
    }
    g_objDebug.PrintMask(kInfo, "==> SendVendorData return TRUE\n");
  }
  return TRUE;
}

// The path a dump request carries: text that ends within the request's bytes, neither empty
// nor longer than a path may be. NULL when it is not one.
const char* DumpPath(const void* pData, DWORD dwLength) {
  // The result points into the request buffer itself, so that buffer must stay unchanged until the
  // dump file has been opened.
  if (pData == nullptr) return nullptr;
  // Limits the search to the request's bytes, since the text may lack a terminator.
  const size_t room = dwLength < kZedDumpPathMax ? dwLength : kZedDumpPathMax;
  const char* p = static_cast<const char*>(pData);
  const size_t n = strnlen(p, room);
  // Reaching `room` means no terminator was found. The four characters "/a/b" pass with a length
  // of 5, which includes the zero byte, but not with 4. A length of 0 gives n = 0 and is refused
  // as well.
  if (n == 0 || n == room) return nullptr;
  return p;
}

// Creates or empties the dump file for writing. A link is not followed, and only a regular
// file is written (a pipe or a device would not be a dump, and could block).
std::FILE* OpenDumpFile(const char* path) {
  // O_NONBLOCK makes opening a pipe without a reader fail at once instead of waiting. O_NOFOLLOW
  // concerns the last part of the path only; links in the directories before it are still
  // followed. The mode applies when the file is created and is reduced by the process's umask.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Tests the open descriptor rather than the path, so the file examined is the very one that will
  // be written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  // Non-blocking mode was wanted for the open alone, so it is taken off before the stream writes.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // From here the stream owns the descriptor and fclose closes it. It is closed by hand only when
  // no stream could be made.
  std::FILE* f = fdopen(fd, "w");
  if (f == nullptr) close(fd);
  return f;
}

// Closes the dump; FALSE when anything written did not reach the file.
BOOL CloseDumpFile(std::FILE* f) {
  // Must be read before fclose, after which the stream may no longer be used.
  const bool failed = std::ferror(f) != 0;
  // fclose stands first in the condition so that it runs even after a write error. It also flushes
  // buffered text, so a full disk may show up only here.
  return (std::fclose(f) == 0 && !failed) ? TRUE : FALSE;
}

// Builds the value from bytes, low byte first, whatever the host's byte order or the buffer's
// alignment: 0x34 0x12 gives 4660 and 0xFF 0xFF gives -1.
int16_t Sample(const BYTE* p, size_t i) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
}

}  // namespace

// ---- the common forms ---------------------------------------------------------------------

#define ZED_START(name) "CZEDScanCtrl: " name "==> #### Start #### \n"

namespace {

// A command or inquiry without data.
ZedVendorOp Bare(const char* start, BYTE byOP, BYTE byDTC) { return {start, byOP, byDTC, 0, 0, kNone, false, false}; }

}  // namespace

// ---- firmware -----------------------------------------------------------------------------

BOOL CZEDScanCtrl::IqyFWStatus(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  // Bare describes an exchange of length 0 without a data phase, which is why both data pointers
  // are null.
  return EndSmallOp(RunSmallOp(hDevice, Bare(ZED_START("IqyFWStatus"), ZOP_INQUIRY, kWireFW), nullptr, nullptr, pStatus));
}

// Boot code uses qualifier 1 under kWireFW, program code 2, and the Ex forms 0x11 and 0x12. The
// read and write of a pair share the qualifier and differ in operation and data direction.
BOOL CZEDScanCtrl::SendFWBootCode(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendFWBootCode"), ZOP_WRITE, kWireFW, 1, dwLength, kWrite, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

// Reads hand their buffer over as the second data pointer and leave the first null; writes do the
// reverse. The direction in `op` has to match.
BOOL CZEDScanCtrl::GetFWBootCode(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetFWBootCode"), ZOP_READ, kWireFW, 1, dwLength, kRead, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// Same form as the boot code transfer. The qualifier alone tells the scanner which of the two
// codes follows, so a wrong number here would address the other one.
BOOL CZEDScanCtrl::SendFWProgramCode(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendFWProgramCode"), ZOP_WRITE, kWireFW, 2, dwLength, kWrite, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetFWProgramCode(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetFWProgramCode"), ZOP_READ, kWireFW, 2, dwLength, kRead, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::SendFWBootCodeEx(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendFWBootCodeEx"), ZOP_WRITE, kWireFW, 0x11, dwLength, kWrite, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

// `dwLength` is both the length announced in the command and the number of bytes to be received,
// so `pData` needs at least that much room.
BOOL CZEDScanCtrl::GetFWBootCodeEx(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetFWBootCodeEx"), ZOP_READ, kWireFW, 0x11, dwLength, kRead, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::SendFWProgramCodeEx(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendFWProgramCodeEx"), ZOP_WRITE, kWireFW, 0x12, dwLength, kWrite, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetFWProgramCodeEx(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetFWProgramCodeEx"), ZOP_READ, kWireFW, 0x12, dwLength, kRead, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// ---- test and debug options ---------------------------------------------------------------

BOOL CZEDScanCtrl::SendTestOptions(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  // The record has a fixed size and the method takes no length, so the caller's buffer must hold
  // kZedTestOptionsBytes.
  const ZedVendorOp op{ZED_START("SendTestOptions"), ZOP_WRITE, kWireTestOptions, 1, kZedTestOptionsBytes, kWrite,
                       false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetTestOptions(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetTestOptions"), ZOP_READ, kWireTestOptions, 1, kZedTestOptionsBytes, kRead,
                       false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::SendDebugOptions(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendDebugOptions"), ZOP_WRITE, kWireDebugOptions, 1, kZedDebugOptionsBytes,
                       kWrite, false, false};
  // Goes through RunLinedWrite rather than RunSmallOp because the trace gets an extra line between
  // the command and the data.
  return EndSmallOp(RunLinedWrite(hDevice, op, pData, pStatus, "==> Set DebugOption Data to FW\n"));
}

BOOL CZEDScanCtrl::GetDebugOptions(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetDebugOptions"), ZOP_READ, kWireDebugOptions, 1, kZedDebugOptionsBytes, kRead,
                       false, false};
  // The read has no extra trace line, so it takes the ordinary path although its write counterpart
  // does not.
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// ---- motor --------------------------------------------------------------------------------

BOOL CZEDScanCtrl::SendMotorCurve(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus) {
  // Curves vary in length and take it from the caller, while the descriptions sent by
  // SendMotorDescrip have a fixed size. Qualifiers 1 and 2 belong to the first pair, 3 and 4 to
  // the second.
  const ZedVendorOp op{ZED_START("SendMotorCurve"), ZOP_WRITE, kWireMotor, 1, dwLength, kWrite, false, false};
  return EndSmallOp(RunLinedWrite(hDevice, op, pData, pStatus, "==> Set MotorCurve Data to FW\n"));
}

BOOL CZEDScanCtrl::SendMotorDescrip(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendMotorDescrip"), ZOP_WRITE, kWireMotor, 2, kZedMotorDescripBytes, kWrite,
                       false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::SendMotorCurve2(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendMotorCurve2"), ZOP_WRITE, kWireMotor, 3, dwLength, kWrite, false, false};
  // Prints the same line as SendMotorCurve; in the trace the two differ by their start lines.
  return EndSmallOp(RunLinedWrite(hDevice, op, pData, pStatus, "==> Set MotorCurve Data to FW\n"));
}

BOOL CZEDScanCtrl::SendMotorDescrip2(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendMotorDescrip2"), ZOP_WRITE, kWireMotor, 4, kZedMotorDescripBytes, kWrite,
                       false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::SendMotorStart1(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  // Start, stop, status and speed change of the "1" group use qualifiers 5, 6, 7 and 8. The "2"
  // group has start, stop and status at 9, 0x0A and 0x0B.
  const ZedVendorOp op{ZED_START("SendMotorStart1"), ZOP_WRITE, kWireMotor, 5, kZedMotorSpeedBytes, kWrite,
                       false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::SendMotorStop1(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  // Declared as a write of 0 bytes: the qualifier carries the whole request, so no data pointer is
  // needed.
  const ZedVendorOp op{ZED_START("SendMotorStop1"), ZOP_WRITE, kWireMotor, 6, 0, kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::SendMotorChangeSpeed1(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  // Takes a record of the same size as SendMotorStart1; the qualifier tells a change of speed from
  // a start.
  const ZedVendorOp op{ZED_START("SendMotorChangeSpeed1"), ZOP_WRITE, kWireMotor, 8, kZedMotorSpeedBytes, kWrite,
                       false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::SendMotorStart2(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendMotorStart2"), ZOP_WRITE, kWireMotor, 9, kZedMotorSpeedBytes, kWrite,
                       false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::SendMotorStop2(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendMotorStop2"), ZOP_WRITE, kWireMotor, 0x0A, 0, kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetMotorCurve(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus) {
  // Shares qualifier 1 with SendMotorCurve, and ZOP_READ makes it a read. The length comes from
  // the caller, as it does for the write.
  const ZedVendorOp op{ZED_START("GetMotorCurve"), ZOP_READ, kWireMotor, 1, dwLength, kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::GetMotorDescrip(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetMotorDescrip"), ZOP_READ, kWireMotor, 2, kZedMotorDescripBytes, kRead, false,
                       false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::GetMotorStatus1(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus) {
  // Unlike the start and speed records, the status has no fixed size here, so the caller decides
  // how many bytes are requested.
  const ZedVendorOp op{ZED_START("GetMotorStatus1"), ZOP_READ, kWireMotor, 7, dwLength, kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::GetMotorStatus2(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetMotorStatus2"), ZOP_READ, kWireMotor, 0x0B, dwLength, kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// ---- refresh and mode commands ------------------------------------------------------------

BOOL CZEDScanCtrl::CmdRefreshSetting(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  // The commands of this group send no data and use qualifier 0. The code in byDTC is their only
  // difference on the wire.
  return EndSmallOp(
      RunSmallOp(hDevice, Bare(ZED_START("CmdRefreshSetting"), ZOP_COMMAND, kWireRefreshSetting), nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::CmdDiagnosisMode(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  return EndSmallOp(
      RunSmallOp(hDevice, Bare(ZED_START("CmdDiagnosisMode"), ZOP_COMMAND, kWireDiagnosisMode), nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::CmdFactoryShading(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  return EndSmallOp(RunSmallOp(hDevice, Bare(ZED_START("CmdFactoryShading"), ZOP_COMMAND, kWireFactoryShading),
                               nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::CmdShadingRefresh(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  return EndSmallOp(RunSmallOp(hDevice, Bare(ZED_START("CmdShadingRefresh"), ZOP_COMMAND, kWireShadingRefresh),
                               nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::CmdNVRAMRefresh(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  return EndSmallOp(
      RunSmallOp(hDevice, Bare(ZED_START("CmdNVRAMRefresh"), ZOP_COMMAND, kWireNVRAMRefresh), nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::CmdTWAINOPEN(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  // Opening and closing have codes of their own rather than one code with two qualifiers, and
  // nothing here records which of them was sent last.
  return EndSmallOp(
      RunSmallOp(hDevice, Bare(ZED_START("CmdTWAINOPEN"), ZOP_COMMAND, kWireTWAINOpen), nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::CmdTWAINCLOSE(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  return EndSmallOp(
      RunSmallOp(hDevice, Bare(ZED_START("CmdTWAINCLOSE"), ZOP_COMMAND, kWireTWAINClose), nullptr, nullptr, pStatus));
}

// ---- panel and its display module ---------------------------------------------------------

BOOL CZEDScanCtrl::SendPanelValue(HANDLE hDevice, WORD wDTQ, DWORD dwLength, const void* pData,
                                  QDR_ImgStatus* pStatus) {
  // The caller supplies the qualifier as well as the length, and both go into the command as
  // given.
  const ZedVendorOp op{ZED_START("SendPanelValue"), ZOP_WRITE, kWirePanelValue, wDTQ, dwLength, kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::WriteLCMProfile(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus) {
  // The display module's operations share kWireLCM and are told apart by qualifier, so a new one
  // needs a number that is not yet taken for its direction.
  const ZedVendorOp op{ZED_START("WriteLCMProfile"), ZOP_WRITE, kWireLCM, 1, dwLength, kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::WriteLCMCGRAM(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("WriteLCMCGRAM"), ZOP_WRITE, kWireLCM, 2, dwLength, kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::WriteLCMBITMASK(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  // The size is a constant, so `pData` must supply kZedLCMBitmaskBytes however much the caller
  // wants to change.
  const ZedVendorOp op{ZED_START("WriteLCMBITMASK"), ZOP_WRITE, kWireLCM, 3, kZedLCMBitmaskBytes, kWrite, false,
                       false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::WriteLCMDEFAULTPROFILE(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  // No data go with it; the qualifier by itself makes the request.
  const ZedVendorOp op{ZED_START("WriteLCMDEFAULTPROFILE"), ZOP_WRITE, kWireLCM, 4, 0, kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::WriteLCMProfileCount(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("WriteLCMProfileCount"), ZOP_WRITE, kWireLCM, 5, kZedLCMProfileCountBytes, kWrite,
                       false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::WriteLCMLanguage(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  // Qualifier 7 serves both directions: this writes the language byte and GetLCMLanguage reads it
  // back.
  const ZedVendorOp op{ZED_START("WriteLCMLanguage"), ZOP_WRITE, kWireLCM, 7, kZedLCMByteBytes, kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetLCMProfileIndex(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  // Qualifier 6 appears as a read only; no method in this group writes it.
  const ZedVendorOp op{ZED_START("GetLCMProfileIndex"), ZOP_READ, kWireLCM, 6, kZedLCMByteBytes, kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::GetLCMLanguage(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetLCMLanguage"), ZOP_READ, kWireLCM, 7, kZedLCMByteBytes, kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::SendFWPanelCode(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus) {
  // Panel code has its own byDTC value instead of a qualifier under kWireFW, but sets the same
  // trailing flags as the firmware transfers.
  const ZedVendorOp op{ZED_START("SendFWPanelCode"), ZOP_WRITE, kWireFWPanelCode, 0, dwLength, kWrite, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

// ---- feeder and diagnostic readouts -------------------------------------------------------

BOOL CZEDScanCtrl::SendPickPressure(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("SendPickPressure"), ZOP_WRITE, kWirePickPressure, 0, kZedPickPressureBytes, kWrite,
                       false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::CheckUSBSpeed(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  // This and the other two readouts below fetch a fixed number of bytes with qualifier 0, so the
  // caller's buffer must be at least as large as the constant named in each.
  const ZedVendorOp op{ZED_START("CheckUSBSpeed"), ZOP_READ, kWireUSBSpeed, 0, kZedUSBSpeedBytes, kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::GetExposeTime(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetExposeTime"), ZOP_READ, kWireExposeTime, 0, kZedExposeTimeBytes, kRead, false,
                       false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::GetDSPReference(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{ZED_START("GetDSPReference"), ZOP_READ, kWireDSPReference, 0, kZedDSPReferenceBytes, kRead,
                       false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::SendDebugPC2FW(HANDLE hDevice, WORD wDTQ, DWORD dwLength, const void* pData,
                                  QDR_ImgStatus* pStatus) {
  // Sends the caller's bytes straight to the device. SendDebugFW2PC is no mirror image of it,
  // since that one takes a file path in `pData`.
  const ZedVendorOp op{ZED_START("SendDebugPC2FW"), ZOP_WRITE, kWireDebugPC2FW, wDTQ, dwLength, kWrite, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

// ---- feed-mechanism and calibration commands ----------------------------------------------

BOOL CZEDScanCtrl::CmdMEPickUp(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  // Tested here because the pause branch writes to the status itself, before any helper sees the
  // pointer.
  if (pStatus == nullptr) return FALSE;
  if (m_Pause) {
    // The pause already stopped the mechanism: this command is its acknowledgement.
    g_objDebug.PrintMask(kInfo, ZED_START("CmdMEPickUp"));
    // The flag is used up by one call, so the next pick-up reaches the device again. CmdMETorque
    // tests the same flag, and whichever of the two comes first consumes it.
    m_Pause = FALSE;
    // No exchange takes place in this branch, so the error and sensor fields are cleared by hand;
    // otherwise values from an earlier operation would remain beside the TRUE result.
    pStatus->dwLastErr = 0;
    pStatus->bySensorStatus = 0;
    return EndSmallOp(TRUE);
  }
  return EndSmallOp(
      RunSmallOp(hDevice, Bare(ZED_START("CmdMEPickUp"), ZOP_COMMAND, kWireMEPickUp), nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::CmdMETorque(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  if (pStatus == nullptr) return FALSE;
  // Same handling as in CmdMEPickUp: one pending pause answers one command, without any traffic to
  // the scanner.
  if (m_Pause) {
    g_objDebug.PrintMask(kInfo, ZED_START("CmdMETorque"));
    m_Pause = FALSE;
    pStatus->dwLastErr = 0;
    pStatus->bySensorStatus = 0;
    return EndSmallOp(TRUE);
  }
  return EndSmallOp(
      RunSmallOp(hDevice, Bare(ZED_START("CmdMETorque"), ZOP_COMMAND, kWireMETorque), nullptr, nullptr, pStatus));
}

BOOL CZEDScanCtrl::CmdCalibration(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  // Both flags are dropped before the command goes out and stay dropped if it fails. A pick-up or
  // torque command that follows is therefore sent to the device, and the m_bLastNoPick set for a
  // multi-page scan is forgotten.
  m_Pause = FALSE;
  m_bLastNoPick = FALSE;
  return EndSmallOp(
      RunSmallOp(hDevice, Bare(ZED_START("CmdCalibration"), ZOP_COMMAND, kWireCalibration), nullptr, nullptr, pStatus));
}

// ---- helpers ------------------------------------------------------------------------------

BOOL CZEDScanCtrl::RunLinedWrite(HANDLE hDevice, const ZedVendorOp& op, const void* pData, QDR_ImgStatus* pStatus,
                                 const char* line) {
  // Counterpart of RunSmallOp for writes with an extra trace line. Callers still pass the result
  // to EndSmallOp.
  if (pStatus == nullptr) return FALSE;
  // No data, or less than the record: refused there, before any traffic.
  if ((op.dwLength > 0 && pData == nullptr) || op.dwLength > m_dwReqLength)
    return RunSmallOp(hDevice, op, pData, nullptr, pStatus);
  DWORD chipCode = 0;
  if (!RunWriteWithLine(m_objQLX, hDevice, op, pData, pStatus, line, &chipCode)) {
    // RunWriteWithLine only hands the code back, so it has to be stored here for the caller to
    // find it.
    StoreLastErr(chipCode, pStatus);
    return FALSE;
  }
  return TRUE;
}

// Puts the same code in the object and in the status, and returns FALSE so that a caller can
// assign or return the result directly. `pStatus` must not be null; both dumps check that at their
// start.
BOOL CZEDScanCtrl::FailDump(DWORD code, QDR_ImgStatus* pStatus, const char* why) {
  g_objDebug.PrintMask(kError, "==> @@@@ %s\n", why);
  m_dwLastErr = code;
  pStatus->dwLastErr = code;
  return FALSE;
}

// The size word of a dump goes into the operation's own buffer, whatever the request's
// length (which is the room for the file path there).
BOOL CZEDScanCtrl::RunSizeRead(HANDLE hDevice, const ZedVendorOp& op, void* pSize, QDR_ImgStatus* pStatus) {
  // `pSize` must have room for op.dwLength bytes. On failure the error is already stored, so the
  // dumps only have to finish the operation.
  DWORD chipCode = 0;
  if (!ZED_RunVendorOp(m_objQLX, hDevice, op, nullptr, pSize, pStatus, &chipCode)) {
    StoreLastErr(chipCode, pStatus);
    return FALSE;
  }
  return TRUE;
}

// Fetches a further block without a new command, continuing the exchange that RunSizeRead began,
// so it must come after a successful size read.
BOOL CZEDScanCtrl::ReadDumpData(HANDLE hDevice, void* pDest, DWORD n, QDR_ImgStatus* pStatus) {
  // An empty block counts as read without touching the device or `pDest`, which lets the dumps
  // pass a null pointer when the announced size is 0.
  if (n == 0) return TRUE;
  if (!m_objQLX.GetVendorData(hDevice, pDest, n)) {
    g_objDebug.PrintMask(kError, "==> @@@@ GetVendorData return FALSE\n");
    StoreLastErr(ChipCode(m_objQLX), pStatus);
    return FALSE;
  }
  g_objDebug.PrintMask(kInfo, "==> GetVendorData return TRUE\n");
  return TRUE;
}

// ---- the two dumps ------------------------------------------------------------------------

BOOL CZEDScanCtrl::GetUltraSonicData(HANDLE hDevice, WORD wDTQ, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus) {
  if (pStatus == nullptr) return FALSE;
  g_objDebug.PrintMask(kInfo, ZED_START("GetUltraSonicData"));
  const bool bufferForm = wDTQ == kZedUltraSonicToBuffer;
  if (pData == nullptr) return EndSmallOp(FailDump(QDRE_NULL_BUFFER, pStatus, "Data buffer is NULL"));
  const char* path = bufferForm ? nullptr : DumpPath(pData, dwLength);
  if (!bufferForm && path == nullptr)
    return EndSmallOp(FailDump(QDRE_BUFFER_MISMATCH, pStatus, "No usable file path in the request"));

  const ZedVendorOp op{"", ZOP_READ, kWireUltraSonic, 0, kZedUltraSonicCountBytes, kRead, false, false};
  BYTE count[2] = {0, 0};
  if (!RunSizeRead(hDevice, op, count, pStatus)) return EndSmallOp(FALSE);
  const DWORD n = static_cast<DWORD>(count[0] | (count[1] << 8));
  // Two series of n signed 16-bit samples; n is a u16, so each is at most 128 KiB.
  const size_t seriesBytes = 2 * static_cast<size_t>(n);
  BYTE* first = nullptr;
  BYTE* second = nullptr;
  if (n > 0) {
    first = static_cast<BYTE*>(AllocBlock(seriesBytes));
    second = static_cast<BYTE*>(AllocBlock(seriesBytes));
    if (first == nullptr || second == nullptr) {
      std::free(first);
      std::free(second);
      // The device sends both series anyway: they go before the failure is reported.
      if (m_objQLX.DiscardVendorData(hDevice, static_cast<DWORD>(seriesBytes)))
        m_objQLX.DiscardVendorData(hDevice, static_cast<DWORD>(seriesBytes));
      return EndSmallOp(FailDump(QDRE_NO_MEMORY, pStatus, "No memory for the samples"));
    }
  }
  BOOL ok = ReadDumpData(hDevice, first, static_cast<DWORD>(seriesBytes), pStatus) &&
            ReadDumpData(hDevice, second, static_cast<DWORD>(seriesBytes), pStatus);
  if (ok && bufferForm) {
    g_objDebug.PrintMask(kInfo, "wUltraSonicDataLength=%d\n", static_cast<int>(n));
    // The count word, then count - 1 samples of the second series.
    const DWORD words = n != 0 ? n : 1;
    if (2ull * words > dwLength) {
      ok = FailDump(QDRE_BUFFER_MISMATCH, pStatus, "The read buffer cannot hold the samples");
    } else {
      BYTE* out = static_cast<BYTE*>(pData);
      out[0] = static_cast<BYTE>(words);
      out[1] = static_cast<BYTE>(words >> 8);
      if (words > 1) std::memcpy(out + 2, second, 2 * static_cast<size_t>(words - 1));
    }
  } else if (ok) {
    std::FILE* f = OpenDumpFile(path);
    if (f == nullptr) {
      ok = FailDump(QDRE_BUFFER_MISMATCH, pStatus, "The dump file cannot be created");
    } else {
      for (DWORD i = 0; i < n; ++i) std::fprintf(f, "%4d\t%4d\n", Sample(first, i), Sample(second, i));
      if (!CloseDumpFile(f)) ok = FailDump(QDRE_BUFFER_MISMATCH, pStatus, "The dump file was not written");
    }
  }
  std::free(first);
  std::free(second);
  return EndSmallOp(ok);
}

BOOL CZEDScanCtrl::SendDebugFW2PC(HANDLE hDevice, WORD wDTQ, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus) {
  if (pStatus == nullptr) return FALSE;
  g_objDebug.PrintMask(kInfo, ZED_START("SendDebugFW2PC"));
  const char* path = DumpPath(pData, dwLength);
  if (path == nullptr) return EndSmallOp(FailDump(QDRE_BUFFER_MISMATCH, pStatus, "No usable file path in the request"));

  const ZedVendorOp op{"", ZOP_READ, kWireDebugFW2PC, wDTQ, kZedDebugSizeBytes, kRead, false, false};
  BYTE size[4] = {0, 0, 0, 0};
  if (!RunSizeRead(hDevice, op, size, pStatus)) return EndSmallOp(FALSE);
  const DWORD n = static_cast<DWORD>(size[0]) | (static_cast<DWORD>(size[1]) << 8) |
                  (static_cast<DWORD>(size[2]) << 16) | (static_cast<DWORD>(size[3]) << 24);
  // A dump refused, for its size or for want of memory, is still read off the pipe.
  if (n > kZedDebugDumpMax) {
    m_objQLX.DiscardVendorData(hDevice, n);
    return EndSmallOp(FailDump(QDRE_DEVICE, pStatus, "The device announced too much data"));
  }
  BYTE* data = nullptr;
  if (n > 0) {
    data = static_cast<BYTE*>(AllocBlock(n));
    if (data == nullptr) {
      m_objQLX.DiscardVendorData(hDevice, n);
      return EndSmallOp(FailDump(QDRE_NO_MEMORY, pStatus, "No memory for the data"));
    }
  }
  BOOL ok = ReadDumpData(hDevice, data, n, pStatus);
  if (ok) {
    std::FILE* f = OpenDumpFile(path);
    if (f == nullptr) {
      ok = FailDump(QDRE_BUFFER_MISMATCH, pStatus, "The dump file cannot be created");
    } else {
      if (n > 0) std::fwrite(data, 1, n, f);
      if (!CloseDumpFile(f)) ok = FailDump(QDRE_BUFFER_MISMATCH, pStatus, "The dump file was not written");
    }
  }
  std::free(data);
  return EndSmallOp(ok);
}
