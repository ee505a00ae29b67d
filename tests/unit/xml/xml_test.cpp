// SPDX-License-Identifier: MIT
// The XML tree: escaping, text, elements and the document.

#include "xml/xml.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using xml::Document;
using xml::Element;
using xml::Tag;
using xml::Text;

// Children are owned, never shared: the tree can be moved but not copied.
static_assert(!std::is_copy_constructible_v<Element>);
static_assert(!std::is_copy_assignable_v<Element>);
// A move that cannot throw lets a container such as std::vector relocate elements and still keep
// its strong exception guarantee.
static_assert(std::is_nothrow_move_constructible_v<Element>);

// One element to build and the exact bytes it must give. The table holds a function instead of an
// Element because an Element cannot be copied out of a constant table; lambdas without captures
// convert to this plain pointer type.
struct ElementCase {
  std::string_view what;
  Element (*build)();
  std::string_view expected;
};

constexpr ElementCase kElements[] = {
    {"no children: empty form with one space before the slash",
     [] { return Element("LineString"); }, "<LineString />"},
    {"an empty interior adds no text", [] { return Element("name", ""); }, "<name />"},
    {"interior", [] { return Element("extrude", "1"); }, "<extrude>1</extrude>"},
    {"child appended to an element made with an empty interior",
     [] {
       Element e("LineString");
       e.append(Element("extrude", "1"));
       return e;
     },
     "<LineString><extrude>1</extrude></LineString>"},
    {"children in the order of appending, texts and elements mixed",
     [] {
       Element e("a", "1");
       e.append(Element("b"));
       e.append(Text("2"));
       // append returns the stored child, so the second call puts d inside c and not beside it.
       e.append(Element("c", "3")).append(Element("d"));
       return e;
     },
     "<a>1<b />2<c>3<d /></c></a>"},
    {"empty text child still makes the element non-empty",
     [] {
       Element e("a");
       // An explicit Text child counts even when empty, unlike the empty interior given to the
       // constructor above, which adds no child. Hence "<a></a>" here and "<name />" there.
       e.append(Text(""));
       return e;
     },
     "<a></a>"},
    {"attributes in the order first set, a second set replaces in place",
     [] {
       Element e("Style");
       e.tag().attributes["id"] = "first";
       e.tag().attributes["b"] = "2";
       e.tag().attributes["xmlns:kml"] = "k";
       // Setting id again changes its value but not its place, so it is still written before b.
       e.tag().attributes["id"] = "radio";
       return e;
     },
     "<Style id=\"radio\" b=\"2\" xmlns:kml=\"k\" />"},
    {"attributes before the closing bracket of a start tag",
     [] {
       Element e("StyleMap");
       e.tag().attributes["id"] = "mapradio";
       e.append(Element("Pair"));
       return e;
     },
     "<StyleMap id=\"mapradio\"><Pair /></StyleMap>"},
    {"attribute values escaped, names and element names written as given",
     [] {
       // Only the attribute value is escaped, which leaves it to the caller to pass names that are
       // well formed.
       Element e("a&b");
       e.tag().attributes["x<y"] = "say \"hi\" & 'bye' <now>";
       return e;
     },
     "<a&b x<y=\"say &quot;hi&quot; &amp; &apos;bye&apos; &lt;now&gt;\" />"},
    {"empty attribute value",
     [] {
       Element e("a");
       e.tag().attributes["v"] = "";
       return e;
     },
     "<a v=\"\" />"},
};

TEST(XmlElement, WrittenAsExactlyTheseBytes) {
  for (const ElementCase& c : kElements) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.build().toString(), c.expected);
  }
}

struct TextCase {
  std::string_view content;
  std::string_view expected;
};

// Shared by the two tests below. Input that already looks like an entity gets no special
// treatment: the ampersand of "&amp;" is escaped again, giving "&amp;amp;". Control characters and
// bytes that are not valid UTF-8 pass through unchanged.
constexpr TextCase kTexts[] = {
    // content                expected
    {"a<b & 'd'", "a&lt;b &amp; &apos;d&apos;"},
    {"\"x\">y", "&quot;x&quot;&gt;y"},
    {"&amp;", "&amp;amp;"},
    {"&#60;", "&amp;#60;"},
    {"line\nfeed", "line\nfeed"},
    {"\r\t\x01\x7f", "\r\t\x01\x7f"},
    {"šířka pásma", "šířka pásma"},
    {"\xff\xfe invalid", "\xff\xfe invalid"},
    {"<<>>", "&lt;&lt;&gt;&gt;"},
    {"plain", "plain"},
};

TEST(XmlText, EscapedOnceWhenMade) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.content);
    const Text text{std::string(c.content)};
    // content() already holds the escaped form, and toString() must write it without escaping it a
    // second time.
    EXPECT_EQ(text.content(), c.expected);
    EXPECT_EQ(text.toString(), c.expected);
    EXPECT_EQ(Element("e", std::string(c.content)).toString(),
              "<e>" + std::string(c.expected) + "</e>");
  }
}

// Written in place, into room for the longest escaped form, a text comes out the same and
// nothing after it is touched.
TEST(XmlText, EscapedInPlaceAlike) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.content);
    // The extra byte gives even a text of the longest escaped form one filler byte behind it,
    // where a write past the end would show.
    std::string room(xml::kEscapedPerByte * c.content.size() + 1, '#');
    char* const end = xml::writeEscaped(room.data(), c.content);
    const auto written = static_cast<std::size_t>(end - room.data());
    EXPECT_EQ(room.substr(0, written), c.expected);
    // The search starts behind the written part, because the output can itself contain the filler,
    // as "&amp;#60;" does.
    EXPECT_EQ(room.find_first_not_of('#', written), std::string::npos);
  }
  const std::string worst(10, '\'');
  std::string room(xml::kEscapedPerByte * worst.size(), '#');
  // Each apostrophe becomes the six bytes of "&apos;", so ten of them take 60 bytes. The end
  // pointer meeting the end of the room shows that kEscapedPerByte is exactly 6, with nothing to
  // spare.
  EXPECT_EQ(xml::writeEscaped(room.data(), worst), room.data() + room.size());
}

// `text` written in place, into room for its longest escaped form, comes out as appendEscaped
// writes it, and nothing after it is touched.
void expectEscapedInPlaceAsAppended(const std::string& text) {
  SCOPED_TRACE(text);
  std::string expected;
  xml::appendEscaped(expected, text);
  // The filler is '*' because both callers use '#' in their texts. A stray copy of a '#' beyond
  // the end would go unnoticed among '#' fillers.
  std::string room(xml::kEscapedPerByte * text.size() + 1, '*');
  const auto written = static_cast<std::size_t>(xml::writeEscaped(room.data(), text) - room.data());
  EXPECT_EQ(room.substr(0, written), expected);
  EXPECT_EQ(room.find_first_not_of('*', written), std::string::npos);
}

// Texts of every length around those copied in fixed-size moves, plain and with a byte to
// escape first or last, come out as appendEscaped writes them, and nothing after them is touched.
TEST(XmlText, EscapedInPlaceAtEveryShortLength) {
  // The 21 bytes are all different, so a piece copied to the wrong offset changes the result. They
  // suffice for the longest size, 20.
  constexpr std::string_view kBytes = "#0123456789abcdefghij";
  for (std::size_t size = 0; size <= 20; ++size) {
    const std::string plain(kBytes.substr(0, size));
    std::vector<std::string> texts = {plain};
    // front() and back() need a non-empty string, so size 0 is tried only as plain text. At size 1
    // both changes hit the same byte.
    if (size != 0) {
      texts.push_back(plain);
      texts.back().front() = '&';
      texts.push_back(plain);
      texts.back().back() = '>';
    }
    for (const std::string& text : texts)
      expectEscapedInPlaceAsAppended(text);
  }
}

// Each byte to escape, and the bytes a bit away from one, at every place of every short text:
// only the five are written as entities, wherever the moves of the short texts overlap.
TEST(XmlText, EscapedInPlaceWhereverTheByteLies) {
  // The last three bytes differ in a single bit from one that is escaped: 0x06 and 0xa6 from '&'
  // (0x26), 0x1c from '<' (0x3c). A comparison that ignores a bit would wrongly escape them.
  constexpr std::string_view kBytes = "&\"'<>%$#()=?:;.,/\x06\x1c\xa6";
  for (std::size_t size = 1; size <= 17; ++size) {
    // Sizes 1 to 17 have 153 places in total, and with 20 bytes for each place that makes 3060
    // texts.
    for (std::size_t place = 0; place < size; ++place) {
      for (const char c : kBytes) {
        std::string text(size, 'x');
        text[place] = c;
        expectEscapedInPlaceAsAppended(text);
      }
    }
  }
}

TEST(XmlElement, AttributeValueKeptAsSetAndEscapedOnEachWrite) {
  // An attribute value is escaped each time the tag is written, never stored escaped.
  Element e("e");
  e.tag().attributes["v"] = "&amp;";
  EXPECT_EQ(e.tag().attributes["v"], "&amp;");
  EXPECT_EQ(e.toString(), "<e v=\"&amp;amp;\" />");
  // The second write must equal the first. If writing changed the stored value, the ampersand
  // would be escaped once more here.
  EXPECT_EQ(e.toString(), "<e v=\"&amp;amp;\" />");
}

TEST(XmlItem, EmptyOnlyWithoutTextOrChildren) {
  EXPECT_TRUE(Text("").isEmptyXML());
  EXPECT_FALSE(Text("x").isEmptyXML());
  EXPECT_TRUE(Element("a").isEmptyXML());
  EXPECT_TRUE(Element("a", "").isEmptyXML());
  EXPECT_FALSE(Element("a", "x").isEmptyXML());
  // Being empty depends on having children, not on having visible text, so an empty Text child is
  // enough to make the element non-empty.
  Element withEmptyText("a");
  withEmptyText.append(Text(""));
  EXPECT_FALSE(withEmptyText.isEmptyXML());
}

TEST(XmlElement, MadeFromTagCopiesNameAndAttributesInOrder) {
  Tag tag{"kml", {}};
  tag.attributes["xmlns"] = "1";
  tag.attributes["xmlns:gx"] = "2";
  Element e(tag);
  // The element has its own copy of the tag, so changing a value, adding an attribute or renaming
  // the tag from here on must not show in the output.
  tag.attributes["xmlns"] = "changed";
  tag.attributes["late"] = "3";
  tag.name = "other";
  EXPECT_EQ(e.toString(), "<kml xmlns=\"1\" xmlns:gx=\"2\" />");
}

TEST(XmlElement, AppendReturnsTheStoredChild) {
  Element root("a");
  // This reference is used again after another child is added to root. It stays valid because the
  // children are held through pointers, so a growing list moves the pointers and not the elements.
  Element& child = root.append(Element("b"));
  root.append(Element("c"));
  child.append(Element("d"));
  EXPECT_EQ(root.toString(), "<a><b><d /></b><c /></a>");
  ASSERT_EQ(root.children().size(), 2U);
  EXPECT_EQ(root.children()[0].get(), &child);
}

TEST(XmlElement, StartAndEndTagsAroundWrittenChildren) {
  Element e("Document");
  e.tag().attributes["id"] = "a\"b";
  std::string out;
  // The start tag is written open although e has no children, where toString() would give the
  // short form. This lets a caller write children straight to the output without adding them to
  // the tree.
  e.writeStartTag(out);
  Element("name", "n").writeTo(out);
  e.writeEndTag(out);
  EXPECT_EQ(out, "<Document id=\"a&quot;b\"><name>n</name></Document>");
}

TEST(XmlElement, WriteToAppendsToWhatIsThere) {
  // The text already in the string must survive, since writeTo adds at the end. This is what
  // allows several items to be written one after another into one string.
  std::string out = "before|";
  Element("a", "1").writeTo(out);
  Text("<").writeTo(out);
  EXPECT_EQ(out, "before|<a>1</a>&lt;");
}

TEST(XmlDocument, PrologThenRootWithNothingAround) {
  struct Case {
    std::string_view prolog;
    std::string_view expected;
  };

  constexpr Case kCases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kml a=\"1\"><b>&amp;</b></kml>"},
      // The prolog is the caller's: written unchanged, not escaped.
      {"P&\n", "P&\n<kml a=\"1\"><b>&amp;</b></kml>"},
      {"", "<kml a=\"1\"><b>&amp;</b></kml>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.prolog);
    Tag tag{"kml", {}};
    tag.attributes["a"] = "1";
    Document document(tag);
    document.setProlog(std::string(c.prolog));
    // Appending to the document adds to its root element, so b ends up inside kml.
    document.append(Element("b", "&"));
    EXPECT_EQ(document.toString(), c.expected);
  }
}

TEST(XmlDocument, EmptyRootInEmptyForm) {
  Document document(Tag{"kml", {}});
  document.setProlog("<?xml?>");
  EXPECT_EQ(document.toString(), "<?xml?><kml />");
}

} // namespace
