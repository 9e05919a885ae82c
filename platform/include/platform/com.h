// Component object services: identifiers and their text, IUnknown and class objects,
// apartments, activation through the registry, the task allocator, BSTR and VARIANT,
// component categories, type-library keys and the Global Interface Table.
//
// Interfaces are abstract classes with pure virtual methods in their definition's order and no
// virtual destructor, so that their vtable slots are the definition's slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/types.h"

// ---- Identifiers --------------------------------------------------------------------------

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;
using LPCLSID = CLSID*;
using LPIID = IID*;

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
constexpr bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

namespace platform {

namespace detail {
consteval unsigned HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  throw "not a hexadecimal digit";
}
consteval uint32_t HexField(const char* s, int digits) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) v = v * 16 + HexDigit(s[i]);
  return v;
}
}  // namespace detail

// A GUID from its registry form without braces, checked at compile time:
// MakeGuid("8AA2A8A0-E89C-4774-B132-451D4D3915FC").
template <size_t N>
consteval GUID MakeGuid(const char (&s)[N]) {
  static_assert(N == 37, "a GUID text has 36 characters");
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "misplaced hyphen";
  GUID g{};
  g.Data1 = detail::HexField(s, 8);
  g.Data2 = static_cast<WORD>(detail::HexField(s + 9, 4));
  g.Data3 = static_cast<WORD>(detail::HexField(s + 14, 4));
  g.Data4[0] = static_cast<BYTE>(detail::HexField(s + 19, 2));
  g.Data4[1] = static_cast<BYTE>(detail::HexField(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(detail::HexField(s + 24 + 2 * i, 2));
  return g;
}

// The braced upper-case text, narrow: "{8AA2A8A0-E89C-4774-B132-451D4D3915FC}".
std::string GuidToString(REFGUID guid);
// Parses the braced form (either case); false on anything else.
bool GuidFromString(const char* text, GUID* out);

}  // namespace platform

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr CLSID CLSID_NULL = GUID_NULL;
inline constexpr IID IID_NULL = GUID_NULL;

inline constexpr IID IID_IUnknown = platform::MakeGuid("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = platform::MakeGuid("00000001-0000-0000-C000-000000000046");
inline constexpr IID IID_IDispatch = platform::MakeGuid("00020400-0000-0000-C000-000000000046");
inline constexpr IID IID_IGlobalInterfaceTable = platform::MakeGuid("00000146-0000-0000-C000-000000000046");
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = platform::MakeGuid("00000323-0000-0000-C000-000000000046");
inline constexpr IID IID_ICatRegister = platform::MakeGuid("0002E012-0000-0000-C000-000000000046");
inline constexpr CLSID CLSID_StdComponentCategoriesMgr = platform::MakeGuid("0002E005-0000-0000-C000-000000000046");

// ---- Result codes -------------------------------------------------------------------------

#ifndef NOERROR
#define NOERROR S_OK
#endif
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE static_cast<HRESULT>(0x80040111)
#define REGDB_E_READREGDB static_cast<HRESULT>(0x80040150)
#define REGDB_E_WRITEREGDB static_cast<HRESULT>(0x80040151)
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0)
#define CO_E_CLASSSTRING static_cast<HRESULT>(0x800401F3)
#define CO_E_DLLNOTFOUND static_cast<HRESULT>(0x800401F8)
#define CO_E_ERRORINDLL static_cast<HRESULT>(0x800401F9)
#define CO_E_OBJNOTCONNECTED static_cast<HRESULT>(0x800401FD)
#define RPC_E_CHANGED_MODE static_cast<HRESULT>(0x80010106)
#define RPC_E_DISCONNECTED static_cast<HRESULT>(0x80010108)
#define RPC_E_WRONG_THREAD static_cast<HRESULT>(0x8001010E)
#define TYPE_E_REGISTRYACCESS static_cast<HRESULT>(0x8002801C)
#define TYPE_E_LIBNOTREGISTERED static_cast<HRESULT>(0x8002801D)

// ---- IUnknown and class objects -----------------------------------------------------------

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;
};

// ---- Apartments ---------------------------------------------------------------------------

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};

// S_OK the first time on a thread, S_FALSE on a repeat of the same kind (each call needs its
// CoUninitialize), RPC_E_CHANGED_MODE for the other kind (no count is taken).
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);
// Undoes one successful CoInitializeEx; the last one leaves the apartment, which fails every
// call that other threads still have queued for it and releases what it lent them.
void CoUninitialize();

enum APTTYPE : int32_t { APTTYPE_CURRENT = -1, APTTYPE_STA = 0, APTTYPE_MTA = 1, APTTYPE_NA = 2, APTTYPE_MAINSTA = 3 };
// The calling thread's apartment; CO_E_NOTINITIALIZED when it has none (a thread of a process
// with a multi-threaded apartment counts as in it).
HRESULT CoGetApartmentType(APTTYPE* pAptType, DWORD* pAptQualifier);

// ---- Activation ---------------------------------------------------------------------------

enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_SERVER = 0x15,
  CLSCTX_ALL = 0x17,
};
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)

using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT (*)();

// Finds the class object: first among those registered in this process (CoRegisterClassObject)
// and the built-in classes, then by HKCR\CLSID\{clsid}\InprocServer32, whose default value is
// the absolute path of a library exporting DllGetClassObject (loaded once and kept for the
// process). REGDB_E_CLASSNOTREG for a class that is nowhere registered, CO_E_DLLNOTFOUND when
// the path is not absolute or does not load, CO_E_ERRORINDLL when the export is missing,
// CO_E_NOTINITIALIZED on a thread outside any apartment. The class's ThreadingModel is not
// consulted: the object lives in the caller's apartment.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

enum REGCLS : DWORD { REGCLS_SINGLEUSE = 0, REGCLS_MULTIPLEUSE = 1, REGCLS_MULTI_SEPARATE = 2 };
// A class object served in this process before the registry is asked (tests register fakes
// this way). The object is held until revoked.
HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);

// ---- Task allocator -----------------------------------------------------------------------

LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// ---- Identifier text ----------------------------------------------------------------------

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// Writes the braced upper-case text and its terminator; returns the characters written with
// the terminator (39), or 0 when cchMax is too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The same text in memory from CoTaskMemAlloc, which the caller frees.
HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
// Parses the braced form in either case; CO_E_CLASSSTRING (IIDFromString: E_INVALIDARG) and
// GUID_NULL for anything else.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

// ---- BSTR and VARIANT ---------------------------------------------------------------------

using BSTR = OLECHAR*;
// A BSTR carries its length in bytes in the four bytes before the text and a terminator after
// it. A null text gives a null BSTR.
BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
void SysFreeString(BSTR bstrString);
UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);

using VARTYPE = WORD;
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
};
using VARIANT_BOOL = int16_t;
#define VARIANT_TRUE static_cast<VARIANT_BOOL>(-1)
#define VARIANT_FALSE static_cast<VARIANT_BOOL>(0)

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } record;
  };
};
static_assert(sizeof(VARIANT) == 24);
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* pvarg);
// Frees what the variant owns (a BSTR, a reference) and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* pvarg);

// ---- Component categories -----------------------------------------------------------------

struct CATEGORYINFO;  // category descriptions are not kept

// The component-category manager (CoCreateInstance of CLSID_StdComponentCategoriesMgr).
// Implemented categories are one key each, HKCR\CLSID\{clsid}\Implemented Categories\{catid};
// the methods that describe or require categories answer E_NOTIMPL.
class ICatRegister : public IUnknown {
 public:
  virtual HRESULT RegisterCategories(ULONG cCategories, CATEGORYINFO* rgCategoryInfo) = 0;
  virtual HRESULT UnRegisterCategories(ULONG cCategories, CATID* rgcatid) = 0;
  virtual HRESULT RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID* rgcatid) = 0;
  virtual HRESULT UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID* rgcatid) = 0;
  virtual HRESULT RegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories, CATID* rgcatid) = 0;
  virtual HRESULT UnRegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories, CATID* rgcatid) = 0;
};

// ---- Type-library registration ------------------------------------------------------------

using LCID = DWORD;
enum SYSKIND : int32_t { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

namespace platform {
// What a module says of the type library it carries. Nothing here reads a type library; the
// registration is the registry keys under HKCR\TypeLib.
struct TypeLibInfo {
  GUID libid;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  LCID lcid;
  const char* helpString;
};
// HKCR\TypeLib\{libid}\<major>.<minor> (default: the help string), its FLAGS "0", HELPDIR
// (the library's folder) and <lcid>\win32 (default: the library's path).
HRESULT RegisterTypeLibKeys(const TypeLibInfo& info, const char* modulePath);
}  // namespace platform
// Removes the version key, and the library key when no other version is left.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

// ---- Global Interface Table ---------------------------------------------------------------

// One per process (CoCreateInstance of CLSID_StdGlobalInterfaceTable). An interface registered
// from a single-threaded apartment is handed to another apartment's thread as a proxy that runs
// each call on the owning thread, which must pump its message queue; this needs a proxy for the
// interface (platform/com_proxy.h), without one the other apartment gets E_NOINTERFACE. An
// interface registered from the multi-threaded apartment is handed out directly. Calls through
// a proxy once the entry is revoked or the owner left its apartment fail with
// CO_E_OBJNOTCONNECTED or RPC_E_DISCONNECTED. A thread outside any apartment is served like one
// of another apartment. Revoking from another thread waits for the owner to release its
// reference, so the owner must be pumping then.
class IGlobalInterfaceTable : public IUnknown {
 public:
  virtual HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
  virtual HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
  virtual HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;
};
