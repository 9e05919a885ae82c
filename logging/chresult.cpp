/*
 * Formats and writes the paired entry and exit lines of a call scope. The constructor writes the
 * entry line and raises the shared depth counter; the destructor lowers it and writes the exit
 * line. Both take a stream from g_Log and hand it back through Commit. The trace reads the stored
 * result and the caller's error word only at exit, so the error word must outlive the scope.
 */
#include "logging/chresult.h"

#include <sstream>

#include "logging/error_names.h"
#include "logging/log.h"
#include "logging/log_attr.h"

std::atomic<LONG> g_lTraceDepth{0};

namespace {

const char* NameOrEmpty(const char* p) { return p ? p : ""; }

void AppendSession(std::ostream& os, DWORD dwSession) {
  if (dwSession != 0) os << "SessionID=0x" << std::hex << dwSession << std::dec << " : ";
}

}  // namespace

// Depth 2 gives ten spaces; zero or a negative depth gives none.
void AppendTraceIndent(std::ostream& os, LONG lDepth) {
  for (LONG i = 0; i < lDepth; ++i) os << "     ";
}

void AppendEntryLine(std::ostream& os, LONG lDepth, const char* pszName, const char* pszArgs, DWORD dwSession,
                     const SYSTEMTIME& st, DWORD dwLogTick) {
  AppendTraceIndent(os, lDepth);
  os << "+++" << NameOrEmpty(pszName);
  if (pszArgs)
    os << "(" << pszArgs << ") : ";
  else
    os << " : ";
  AppendSession(os, dwSession);
  os << std::dec << st.wMonth << "/" << st.wDay << "/" << st.wYear << " " << st.wHour << ":" << st.wMinute << ":"
     << st.wSecond << "." << st.wMilliseconds;
  os << ", LogTick(ms):" << dwLogTick << "\n";
}

void AppendExitLine(std::ostream& os, LONG lDepth, const char* pszName, DWORD dwSession, HRESULT hr,
                    const DWORD* pdwErrorCode, DWORD dwLogTick, DWORD dwElapsed) {
  AppendTraceIndent(os, lDepth);
  os << "---" << NameOrEmpty(pszName) << " : ";
  AppendSession(os, dwSession);
  // Marks any non-zero result, success codes such as S_FALSE included, while ExitLineAttribute
  // raises the severity only for a negative result or a non-zero error word.
  if (hr != 0) os << " ERROR:";
  os << " Returned 0x" << std::hex << static_cast<DWORD>(hr) << std::dec;
  if (pdwErrorCode) {
    const DWORD code = *pdwErrorCode;
    if (hr != E_FAIL) AppendHResultName(os, hr);
    os << ", FenroError=";
    const char* name = ScannerErrorName(code);
    os << (name ? name : "error string not defined");
    os << " (" << std::hex << code << std::dec << ")";
  }
  os << ": LogTick(ms): " << dwLogTick << ", Elapsed: " << dwElapsed << "ms";
  os << "\n\n";
}

DWORD ExitLineAttribute(DWORD dwCategory, HRESULT hr, const DWORD* pdwErrorCode) {
  const bool failed = hr < 0 || (pdwErrorCode != nullptr && *pdwErrorCode != 0);
  return dwCategory | (failed ? (LOGATTR_ERROR | LOGATTR_TRACE) : (LOGATTR_INFO | LOGATTR_TRACE));
}

CHRESULT::CHRESULT(const char* pszName, DWORD dwSession, DWORD* pdwErrorCode, DWORD dwCategory)
    : m_hr(S_OK),
      m_pszName(pszName),
      m_dwStartTick(GetTickCount()),
      m_dwSession(dwSession),
      m_pdwErrorCode(pdwErrorCode),
      m_dwCategory(dwCategory) {
  // Names this class's version outright, since an override in a derived class cannot run while the
  // base is being built.
  CHRESULT::TraceEntry();
}

CHRESULT::~CHRESULT() { CHRESULT::TraceExit(); }

void CHRESULT::TraceEntry() { TraceEntry(nullptr); }

void CHRESULT::TraceEntry(const char* pszArgs) {
  const LONG depth = g_lTraceDepth.load();
  if (std::stringstream* s = g_Log.CreateStream(m_dwCategory | LOGATTR_INFO | LOGATTR_TRACE)) {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    AppendEntryLine(*s, depth, m_pszName, pszArgs, m_dwSession, st, GetTickCount() - g_Log.GetStartTick());
    s->flush();
    g_Log.Commit(s, FALSE);
  }
  // Raised even when the filter gave no stream, because TraceExit lowers it unconditionally.
  ++g_lTraceDepth;
}

void CHRESULT::TraceExit() {
  // Lowered before use so that, within one thread, both lines get the same indent: entry at depth
  // 2 leaves 3, and exit returns to 2.
  const LONG depth = --g_lTraceDepth;
  const DWORD attr = ExitLineAttribute(m_dwCategory, m_hr, m_pdwErrorCode);
  std::stringstream* s = g_Log.CreateStream(attr);
  // One reading serves both times, and unsigned subtraction keeps the elapsed time right when the
  // tick counter wraps once.
  const DWORD now = GetTickCount();
  if (!s) return;
  AppendExitLine(*s, depth, m_pszName, m_dwSession, m_hr, m_pdwErrorCode, now - g_Log.GetStartTick(),
                 now - m_dwStartTick);
  s->flush();
  g_Log.Commit(s, FALSE);
}
