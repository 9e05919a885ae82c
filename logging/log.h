// The trace log writer: each message is built in a stream of its own, headed by a banner when
// the writing process or thread changed, and committed whole to the file, the debugger output
// and the outside sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

#include "logging/lock_primitives.h"
#include "logging/log_attr.h"
#include "logging/log_settings.h"
#include "platform/types.h"

// Where the module keeps the last banner writer in its shared section "FenroLog": the
// scanner interface library has the thread first, the still-image driver the process first.
enum class LogSectionLayout { ThreadFirst, ProcessFirst };

// Chooses the module's section layout and the name that tells its section from another
// module's. Called by a deliverable before it logs; without it the section is thread first,
// under the plain name.
void SetLogSectionLayout(LogSectionLayout layout, const char* pszModuleTag);
// The name of the module's section as the platform's shared sections know it.
std::string LogSharedSectionName();

// Appends the banner for the writer (dwPid, dwTid) after the last one (dwLastPid, dwLastTid);
// appends nothing and returns false when both are the same.
bool AppendLogBanner(std::ostream& os, DWORD dwPid, DWORD dwTid, const char* pszModulePath, DWORD dwLastPid,
                     DWORD dwLastTid);

class CLog {
 public:
  CLog();
  virtual ~CLog();

  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // A new stream for a message of that attribute, banner included, or null when the filter
  // rejects it. The caller appends its text and hands the stream to Commit.
  virtual std::stringstream* CreateStream(DWORD dwAttr);
  virtual std::stringstream* CreateStream();
  // Writes the stream to every destination and deletes it. A null stream does nothing.
  virtual void Commit(std::stringstream* pStream, BOOL bFinal);

  void LoadSettings();
  BOOL IsLevelEnabled(DWORD dwAttr);
  void WriteBanner(std::stringstream* pStream);

  // One message of that text, never read as a format.
  void LogString(const char* pszText);
  void LogString(DWORD dwAttr, const char* pszText);
  // One message formatted once (at most 16,383 characters; the rest is cut).
  void LogFormat(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
  void LogFormat(DWORD dwAttr, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

  DWORD GetStartTick() const { return m_dwStartTick; }
  // The file path in use; empty: no file output.
  const char* GetPath() const { return m_szPath; }

  static constexpr size_t kFormatBufferSize = 16384;

 private:
  // Both return a sink reference for the caller to release once the lock is left.
  ILogSink* ApplySettingsLocked(const LogSettingsSnapshot& snap);
  ILogSink* DropSettingsLocked();
  void Message(DWORD dwAttr, const char* pszText);
  void FormatMessage(DWORD dwAttr, const char* pszFormat, va_list args);
  void AppendToFile(const char* pszPath, const std::string& text);
  void CloseFileLocked();

  DWORD m_dwStartTick;
  std::atomic<uint64_t> m_qwGeneration;  // settings instance the values below come from; 0: none
  DWORD m_dwLogEnabled;
  DWORD m_dwLogLevel;
  DWORD m_dwDestinations;
  std::list<std::stringstream*>* m_pPending;
  ILogSink* m_pSink;
  char m_szPath[MAX_PATH];
  char* m_pszFormatBuffer;
  std::recursive_mutex m_mutex;  // guards everything above across the threads that share the log

  // The log file as last written: its lock and an open descriptor, kept while the path
  // still names that file. Guarded by m_fileMutex, which also keeps the process's own
  // writers in order before they meet other processes at the lock.
  std::mutex m_fileMutex;
  std::string m_filePath;
  CLockableResource* m_pFileLock;
  FILE* m_pFile;
  uint64_t m_fileDev;
  uint64_t m_fileIno;
  bool m_bFileLockStuck;  // a wait ran out; no further waits until the lock is seen free
};

// The module's process-wide log; its construction time is the origin of every "LogTick(ms)".
extern CLog g_Log;
