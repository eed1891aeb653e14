/*
 * Checks the XML parser and its two path lookups on short documents held as strings. Root parses a
 * text and returns its root element; from there EvaluateSimplePath gives the text of the first
 * match and EvaluateMultiPath the texts of all matches, and both return whether there was one.
 * Faulty documents must already be refused by Parse, before any lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tandrel/tandrel.h"

namespace {

using Tandrel::Ref;
using namespace Tandrel::Xml;

// Only the first item has a size, and the element named other holds a name too, which must not be
// counted among the items. The note mixes text with a nested element.
const char kEnvelope[] =
    "<?xml version=\"1.0\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:v=\"urn:v\">"
    "<soap:Body><v:Reply>"
    "<v:item><v:name>first</v:name><v:size>1</v:size></v:item>"
    "<v:item><v:name>second &amp; more</v:name></v:item>"
    "<v:item><v:name><![CDATA[<third>]]></v:name></v:item>"
    "<other><v:name>not an item</v:name></other>"
    "<v:note>a<b>b</b>c</v:note>"
    "</v:Reply></soap:Body></soap:Envelope>";

// The document reference goes away on return, so the tests that use this work only if an element
// keeps its tree alive by itself.
Ref<Element> Root(const std::string &body) {
  Ref<Document> document = CreateXMLParser()->Parse(body);
  return document->GetRootElement();
}

TEST(TandrelXml, RootElementHasItsLocalName) {
  EXPECT_EQ(Root(kEnvelope)->GetName(), "Envelope");
}

TEST(TandrelXml, SimplePathGivesTheFirstMatchOrNothing) {
  struct Case {
    const char *path;
    bool found;
    const char *text;
  };
  // Steps begin below the root element, so a path that names Envelope finds nothing. Prefixes are
  // ignored, even ones the document does not declare, and so are leading, doubled and trailing
  // slashes. The text of note joins all nested text in order: "a", "b" and "c" give "abc".
  const Case kCases[] = {
      {"Body/Reply/item/name", true, "first"},
      {"soap:Body/v:Reply/v:item/v:name", true, "first"},
      {"/Body//Reply/item/name/", true, "first"},
      {"other:Body/x:Reply/item/size", true, "1"},
      {"Body/Reply/other/name", true, "not an item"},
      {"Body/Reply/note", true, "abc"},
      {"Body/Reply/item/missing", false, ""},
      {"Reply/item/name", false, ""},
      {"Envelope/Body", false, ""},
  };
  Ref<Element> root = Root(kEnvelope);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    std::string text = "unchanged";
    EXPECT_EQ(EvaluateSimplePath(root, c.path, text), c.found);
    if (c.found) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(TandrelXml, MultiPathGivesEveryMatchInDocumentOrder) {
  struct Case {
    const char *path;
    std::vector<std::string> texts;
  };
  // The star is no wildcard: it is taken as a name, and no element is called that. The second item
  // has no size and is skipped, leaving no empty entry.
  const Case kCases[] = {
      {"Body/Reply/item/name", {"first", "second & more", "<third>"}},
      {"Body/Reply/item/size", {"1"}},
      {"Body/Reply/*", {}},
      {"Body/Reply/nothing", {}},
  };
  Ref<Element> root = Root(kEnvelope);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    // The old entry must be gone afterwards even when nothing matches, so the lookup has to clear
    // the list and not append to it.
    std::vector<std::string> texts = {"stale"};
    EXPECT_EQ(EvaluateMultiPath(root, c.path, texts), !c.texts.empty());
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(TandrelXml, ElementsOutliveTheirDocumentReference) {
  Ref<Element> root = Root("<a><b>kept</b></a>");
  std::string text;
  ASSERT_TRUE(EvaluateSimplePath(root, "b", text));
  EXPECT_EQ(text, "kept");
}

TEST(TandrelXml, MalformedOrDtdDocumentsAreRefused) {
  const char *kCases[] = {
      "",
      "<a>",
      "<a></b>",
      "not xml",
      /* Entities are never expanded: a billion-laughs document is refused outright. */
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">"
      "]><lolz><v>&lol9;</v></lolz>",
      /* An external entity would read a file or the network. */
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<a>&x;</a>",
      "<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"http://127.0.0.1:1/a.dtd\"><a/>",
  };
  for (const char *body : kCases) {
    SCOPED_TRACE(body);
    EXPECT_THROW(CreateXMLParser()->Parse(body), Tandrel::Exception);
  }
}

// These references need no document type, so they work although such declarations are refused. The
// number 65 is the letter A, which gives the four characters <A> and a double quote.
TEST(TandrelXml, PredefinedEntitiesAndCharacterReferencesAreText) {
  std::string text;
  ASSERT_TRUE(EvaluateSimplePath(Root("<a><b>&lt;&#65;&gt;&quot;</b></a>"), "b", text));
  EXPECT_EQ(text, "<A>\"");
}

}  // namespace
