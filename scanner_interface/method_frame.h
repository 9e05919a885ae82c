// The frame every interface method of CScanner runs (all but the two of ILog): the call
// scope, the out-pointer checks, the session lookup, the lock check and the per-object
// mutex; and the interface's error codes.
#pragma once

#include <initializer_list>
#include <mutex>

#include "logging/chresult.h"
#include "platform/types.h"
#include "scanner_interface/sessions.h"

// What the methods write through pdwErrorCode.
enum ScannerErrorCode : DWORD {
  SERR_NONE = 0,
  SERR_INVALID_SESSION = 1,
  SERR_INVALID_PARAMETER = 2,
  SERR_SCANNER_NOT_FOUND = 3,
  SERR_SCANNER_NOT_LOCKED = 4,
  SERR_SCANNER_LOCK_FAILED = 5,
  SERR_SCANNER_LAMP_OFF = 6,
  SERR_CALIBRATION_FAILED = 7,
  SERR_OUT_OF_MEMORY = 8,
  SERR_UNKNOWN = 9,
  SERR_NOT_IMPLEMENTED = 10,
  SERR_SCANNER_HOME_FAILED = 11,
  SERR_SCANNER_COMMUNICATION_FAILED = 12,
  SERR_SCANNER_END_OF_PAGE = 15,
  SERR_CANCEL_PRESSED = 16,
  SERR_ADF_JAMMED = 100,
  SERR_ADF_EMPTY = 101,
  SERR_ADF_END_OF_PAGE = 102,
  SERR_ADF_HATCH_OPEN = 103,
  SERR_ADF_DUPLEX_PAGE_TOO_SHORT = 106,
  SERR_ADF_DUPLEX_PAGE_TOO_LONG = 107,
  SERR_ADF_PICK_FAILED = 108,
  SERR_ADF_MPD = 109,
  SERR_STRINGTABLE_NO_RESDLL = 200,
  SERR_STRINGTABLE_NO_STRINGS = 201,
};

// How much of the frame a method runs after the session lookup.
enum class FrameWork {
  kLocked,       // the caller must hold the session's lock; the work holds the object's mutex
  kSession,      // no lock check; the work holds the object's mutex
  kSessionOnly,  // no lock check and no mutex (lock and unlock, which may wait on the scanner)
};

class CMethodFrame {
 public:
  // The scope opens here, so the frame must be the method's first statement. pszName must
  // outlive the frame (a literal).
  CMethodFrame(CScanner* pScanner, const char* pszName, DWORD hSession, DWORD* pdwErrorCode, DWORD dwCategory = 0);
  CMethodFrame(const CMethodFrame&) = delete;
  CMethodFrame& operator=(const CMethodFrame&) = delete;

  // The common path: each data out-pointer in order, then pdwErrorCode (a null one: E_POINTER,
  // the scope keeps S_OK and the error word is left alone); the error word set to 0; the
  // session; the lock; then the work under the object's mutex. An exception from the work
  // becomes E_FAIL with SERR_OUT_OF_MEMORY. Returns the scope's result.
  template <class Work>
  HRESULT Run(std::initializer_list<const void*> outs, FrameWork kind, Work&& work);

  // The steps one by one, for methods that order them otherwise.
  bool PointersPresent(std::initializer_list<const void*> outs) const;  // outs, then pdwErrorCode
  void ClearErrorCode();
  bool LookUpSession();  // false: SERR_INVALID_SESSION stored
  bool CheckLock();      // false: SERR_SCANNER_NOT_LOCKED stored

  // A failure: E_FAIL in the scope and the code in the error word.
  void Fail(DWORD dwErrorCode);
  // E_FAIL only; the error word keeps what it has.
  void FailKeepCode();
  void SetResult(HRESULT hr) { m_scope = hr; }
  HRESULT Result() const { return m_scope; }
  CHRESULT& Scope() { return m_scope; }
  DWORD* ErrorCode() const { return m_pdwErrorCode; }
  DWORD SessionHandle() const { return m_hSession; }
  ScannerSession* Session() const { return m_pSession.get(); }
  const SessionPtr& SessionRef() const { return m_pSession; }
  CScanner* Scanner() const { return m_pScanner; }

 private:
  std::recursive_mutex& ObjectMutex() const;

  CScanner* m_pScanner;
  DWORD m_hSession;
  DWORD* m_pdwErrorCode;
  CHRESULT m_scope;
  SessionPtr m_pSession;
};

template <class Work>
HRESULT CMethodFrame::Run(std::initializer_list<const void*> outs, FrameWork kind, Work&& work) {
  if (!PointersPresent(outs)) return E_POINTER;
  ClearErrorCode();
  try {
    if (!LookUpSession()) return Result();
    if (kind == FrameWork::kLocked && !CheckLock()) return Result();
    if (kind == FrameWork::kSessionOnly) {
      work();
    } else {
      std::lock_guard<std::recursive_mutex> guard(ObjectMutex());
      work();
    }
  } catch (...) {
    Fail(SERR_OUT_OF_MEMORY);
  }
  return Result();
}
