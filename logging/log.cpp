#include "logging/log.h"

#include <cerrno>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "logging/chresult.h"
#include "logging/lock_primitives.h"
#include "platform/debug.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/shm.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

const char kStars[] = "**********************************";  // 34
const char kDefaultFileName[] = "fenro.log";
const char kNoModuleName[] = "<name not available>";

// How long a commit waits for another writer of the same file before it writes anyway; a
// single append of the whole message keeps it in one piece even then.
constexpr DWORD kFileLockWaitMs = 10000;

// Guards the section tag, the opened mark and every change of the mapping pointer;
// LogSharedSection reads that pointer first without the lock.
std::mutex g_sectionMutex;
std::atomic<LogSectionLayout> g_eSectionLayout{LogSectionLayout::ThreadFirst};
char g_szSectionTag[64] = "";
bool g_bSectionOpened = false;
std::atomic<volatile LONG*> g_pSection{nullptr};

// The caller must hold g_sectionMutex. A tag "abc" gives "FenroLog.abc"; an empty tag gives the
// plain name.
std::string SectionNameLocked() {
  std::string name = "FenroLog";
  if (g_szSectionTag[0]) name += std::string(".") + g_szSectionTag;
  return name;
}

// The module's shared section "FenroLog", opened on first use and kept mapped.
volatile LONG* LogSharedSection() {
  if (volatile LONG* p = g_pSection.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> lock(g_sectionMutex);
  if (!g_bSectionOpened) {
    // Set before the attempt, so a failed open is not repeated for every message; only
    // SetLogSectionLayout clears it again.
    g_bSectionOpened = true;
    platform::SharedSection* section = platform::OpenSharedSection(SectionNameLocked().c_str(), 2 * sizeof(LONG));
    if (section && section->data && section->size >= 2 * sizeof(LONG)) {
      // Mappings stay for the life of the process: a banner may still be reading one.
      static std::vector<platform::SharedSection*>* kept = new std::vector<platform::SharedSection*>();
      kept->push_back(section);
      g_pSection.store(static_cast<volatile LONG*>(section->data), std::memory_order_release);
    }
  }
  return g_pSection.load(std::memory_order_acquire);
}

}  // namespace

void SetLogSectionLayout(LogSectionLayout layout, const char* pszModuleTag) {
  std::lock_guard<std::mutex> lock(g_sectionMutex);
  g_eSectionLayout.store(layout);
  // A tag longer than 63 characters is cut, so tags must differ within that length to name
  // different sections.
  std::snprintf(g_szSectionTag, sizeof(g_szSectionTag), "%s", pszModuleTag ? pszModuleTag : "");
  // The next banner opens the section of the new name; a mapping already handed out stays.
  g_bSectionOpened = false;
  g_pSection.store(nullptr, std::memory_order_release);
}

std::string LogSharedSectionName() {
  std::lock_guard<std::mutex> lock(g_sectionMutex);
  return SectionNameLocked();
}

bool AppendLogBanner(std::ostream& os, DWORD dwPid, DWORD dwTid, const char* pszModulePath, DWORD dwLastPid,
                     DWORD dwLastTid) {
  if (dwPid == dwLastPid && dwTid == dwLastTid) return false;
  os << "\n" << kStars << "\n" << "**** " << "PID=0x" << std::hex << dwPid << "(" << pszModulePath << ")";
  // When only the process changed, its line is closed and the thread goes on a line of its own;
  // otherwise both ids share one line.
  if (dwTid == dwLastTid)
    os << " ****\n**** ";
  else
    os << ", ";
  // The stream is still in hexadecimal from the process id, so thread 26 prints as 0x1a. Decimal
  // is restored on the next line, before the caller adds text.
  os << "TID=0x" << dwTid << " ****\n";
  os << kStars << "\n" << std::dec << "\n";
  return true;
}

CLog g_Log;

CLog::CLog()
    : m_dwStartTick(0),
      m_qwGeneration(0),
      m_dwLogEnabled(0),
      m_dwLogLevel(0),
      m_dwDestinations(0),
      m_pPending(nullptr),
      m_pSink(nullptr),
      m_szPath{},
      m_pszFormatBuffer(nullptr),
      m_pFileLock(nullptr),
      m_pFile(nullptr),
      m_fileDev(0),
      m_fileIno(0),
      m_bFileLockStuck(false) {
  LoadSettings();
  m_dwStartTick = GetTickCount();
  m_pszFormatBuffer = new (std::nothrow) char[kFormatBufferSize];
}

CLog::~CLog() {
  std::list<std::stringstream*>* pending = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    pending = m_pPending;
    m_pPending = nullptr;
  }
  if (pending) {
    for (std::stringstream* s : *pending) Commit(s, TRUE);
    delete pending;
  }
  delete[] m_pszFormatBuffer;
  if (m_pSink) m_pSink->Release();
  std::lock_guard<std::mutex> lock(m_fileMutex);
  CloseFileLocked();
  delete m_pFileLock;
  m_pFileLock = nullptr;
}

void CLog::LoadSettings() {
  // Taken without the log's lock: fetching the sink for this thread may involve its apartment.
  LogSettingsSnapshot snap;
  const bool have = CLogSettings::TakeSnapshot(&snap) != FALSE;
  ILogSink* release = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    release = have ? ApplySettingsLocked(snap) : DropSettingsLocked();
  }
  // Released outside the lock, for the same reason.
  if (release) release->Release();
}

ILogSink* CLog::ApplySettingsLocked(const LogSettingsSnapshot& snap) {
  m_qwGeneration = snap.qwGeneration;
  m_dwLogEnabled = snap.dwLogEnabled;
  m_dwLogLevel = snap.dwLogLevel;
  m_dwDestinations = snap.dwLogDestination;
  if (snap.bHasLogFile) {
    std::snprintf(m_szPath, sizeof(m_szPath), "%s", snap.szLogFile);
  } else {
    char temp[MAX_PATH] = {};
    const DWORD n = GetTempPathA(sizeof(temp), temp);
    // GetTempPathA returns 0 on failure and the needed size when the buffer is too small. In
    // either case, or when the joined path does not fit, the path becomes empty and Commit writes
    // no file.
    if (n == 0 || n >= sizeof(temp) ||
        std::snprintf(m_szPath, sizeof(m_szPath), "%s%s", temp, kDefaultFileName) >= static_cast<int>(sizeof(m_szPath)))
      m_szPath[0] = '\0';
  }
  if (snap.pSink == m_pSink) return snap.pSink;  // the extra reference goes back
  // A sink of earlier settings is not kept once the settings no longer lend it.
  ILogSink* old = m_pSink;
  // The snapshot's reference moves into the member without an AddRef, and the one held before goes
  // back to the caller, which keeps the count balanced.
  m_pSink = snap.pSink;
  return old;
}

ILogSink* CLog::DropSettingsLocked() {
  // Generation 0 makes IsLevelEnabled refuse messages until settings are loaded again. A stream
  // created earlier can still be committed, but with no destinations it is only deleted.
  m_qwGeneration = 0;
  m_dwDestinations = 0;
  ILogSink* old = m_pSink;
  m_pSink = nullptr;
  return old;
}

BOOL CLog::IsLevelEnabled(DWORD dwAttr) {
  const uint64_t current = CLogSettings::CurrentGeneration();
  if (current == 0) {
    // The settings are gone, or not made yet: nothing passes, and a sink they lent goes back.
    if (m_qwGeneration.load(std::memory_order_relaxed) != 0) {
      ILogSink* release = nullptr;
      {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Asked again under the lock, since settings may have returned after the first look, and
        // dropping would then discard values another thread had just loaded.
        if (CLogSettings::CurrentGeneration() == 0) release = DropSettingsLocked();
      }
      if (release) release->Release();
    }
    return FALSE;
  }
  // Two threads may both reload here; the second finds the same sink in place and gives its extra
  // reference back.
  if (current != m_qwGeneration.load(std::memory_order_relaxed)) LoadSettings();
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The reload may have found no settings and dropped the old ones, so the generation is tested
  // once more before the filter words are used.
  if (m_qwGeneration.load(std::memory_order_relaxed) == 0) return FALSE;
  return LogAttributePasses(m_dwLogEnabled, m_dwLogLevel, m_dwDestinations, dwAttr);
}

std::stringstream* CLog::CreateStream() { return CreateStream(LOGATTR_PLAIN_MESSAGE); }

std::stringstream* CLog::CreateStream(DWORD dwAttr) {
  if (!IsLevelEnabled(dwAttr)) return nullptr;
  std::stringstream* s = new (std::nothrow) std::stringstream();
  if (s == nullptr) return nullptr;
  {
    // The stream is listed so that one never committed is still written and freed by the
    // destructor. If it cannot be listed, it is deleted and the caller gets null, as for a
    // filtered message.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pPending == nullptr) m_pPending = new (std::nothrow) std::list<std::stringstream*>();
    if (m_pPending == nullptr) {
      delete s;
      return nullptr;
    }
    try {
      m_pPending->push_back(s);
    } catch (...) {
      delete s;
      return nullptr;
    }
  }
  // Runs before the caller gets the stream, so the banner stands ahead of the message text.
  WriteBanner(s);
  return s;
}

void CLog::WriteBanner(std::stringstream* pStream) {
  volatile LONG* section = LogSharedSection();
  volatile LONG* pidWord = nullptr;
  volatile LONG* tidWord = nullptr;
  if (section) {
    const bool threadFirst = g_eSectionLayout.load() == LogSectionLayout::ThreadFirst;
    pidWord = threadFirst ? section + 1 : section;
    tidWord = threadFirst ? section : section + 1;
  }
  static volatile LONG localWords[2] = {0, 0};  // when the section cannot be had: this process only
  if (!section) {
    pidWord = &localWords[0];
    tidWord = &localWords[1];
  }
  // Adding zero is an atomic read of a word that other processes may be changing.
  const DWORD lastPid = static_cast<DWORD>(InterlockedExchangeAdd(pidWord, 0));
  const DWORD lastTid = static_cast<DWORD>(InterlockedExchangeAdd(tidWord, 0));
  // Returns without recording a writer, so the next real message still gets its banner.
  if (pStream == nullptr) return;
  const DWORD pid = GetCurrentProcessId();
  const DWORD tid = GetCurrentThreadId();
  if (pid == lastPid && tid == lastTid) return;
  char modulePath[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, modulePath, sizeof(modulePath));
  if (n == 0) std::snprintf(modulePath, sizeof(modulePath), "%s", kNoModuleName);
  // Ensures a terminator when a long module path fills the whole buffer.
  modulePath[sizeof(modulePath) - 1] = '\0';
  AppendLogBanner(*pStream, pid, tid, modulePath, lastPid, lastTid);
  InterlockedExchange(pidWord, static_cast<LONG>(pid));
  InterlockedExchange(tidWord, static_cast<LONG>(tid));
}

namespace {

// The file is text: every line break becomes carriage return and line feed.
std::string ToFileText(const std::string& text) {
  std::string out;
  // Reserves room for about one added carriage return per 16 characters; text with more line
  // breaks only costs a reallocation.
  out.reserve(text.size() + text.size() / 16 + 2);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

void CLog::CloseFileLocked() {
  if (m_pFile) std::fclose(m_pFile);
  m_pFile = nullptr;
}

void CLog::AppendToFile(const char* pszPath, const std::string& text) {
  std::lock_guard<std::mutex> guard(m_fileMutex);
  if (m_filePath != pszPath) {
    CloseFileLocked();
    delete m_pFileLock;
    m_pFileLock = nullptr;
    m_bFileLockStuck = false;
    m_filePath = pszPath;
  }
  if (m_pFileLock == nullptr) {
    m_pFileLock = new (std::nothrow) CLockableResource(pszPath);
    m_bFileLockStuck = false;
  }
  BOOL locked = FALSE;
  if (m_pFileLock && m_bFileLockStuck) {
    // A holder kept the lock past a whole wait: only a free lock is taken until it is seen
    // free again, so one stuck holder does not cost every message the full wait.
    locked = m_pFileLock->Lock(0);
    if (locked) m_bFileLockStuck = false;
  } else if (m_pFileLock) {
    locked = m_pFileLock->Lock(kFileLockWaitMs);
    if (!locked) m_bFileLockStuck = m_pFileLock->IsOpen() != FALSE;
  }
  // The descriptor serves while the path still names its file; a file removed, replaced or
  // turned into a link is opened afresh, without following links, and only as a regular
  // file. A file that cannot be opened loses this message only.
  if (m_pFile) {
    struct stat st{};
    if (::lstat(pszPath, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != m_fileDev ||
        static_cast<uint64_t>(st.st_ino) != m_fileIno)
      CloseFileLocked();
  }
  if (m_pFile == nullptr) {
    m_pFile = platform::OpenAppendRegularFile(pszPath);
    struct stat st{};
    if (m_pFile && ::fstat(fileno(m_pFile), &st) == 0) {
      m_fileDev = static_cast<uint64_t>(st.st_dev);
      m_fileIno = static_cast<uint64_t>(st.st_ino);
    } else {
      CloseFileLocked();
    }
  }
  if (m_pFile) {
    const std::string data = ToFileText(text);
    // One write for the whole message, so that it lands in one piece.
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      const ssize_t n = ::write(fileno(m_pFile), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (locked) m_pFileLock->Unlock();
  // A lock that could not even be made is tried again with the next message.
  if (m_pFileLock && !m_pFileLock->IsOpen()) {
    delete m_pFileLock;
    m_pFileLock = nullptr;
  }
}

void CLog::Commit(std::stringstream* pStream, BOOL bFinal) {
  if (pStream == nullptr) return;
  DWORD destinations;
  char path[MAX_PATH];
  ILogSink* sink = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!bFinal && m_pPending) {
      for (auto it = m_pPending->begin(); it != m_pPending->end(); ++it) {
        if (*it == pStream) {
          m_pPending->erase(it);
          break;
        }
      }
    }
    destinations = m_dwDestinations;
    std::memcpy(path, m_szPath, sizeof(path));
    if ((destinations & LOGDEST_SINK) && m_pSink) {
      sink = m_pSink;
      sink->AddRef();
    }
  }
  try {
    const std::string text = pStream->str();
    if ((destinations & LOGDEST_FILE) && path[0] != '\0') AppendToFile(path, text);
    if (destinations & LOGDEST_DEBUGGER) OutputDebugStringA(text.c_str());
    if (sink) {
      const uint64_t cb = static_cast<uint64_t>(text.size()) + 1;
      sink->LogText(GetCurrentProcessId(), text.c_str(), cb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(cb));
    }
  } catch (...) {
    // Out of memory while copying the text: the message is lost, nothing else.
  }
  if (sink) sink->Release();
  delete pStream;
}

void CLog::Message(DWORD dwAttr, const char* pszText) {
  const LONG depth = g_lTraceDepth.load();
  std::stringstream* s = CreateStream(dwAttr);
  if (s == nullptr) return;
  AppendTraceIndent(*s, depth);
  *s << (pszText ? pszText : "") << "\n";
  s->flush();
  Commit(s, FALSE);
}

void CLog::LogString(const char* pszText) { Message(LOGATTR_PLAIN_MESSAGE, pszText); }

void CLog::LogString(DWORD dwAttr, const char* pszText) { Message(dwAttr, pszText); }

void CLog::FormatMessage(DWORD dwAttr, const char* pszFormat, va_list args) {
  const LONG depth = g_lTraceDepth.load();
  std::stringstream* s = CreateStream(dwAttr);
  // A rejected message costs no formatting; the arguments stay unread and LogFormat still ends the
  // list.
  if (s == nullptr) return;
  AppendTraceIndent(*s, depth);
  {
    // All threads share one format buffer, so the lock is held until its text has been copied into
    // the stream.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_pszFormatBuffer && pszFormat) {
      const int n = std::vsnprintf(m_pszFormatBuffer, kFormatBufferSize, pszFormat, args);
      // After an error the buffer contents cannot be relied on, so the message is left empty and
      // not filled with old text.
      if (n < 0) m_pszFormatBuffer[0] = '\0';
      *s << m_pszFormatBuffer;
    }
  }
  *s << "\n";
  s->flush();
  Commit(s, FALSE);
}

void CLog::LogFormat(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatMessage(LOGATTR_PLAIN_MESSAGE, pszFormat, args);
  va_end(args);
}

void CLog::LogFormat(DWORD dwAttr, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // The argument list is consumed by a single vsnprintf call; formatting it twice would need a
  // va_copy first.
  FormatMessage(dwAttr, pszFormat, args);
  va_end(args);
}
