// Operations of the scan controller whose work is not built yet. Each refuses its request
// with QDRE_WRONG_CODE through the status record, so that no request reports success
// without its work being done. An operation that gets built moves to the file of its group
// and its line here goes.
#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"

namespace {

[[maybe_unused]] BOOL Pending(CZEDScanCtrl* self, const char* name, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(0x22, "CZEDScanCtrl: %s==> @@@@ not available\n", name);
  return self->StoreLastErr(QDRE_WRONG_CODE, pStatus);
}

}  // namespace

// Every declared operation is built now.

