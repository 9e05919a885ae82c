/*
 * Checks who owns memory, and how long it is, for strings, variants and task blocks. The public
 * functions are used throughout, except for one direct look at the length word in front of a
 * string. Every test frees what it allocates and shares no state with the others. Within the
 * variant test the order counts, because one variant is reused and each step relies on the clear
 * before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com.h"

namespace {

TEST(Bstr, CarriesLengthAndTerminator) {
  struct Case {
    const char16_t* text;
    UINT chars;
  };
  const Case kCases[] = {{u"", 0}, {u"a", 1}, {u"{E0B3375B-ECFC-4db1-9460-7FFB931510BB}", 38}, {u"\u00e9t\u00e9", 3}};
  for (const auto& c : kCases) {
    BSTR s = SysAllocString(c.text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), c.chars);
    EXPECT_EQ(SysStringByteLen(s), c.chars * 2);
    DWORD prefix = 0;
    // The length word takes the four bytes before the text and counts bytes: 2 for "a", 76 for the
    // 38-character text.
    std::memcpy(&prefix, reinterpret_cast<BYTE*>(s) - 4, 4);
    EXPECT_EQ(prefix, c.chars * 2);
    EXPECT_EQ(s[c.chars], 0);
    EXPECT_EQ(std::u16string(s), std::u16string(c.text));
    SysFreeString(s);
  }
}

TEST(Bstr, NullStaysNullAndEmbeddedZerosKeepTheirLength) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);

  // The array has no terminator, so the zero found at s[3] must come from the allocation.
  const char16_t text[] = {u'a', 0, u'b'};
  BSTR s = SysAllocStringLen(text, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(s[2], u'b');
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);

  BSTR blank = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(SysStringLen(blank), 4u);
  // Index 4 is the terminator, behind the four blank characters.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(blank[i], 0);
  SysFreeString(blank);

  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);  // no wrapped size
}

class CountingUnknown : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Starts at 1 for the reference the variant will own. The object is on the stack, so Release
  // doesn't delete.
  ULONG refs = 1;
};

TEST(Variant, ClearFreesWhatItOwnsAndEmpties) {
  VARIANT v;
  // Filled with garbage so that VariantInit has to do the clearing itself.
  std::memset(&v, 0xCD, sizeof v);
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&v), S_OK);

  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"text");  // leak check under the sanitizer run
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(v.bstrVal, nullptr);

  CountingUnknown unk;
  v.vt = VT_UNKNOWN;
  v.punkVal = &unk;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(unk.refs, 0u);

  v.vt = VT_I4;
  v.lVal = 7;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(TaskMemory, AllocatesReallocatesAndFreesNull) {
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(16));
  ASSERT_NE(p, nullptr);
  std::memset(p, 7, 16);
  p = static_cast<BYTE*>(CoTaskMemRealloc(p, 64));
  ASSERT_NE(p, nullptr);
  // Index 15 is the last byte of the old block, so its whole content moved along.
  EXPECT_EQ(p[15], 7);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
}

}  // namespace
