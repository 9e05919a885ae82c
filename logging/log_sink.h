// The outside log sink: a COM component that receives the text of every committed message
// when the log destination asks for it. Neither deliverable implements it.
#pragma once

#include "platform/com.h"
#include "platform/types.h"

// {6AD93CD3-430A-46D4-AA03-BA0F9BCF489A}
inline constexpr CLSID CLSID_LogSink = {0x6AD93CD3, 0x430A, 0x46D4, {0xAA, 0x03, 0xBA, 0x0F, 0x9B, 0xCF, 0x48, 0x9A}};
// {E32B0B26-0EDA-4E0A-9EB0-4BF4CC60842F}
inline constexpr IID IID_ILogSink = {0xE32B0B26, 0x0EDA, 0x4E0A, {0x9E, 0xB0, 0x4B, 0xF4, 0xCC, 0x60, 0x84, 0x2F}};

class ILogSink : public IUnknown {
 public:
  // First method of the interface; the log never calls it.
  virtual HRESULT Reserved() = 0;
  // One committed message: the writer's process identifier, the terminated text and its
  // length including the terminator.
  virtual HRESULT LogText(DWORD dwProcessId, const char* pszText, DWORD cbText) = 0;
};
