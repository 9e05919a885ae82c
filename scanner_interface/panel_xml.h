// The reader of control-panel profile documents: a small XML dialect of our own, read into a
// tree of CXMLElement and turned into the 30 PANEL_PROFILE records that the scanner keeps in
// its NVRAM. It is bounded: a document of at most kMaxDocumentChars UTF-16 units, elements
// nested at most kMaxDepth deep, words (tag names, attribute names and values) of at most
// kMaxWordChars units, and no entity declarations. Input outside these bounds, or not of the
// accepted form, fails the load with a reason and leaves no tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

// A decimal number as the C library reads one: leading blanks, a sign, digits up to the first
// other character, 0 when there are none; a number past 32 bits is held at the end of the range.
int32_t ReadPanelDecimal(std::u16string_view s);

// One record of the panel's profile block.
#pragma pack(push, 1)
struct PANEL_PROFILE {
  WORD wNumber;        // profile number
  BYTE byReserved;     // 0
  BYTE byCopyCount;    // copy count
  BYTE byName[32];     // name in panel glyph bytes, zero-filled
  BYTE byLine1[24];    // display lines in panel glyph bytes, zero-filled
  BYTE byLine2[24];
  BYTE byLine3[24];
  BYTE byNameLength;   // glyph bytes of each field
  BYTE byLine1Length;
  BYTE byLine2Length;
  BYTE byLine3Length;
};
#pragma pack(pop)
static_assert(sizeof(PANEL_PROFILE) == 112);
static_assert(offsetof(PANEL_PROFILE, wNumber) == 0);
static_assert(offsetof(PANEL_PROFILE, byReserved) == 2);
static_assert(offsetof(PANEL_PROFILE, byCopyCount) == 3);
static_assert(offsetof(PANEL_PROFILE, byName) == 4);
static_assert(offsetof(PANEL_PROFILE, byLine1) == 36);
static_assert(offsetof(PANEL_PROFILE, byLine2) == 60);
static_assert(offsetof(PANEL_PROFILE, byLine3) == 84);
static_assert(offsetof(PANEL_PROFILE, byNameLength) == 108);
static_assert(offsetof(PANEL_PROFILE, byLine3Length) == 111);

inline constexpr size_t kPanelProfileCount = 30;
inline constexpr size_t kPanelProfileBlockSize = kPanelProfileCount * sizeof(PANEL_PROFILE);  // 3360
static_assert(kPanelProfileBlockSize == 3360);
// Where the block lives in the scanner's NVRAM.
inline constexpr WORD kPanelProfileNVRAMOffset = 784;

enum XMLNodeType : DWORD {
  XML_ELEMENT = 1,
  XML_ATTRIBUTE = 2,
  XML_TEXT = 3,
};

// One node of the document tree: an element (its tag name), an attribute (its name and value)
// or a text node (its text as the name). Children are walked through one cursor per node.
class CXMLElement {
 public:
  CXMLElement() = default;
  virtual ~CXMLElement();
  CXMLElement(const CXMLElement&) = delete;
  CXMLElement& operator=(const CXMLElement&) = delete;

  // Copies the text and sets the type; a null text changes nothing.
  void SetName(const char16_t* pszText, DWORD dwType);
  void SetName(const std::u16string& text, DWORD dwType);
  const std::u16string& GetName() const { return m_name; }
  // Replaces the value by a copy (null: no value).
  void SetValue(const char16_t* pszValue);
  void SetValue(const std::u16string& value);
  // Null when the node has no value.
  const std::u16string* GetValue() const { return m_bHasValue ? &m_value : nullptr; }
  DWORD GetType() const { return m_dwType; }
  DWORD GetChildCount() const { return m_dwChildCount; }
  // Appends and counts the child, which the node then owns; null is ignored.
  void AddChild(CXMLElement* pChild);
  // The cursor to the first child and that child, or null.
  CXMLElement* FirstChild();
  // The cursor one further and that child; null at the end or without a cursor.
  CXMLElement* NextChild();

 private:
  struct Link {
    CXMLElement* pChild;
    Link* pNext;
  };

  DWORD m_dwType = 0;
  std::u16string m_name;
  DWORD m_dwChildCount = 0;
  Link* m_pFirst = nullptr;
  Link* m_pCursor = nullptr;
  Link* m_pLast = nullptr;
  std::u16string m_value;
  bool m_bHasValue = false;
};

// Why a load failed.
enum class XMLError {
  kNone,
  kNoText,             // a null text
  kTooLarge,           // more than kMaxDocumentChars units
  kTooDeep,            // elements nested deeper than kMaxDepth
  kWordTooLong,        // a tag name, attribute name or value over kMaxWordChars units
  kEntityDeclaration,  // the document declares entities, which the reader never expands
  kMalformed,          // not of the accepted form (an unclosed or mismatched element, ...)
  kNoMemory,           // the tree could not be allocated
};
const char* XMLErrorName(XMLError e);

// The glyph writer of one conversion: the output field and the bytes written so far.
struct GlyphOutput {
  BYTE* pbyOut;
  size_t cbField;
  size_t cbPos = 0;
};

class CXMLFile {
 public:
  static constexpr size_t kMaxDocumentChars = 1u << 20;
  static constexpr int kMaxDepth = 32;
  static constexpr size_t kMaxWordChars = 255;

  CXMLFile() = default;
  virtual ~CXMLFile();
  CXMLFile(const CXMLFile&) = delete;
  CXMLFile& operator=(const CXMLFile&) = delete;

  // Clears the reader, copies cbText bytes of UTF-16 text (an odd last byte is not part of
  // it), makes the root "XML:ROOT" and parses every character under it. FALSE leaves no
  // tree, with the reason in LastError().
  BOOL Load(const char16_t* pText, size_t cbText);
  void Clear();
  XMLError LastError() const { return m_eError; }
  CXMLElement* Root() { return m_pRoot; }

  // What a document held for GetProfiles.
  enum class ProfilesFound {
    kProfiles,     // at least one profile was read
    kNone,         // a "Profiles" element without profile elements: the profiles are cleared
    kNoStructure,  // no wrapper whose first child is "Profiles"
    kUnread,       // profile elements, none of which starts with its "number" attribute
  };
  // Fills the 3360-byte block from the tree (all zeros without one) and the profile count:
  // the position, from 1, of the last profile whose first child is its "number" attribute.
  ProfilesFound GetProfiles(BYTE* pbyBlock, WORD* pwCount);

  // ---- panel glyph encoding (panel_glyphs.cpp) -------------------------------------------
  // Decodes the five predefined entities of `text` in place, cuts it to n characters, lays
  // it out in n display columns and writes its glyph bytes into the n-byte field at pbyOut,
  // with their count in *pbyLength. False when the layout fails (a wide character that would
  // end past column n): the field and the length are left 0. A glyph whose bytes no longer
  // fit the field ends the text before it. Only mode 2 is known; any other fails.
  static bool ToLCDText(std::u16string& text, BYTE* pbyOut, BYTE* pbyLength, int mode, size_t n);
  // Replaces every occurrence of the entity in place, left to right.
  static void ReplaceAll(const char16_t* pszEntity, char16_t replacement, std::u16string& text);
  // The characters of the column layout; false when a wide character would end past column n.
  static bool FitDoubleWidth(std::u16string& out, const std::u16string& text, size_t n);
  static bool IsGlyphRowValid(BYTE byHigh);
  static bool LookupGlyph(int mode, char16_t ch, DWORD* pdwCode);
  static bool FindGlyph(int mode, BYTE byHigh, BYTE byLow, DWORD* pdwCode);
  // Appends one glyph (no glyph: 9E 9E) and stores the output position in *pbyLength. False,
  // with nothing written, when its bytes do not fit the field.
  static bool EmitGlyph(int mode, char16_t ch, GlyphOutput& out, BYTE* pbyLength);
  // The final call of a conversion: the output position starts again at 0.
  static void EndGlyphs(GlyphOutput& out) { out.cbPos = 0; }

 private:
  // Children of pParent from the characters first..last; non-zero on success.
  int Parse(CXMLElement* pParent, int64_t first, int64_t last, int depth);
  // The attribute around the '=' at q: the index of its value's first character and the
  // index of its closing mark, which is returned, or a value past the text when there is none.
  int64_t ParseAttribute(int64_t q, int64_t& valueStart);
  // The attribute's name, back from the '=' at q; false when it is longer than a word may be.
  // Read only for an attribute that becomes a node.
  bool AttributeName(int64_t q, std::u16string& name) const;
  bool Fail(XMLError e);

  size_t m_cbText = 0;
  std::vector<char16_t> m_text;  // the copy, not terminated
  CXMLElement* m_pRoot = nullptr;
  // For each index, the next quotation mark of either kind and the next double one at or after it.
  std::vector<uint32_t> m_nextQuote;
  std::vector<uint32_t> m_nextDoubleQuote;
  XMLError m_eError = XMLError::kNone;
};
