// Call-scope trace: every traced method opens a CHRESULT that writes an entry line when the
// method starts and an exit line, with its result and error name, when it ends.
#pragma once

#include <atomic>
#include <ostream>

#include "platform/time.h"
#include "platform/types.h"

// Number of call scopes open in the module, over all threads.
extern std::atomic<LONG> g_lTraceDepth;

class CHRESULT {
 public:
  CHRESULT(const char* pszName, DWORD dwSession = 0, DWORD* pdwErrorCode = nullptr, DWORD dwCategory = 0);
  virtual ~CHRESULT();

  CHRESULT(const CHRESULT&) = delete;
  CHRESULT& operator=(const CHRESULT&) = delete;

  CHRESULT& operator=(HRESULT hr) {
    m_hr = hr;
    return *this;
  }
  operator HRESULT() const { return m_hr; }

  virtual void TraceEntry(const char* pszArgs);
  virtual void TraceEntry();
  virtual void TraceExit();

 private:
  HRESULT m_hr;
  const char* m_pszName;
  DWORD m_dwStartTick;
  DWORD m_dwSession;
  DWORD* m_pdwErrorCode;
  DWORD m_dwCategory;
};

// The line formats, apart from where the values come from.
void AppendTraceIndent(std::ostream& os, LONG lDepth);
// "+++name : [SessionID=0x.. : ]M/D/Y h:m:s.ms, LogTick(ms):N" and a line break; with pszArgs
// the name is followed by "(args) : ".
void AppendEntryLine(std::ostream& os, LONG lDepth, const char* pszName, const char* pszArgs, DWORD dwSession,
                     const SYSTEMTIME& st, DWORD dwLogTick);
// "---name : ..." with the result, the error name and the times, then an empty line.
void AppendExitLine(std::ostream& os, LONG lDepth, const char* pszName, DWORD dwSession, HRESULT hr,
                    const DWORD* pdwErrorCode, DWORD dwLogTick, DWORD dwElapsed);
// Attribute word of an exit line: error severity for a failed result or a non-zero error word.
DWORD ExitLineAttribute(DWORD dwCategory, HRESULT hr, const DWORD* pdwErrorCode);
