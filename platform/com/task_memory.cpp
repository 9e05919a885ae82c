// The task allocator, BSTR and VARIANT.
#include <cstdlib>
#include <cstring>

#include "platform/com.h"

// malloc(0) may return null; asking for one byte keeps null as the sign of failure.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }

// A size of zero must not reach realloc, which might free the block. A null pv allocates; on
// failure the old block stays valid.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb == 0 ? 1 : cb); }

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

namespace {

// The length word sits right before the text; the block starts 8 bytes earlier so the text
// stays aligned like any allocation.
constexpr size_t kHeader = 8;
// Keeps header, text and terminator within 0x7FFFFFF0 bytes: at most 1073741811 characters.
constexpr uint64_t kMaxChars = (0x7FFFFFF0u - kHeader) / sizeof(OLECHAR) - 1;

DWORD* LengthWord(BSTR s) { return reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(s) - sizeof(DWORD)); }

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  if (static_cast<uint64_t>(ui) > kMaxChars) return nullptr;
  const uint64_t bytes = static_cast<uint64_t>(ui) * sizeof(OLECHAR);
  // Three characters take 8 + 6 + 2 = 16 bytes, and the length word holds 6, without the
  // terminator.
  auto* block = static_cast<BYTE*>(std::malloc(static_cast<size_t>(kHeader + bytes + sizeof(OLECHAR))));
  if (block == nullptr) return nullptr;
  BSTR text = reinterpret_cast<BSTR>(block + kHeader);
  *LengthWord(text) = static_cast<DWORD>(bytes);
  if (strIn != nullptr)
    std::memcpy(text, strIn, static_cast<size_t>(bytes));
  else
    std::memset(text, 0, static_cast<size_t>(bytes));
  text[ui] = 0;
  return text;
}

BSTR SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  uint64_t n = 0;
  while (psz[n] != 0) {
    // Checked during the scan, so the cast to UINT below can't cut the count short.
    if (++n > kMaxChars) return nullptr;
  }
  return SysAllocStringLen(psz, static_cast<UINT>(n));
}

void SysFreeString(BSTR bstrString) {
  if (bstrString == nullptr) return;
  // The block starts before the text, so free needs the pointer moved back.
  std::free(reinterpret_cast<BYTE*>(bstrString) - kHeader);
}

UINT SysStringByteLen(BSTR bstr) { return bstr == nullptr ? 0 : *LengthWord(bstr); }

UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

void VariantInit(VARIANT* pvarg) {
  if (pvarg == nullptr) return;
  std::memset(pvarg, 0, sizeof(*pvarg));
  pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  switch (pvarg->vt) {
    case VT_BSTR:
      SysFreeString(pvarg->bstrVal);
      break;
    case VT_UNKNOWN:
      if (pvarg->punkVal != nullptr) pvarg->punkVal->Release();
      break;
    default:
      break;
  }
  // Emptying the variant keeps a second clear from freeing the same value again.
  VariantInit(pvarg);
  return S_OK;
}
