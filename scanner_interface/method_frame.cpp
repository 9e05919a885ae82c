/*
 * Supplies the steps that CMethodFrame::Run chains together: the pointer test, the reset of the
 * error word, the session lookup and the lock check. The lookup must come before the lock check,
 * which works on the session it found. A failing step leaves E_FAIL in the scope and its code in
 * the caller's error word, if there is one.
 */
#include "scanner_interface/method_frame.h"

#include "scanner_interface/scanner.h"

CMethodFrame::CMethodFrame(CScanner* pScanner, const char* pszName, DWORD hSession, DWORD* pdwErrorCode,
                           DWORD dwCategory)
    : m_pScanner(pScanner),
      m_hSession(hSession),
      m_pdwErrorCode(pdwErrorCode),
      m_scope(pszName, hSession, pdwErrorCode, dwCategory) {
  // Success is the starting result, so work that never reports a failure returns S_OK.
  m_scope = S_OK;
}

bool CMethodFrame::PointersPresent(std::initializer_list<const void*> outs) const {
  for (const void* p : outs)
    if (p == nullptr) return false;
  return m_pdwErrorCode != nullptr;
}

void CMethodFrame::ClearErrorCode() {
  if (m_pdwErrorCode != nullptr) *m_pdwErrorCode = SERR_NONE;
}

bool CMethodFrame::LookUpSession() {
  m_pSession = FindSession(m_hSession);
  // A session with the wrong signature is dropped and handled like an unknown handle, so later
  // steps cannot use it.
  if (m_pSession == nullptr || m_pSession->m_dwSignature != SESSION_SIGNATURE) {
    m_pSession.reset();
    Fail(SERR_INVALID_SESSION);
    return false;
  }
  return true;
}

bool CMethodFrame::CheckLock() {
  if (m_pSession != nullptr && m_pSession->m_objLock.IsLockedByCaller()) return true;
  Fail(SERR_SCANNER_NOT_LOCKED);
  return false;
}

void CMethodFrame::Fail(DWORD dwErrorCode) {
  m_scope = E_FAIL;
  if (m_pdwErrorCode != nullptr) *m_pdwErrorCode = dwErrorCode;
}

void CMethodFrame::FailKeepCode() { m_scope = E_FAIL; }

std::recursive_mutex& CMethodFrame::ObjectMutex() const { return m_pScanner->ObjectMutex(); }
