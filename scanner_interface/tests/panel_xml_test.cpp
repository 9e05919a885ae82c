// The profile document reader: the tree it builds from the accepted dialect, the documents it
// refuses and why, its bounds (size, depth, words, entity declarations), the profile records
// read from the tree, and a bounded sweep of hostile and mutated documents.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "scanner_interface/panel_xml.h"

namespace {

// Widens byte by byte, with no UTF-8 decoding. The unsigned char cast matters for bytes above
// 0x7F: 0xE3 must become U+00E3, where a signed char would give 0xFFE3.
std::u16string U(const std::string& s) {
  std::u16string out;
  for (char c : s) out.push_back(static_cast<unsigned char>(c));
  return out;
}
// Characters outside ASCII become '?', which keeps dumps and failure messages readable but makes
// such characters indistinguishable in them.
std::string N(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The tree as text: E:name[children], A:name=value, T:'text'.
std::string Dump(CXMLElement* e) {
  if (e == nullptr) return "null";
  std::string s;
  switch (e->GetType()) {
    case XML_ELEMENT: s = "E:" + N(e->GetName()); break;
    // GetValue returns a null pointer for a node that never had a value set, which is kept
    // distinct from an empty value.
    case XML_ATTRIBUTE: s = "A:" + N(e->GetName()) + "=" + (e->GetValue() ? N(*e->GetValue()) : "(none)"); break;
    case XML_TEXT: s = "T:'" + N(e->GetName()) + "'"; break;
    default: s = "?"; break;
  }
  if (e->GetChildCount() > 0) {
    s += "[";
    bool first = true;
    // The cursor belongs to the element whose children are walked. The Dump call inside moves only
    // the child's own cursor, so NextChild on `e` carries on where it was.
    for (CXMLElement* c = e->FirstChild(); c != nullptr; c = e->NextChild()) {
      if (!first) s += ",";
      first = false;
      s += Dump(c);
    }
    s += "]";
  }
  return s;
}

// Load takes its size in bytes, hence two for each char16_t.
bool Load(CXMLFile& f, const std::u16string& doc) { return f.Load(doc.data(), doc.size() * 2) != FALSE; }

// Records lie end to end from the start of the block, with no header. The reference points into
// `block`, which must outlive it, and `i` must stay below kPanelProfileCount.
const PANEL_PROFILE& Record(const std::vector<BYTE>& block, size_t i) {
  return *reinterpret_cast<const PANEL_PROFILE*>(block.data() + i * sizeof(PANEL_PROFILE));
}

// The text is taken by its length byte, not up to a zero, since a field filled to its end has no
// zero after it.
std::string Field(const BYTE* f, BYTE len) { return std::string(reinterpret_cast<const char*>(f), len); }

// Result of reading one document, with the block kept whole so that the unused records can be
// checked too.
struct Profiles {
  bool loaded;
  std::vector<BYTE> block;
  WORD count;
};

// Loads first and reads the records second, whether or not the load succeeded. The block starts as
// 0xCC and the count as 0xBEEF, values that show up if GetProfiles leaves something unwritten.
Profiles Read(const std::string& doc) {
  CXMLFile f;
  Profiles p{Load(f, U(doc)), std::vector<BYTE>(kPanelProfileBlockSize, 0xCC), 0xBEEF};
  f.GetProfiles(p.block.data(), &p.count);
  return p;
}

// The shape GetProfiles expects: a wrapper whose first child is Profiles, and profiles whose first
// children are the number and name attributes, then an optional Copy and the group with the lines.
const char kSample[] =
    "<?xml version=\"1.0\"?><Panel><Profiles><P number=\"1\" name=\"Scan\"><Copy>2</Copy><L><Line1>A</Line1>"
    "<Line2>B</Line2><Line3>D</Line3></L></P></Profiles></Panel>";

// Nodes made with new pass to their parent through AddChild, so the test deletes none of them; `e`
// releases them when it goes out of scope.
TEST(PanelXmlElement, NamesValuesAndTheChildCursor) {
  CXMLElement e;
  e.SetName(u"x", XML_ELEMENT);
  e.SetName(static_cast<const char16_t*>(nullptr), XML_TEXT);  // nothing changes
  EXPECT_EQ(e.GetName(), u"x");
  EXPECT_EQ(e.GetType(), static_cast<DWORD>(XML_ELEMENT));
  EXPECT_EQ(e.GetValue(), nullptr);
  e.SetValue(u"v");
  ASSERT_NE(e.GetValue(), nullptr);
  EXPECT_EQ(*e.GetValue(), u"v");
  // NextChild only continues a walk that FirstChild began.
  EXPECT_EQ(e.NextChild(), nullptr);  // no cursor yet
  EXPECT_EQ(e.FirstChild(), nullptr);
  e.AddChild(nullptr);
  EXPECT_EQ(e.GetChildCount(), 0u);
  auto* a = new CXMLElement;
  a->SetName(u"a", XML_ELEMENT);
  auto* b = new CXMLElement;
  b->SetName(u"b", XML_TEXT);
  b->AddChild(new CXMLElement);  // destroyed with its parent
  e.AddChild(a);
  e.AddChild(b);
  EXPECT_EQ(e.GetChildCount(), 2u);
  EXPECT_EQ(e.FirstChild(), a);
  EXPECT_EQ(e.NextChild(), b);
  // Past the last child the cursor stays at the end however often it is asked, until FirstChild
  // starts it again.
  EXPECT_EQ(e.NextChild(), nullptr);
  EXPECT_EQ(e.NextChild(), nullptr);
  EXPECT_EQ(e.FirstChild(), a);
}

// Compares whole trees as text, so an extra, missing or misplaced node fails as surely as a wrong
// name.
TEST(PanelXmlReader, TreesOfAcceptedDocuments) {
  struct Case {
    const char* doc;
    const char* tree;
  };
  // Attributes are child nodes and stand in the same list as elements, which is why GetProfiles
  // can find them by position. The version in the XML declaration lands on the root, and an
  // element with nothing inside gets an empty text node, as <c></c> does.
  const Case cases[] = {
      {kSample,
       "E:XML:ROOT[A:version=1.0,E:Panel[E:Profiles[E:P[A:number=1,A:name=Scan,E:Copy[T:'2'],"
       "E:L[E:Line1[T:'A'],E:Line2[T:'B'],E:Line3[T:'D']]]]]]"},
      // Child elements in the order their closing tags appear; text as written.
      {"<a><b> x  y </b><c></c></a>", "E:XML:ROOT[E:a[E:b[T:' x  y '],E:c[T:'']]]"},
      // Pretty-printing between elements is ignored.
      {"<a>\n  <b>1</b>\n  <c>2</c>\n</a>", "E:XML:ROOT[E:a[E:b[T:'1'],E:c[T:'2']]]"},
      // Blanks before the closing mark of an end tag.
      {"<a><b>1</b ></a >", "E:XML:ROOT[E:a[E:b[T:'1']]]"},
      // A comment between elements makes no node.
      {"<a><b>1</b><!-- note --><c>2</c></a>", "E:XML:ROOT[E:a[E:b[T:'1'],E:c[T:'2']]]"},
      // A "x=y" pair of a comment becomes an attribute of the enclosing element.
      {"<a><!-- k=\"v\" --><b>1</b></a>", "E:XML:ROOT[E:a[A:k=v,E:b[T:'1']]]"},
      // An unsupported empty-element tag after a closed child leaves no node.
      {"<A><c>1</c><b/></A>", "E:XML:ROOT[E:A[E:c[T:'1']]]"},
      // A '>' in text drops what stands before it; entities stay as written.
      {"<a>x>y</a>", "E:XML:ROOT[E:a[T:'y']]"},
      {"<a>&lt;b&amp;</a>", "E:XML:ROOT[E:a[T:'&lt;b&amp;']]"},
      // Quotation marks are no part of an attribute name; a value ends at a double quote only.
      {"<a k='v\"></a>", "E:XML:ROOT[E:a[A:k=v,T:'']]"},
      {"<a x'y\"=\"1\"></a>", "E:XML:ROOT[E:a[A:xy=1,T:'']]"},
      // A document type declaration at the top level is tolerated.
      {"<!DOCTYPE a><a>1</a>", "E:XML:ROOT[E:a[T:'1']]"},
      // Plain text: one text node under the root.
      {"just text", "E:XML:ROOT[T:'just text']"},
  };
  for (const Case& c : cases) {
    CXMLFile f;
    // On a refusal the message names the error; the ASSERT also keeps a missing tree from being
    // reported a second time as a wrong dump.
    ASSERT_TRUE(Load(f, U(c.doc))) << c.doc << ": " << XMLErrorName(f.LastError());
    EXPECT_EQ(Dump(f.Root()), c.tree) << c.doc;
  }
}

// Checks the reason as well as the refusal, so a document turned away for the wrong cause fails.
// The tree must be gone even when some elements had been built before the error.
TEST(PanelXmlReader, RefusedDocumentsLeaveNoTree) {
  struct Case {
    std::string doc;
    XMLError error;
  };
  // nested(2) gives <e0><e1>x</e1></e0>. The names differ by level because the first end tag of a
  // name closes it, so equal names would be refused as malformed before the depth was tested.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e" + std::to_string(i) + ">";
    s += "x";
    // The test is made before the decrement takes effect in the body, so `i` runs from depth - 1
    // down to 0 and closes the innermost element first.
    for (int i = depth; i-- > 0;) s += "</e" + std::to_string(i) + ">";
    return s;
  };
  // The first case is refused although "<A><c>1</c><b/></A>" loads: an empty-element tag is
  // tolerated only after a closed child. Words of 256 characters are one beyond the bound, whether
  // they are a tag name, an attribute name or a value.
  const Case cases[] = {
      {"<A><b/></A>", XMLError::kMalformed},
      {"<a><b>1</a>", XMLError::kMalformed},
      {"<a><a></a></a>", XMLError::kMalformed},        // the first end tag of a name closes it
      {"<W><P\nnumber=\"1\">x</P></W>", XMLError::kMalformed},  // a line break is part of a tag name
      {"<a><!-- only a comment --></a>", XMLError::kMalformed},
      {"<a>1 < 2</a>", XMLError::kMalformed},
      {"<a>", XMLError::kMalformed},
      {"<" + std::string(256, 'n') + ">x</" + std::string(256, 'n') + ">", XMLError::kWordTooLong},
      {"<a k=\"" + std::string(256, 'v') + "\"></a>", XMLError::kWordTooLong},
      {"<a " + std::string(256, 'k') + "=\"v\"></a>", XMLError::kWordTooLong},
      {nested(CXMLFile::kMaxDepth + 1), XMLError::kTooDeep},
      {"<!DOCTYPE a [<!ENTITY big \"xxxx\">]><a>&big;</a>", XMLError::kEntityDeclaration},
  };
  for (const Case& c : cases) {
    CXMLFile f;
    // Some of these documents are hundreds of characters long, so messages show the first 60 only.
    EXPECT_FALSE(Load(f, U(c.doc))) << c.doc.substr(0, 60);
    EXPECT_EQ(f.LastError(), c.error) << c.doc.substr(0, 60) << ": " << XMLErrorName(f.LastError());
    EXPECT_EQ(f.Root(), nullptr) << c.doc.substr(0, 60);
  }
  // Just inside the bounds.
  CXMLFile f;
  // One CXMLFile serves all the loads from here on, so each of them must also start clean after
  // the one before.
  EXPECT_TRUE(Load(f, U(nested(CXMLFile::kMaxDepth)))) << XMLErrorName(f.LastError());
  // The end tag's word is "/" and the name, so a name of 254 is the longest that closes.
  EXPECT_TRUE(Load(f, U("<" + std::string(254, 'n') + ">x</" + std::string(254, 'n') + ">")));
  // A value has no slash to carry, so all 255 characters of the bound are available to it.
  EXPECT_TRUE(Load(f, U("<a k=\"" + std::string(255, 'v') + "\"></a>")));
  // A null text is refused before the size of 10 bytes is used to read it.
  EXPECT_FALSE(f.Load(nullptr, 10));
  EXPECT_EQ(f.LastError(), XMLError::kNoText);
  // A failed load clears what an earlier one built.
  ASSERT_TRUE(Load(f, U("<a>1</a>")));
  EXPECT_FALSE(Load(f, U("<a>")));
  EXPECT_EQ(f.Root(), nullptr);
}

// The first document exceeds the limit by the 7 characters of its two tags.
TEST(PanelXmlReader, TooLargeADocumentIsNotRead) {
  std::u16string doc = std::u16string(u"<a>").append(CXMLFile::kMaxDocumentChars, u'x') + u"</a>";
  CXMLFile f;
  EXPECT_FALSE(Load(f, doc));
  EXPECT_EQ(f.LastError(), XMLError::kTooLarge);
  // Cutting to 4 below the limit removes the old end tag, and adding it again gives exactly
  // kMaxDocumentChars, so the limit itself is still accepted.
  doc.resize(CXMLFile::kMaxDocumentChars - 4);
  doc += u"</a>";
  EXPECT_TRUE(Load(f, doc));
  // An odd byte count reads the whole characters only.
  const std::u16string small = u"<a>1</a>";
  // 8 characters are 16 bytes; the 17th byte is half a character and is dropped.
  EXPECT_TRUE(f.Load(small.data(), small.size() * 2 + 1));
}

// Follows the sample from text to record, including the bytes the texts do not use.
TEST(PanelXmlProfiles, TheSampleDocument) {
  const Profiles p = Read(kSample);
  ASSERT_TRUE(p.loaded);
  EXPECT_EQ(p.count, 1);
  const PANEL_PROFILE& r = Record(p.block, 0);
  EXPECT_EQ(r.wNumber, 1);
  EXPECT_EQ(r.byReserved, 0);
  EXPECT_EQ(r.byCopyCount, 2);
  EXPECT_EQ(Field(r.byName, r.byNameLength), "Scan");
  EXPECT_EQ(Field(r.byLine1, r.byLine1Length), "A");
  EXPECT_EQ(Field(r.byLine2, r.byLine2Length), "B");
  EXPECT_EQ(Field(r.byLine3, r.byLine3Length), "D");
  // The name fills bytes 0 to 3, so byte 4 must be cleared and not hold the 0xCC that Read put
  // there.
  EXPECT_EQ(r.byName[4], 0);
  // Everything after the one record must be zero, which shows that GetProfiles clears the whole
  // block and not only the records it fills.
  for (size_t i = sizeof(PANEL_PROFILE); i < kPanelProfileBlockSize; ++i) ASSERT_EQ(p.block[i], 0) << i;
}

// The attribute strings bring their own leading blank, as in " v=\"1\"", so that an empty one
// leaves a plain tag.
std::string Doc(const std::string& profiles, const std::string& wrapperAttrs = "", const std::string& profilesAttrs = "") {
  return "<Panel" + wrapperAttrs + "><Profiles" + profilesAttrs + ">" + profiles + "</Profiles></Panel>";
}
// With an empty `copy` the element is left out altogether, which moves the L group from the fourth
// child to the third.
std::string Profile(const std::string& attrs, const std::string& copy, const std::string& lines) {
  return "<P" + attrs + ">" + copy + "<L>" + lines + "</L></P>";
}
const char kLines[] = "<Line1>one</Line1><Line2>two</Line2><Line3>six</Line3>";

// GetProfiles finds most parts of a profile by position among its children, and these cases show
// what shifts when a child is added, missing or moved. Only the lines inside the group are told
// apart by name.
TEST(PanelXmlProfiles, RecordsFromTheTree) {
  // Expected contents of one record; records not listed for a case must be all zero.
  struct Expect {
    size_t record;
    WORD number;
    BYTE copies;
    const char* name;
    const char* line1;
    const char* line2;
    const char* line3;
  };
  struct Case {
    const char* what;
    std::string doc;
    // 0xBEEF here means that GetProfiles must not write the count at all.
    WORD count;
    std::vector<Expect> records;
  };
  const std::string full = Profile(" number=\"7\" name=\"Fax\"", "<Copy>3</Copy>", kLines);
  // With a third attribute, Copy is the fourth child and the group the fifth, so neither is found.
  // With name before number both read as empty, yet the lines still load because the group keeps
  // its place. The count is the position of the last profile with a number: in the gap case the
  // second has none and the third does, giving 3. Of two Line2 elements the later one wins.
  const Case cases[] = {
      {"one profile", Doc(full), 1, {{0, 7, 3, "Fax", "one", "two", "six"}}},
      {"no copy element: the group is the third child", Doc(Profile(" number=\"2\" name=\"N\"", "", kLines)), 1,
       {{0, 2, 0, "N", "one", "two", "six"}}},
      {"gap: the count is the last numbered position",
       Doc(full + Profile(" name=\"x\"", "", kLines) + Profile(" number=\"9\" name=\"y\"", "", kLines)), 3,
       {{0, 7, 3, "Fax", "one", "two", "six"}, {1, 0, 0, "", "", "", ""}, {2, 9, 0, "y", "one", "two", "six"}}},
      {"a third attribute displaces copy and lines",
       Doc(Profile(" number=\"1\" name=\"a\" extra=\"z\"", "<Copy>5</Copy>", kLines)), 1, {{0, 1, 0, "a", "", "", ""}}},
      {"attributes in the other order", Doc(Profile(" name=\"a\" number=\"1\"", "", kLines)), 0,
       {{0, 0, 0, "", "one", "two", "six"}}},
      {"lines missing or misnamed", Doc(Profile(" number=\"1\" name=\"a\"", "", "<Line2>x</Line2><Line2>y</Line2>")), 1,
       {{0, 1, 0, "a", "", "y", ""}}},
      {"numbers read as decimal, low bits kept",
       Doc(Profile(" number=\"  65537x\" name=\"a\"", "<Copy>300</Copy>", kLines) +
           Profile(" number=\"-1\" name=\"b\"", "<Copy>-1</Copy>", kLines) +
           Profile(" number=\"99999999999\" name=\"c\"", "<Copy>abc</Copy>", kLines)),
       3,
       {{0, 1, 44, "a", "one", "two", "six"}, {1, 0xFFFF, 0xFF, "b", "one", "two", "six"},
        {2, 0xFFFF, 0, "c", "one", "two", "six"}}},
      {"entities decoded in names and lines",
       Doc(Profile(" number=\"1\" name=\"A&amp;B\"", "", "<Line1>&lt;x&gt;</Line1>")), 1,
       {{0, 1, 0, "A&B", "<x>", "", ""}}},
      {"a line too wide for the field is left empty",
       Doc(Profile(" number=\"1\" name=\"a\"", "", "<Line1>" + std::string(23, 'x') + "\xE3</Line1>")), 1,
       {{0, 1, 0, "a", "", "", ""}}},
      // Attribute nodes under "Profiles" (its own attributes, or a comment's pairs) are no profiles.
      {"Profiles with an attribute", Doc(full, "", " kind=\"x\""), 1, {{0, 7, 3, "Fax", "one", "two", "six"}}},
      {"a comment pair inside Profiles", Doc("<!-- a=\"b\" -->" + full), 1, {{0, 7, 3, "Fax", "one", "two", "six"}}},
      {"a wrapper with an attribute has no Profiles first", Doc(full, " v=\"1\""), 0xBEEF, {}},
      {"the wrapper's first child is not Profiles", "<Panel><Other></Other><Profiles>" + full + "</Profiles></Panel>",
       0xBEEF, {}},
  };
  for (const Case& c : cases) {
    // The one wide character above stands for U+3042.
    std::u16string doc = U(c.doc);
    // U turned the byte 0xE3 into U+00E3. After 23 letters the swapped-in wide character cannot
    // fit a 24-byte line, so that line must come out empty while the rest of its record is filled.
    for (char16_t& ch : doc)
      if (ch == 0xE3) ch = 0x3042;
    CXMLFile f;
    ASSERT_TRUE(Load(f, doc)) << c.what << ": " << XMLErrorName(f.LastError());
    // The block must be cleared even where the count is left alone: the cases without usable
    // Profiles list no records, so the last loop demands zeros everywhere.
    std::vector<BYTE> block(kPanelProfileBlockSize, 0xCC);
    WORD count = 0xBEEF;
    f.GetProfiles(block.data(), &count);
    EXPECT_EQ(count, c.count) << c.what;
    std::vector<bool> seen(kPanelProfileCount, false);
    for (const Expect& e : c.records) {
      const PANEL_PROFILE& r = Record(block, e.record);
      seen[e.record] = true;
      // Numbers keep their low 16 bits: 65537 is 0x10001 and gives 1. 99999999999 ends in 0xE7FF,
      // so the expected 0xFFFF shows that it is first held at a maximum.
      EXPECT_EQ(r.wNumber, e.number) << c.what << " record " << e.record;
      // Copies keep their low 8 bits: 300 is 0x12C and gives 0x2C, or 44. A text with no digits
      // gives 0.
      EXPECT_EQ(r.byCopyCount, e.copies) << c.what << " record " << e.record;
      EXPECT_EQ(Field(r.byName, r.byNameLength), e.name) << c.what << " record " << e.record;
      EXPECT_EQ(Field(r.byLine1, r.byLine1Length), e.line1) << c.what << " record " << e.record;
      EXPECT_EQ(Field(r.byLine2, r.byLine2Length), e.line2) << c.what << " record " << e.record;
      EXPECT_EQ(Field(r.byLine3, r.byLine3Length), e.line3) << c.what << " record " << e.record;
    }
    // Covers the records the case did not list, so a profile stored in the wrong place is caught
    // too.
    for (size_t i = 0; i < kPanelProfileCount; ++i) {
      if (seen[i]) continue;
      for (size_t k = 0; k < sizeof(PANEL_PROFILE); ++k)
        ASSERT_EQ(block[i * sizeof(PANEL_PROFILE) + k], 0) << c.what << " record " << i;
    }
  }
}

// The profile beyond the block's capacity is dropped without failing the load, and the count stops
// at 30.
TEST(PanelXmlProfiles, ThirtyOneProfilesFillThirty) {
  std::string profiles;
  for (int i = 1; i <= 31; ++i)
    profiles += Profile(" number=\"" + std::to_string(i) + "\" name=\"p" + std::to_string(i) + "\"", "", kLines);
  const Profiles p = Read(Doc(profiles));
  ASSERT_TRUE(p.loaded);
  EXPECT_EQ(p.count, 30);
  // Index 29 is the last record. It must hold profile 30, so the surplus one has not overwritten
  // it.
  EXPECT_EQ(Record(p.block, 29).wNumber, 30);
  EXPECT_EQ(Field(Record(p.block, 29).byName, Record(p.block, 29).byNameLength), "p30");
}

TEST(PanelXmlProfiles, WideTextsStayInsideTheirFieldsAndTheBlock) {
  // Two-byte glyphs of one column: 32 names characters and 24 line characters each give twice
  // their bytes; nothing may reach the next field or pass the block's end.
  std::u16string name(32, 0x0410), line(24, 0x0391);
  // All 30 records are filled, so the last one ends next to the guard bytes and an overrun in it
  // would be seen.
  std::u16string profiles;
  for (int i = 0; i < 30; ++i)
    profiles += u"<P number=\"1\" name=\"" + name + u"\"><L><Line1>" + line + u"</Line1><Line2>" + line +
                u"</Line2><Line3>" + line + u"</Line3></L></P>";
  const std::u16string doc = u"<W><Profiles>" + profiles + u"</Profiles></W>";
  CXMLFile f;
  ASSERT_TRUE(Load(f, doc));
  // 64 extra bytes beyond the size GetProfiles may write, kept at 0xEE to catch it.
  std::vector<BYTE> block(kPanelProfileBlockSize + 64, 0xEE);
  WORD count = 0;
  f.GetProfiles(block.data(), &count);
  EXPECT_EQ(count, 30);
  for (size_t i = kPanelProfileBlockSize; i < block.size(); ++i) ASSERT_EQ(block[i], 0xEE) << i;
  for (size_t i = 0; i < kPanelProfileCount; ++i) {
    const PANEL_PROFILE& r = Record(block, i);
    // 32 characters would need 64 bytes; 16 glyphs of two bytes fill the name. Likewise 12 of the
    // 24 line characters fill a line.
    EXPECT_EQ(r.byNameLength, 32);
    EXPECT_EQ(r.byLine1Length, 24);
    EXPECT_EQ(r.byLine3Length, 24);
    // U+0391 has the code 0xB1D7, stored high byte first, so the line must begin with a whole
    // glyph of its own text.
    EXPECT_EQ(r.byLine1[0], 0xB1);
    EXPECT_EQ(r.byLine1[1], 0xD7);
  }
}

// GetProfiles may be called before any load. It then clears the block, so callers never read old
// contents; the count is not checked here.
TEST(PanelXmlProfiles, NoTreeGivesAClearedBlock) {
  CXMLFile f;
  std::vector<BYTE> block(kPanelProfileBlockSize, 0xCC);
  WORD count = 5;
  f.GetProfiles(block.data(), &count);
  EXPECT_EQ(block, std::vector<BYTE>(kPanelProfileBlockSize, 0));
}

// A bounded sweep: mutated sample documents and soups of the dialect's marks. Every load either
// builds a tree or leaves none, and the block is always within its fields.
TEST(PanelXmlFuzz, MutatedAndRandomDocumentsAreReadSafely) {
  // The fixed seed makes every run of one build use the same documents, so a failure can be
  // repeated.
  std::mt19937 rng(20261218);
  const std::u16string sample = U(kSample);
  const char16_t marks[] = u"<>/=\"' ?!-&;\n\tPLabc1\u3042\u0410";
  // The array includes the literal's closing zero; taking one off keeps that zero from being drawn
  // as a mark.
  const size_t markCount = sizeof marks / sizeof marks[0] - 1;
  for (int round = 0; round < 6000; ++round) {
    std::u16string doc;
    // Even rounds damage the sample, which reaches the code behind a nearly valid document; odd
    // rounds string marks together at random and mostly exercise the early refusals.
    if (round % 2 == 0) {
      doc = sample;
      const int edits = 1 + static_cast<int>(rng() % 8);
      // Erasing can empty the document, and the remainder by its size below would then divide by
      // zero.
      for (int k = 0; k < edits && !doc.empty(); ++k) {
        const size_t at = rng() % doc.size();
        switch (rng() % 4) {
          // Removes 1 to 6 characters; erase stops at the end of the string by itself.
          case 0: doc.erase(at, 1 + rng() % 6); break;
          case 1: doc.insert(at, 1, marks[rng() % markCount]); break;
          case 2: doc[at] = marks[rng() % markCount]; break;
          // Copies up to 39 characters of the document to another place, which repeats or nests
          // pieces of tags. substr returns a separate string, so inserting it into its own source
          // is well defined.
          default: doc.insert(at, doc.substr(rng() % doc.size(), rng() % 40)); break;
        }
      }
    } else {
      const size_t len = rng() % 400;
      for (size_t k = 0; k < len; ++k) doc.push_back(marks[rng() % markCount]);
    }
    CXMLFile f;
    const bool ok = Load(f, doc);
    // Success and the presence of a tree must go together, with no partial tree after a refusal.
    EXPECT_EQ(ok, f.Root() != nullptr);
    std::vector<BYTE> block(kPanelProfileBlockSize + 16, 0xEE);
    WORD count = 0;
    // Called after refused loads as well, since it must cope with having no tree.
    f.GetProfiles(block.data(), &count);
    EXPECT_LE(count, 30);
    for (size_t i = kPanelProfileBlockSize; i < block.size(); ++i) ASSERT_EQ(block[i], 0xEE);
    for (size_t i = 0; i < kPanelProfileCount; ++i) {
      const PANEL_PROFILE& r = Record(block, i);
      // A length byte above its field size would send readers such as Field into the following
      // bytes.
      ASSERT_LE(r.byNameLength, 32);
      ASSERT_LE(r.byLine1Length, 24);
      ASSERT_LE(r.byLine2Length, 24);
      ASSERT_LE(r.byLine3Length, 24);
    }
  }
}

// No time is measured and no outcome is prescribed: the test passes if each load returns, with its
// result matching the tree, and the records can be read.
TEST(PanelXmlFuzz, PathologicalDocumentsEndWithAnAnswer) {
  // Each would take quadratic work or a deep stack if read naively.
  struct Case {
    const char* what;
    std::u16string doc;
  };
  std::u16string deep;
  // The numbered names keep the tags distinct, and none is closed. That is 20000 levels, so a
  // reader using one stack frame per level would go very deep.
  for (int i = 0; i < 20000; ++i) deep += u"<e" + U(std::to_string(i)) + u">";
  // Most cases aim at rescanning: if each equals sign made the reader look for its quote or name
  // over the whole text again, 200000 of them would cost billions of steps. The siblings case does
  // the same for the list of children.
  const Case cases[] = {
      {"equals signs without quotes", std::u16string(u"<a>").append(200000, u'=') + u"</a>"},
      {"equals signs and a quote at the end", std::u16string(u"<a ").append(200000, u'=') + u"\"x\"></a>"},
      {"alternating names and equals", [] {
         std::u16string s = u"<a ";
         for (int i = 0; i < 100000; ++i) s += u"b=";
         return s + u"></a>";
       }()},
      {"quotes before each equals", [] {
         std::u16string s = u"<a ";
         for (int i = 0; i < 2000; ++i) s += std::u16string(100, u'\'') + u"=";
         return s + u"></a>";
       }()},
      {"unclosed deep nesting", deep},
      {"a long tag word", std::u16string(u"<").append(500000, u'n')},
      {"many siblings", [] {
         std::u16string s = u"<a>";
         for (int i = 0; i < 40000; ++i) s += u"<b>1</b>";
         return s + u"</a>";
       }()},
  };
  for (const Case& c : cases) {
    CXMLFile f;
    const bool ok = Load(f, c.doc);
    EXPECT_EQ(ok, f.Root() != nullptr) << c.what;
    std::vector<BYTE> block(kPanelProfileBlockSize);
    WORD count = 0;
    f.GetProfiles(block.data(), &count);
    // None of these documents has a Profiles element as first child of its wrapper, so the count
    // must stay at the 0 it was given.
    EXPECT_EQ(count, 0) << c.what;
  }
}

}  // namespace
