// IButton and IEventNotify: the front-panel buttons read from the status byte on demand (no
// state kept, nothing latched), the application events that cancel or pause a scan, and the
// scanner-side actions of the driver events.
#include "logging/log_attr.h"
#include "scanner_interface/scanner.h"

namespace {

constexpr WORD kButtonCount = 6;
// GetButtonState answers for these buttons only.
constexpr BYTE kLastSingleButton = 3;
constexpr DWORD kAppEventsSupported = K_EVENT_SW_CANCEL | K_EVENT_SW_PAUSE;
constexpr DWORD kDriverEventsSupported = K_EVENT_LAMP_WARMUP;

}  // namespace

// One status inquiry into m_sImgStatus; its button byte is what the button methods report.
BOOL CScanner::InquireButtons() {
  LogQDR("## QDR : ==> IqyDeviceStatus ");
  return Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0);
}

// The abort command. Its drain ends on the device's record of the cancelled job, which device
// control reports as QDRE_CANCELLED: that is the abort done, not a failure.
BOOL CScanner::RequestAbort() {
  if (Request(ZOP_COMMAND, QDRC_ABORT_SCAN, 0, 0)) return TRUE;
  return m_sImgStatus.dwLastErr == QDRE_CANCELLED ? TRUE : FALSE;
}

void CScanner::LogButtonPressed(int index) {
  if (m_pLog != nullptr) m_pLog->LogFormat("Button %d has been pressed", index);
}

// ---- IButton ------------------------------------------------------------------------------

HRESULT CScanner::GetButtonCount(DWORD hSession, WORD* pwButtonCount, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetButtonCount", hSession, pdwErrorCode, LOGATTR_POLLING);
  return frame.Run({pwButtonCount}, FrameWork::kLocked, [&] { *pwButtonCount = kButtonCount; });
}

HRESULT CScanner::GetButtonState(DWORD hSession, BYTE byIndex, BYTE* pbyState, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetButtonState", hSession, pdwErrorCode, LOGATTR_POLLING);
  return frame.Run({pbyState}, FrameWork::kLocked, [&] {
    const BOOL ok = InquireButtons();
    const bool valid = byIndex <= kLastSingleButton;
    if (valid) {
      // Pressed only while it is the only button pressed.
      *pbyState = m_sImgStatus.byButtonStatus == (1u << byIndex) ? 1 : 0;
    } else {
      frame.FailKeepCode();
    }
    if (!ok) {
      ReportFailedRequest(frame, FailedRequest::kLeaveZero);
      return;
    }
    if (valid && *pbyState != 0) LogButtonPressed(byIndex);
  });
}

HRESULT CScanner::GetButtonStateEx(DWORD hSession, BYTE byCount, BYTE* pState, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetButtonStateEx", hSession, pdwErrorCode, LOGATTR_POLLING);
  return frame.Run({pState}, FrameWork::kLocked, [&] {
    if (!InquireButtons()) {
      ReportFailedRequest(frame, FailedRequest::kLeaveZero);
      return;
    }
    const unsigned buttons = m_sImgStatus.byButtonStatus;
    for (unsigned i = 0; i < byCount; ++i) pState[i] = i < 8 && (buttons & (1u << i)) != 0 ? 1 : 0;
    for (unsigned i = 0; i < byCount; ++i)
      if (pState[i] != 0) LogButtonPressed(static_cast<int>(i));
  });
}

HRESULT CScanner::ResetButton(DWORD hSession, BYTE, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ResetButton", hSession, pdwErrorCode, LOGATTR_POLLING);
  return frame.Run({}, FrameWork::kLocked, [] {});
}

HRESULT CScanner::ResetButtonsEx(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ResetButtonsEx", hSession, pdwErrorCode, LOGATTR_POLLING);
  return frame.Run({}, FrameWork::kLocked, [] {});
}

// ---- IEventNotify -------------------------------------------------------------------------

HRESULT CScanner::GetEventCapabilities(DWORD dwSession, EVENT_CAPABILITIES* pEventCaps, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetEventCapbilities", dwSession, pdwErrorCode);
  return frame.Run({pEventCaps}, FrameWork::kLocked, [&] {
    // The reserved words stay as the caller left them.
    pEventCaps->dwAppEventsSupported = kAppEventsSupported;
    pEventCaps->dwDriverEventsSupported = kDriverEventsSupported;
  });
}

HRESULT CScanner::SendAppEvent(DWORD dwSession, FENRO_EVENT event, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SendAppEvent", dwSession, pdwErrorCode);
  if (event == 0) return E_POINTER;
  return frame.Run({}, FrameWork::kLocked, [&] {
    // The value as a whole: a combination is no event of its own.
    switch (static_cast<DWORD>(event)) {
      case K_EVENT_SW_CANCEL:
        LogQDR("## QDR : ==> SW Cancel Event received");
        m_bCancelPressed = 1;
        break;
      case K_EVENT_SW_PAUSE:
        LogQDR("## QDR : ==> PAUSE Event received");
        m_bPauseFlag = 1;
        break;
      case K_EVENT_LAMP_WARMUP:
        // A driver event: refused with the device-control code of the last request.
        LogQDR("## QDR : @@ FALSE @@ ");
        frame.Fail(m_sImgStatus.dwLastErr);
        break;
      default:
        LogQDR("## QDR : @@ FALSE @@ ");
        frame.Fail(SERR_INVALID_PARAMETER);
        break;
    }
  });
}

// Subscribing and unsubscribing run the same scanner-side actions, one request per event.
void CScanner::RunDriverEvents(CMethodFrame& frame, DWORD events) {
  struct Action {
    DWORD event;
    const char* line;
    BYTE op;
    BYTE code;
  };
  static constexpr Action kActions[] = {
      {K_EVENT_SW_CANCEL, "## QDR : ==> AboutScan", ZOP_COMMAND, QDRC_ABORT_SCAN},
      {K_EVENT_LAMP_WARMUP, "## QDR : ==> IqyDeviceStatus ", ZOP_INQUIRY, QDRC_DEVICE_STATUS},
      {K_EVENT_SW_PAUSE, "## QDR : ==> PauseScan", ZOP_COMMAND, QDRC_PAUSE_SCAN},
  };
  bool any = false;
  for (const Action& a : kActions) {
    if ((events & a.event) == 0) continue;
    any = true;
    LogQDR("%s", a.line);
    const BOOL ok = a.code == QDRC_ABORT_SCAN ? RequestAbort() : Request(a.op, a.code, 0, 0);
    if (!ok) {
      // The device-control code as it stands.
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.Fail(m_sImgStatus.dwLastErr);
      return;
    }
  }
  if (!any) {
    // None of the events this object handles.
    LogQDR("## QDR : @@ FALSE @@ ");
    frame.Fail(SERR_INVALID_PARAMETER);
  }
}

HRESULT CScanner::SubscribeDriverEvents(DWORD dwSession, IEventCallback*, FENRO_EVENT events, DWORD* pdwErrorCode) {
  // The callback is neither kept nor called: nothing calls back into a front-end.
  CMethodFrame frame(this, "scanif::SubscribeDriverEvents", dwSession, pdwErrorCode);
  if (events == 0) return E_POINTER;
  return frame.Run({}, FrameWork::kLocked, [&] { RunDriverEvents(frame, events); });
}

HRESULT CScanner::UnsubscribeDriverEvents(DWORD dwSession, FENRO_EVENT events, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SubscribeDriverEvents", dwSession, pdwErrorCode);
  if (events == 0) return E_POINTER;
  return frame.Run({}, FrameWork::kLocked, [&] { RunDriverEvents(frame, events); });
}
