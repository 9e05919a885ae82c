// Configuration of the trace log, read once from the registry per settings instance and
// shared by every log of the module.
#pragma once

#include <cstdint>

#include "logging/log_attr.h"
#include "logging/log_sink.h"
#include "platform/com.h"
#include "platform/types.h"

// Empties pszOut, converts the terminated UTF-16 text into the ANSI code page into at most
// cbOut bytes (terminator included) and returns the length of the result.
INT WideToAnsi(char* pszOut, const WCHAR* pwszIn, INT cbOut);

// What a log copies from the settings when it loads them.
struct LogSettingsSnapshot {
  uint64_t qwGeneration = 0;  // identifies the instance the values came from; 0: none
  DWORD dwLogEnabled = 0;
  DWORD dwLogLevel = 0;
  DWORD dwLogDestination = 0;
  bool bHasLogFile = false;
  char szLogFile[MAX_PATH] = {};
  ILogSink* pSink = nullptr;  // one reference for the taker, or null
};

class CLogSettings {
 public:
  // The module's instance. A non-null class identifier creates it when missing and adds one
  // reference; GUID_NULL only returns the current instance (or null) and adds none.
  static CLogSettings* GetInstance(const GUID& clsid);
  // Drops one reference and returns the new count; at 0 the instance is destroyed.
  static LONG ReleaseInstance();

  // Generation of the live instance, 0 when none exists. Each new instance gets a new value,
  // so a log that copied an older one knows to load again.
  static uint64_t CurrentGeneration();
  // Copies the live instance's values (and, when the sink destination is on, a reference to
  // the sink for the calling thread). FALSE when no instance exists.
  static BOOL TakeSnapshot(LogSettingsSnapshot* pOut);

  virtual ~CLogSettings();

  CLogSettings(const CLogSettings&) = delete;
  CLogSettings& operator=(const CLogSettings&) = delete;

  void Init();
  BOOL ReadRegistry();
  DWORD GetLogDestination() const { return m_dwLogDestination; }
  BOOL GetLogFile(char* pszBuffer, WORD cbBuffer) const;
  BOOL IsEnabled() const;
  BOOL IsLevelEnabled(DWORD dwFunctionAttribute) const;
  // The sink with one reference for the caller, or null.
  ILogSink* GetSink();

  const char* GetKeyName() const { return m_szKeyName; }
  static LONG GetReferenceCount();

 private:
  explicit CLogSettings(const GUID& clsid);
  void CreateSink();
  void DropSink();

  IGlobalInterfaceTable* m_pGlobalInterfaceTable;
  char m_szKeyName[MAX_PATH];
  DWORD m_dwLogEnabled;
  DWORD m_dwLogLevel;
  DWORD m_dwLogDestination;
  DWORD m_dwCreatorThread;
  char m_szLogFile[MAX_PATH];
  DWORD m_dwSinkCookie;
  ILogSink* m_pSink;
  uint64_t m_qwGeneration;
};
