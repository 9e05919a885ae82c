// Operations of the scan controller whose work is not built yet. Each refuses its request
// with QDRE_WRONG_CODE through the status record, so that no request reports success
// without its work being done. An operation that gets built moves to the file of its group
// and its line here goes.
#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"

namespace {

BOOL Pending(CZEDScanCtrl* self, const char* name, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(0x22, "CZEDScanCtrl: %s==> @@@@ not available\n", name);
  return self->StoreLastErr(QDRE_WRONG_CODE, pStatus);
}

}  // namespace

// clang-format off
BOOL CZEDScanCtrl::IqyFWStatus(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "IqyFWStatus", pStatus); }
BOOL CZEDScanCtrl::SendFWBootCode(HANDLE, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendFWBootCode", pStatus); }
BOOL CZEDScanCtrl::GetFWBootCode(HANDLE, DWORD, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetFWBootCode", pStatus); }
BOOL CZEDScanCtrl::SendFWProgramCode(HANDLE, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendFWProgramCode", pStatus); }
BOOL CZEDScanCtrl::GetFWProgramCode(HANDLE, DWORD, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetFWProgramCode", pStatus); }
BOOL CZEDScanCtrl::SendFWBootCodeEx(HANDLE, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendFWBootCodeEx", pStatus); }
BOOL CZEDScanCtrl::GetFWBootCodeEx(HANDLE, DWORD, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetFWBootCodeEx", pStatus); }
BOOL CZEDScanCtrl::SendFWProgramCodeEx(HANDLE, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendFWProgramCodeEx", pStatus); }
BOOL CZEDScanCtrl::GetFWProgramCodeEx(HANDLE, DWORD, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetFWProgramCodeEx", pStatus); }
BOOL CZEDScanCtrl::SendTestOptions(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendTestOptions", pStatus); }
BOOL CZEDScanCtrl::GetTestOptions(HANDLE, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetTestOptions", pStatus); }
BOOL CZEDScanCtrl::SendDebugOptions(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendDebugOptions", pStatus); }
BOOL CZEDScanCtrl::GetDebugOptions(HANDLE, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetDebugOptions", pStatus); }
BOOL CZEDScanCtrl::SendMotorCurve(HANDLE, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendMotorCurve", pStatus); }
BOOL CZEDScanCtrl::SendMotorDescrip(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendMotorDescrip", pStatus); }
BOOL CZEDScanCtrl::SendMotorCurve2(HANDLE, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendMotorCurve2", pStatus); }
BOOL CZEDScanCtrl::SendMotorDescrip2(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendMotorDescrip2", pStatus); }
BOOL CZEDScanCtrl::SendMotorStart1(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendMotorStart1", pStatus); }
BOOL CZEDScanCtrl::SendMotorStop1(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "SendMotorStop1", pStatus); }
BOOL CZEDScanCtrl::SendMotorChangeSpeed1(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendMotorChangeSpeed1", pStatus); }
BOOL CZEDScanCtrl::SendMotorStart2(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendMotorStart2", pStatus); }
BOOL CZEDScanCtrl::SendMotorStop2(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "SendMotorStop2", pStatus); }
BOOL CZEDScanCtrl::GetMotorCurve(HANDLE, DWORD, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetMotorCurve", pStatus); }
BOOL CZEDScanCtrl::GetMotorDescrip(HANDLE, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetMotorDescrip", pStatus); }
BOOL CZEDScanCtrl::GetMotorStatus1(HANDLE, DWORD, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetMotorStatus1", pStatus); }
BOOL CZEDScanCtrl::GetMotorStatus2(HANDLE, DWORD, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetMotorStatus2", pStatus); }
BOOL CZEDScanCtrl::CmdRefreshSetting(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "CmdRefreshSetting", pStatus); }
BOOL CZEDScanCtrl::CmdDiagnosisMode(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "CmdDiagnosisMode", pStatus); }
BOOL CZEDScanCtrl::CmdFactoryShading(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "CmdFactoryShading", pStatus); }
BOOL CZEDScanCtrl::CmdShadingRefresh(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "CmdShadingRefresh", pStatus); }
BOOL CZEDScanCtrl::CmdNVRAMRefresh(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "CmdNVRAMRefresh", pStatus); }
BOOL CZEDScanCtrl::SendPanelValue(HANDLE, WORD, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendPanelValue", pStatus); }
BOOL CZEDScanCtrl::CheckUSBSpeed(HANDLE, void*, QDR_ImgStatus* pStatus) { return Pending(this, "CheckUSBSpeed", pStatus); }
BOOL CZEDScanCtrl::GetExposeTime(HANDLE, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetExposeTime", pStatus); }
BOOL CZEDScanCtrl::GetUltraSonicData(HANDLE, WORD, DWORD, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetUltraSonicData", pStatus); }
BOOL CZEDScanCtrl::WriteLCMProfile(HANDLE, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "WriteLCMProfile", pStatus); }
BOOL CZEDScanCtrl::WriteLCMCGRAM(HANDLE, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "WriteLCMCGRAM", pStatus); }
BOOL CZEDScanCtrl::WriteLCMBITMASK(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "WriteLCMBITMASK", pStatus); }
BOOL CZEDScanCtrl::WriteLCMDEFAULTPROFILE(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "WriteLCMDEFAULTPROFILE", pStatus); }
BOOL CZEDScanCtrl::WriteLCMProfileCount(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "WriteLCMProfileCount", pStatus); }
BOOL CZEDScanCtrl::WriteLCMLanguage(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "WriteLCMLanguage", pStatus); }
BOOL CZEDScanCtrl::GetLCMProfileIndex(HANDLE, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetLCMProfileIndex", pStatus); }
BOOL CZEDScanCtrl::GetLCMLanguage(HANDLE, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetLCMLanguage", pStatus); }
BOOL CZEDScanCtrl::CmdTWAINOPEN(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "CmdTWAINOPEN", pStatus); }
BOOL CZEDScanCtrl::CmdTWAINCLOSE(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "CmdTWAINCLOSE", pStatus); }
BOOL CZEDScanCtrl::SendFWPanelCode(HANDLE, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendFWPanelCode", pStatus); }
BOOL CZEDScanCtrl::SendPickPressure(HANDLE, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendPickPressure", pStatus); }
BOOL CZEDScanCtrl::GetDSPReference(HANDLE, void*, QDR_ImgStatus* pStatus) { return Pending(this, "GetDSPReference", pStatus); }
BOOL CZEDScanCtrl::SendDebugPC2FW(HANDLE, WORD, DWORD, const void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendDebugPC2FW", pStatus); }
BOOL CZEDScanCtrl::SendDebugFW2PC(HANDLE, WORD, DWORD, void*, QDR_ImgStatus* pStatus) { return Pending(this, "SendDebugFW2PC", pStatus); }
BOOL CZEDScanCtrl::CmdMEPickUp(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "CmdMEPickUp", pStatus); }
BOOL CZEDScanCtrl::CmdMETorque(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "CmdMETorque", pStatus); }
BOOL CZEDScanCtrl::CmdCalibration(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "CmdCalibration", pStatus); }
BOOL CZEDScanCtrl::GetButton(HANDLE, QDR_ImgStatus* pStatus) { return Pending(this, "GetButton", pStatus); }
BOOL CZEDScanCtrl::OpenButtonThread(QDR_ImgStatus* pStatus) { return Pending(this, "OpenButtonThread", pStatus); }
BOOL CZEDScanCtrl::CloseButtonThread(QDR_ImgStatus* pStatus) { return Pending(this, "CloseButtonThread", pStatus); }
// clang-format on
