// The profile document reader and the profile records it yields.
#include "scanner_interface/panel_xml.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

// ---- CXMLElement -------------------------------------------------------------------------

CXMLElement::~CXMLElement() {
  Link* p = m_pFirst;
  // The next link is read before its node goes. Siblings are freed by this loop and descendants by
  // the recursive delete, so the recursion is as deep as the tree, not as long as a child list.
  while (p != nullptr) {
    Link* next = p->pNext;
    delete p->pChild;
    delete p;
    p = next;
  }
}

void CXMLElement::SetName(const char16_t* pszText, DWORD dwType) {
  if (pszText == nullptr) return;
  m_name = pszText;
  m_dwType = dwType;
}

void CXMLElement::SetName(const std::u16string& text, DWORD dwType) {
  m_name = text;
  m_dwType = dwType;
}

void CXMLElement::SetValue(const char16_t* pszValue) {
  if (pszValue == nullptr) {
    m_value.clear();
    m_bHasValue = false;
    return;
  }
  m_value = pszValue;
  m_bHasValue = true;
}

// An empty text still counts as a value: the attribute name="" gives a non-null GetValue() of
// length 0, while the null overload above removes the value.
void CXMLElement::SetValue(const std::u16string& value) {
  m_value = value;
  m_bHasValue = true;
}

// Ownership passes at the call even when it fails: without a link the child is deleted before
// bad_alloc travels up to Load, so a caller must not free it. Appending at the tail keeps document
// order, on which GetProfiles relies when it looks children up by position.
void CXMLElement::AddChild(CXMLElement* pChild) {
  if (pChild == nullptr) return;
  Link* link = new (std::nothrow) Link{pChild, nullptr};
  if (link == nullptr) {
    delete pChild;
    throw std::bad_alloc();
  }
  if (m_pLast == nullptr) {
    m_pFirst = link;
  } else {
    m_pLast->pNext = link;
  }
  m_pLast = link;
  ++m_dwChildCount;
}

CXMLElement* CXMLElement::FirstChild() {
  m_pCursor = m_pFirst;
  return m_pCursor != nullptr ? m_pCursor->pChild : nullptr;
}

// The cursor is shared by whoever walks this node, so a FirstChild on the same node inside a loop
// restarts that loop. Past the end the cursor is null, and further calls return null until the
// next FirstChild.
CXMLElement* CXMLElement::NextChild() {
  if (m_pCursor == nullptr) return nullptr;
  m_pCursor = m_pCursor->pNext;
  return m_pCursor != nullptr ? m_pCursor->pChild : nullptr;
}

// ---- CXMLFile ----------------------------------------------------------------------------

const char* XMLErrorName(XMLError e) {
  switch (e) {
    case XMLError::kNone: return "none";
    case XMLError::kNoText: return "no text";
    case XMLError::kTooLarge: return "document too large";
    case XMLError::kTooDeep: return "elements nested too deep";
    case XMLError::kWordTooLong: return "word too long";
    case XMLError::kEntityDeclaration: return "entity declaration";
    case XMLError::kMalformed: return "malformed document";
    case XMLError::kNoMemory: return "out of memory";
  }
  return "unknown";
}

CXMLFile::~CXMLFile() { Clear(); }

// m_eError stays as it is: Load clears the tree after a failed parse, and LastError must still
// give the reason afterwards.
void CXMLFile::Clear() {
  delete m_pRoot;
  m_pRoot = nullptr;
  m_text.clear();
  m_text.shrink_to_fit();
  m_nextQuote.clear();
  m_nextQuote.shrink_to_fit();
  m_nextDoubleQuote.clear();
  m_nextDoubleQuote.shrink_to_fit();
  m_cbText = 0;
}

// The first reason is kept. Load reports kMalformed after any failed parse, which must not cover a
// more precise kTooDeep or kWordTooLong. The false result becomes 0 in Parse and FALSE in Load.
bool CXMLFile::Fail(XMLError e) {
  if (m_eError == XMLError::kNone) m_eError = e;
  return false;
}

BOOL CXMLFile::Load(const char16_t* pText, size_t cbText) {
  Clear();
  m_eError = XMLError::kNone;
  if (pText == nullptr) return Fail(XMLError::kNoText);
  const size_t chars = cbText / 2;
  if (chars > kMaxDocumentChars) return Fail(XMLError::kTooLarge);
  int ok = 0;
  try {
    m_text.assign(pText, pText + chars);
    m_cbText = chars * 2;
    static constexpr char16_t kEntityDecl[] = u"<!ENTITY";
    // Eight units, the terminator left out. Writing the loop test as i + declLen <= chars keeps a
    // text shorter than that from wrapping the unsigned subtraction.
    const size_t declLen = sizeof kEntityDecl / sizeof kEntityDecl[0] - 1;
    for (size_t i = 0; i + declLen <= chars; ++i)
      if (m_text[i] == u'<' && std::memcmp(&m_text[i], kEntityDecl, declLen * sizeof(char16_t)) == 0) {
        Clear();
        return Fail(XMLError::kEntityDeclaration);
      }
    // The next quotation marks from each index, so that each attribute is read in one step.
    m_nextQuote.assign(chars + 1, static_cast<uint32_t>(chars));
    m_nextDoubleQuote.assign(chars + 1, static_cast<uint32_t>(chars));
    // Filled from the back, each entry taking over its right neighbour unless a mark stands at i;
    // the extra entry at chars means "none". For a="1" (5 units) m_nextQuote becomes 2 2 2 4 4 5.
    // ParseAttribute also needs that extra entry when the opening mark is the last character.
    for (size_t i = chars; i-- > 0;) {
      const char16_t c = m_text[i];
      m_nextQuote[i] = (c == u'"' || c == u'\'') ? static_cast<uint32_t>(i) : m_nextQuote[i + 1];
      m_nextDoubleQuote[i] = c == u'"' ? static_cast<uint32_t>(i) : m_nextDoubleQuote[i + 1];
    }
    m_pRoot = new CXMLElement;
    m_pRoot->SetName(u"XML:ROOT", XML_ELEMENT);
    // For an empty text the range is 0..-1, hence the signed indices: Parse then adds one empty
    // text node to the root and the load succeeds.
    ok = Parse(m_pRoot, 0, static_cast<int64_t>(chars) - 1, 0);
  } catch (const std::bad_alloc&) {
    Fail(XMLError::kNoMemory);
    ok = 0;
  }
  if (!ok) {
    Fail(XMLError::kMalformed);
    Clear();
    return FALSE;
  }
  return TRUE;
}

bool CXMLFile::AttributeName(int64_t q, std::u16string& name) const {
  // Back from the '=' to a blank or a tag mark; quotation marks are no part of it. A scan that
  // takes more than a word's length, or runs long over quotation marks, is a name too long.
  constexpr int64_t kMaxVisited = 4 * static_cast<int64_t>(kMaxWordChars);
  name.clear();
  int64_t visited = 0;
  for (int64_t j = q - 1; j >= 1; --j) {
    const char16_t c = m_text[static_cast<size_t>(j)];
    if (c == u' ' || c == u'<' || c == u'>' || c == u'?' || c == u'!') break;
    if (++visited > kMaxVisited || name.size() >= kMaxWordChars) return false;
    if (c == u'\'' || c == u'"') continue;
    name.push_back(c);
  }
  // The characters were collected from the '=' backwards. A blank directly before the '=' ends the
  // scan at once and gives an empty name.
  std::reverse(name.begin(), name.end());
  return true;
}

int64_t CXMLFile::ParseAttribute(int64_t q, int64_t& valueStart) {
  // The value: from the first quotation mark of either kind to the next double one.
  const int64_t size = static_cast<int64_t>(m_text.size());
  valueStart = -1;
  if (q + 1 >= size) return size;
  const int64_t open = m_nextQuote[static_cast<size_t>(q + 1)];
  // Returning size means "no attribute": Parse compares the result with its index, which stays
  // below size, so no node is made.
  if (open >= size) return size;
  const int64_t close = m_nextDoubleQuote[static_cast<size_t>(open + 1)];
  if (close >= size) return size;
  valueStart = open + 1;
  return close;
}

// One call handles one level: it finds where each child opens and closes, then calls itself on the
// characters between. In <a>x</a> the child opens at index 2 (childStart 3) and closes at 7 with
// the word "/a", so the inner range ends at 7 - 2 - 2 = 3, just the x. Inner text is thus scanned
// again at each level, which kMaxDepth bounds along with the stack.
int CXMLFile::Parse(CXMLElement* pParent, int64_t first, int64_t last, int depth) {
  if (depth > kMaxDepth) return Fail(XMLError::kTooDeep);
  int mode = 0;  // 0 outside a word, 1 in a tag word, 2 a word has just ended
  bool nameCheck = false;
  std::u16string word;
  std::u16string openChild;  // empty: no child open
  std::u16string closeWord;
  int64_t childStart = 0;
  int64_t textStart = first;
  bool ltSeen = false;
  int result = 0;
  int64_t attrEnd = -1;
  int64_t attrEquals = -1;
  int64_t valueStart = -1;

  for (int64_t i = first; i <= last; ++i) {
    const char16_t c = m_text[static_cast<size_t>(i)];
    enum class Event { kNone, kTagOpened, kTagClosed, kQuestion, kBlank, kEquals } ev = Event::kNone;
    switch (c) {
      case u'<':
        ltSeen = true;
        ev = Event::kTagOpened;
        // The mode is 0 while the '<' itself is handled, so it stays out of the word; the event
        // switch below sets mode 1 for the next character.
        nameCheck = true;
        word.clear();
        mode = 0;
        break;
      case u'>':
        textStart = i + 1;
        ev = Event::kTagClosed;
        mode = 2;
        break;
      case u' ':
        ev = Event::kBlank;
        if (mode != 0) mode = 2;
        break;
      case u'!':
        mode = 0;
        break;
      case u'?':
        mode = 0;
        ev = Event::kQuestion;
        break;
      case u'=':
        ev = Event::kEquals;
        valueStart = -1;
        break;
      default:
        break;
    }

    if (mode == 1) {
      if (word.size() >= kMaxWordChars) return Fail(XMLError::kWordTooLong);
      word.push_back(c);
    } else if (mode == 2 && nameCheck) {
      nameCheck = false;
      if (openChild.empty()) {
        // A tag word ended by a blank puts childStart before the attributes, so the nested call
        // reads them as the child's own. After <?...> or <!...> the word is empty, and openChild
        // therefore still means "no child open".
        openChild = word;
        closeWord = u"/" + word;
        childStart = i + 1;
      } else if (word == closeWord) {
        CXMLElement* child = new CXMLElement;
        child->SetName(openChild, XML_ELEMENT);
        // The child joins the tree before its content is parsed, so that a failure further down
        // leaves it where Clear can free it.
        pParent->AddChild(child);
        const int64_t w = static_cast<int64_t>(word.size());
        result = Parse(child, childStart, i - w - 2, depth + 1);
        if (result == 0) return 0;
        openChild.clear();
        closeWord.clear();
      } else {
        // A tag inside the open child, such as <b> within <a>: it is left to the nested call, and
        // the result stays 0 until the matching close tag is parsed.
        result = 0;
      }
    }

    switch (ev) {
      case Event::kTagOpened: mode = 1; break;
      case Event::kTagClosed:
      case Event::kQuestion:
      case Event::kBlank: mode = 0; break;
      case Event::kEquals:
        attrEquals = i;
        attrEnd = ParseAttribute(i, valueStart);
        break;
      case Event::kNone: break;
    }

    // While a child is open its attributes are passed over here, as the nested call adds them.
    // Those of an XML declaration meet no open child and become attribute nodes of the root.
    if (i == attrEnd && openChild.empty()) {
      std::u16string attrName;
      if (valueStart < 0 || static_cast<size_t>(attrEnd - valueStart) > kMaxWordChars ||
          !AttributeName(attrEquals, attrName))
        return Fail(XMLError::kWordTooLong);
      CXMLElement* attr = new CXMLElement;
      attr->SetName(attrName, XML_ATTRIBUTE);
      attr->SetValue(std::u16string(m_text.begin() + valueStart, m_text.begin() + attrEnd));
      pParent->AddChild(attr);
    }
  }

  // Only a range without any '<' yields a text node, so text standing beside child elements is
  // dropped. The text starts after the last '>', which skips the rest of the element's own start
  // tag; an empty element gets a text node with an empty name.
  if (ltSeen) return result;
  CXMLElement* text = new CXMLElement;
  if (textStart <= last) {
    text->SetName(std::u16string(m_text.begin() + textStart, m_text.begin() + last + 1), XML_TEXT);
  } else {
    text->SetName(std::u16string(), XML_TEXT);
  }
  pParent->AddChild(text);
  return 1;
}

// ---- profiles ----------------------------------------------------------------------------

int32_t ReadPanelDecimal(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || (s[i] >= u'\t' && s[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    v = v * 10 + (s[i] - u'0');
    // Stopping here keeps the 64-bit value from overflowing on long digit strings. The limit is
    // 2147483648, one above the maximum, so that "-2147483648" is still read exactly;
    // "99999999999" stops at 9999999999 and is held at 2147483647.
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) break;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

namespace {

// The child at `index` (from 0), walked with the node's cursor.
CXMLElement* ChildAt(CXMLElement* p, DWORD index) {
  CXMLElement* c = p->FirstChild();
  for (DWORD k = 0; c != nullptr && k < index; ++k) c = p->NextChild();
  return c;
}

bool Is(const CXMLElement* p, DWORD type, const char16_t* name) {
  return p != nullptr && p->GetType() == type && p->GetName() == name;
}

void ConvertField(const std::u16string& text, BYTE* field, BYTE* length, size_t n) {
  // ToLCDText decodes and cuts its text in place; working on a copy leaves the tree unchanged for
  // another GetProfiles. A text that cannot be laid out blanks this one field and the profile is
  // kept.
  std::u16string copy = text;
  if (!CXMLFile::ToLCDText(copy, field, length, 2, n)) {
    std::memset(field, 0, n);
    *length = 0;
  }
}

// A line must have both the right name and the right position: if Line1 is left out, Line2 stands
// at index 0 and is not read, leaving its field zero.
void ReadLine(CXMLElement* group, DWORD index, const char16_t* name, BYTE* field, BYTE* length) {
  CXMLElement* line = ChildAt(group, index);
  if (!Is(line, XML_ELEMENT, name)) return;
  CXMLElement* text = line->FirstChild();
  if (text == nullptr) return;
  ConvertField(text->GetName(), field, length, 24);
}

}  // namespace

CXMLFile::ProfilesFound CXMLFile::GetProfiles(BYTE* pbyBlock, WORD* pwCount) {
  if (pbyBlock == nullptr || pwCount == nullptr) return ProfilesFound::kNoStructure;
  std::memset(pbyBlock, 0, kPanelProfileBlockSize);
  if (m_pRoot == nullptr) return ProfilesFound::kNoStructure;
  // An XML declaration leaves attribute nodes such as "version" ahead of the document element, and
  // they are skipped here. A document element with attributes of its own fails the test below,
  // because its first child is then an attribute.
  CXMLElement* wrapper = m_pRoot->FirstChild();
  while (wrapper != nullptr && wrapper->GetType() == XML_ATTRIBUTE) wrapper = m_pRoot->NextChild();
  if (wrapper == nullptr) return ProfilesFound::kNoStructure;
  CXMLElement* profiles = wrapper->FirstChild();
  // The returns up to here leave *pwCount untouched, although the block has already been zeroed.
  if (profiles == nullptr || profiles->GetName() != u"Profiles") return ProfilesFound::kNoStructure;
  *pwCount = 0;
  // Profiles are its child elements, by position; attribute nodes (of a comment or a
  // declaration inside it, or its own attributes) are no profiles.
  std::vector<CXMLElement*> elements;
  // Elements beyond the thirtieth are ignored, which keeps every write inside the block.
  for (CXMLElement* c = profiles->FirstChild(); c != nullptr && elements.size() < kPanelProfileCount;
       c = profiles->NextChild())
    if (c->GetType() == XML_ELEMENT) elements.push_back(c);
  for (size_t i = 0; i < elements.size(); ++i) {
    CXMLElement* p = elements[i];
    PANEL_PROFILE r{};
    CXMLElement* number = ChildAt(p, 0);
    // Attributes are matched by position too: "number" must come first and "name" second. The
    // count is a position, not a tally: with numbers on the first and third of three profiles it
    // is 3, and the second record is still written with number 0.
    if (Is(number, XML_ATTRIBUTE, u"number") && number->GetValue() != nullptr) {
      // The low 16 bits are kept, so 65537 is stored as 1; the copy count below keeps 8 bits, so
      // 300 becomes 44.
      r.wNumber = static_cast<WORD>(static_cast<uint32_t>(ReadPanelDecimal(*number->GetValue())) & 0xFFFF);
      *pwCount = static_cast<WORD>(i + 1);
    }
    CXMLElement* name = ChildAt(p, 1);
    if (Is(name, XML_ATTRIBUTE, u"name") && name->GetValue() != nullptr)
      ConvertField(*name->GetValue(), r.byName, &r.byNameLength, sizeof r.byName);
    // Copy is optional: without it the group of lines is the child at index 2, with it the one at
    // index 3. The group may have any tag name.
    DWORD groupIndex = 2;
    CXMLElement* copy = ChildAt(p, 2);
    if (Is(copy, XML_ELEMENT, u"Copy")) {
      CXMLElement* text = copy->FirstChild();
      if (text != nullptr) r.byCopyCount = static_cast<BYTE>(static_cast<uint32_t>(ReadPanelDecimal(text->GetName())) & 0xFF);
      groupIndex = 3;
    }
    CXMLElement* group = ChildAt(p, groupIndex);
    if (group != nullptr && group->GetType() == XML_ELEMENT) {
      ReadLine(group, 0, u"Line1", r.byLine1, &r.byLine1Length);
      ReadLine(group, 1, u"Line2", r.byLine2, &r.byLine2Length);
      ReadLine(group, 2, u"Line3", r.byLine3, &r.byLine3Length);
    }
    BYTE* out = pbyBlock + i * sizeof(PANEL_PROFILE);
    // wNumber is the one field wider than a byte, so it alone needs its bytes set again after the
    // copy: 0x0102 is stored as 02 01.
    std::memcpy(out, &r, sizeof r);
    out[0] = static_cast<BYTE>(r.wNumber & 0xFF);  // little-endian on the device whatever the host
    out[1] = static_cast<BYTE>(r.wNumber >> 8);
  }
  if (elements.empty()) return ProfilesFound::kNone;
  return *pwCount == 0 ? ProfilesFound::kUnread : ProfilesFound::kProfiles;
}
