// Which elements a style sheet's selectors reach, and which child a switch chooses: structural
// pseudo-classes, negation, languages, selectors that void their rule, and conditional attributes.
#include <regex>

#include "support.hpp"

namespace pictor_test {
namespace selectors {
namespace {

// The root element stays open: callers append the content and the closing tag themselves. The f
// prefix is bound here so that bodies can hold elements of a foreign namespace such as f:x.
const std::string kOpen = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:f="urn:foreign" width="100" height="100">)";

// A square with a thin stroke; a rule that matches it widens the stroke.
std::string sq(const std::string& id, const std::string& rest = "") {
  // With the default stroke width of 1 the stroke box is 5 + 1 = 6 wide; a rule that sets 11 makes
  // it 16. The text in `rest` lands right after the stroke attribute, so it must begin with a
  // blank.
  return "<rect id=\"" + id + "\" width=\"5\" height=\"5\" stroke=\"red\"" + rest + "/>";
}
// The diameter is 6, so the stroke box is 7 wide by default and 17 once widened, on the same two
// sides of the limit in widened() as the square.
std::string circle(const std::string& id) { return "<circle id=\"" + id + "\" r=\"3\" stroke=\"red\"/>"; }

// The ids of `body`'s shapes that `sheet` widened, in document order, separated by blanks.
std::string widened(const std::string& sheet, const std::string& body, const SvgNativeOptions& options = default_options()) {
  // The style element becomes the root's first child, so it counts as a sibling of whatever stands
  // at the top of `body`. Bodies that test positions therefore wrap their shapes in a g. The sheet
  // is pasted in as it is, so it must be valid XML text.
  auto doc = engine(options).parse_string(kOpen + "<style>" + sheet + "</style>" + body + "</svg>");
  // The custom raw string delimiter is needed because the pattern itself contains a parenthesis
  // followed by a quote. The leading \s demands white space before the attribute name, so an
  // attribute whose name merely ends in id is not taken.
  static const std::regex id_attribute(R"~(\sid="([^"]+)")~");
  std::string out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), id_attribute); it != std::sregex_iterator(); ++it) {
    std::string id = (*it)[1];
    auto box = doc.bounds(id, SvgBoundsKind::Stroke);
    // A missing box becomes part of the returned text, so the caller's comparison fails with the
    // id in its message instead of an empty optional being read.
    if (!box) return "no box for " + id;
    // Shapes left alone are 6 or 7 wide and widened ones 16 or 17, so 10 parts them. A change to
    // the sizes in sq() or circle(), or to the width in rule(), must keep that gap.
    if (box->width > 10) out += (out.empty() ? "" : " ") + id;
  }
  return out;
}

// The selector is used unchanged, so a whole comma-separated list can be passed and shares the one
// declaration.
std::string rule(const std::string& selector) { return selector + "{stroke-width:11}"; }

// `expected` lists ids in document order with single blanks between them, and is empty when the
// sheet must widen nothing.
struct Case {
  std::string sheet;
  std::string body;
  std::string expected;
};

// EXPECT_EQ does not stop the test, so one run reports every failing row, each with its sheet and
// body.
void expect_widened(const std::vector<Case>& cases) {
  for (auto& c : cases) EXPECT_EQ(widened(c.sheet, c.body), c.expected) << c.sheet << "\n  on " << c.body;
}

TEST(Selectors, PositionsAmongSiblings) {
  const std::string five = "<g>" + sq("a") + sq("b") + sq("c") + sq("d") + sq("e") + "</g>";
  const std::string mixed = "<g>" + sq("a") + circle("b") + sq("c") + circle("d") + sq("e") + "</g>";
  // Elements of other namespaces are siblings too; character data and comments are not.
  const std::string foreign = "<g><f:x/>" + sq("a") + " text <!-- c -->" + sq("b") + "<f:rect/></g>";
  // Positions count from 1, and n runs from 0 upwards. So 3n-1 gives -1, 2, 5 and picks b and e;
  // -2n+9 gives 9, 7, 5, 3, 1 and picks a, c and e; 0 picks nothing. In `foreign` the positions
  // are f:x 1, a 2, b 3 and f:rect 4, yet b is still the last rect of its type, because f:rect has
  // another namespace.
  expect_widened({
      {rule("rect:first-child"), five, "a"},
      {rule("rect:last-child"), five, "e"},
      {rule("rect:nth-child(odd)"), five, "a c e"},
      {rule("rect:nth-child(EVEN)"), five, "b d"},
      {rule("rect:nth-child( 2n + 1 )"), five, "a c e"},
      {rule("rect:nth-child(-n+2)"), five, "a b"},
      {rule("rect:nth-child(n+4)"), five, "d e"},
      {rule("rect:nth-child(3)"), five, "c"},
      {rule("rect:nth-child(3n-1)"), five, "b e"},
      {rule("rect:nth-child(-2n+9)"), five, "a c e"},
      {rule("rect:nth-child(0)"), five, ""},
      {rule("rect:nth-last-child(2)"), five, "d"},
      {rule("rect:nth-last-child(-n+2)"), five, "d e"},
      {rule("rect:nth-child(2):nth-last-child(4)"), five, "b"},
      {rule("rect:first-of-type"), mixed, "a"},
      {rule("rect:last-of-type"), mixed, "e"},
      {rule("circle:nth-of-type(2)"), mixed, "d"},
      {rule("rect:nth-last-of-type(2)"), mixed, "c"},
      {rule("circle:only-of-type"), mixed, ""},
      {rule("rect:only-of-type"), "<g>" + sq("a") + circle("b") + circle("c") + "</g>", "a"},
      {rule("rect:only-child"), "<g>" + sq("a") + "</g><g>" + sq("b") + sq("c") + "</g>", "a"},
      {rule("rect:first-child"), foreign, ""},
      {rule("rect:nth-child(2)"), foreign, "a"},
      {rule("rect:last-child"), foreign, ""},
      {rule("rect:first-of-type"), foreign, "a"},
      {rule("rect:last-of-type"), foreign, "b"},
  });
}

TEST(Selectors, RootAndEmpty) {
  // The inner svg is not the document's root, so b, whose g hangs below that svg, stays thin. In
  // the second row the root is an svg, so g:root matches nothing.
  expect_widened({
      {rule(":root > g > rect"), "<g>" + sq("a") + "</g><svg><g>" + sq("b") + "</g></svg>", "a"},
      {rule("g:root rect"), "<g>" + sq("a") + "</g>", ""},
      // White space and text fill an element; comments do not; any child element does.
      {rule("rect:empty"),
       "<g>" + sq("a") + R"(<rect id="b" width="5" height="5" stroke="red"> </rect>)" +
           R"(<rect id="c" width="5" height="5" stroke="red"><!-- note --></rect>)" +
           R"(<rect id="d" width="5" height="5" stroke="red"><title>t</title></rect>)" +
           R"(<rect id="e" width="5" height="5" stroke="red"><f:x/></rect>)" +
           R"(<rect id="f" width="5" height="5" stroke="red">x</rect></g>)",
       "a c"},
  });
}

TEST(Selectors, NegationTakesSelectorLists) {
  // The third rect, c, sits alone in an inner g, so it is both first and last child there. The
  // inner g is also the outer one's last child, which is why b is not.
  const std::string body = "<g>" + sq("a", " class=\"x\"") + sq("b") + "<g>" + sq("c", " class=\"y\"") + "</g></g>";
  // For `:first-child ~ rect`, b is excluded because it follows a, while c has no sibling before
  // it. In the last two rows the later rule sets a thin stroke on a: it loses to the id in the
  // first, but wins the tie by its order in the second, so a drops out.
  expect_widened({
      {rule("rect:not(:last-child)"), body, "a b"},
      {rule("rect:not(.x, .y)"), body, "b"},
      {rule("rect:not(g g rect)"), body, "a b"},
      {rule("rect:not(:first-child ~ rect)"), body, "a c"},
      {rule("rect:not(:not(.x))"), body, "a"},
      // :not() weighs as much as the heaviest selector it holds: an id beats two classes, a class
      // ties with a class.
      {"rect:not(#nothing){stroke-width:11} rect.x.x{stroke-width:1}", body, "a b c"},
      {":not(.nothing){stroke-width:11} .x{stroke-width:1}", body, "b c"},
  });
}

TEST(Selectors, LanguageRangesMatchTheNearestXmlLang) {
  // The cases differ in where the language comes from: b has a nearer de inside en-US, c has none
  // at all, f has an empty value that cancels the outer en, and g carries a plain lang attribute,
  // which does not count. A range matches the whole tag or a part that ends at a hyphen, ignoring
  // case, so en reaches en-US and EN but not english.
  const std::string body = R"(<g xml:lang="en-US">)" + sq("a") + R"(<g xml:lang="de">)" + sq("b") + "</g></g>" + sq("c") +
                           R"(<g xml:lang="EN">)" + sq("d") + R"(</g><g xml:lang="english">)" + sq("e") +
                           R"(</g><g xml:lang="en"><g xml:lang="">)" + sq("f") + R"(</g></g><g lang="en">)" + sq("g") + "</g>";
  expect_widened({
      {rule("rect:lang(en)"), body, "a d"},
      {rule("rect:lang(en-us)"), body, "a"},
      {rule("rect:lang(en-GB)"), body, ""},
      {rule("rect:lang(fr, de)"), body, "b"},
      {rule("rect:lang(\"de\")"), body, "b"},
      {rule("g:lang(de) > rect"), body, "b"},
      {rule("rect:not(:lang(en))"), body, "b c e f g"},
  });
}

TEST(Selectors, ASelectorThatCannotBeReadVoidsItsWholeRule) {
  const std::string body = sq("a");
  struct Validity {
    const char* selector;
    bool valid;
  } cases[] = {
      {":hover", false},           {"::before", false},            {":before", false},
      {":first-child()", false},   {":nth-child(2.5n)", false},    {":nth-child(+ 3)", false},
      {":nth-child(n+)", false},   {":nth-child(1 of rect)", false}, {":nth-child(2", false},
      {":lang()", false},          {":lang(en_US)", false},        {":lang(en-)", false},
      {":lang(abcdefghi)", false}, {":not()", false},              {":not(::before)", false},
      {":not(:hover)", false},     {"g >", false},                 {"svg|rect", false},
      {":link", true},             {":visited", true},             {":scope", true},
      {"*|rect", true},            {"|rect", true},                {":NTH-CHILD(1)", true},
      {":nth-child(-n+ 3)", true}, {":lang(zh-Hant-TW)", true},    {":lang(i-klingon)", true},
      {":lang(x-private)", true},  {":lang(de-CH-1996)", true},    {":not(g rect, .x)", true},
      {"[data-k=\"a,b\"]", true},
  };
  // The second half of the list, rect, would widen the square by itself. An empty result therefore
  // shows that the unreadable first half dropped the whole rule, and "a" shows that it was read,
  // whether or not it matches anything. The comma inside the quoted attribute value must not split
  // the list.
  for (auto& c : cases)
    EXPECT_EQ(widened(rule(std::string(c.selector) + ", rect"), body), c.valid ? "a" : "") << c.selector;
  // The pseudo-classes that never hold here still combine with the rest of a list.
  EXPECT_EQ(widened(rule("a:link > rect"), "<a href=\"#x\">" + sq("a") + "</a><a>" + sq("b") + "</a>"), "a");
}

// A switch draws its first child whose conditions hold.
TEST(Switch, ConditionsChooseTheChild) {
  const std::string features = "http://www.w3.org/TR/SVG11/feature#";
  // `first` tells whether the conditional child is the one drawn; otherwise the unconditional
  // second child must be.
  struct Condition {
    std::string attributes;
    bool first;
  } cases[] = {
      {"requiredFeatures=\"" + features + "BasicText\"", true},
      {"requiredFeatures=\"" + features + "SVGDOM\"", false},
      {"requiredFeatures=\" " + features + "Shape\t" + features + "Gradient \"", true},
      {"requiredFeatures=\"" + features + "Shape " + features + "SVGDOM\"", false},
      {"requiredFeatures=\"" + features + "shape\"", false},
      {"requiredFeatures=\"org.w3c.svg.static\"", true},
      {"requiredFeatures=\"\"", true},
      {"requiredExtensions=\"\"", true},
      {"requiredExtensions=\"http://example.org/extension\"", false},
      {"systemLanguage=\"EN\"", true},  // the user's language is "en"
      {"systemLanguage=\"\"", false},
  };
  // Every name in a list must hold, so Shape with SVGDOM fails, and names are case-sensitive, so
  // shape fails too. An empty requiredFeatures or requiredExtensions holds, but an empty
  // systemLanguage does not. The EN row depends on the language list in default_options().
  for (auto& c : cases) {
    auto doc = parse(kOpen + "<switch><rect id=\"first\" width=\"5\" height=\"5\" " + c.attributes +
                     "/><rect id=\"second\" width=\"5\" height=\"5\"/></switch></svg>");
    // A child that the switch passes over has no box. Checking both children proves that exactly
    // one is drawn.
    EXPECT_EQ(doc.bounds("first", SvgBoundsKind::Geometry).has_value(), c.first) << c.attributes;
    EXPECT_EQ(doc.bounds("second", SvgBoundsKind::Geometry).has_value(), !c.first) << c.attributes;
  }
}

}  // namespace
}  // namespace selectors
}  // namespace pictor_test
