/*
 * Sends one command through the chip layer, collects the status reply in the caller's record, then
 * reads or writes the data the command announced. The steps run strictly in that order, and the
 * first one to fail ends the exchange with its code, so no data moves after a refused command.
 */
#include "device_control/zed_vendor_op.h"

#include <cstdint>

#include "device_control/zed_debug.h"

namespace {

constexpr DWORD kInfo = 0x12;
constexpr DWORD kError = 0x22;

// A failure the chip layer gave no code for still ends as a failure.
DWORD ChipCode(CZEDChipLayer& chip) {
  const DWORD c = chip.GetLastErr();
  return c != 0 ? c : QLX_ERR_OTHER;
}

}  // namespace

BOOL ZED_RunVendorOp(CZEDChipLayer& chip, HANDLE hDevice, const ZedVendorOp& op,
                     const void* pOut, void* pIn, QDR_ImgStatus* pStatus, DWORD* pChipCode) {
  *pChipCode = 0;
  if (op.startLine != nullptr && op.startLine[0] != '\0') g_objDebug.PrintMask(kInfo, "%s", op.startLine);
  // kNone forces the length to 0 even if dwLength is set, so the command announces exactly what
  // the data phase will move.
  const DWORD len = op.dir == ZedDataDir::kNone ? 0 : op.dwLength;
  const BOOL sent = chip.SendVendorCmd(hDevice, op.byOP, op.byDTC, op.wDTQ, len, pStatus->DeviceStatus());
  // Stored before the result is tested, so the record holds the handle even when the command
  // failed.
  if (op.setHandle) pStatus->hDevice = reinterpret_cast<uintptr_t>(hDevice);
  if (!sent) {
    g_objDebug.PrintMask(kError, "==> @@@@ SendVendorCmd return FALSE\n");
    *pChipCode = ChipCode(chip);
    return FALSE;
  }
  if (!op.quiet) g_objDebug.PrintMask(kInfo, "==> SendVendorCmd return TRUE\n");
  if (len > 0 && op.dir == ZedDataDir::kRead) {
    if (!chip.GetVendorData(hDevice, pIn, len)) {
      g_objDebug.PrintMask(kError, "==> @@@@ GetVendorData return FALSE\n");
      *pChipCode = ChipCode(chip);
      return FALSE;
    }
    if (!op.quiet) g_objDebug.PrintMask(kInfo, "==> GetVendorData return TRUE\n");
  } else if (len > 0 && op.dir == ZedDataDir::kWrite) {
    if (!chip.SendVendorData(hDevice, pOut, len)) {
      g_objDebug.PrintMask(kError, "==> @@@@ SendVendorData return FALSE\n");
      *pChipCode = ChipCode(chip);
      return FALSE;
    }
    if (!op.quiet) g_objDebug.PrintMask(kInfo, "==> SendVendorData return TRUE\n");
  }
  return TRUE;
}
