// The reader's parts, seen through element boxes: path data, the style cascade, transforms,
// namespaces and the elements that are not drawn.
#include <cmath>

#include "support.hpp"

namespace pictor_test {
namespace {

// Checks how SVG is read by wrapping small fragments in a 200 by 200 root and comparing the box of
// one element with the expected one. The helpers geometry and stroke parse a fragment and return
// that box, or nothing when the element is not drawn. Path, shape and transform tables look at the
// geometry box, while the cascade table reads the stroke width back from the stroke box. The
// structure tests parse whole documents of their own, to cover namespaces, undrawn elements and
// nested viewports.
const std::string kOpen = R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200">)";

// The root has no view box, so the boxes come back in the same units the fragment uses. Bodies
// must give the element to measure the id "x" unless another is passed.
std::optional<SvgRect> geometry(const std::string& body, const std::string& id = "x") {
  return parse(kOpen + body + "</svg>").bounds(id, SvgBoundsKind::Geometry);
}

std::optional<SvgRect> stroke(const std::string& body, const std::string& id = "x") {
  return parse(kOpen + body + "</svg>").bounds(id, SvgBoundsKind::Stroke);
}

TEST(PathData, Table) {
  struct Case {
    const char* d;
    std::optional<SvgRect> expected;
  };
  // In the quadratic row the first curve peaks at y = 5, and T mirrors the control point to (40,
  // 20), so the second dips to 15: a height of 10. The cubic reaches 50/8 + 50/8 = 12.5 at its
  // middle. In "1110 0" the two flags are single digits, so it reads as 1, 1, then the end point
  // 10, 0.
  std::vector<Case> cases = {
      {"M10 10 20 30", SvgRect{10, 10, 10, 20}},                   // pairs after a move are lines
      {"m10 10 10 20 5 -40", SvgRect{10, -10, 15, 40}},            // relative ones too
      {"M10,10L20,10V30H5z", SvgRect{5, 10, 15, 20}},
      {"M1e1 1E1 l.5.5-.5.5", SvgRect{10, 10, 0.5, 1}},           // exponents, numbers run together
      {"M 0 0 L 10 0 Z l 0 10", SvgRect{0, 0, 10, 10}},           // after a close, the subpath's start
      {"M10 10 Q 20 0 30 10 T 50 10", SvgRect{10, 5, 40, 10}},    // quadratic extrema
      {"M0 50 C 0 0 100 0 100 50", SvgRect{0, 12.5, 100, 37.5}},  // cubic extrema
      {"M0 0 a5 5 0 1110 0", SvgRect{0, -5, 10, 5}},              // compact arc flags; a half circle over the top
      {"M10 10 L 20 20 X 30 30 L 40 40", SvgRect{10, 10, 10, 10}},  // data stops at the first error
      {"L 10 10", std::nullopt},                                   // must begin with a move
      {"M 10 10", std::nullopt},                                   // a move alone draws nothing
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = geometry(std::string("<path id=\"x\" d=\"") + c.d + "\"/>");
    // Fatal on purpose: past this line either both boxes exist or neither does, which the early
    // continue and the dereferences below rely on.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.d;
    if (!got) continue;
    EXPECT_NEAR(got->x, c.expected->x, 1e-3) << c.d;
    EXPECT_NEAR(got->y, c.expected->y, 1e-3) << c.d;
    EXPECT_NEAR(got->width, c.expected->width, 1e-3) << c.d;
    EXPECT_NEAR(got->height, c.expected->height, 1e-3) << c.d;
  }
}

TEST(Shapes, Table) {
  struct Case {
    const char* element;
    std::optional<SvgRect> expected;
  };
  // For the 10% radius the diagonal of the 200 by 200 root, divided by the square root of 2, is
  // 200, so r is 20 and the box 40 wide. The polyline is left with a single point, which draws
  // nothing, whereas the vertical line keeps a box of zero width.
  std::vector<Case> cases = {
      {R"(<rect id="x" x="1" y="2" width="3" height="4" rx="10"/>)", SvgRect{1, 2, 3, 4}},  // radii clamp to half
      {R"(<rect id="x" width="0" height="4"/>)", std::nullopt},
      {R"(<rect id="x" width="-3" height="4"/>)", std::nullopt},
      {R"(<circle id="x" cx="10" cy="10" r="0"/>)", std::nullopt},
      {R"(<ellipse id="x" cx="10" cy="10" rx="5"/>)", SvgRect{5, 5, 10, 10}},  // ry auto takes rx
      {R"(<line id="x" x1="5" y1="5" x2="5" y2="25"/>)", SvgRect{5, 5, 0, 20}},
      {R"(<polygon id="x" points="0,0 10,0 5 8"/>)", SvgRect{0, 0, 10, 8}},
      {R"(<polyline id="x" points="0,0 10"/>)", std::nullopt},  // an odd number: the last is dropped
      {R"(<circle id="x" r="10%"/>)", SvgRect{-20, -20, 40, 40}},  // of the normalised diagonal
  };
  // Compared exactly, unlike the path table, so the expected values must be ones the reader
  // reproduces without rounding.
  for (auto& c : cases) EXPECT_EQ(geometry(c.element), c.expected) << c.element;
}

TEST(Cascade, Table) {
  struct Case {
    const char* name;
    std::string body;
    double stroke_width;  // read back from the stroke box of a 10 by 10 square at 50, 50
  };
  // The stroke is set here but the width is not, so a case in which no rule applies reads back the
  // initial width of 1. The group's class and the rectangle's place as first child are there for
  // the combinator and :first-child rows.
  auto square = [](const std::string& attributes) {
    return "<g class=\"outer\"><rect id=\"x\" x=\"50\" y=\"50\" width=\"10\" height=\"10\" stroke=\"black\" " + attributes + "/></g>";
  };
  // Rows run from the weakest source to the strongest, then through selectors. The id rule wins
  // although the rule with two classes comes later. Both attribute selectors match "abc zz", one
  // by prefix and one by word, and being equally specific the later one gives 6. In the CDATA row
  // the first selector of the list matches nothing and the second still applies.
  std::vector<Case> cases = {
      {"presentation attribute", square("stroke-width=\"2\""), 2},
      {"CSS over the attribute", "<style>rect { stroke-width: 4 }</style>" + square("stroke-width=\"2\""), 4},
      {"style attribute over CSS", "<style>#x { stroke-width: 4 }</style>" + square("style=\"stroke-width: 6\""), 6},
      {"important CSS over the style attribute",
       "<style>rect { stroke-width: 8 !important }</style>" + square("style=\"stroke-width: 6\""), 8},
      {"important style attribute over important CSS",
       "<style>rect { stroke-width: 8 !important }</style>" + square("style=\"stroke-width: 6 !important\""), 6},
      {"id beats classes", "<style>#x { stroke-width: 2 } .a.b { stroke-width: 4 }</style>" + square("class=\"a b\""), 2},
      {"later rule of equal specificity", "<style>.a { stroke-width: 2 } .a { stroke-width: 4 }</style>" + square("class=\"a\""), 4},
      {"child combinator", "<style>.outer > rect { stroke-width: 4 }</style>" + square(""), 4},
      {"descendant combinator", "<style>svg rect { stroke-width: 4 }</style>" + square(""), 4},
      {"attribute selectors", "<style>[data-k^=ab] { stroke-width: 4 } [data-k~=zz] { stroke-width: 6 }</style>" + square("data-k=\"abc zz\""), 6},
      {"first child", "<style>rect:first-child { stroke-width: 4 }</style>" + square(""), 4},
      {"unsupported pseudo-class matches nothing", "<style>rect:hover { stroke-width: 4 }</style>" + square(""), 1},
      {"adjacent sibling", "<style>circle + g rect { stroke-width: 4 }</style><circle r=\"1\"/>" + square(""), 4},
      {"at-rules are skipped", "<style>@media print { rect { stroke-width: 9 } } @import url(x.css); rect { stroke-width: 3 }</style>" + square(""), 3},
      {"comments", "<style>/* rect { stroke-width: 9 } */ rect { stroke-width: /* x */ 3 }</style>" + square(""), 3},
      {"CDATA style", "<style><![CDATA[ rect > x, rect { stroke-width: 5 } ]]></style>" + square(""), 5},
      {"inherited from the group", "<style>.outer { stroke-width: 7 }</style>" + square(""), 7},
      {"inherit keyword", "<g stroke-width=\"5\"><rect id=\"x\" x=\"50\" y=\"50\" width=\"10\" height=\"10\" stroke=\"black\" stroke-width=\"inherit\"/></g>", 5},
      {"other style type is ignored", "<style type=\"text/less\">rect { stroke-width: 9 }</style>" + square(""), 1},
  };
  for (auto& c : cases) {
    auto box = stroke(c.body);
    ASSERT_TRUE(box) << c.name;
    // Half the stroke lies outside each edge, so the box is wider than the square by exactly one
    // stroke width: a width of 6 gives a box 16 wide.
    EXPECT_NEAR(box->width - 10, c.stroke_width, 1e-4) << c.name;
  }
}

TEST(Transforms, Table) {
  struct Case {
    const char* transform;
    std::optional<SvgRect> expected;
  };
  // Each row transforms a 10 by 20 rectangle at the origin. In a list the last function acts
  // first: "translate(5, 6) scale(2)" makes it 20 by 40 and then moves it to (5, 6). rotate(90)
  // sends (x, y) to (-y, x), so x runs from -20 to 0. skewY(45) adds x to y and stretches the
  // height from 20 to 30.
  std::vector<Case> cases = {
      {"translate(5)", SvgRect{5, 0, 10, 20}},
      {"translate(5, 6) scale(2)", SvgRect{5, 6, 20, 40}},
      {"scale(2,0.5)", SvgRect{0, 0, 20, 10}},
      {"matrix(1 0 0 1 3 4)", SvgRect{3, 4, 10, 20}},
      {"rotate(90)", SvgRect{-20, 0, 20, 10}},
      {"rotate(180 5 10)", SvgRect{0, 0, 10, 20}},
      {"skewY(45)", SvgRect{0, 0, 10, 30}},
      {"translate(10) , rotate(-90)", SvgRect{10, -10, 20, 10}},
      {"scale(0)", std::nullopt},            // not drawable
      {"rotate(oops)", SvgRect{0, 0, 10, 20}},  // a malformed list is ignored
  };
  for (auto& c : cases) {
    auto got = geometry(std::string("<rect id=\"x\" width=\"10\" height=\"20\" transform=\"") + c.transform + "\"/>");
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.transform;
    if (!got) continue;
    // A tolerance is needed because rotations and skews go through sines, cosines and tangents,
    // which are not exact at these angles.
    EXPECT_NEAR(got->x, c.expected->x, 1e-4) << c.transform;
    EXPECT_NEAR(got->y, c.expected->y, 1e-4) << c.transform;
    EXPECT_NEAR(got->width, c.expected->width, 1e-4) << c.transform;
    EXPECT_NEAR(got->height, c.expected->height, 1e-4) << c.transform;
  }
}

TEST(Structure, NamespacesAndElementsThatAreNotDrawn) {
  // The raw string needs its own delimiter, because url(#clip) followed by a quote would end a
  // plain one.
  auto doc = parse(R"~(<s:svg xmlns:s="http://www.w3.org/2000/svg" xmlns:x="http://www.w3.org/1999/xlink" xmlns:o="urn:other" width="50" height="50">
      <s:rect id="prefixed" width="5" height="5"/>
      <o:rect id="foreign" width="5" height="5"/>
      <o:group><s:rect id="inside-foreign" width="5" height="5"/></o:group>
      <s:defs><s:rect id="defined" width="5" height="5"/></s:defs>
      <s:use id="linked" x:href="#defined" x="10"/>
      <s:symbol id="sym"><s:rect id="in-symbol" width="1" height="1"/></s:symbol>
      <s:clipPath id="clip"><s:rect id="in-clip" width="1" height="1"/></s:clipPath>
      <s:rect id="clipped" width="5" height="5" clip-path="url(#clip)"/>
      <s:rect id="filtered-missing" width="5" height="5" filter="url(#nothing)"/>
      <s:rect id="filter-function" width="5" height="5" style="filter: blur(2px)"/>
      <s:g id="display-none" display="none"><s:rect id="under-none" width="1" height="1"/></s:g>
      <s:rect id="invisible" visibility="hidden" width="2" height="2"/></s:svg>)~");
  // Elements are recognised by namespace, not prefix: the s: rectangle counts as SVG and the o:
  // one does not.
  EXPECT_EQ(doc.bounds("prefixed", SvgBoundsKind::Geometry), (SvgRect{0, 0, 5, 5}));
  EXPECT_EQ(doc.bounds("linked", SvgBoundsKind::Geometry), (SvgRect{10, 0, 5, 5}));
  // The original in defs is not drawn; the copy that `use` draws keeps its id.
  EXPECT_EQ(doc.bounds("defined", SvgBoundsKind::Geometry), (SvgRect{10, 0, 5, 5}));
  // The clip path covers only 1 by 1, yet the geometry box stays 5 by 5, so clipping does not
  // enter it.
  EXPECT_EQ(doc.bounds("clipped", SvgBoundsKind::Geometry), (SvgRect{0, 0, 5, 5}));
  EXPECT_EQ(doc.bounds("invisible", SvgBoundsKind::Geometry), (SvgRect{0, 0, 2, 2}));  // hidden, still measured
  // A filter function neither hides the element nor enlarges its layer box, while a filter
  // reference to a missing id, in the list below, leaves the element undrawn.
  EXPECT_EQ(doc.bounds("filter-function", SvgBoundsKind::Layer), (SvgRect{0, 0, 5, 5}));
  // A container that is not drawn takes its content with it: the rectangle inside the foreign
  // group is proper SVG and still has no box.
  for (const char* id : {"foreign", "inside-foreign", "sym", "in-symbol", "in-clip", "clip", "filtered-missing",
                         "display-none", "under-none"})
    EXPECT_EQ(doc.bounds(id, SvgBoundsKind::Geometry), std::nullopt) << id;
}

TEST(Structure, NestedViewportsAndSymbols) {
  auto doc = parse(R"(<svg xmlns="http://www.w3.org/2000/svg" width="400" height="200" viewBox="0 0 200 100">
      <svg x="10" y="10" width="50" height="50" viewBox="0 0 10 10" preserveAspectRatio="none">
        <rect id="a" width="10" height="5"/><svg width="50%" height="50%"><rect id="pct" width="100%" height="100%"/></svg></svg>
      <symbol id="s" viewBox="0 0 2 1"><rect id="sr" width="2" height="1"/></symbol>
      <use id="u" href="#s" x="100" width="40" height="40"/>
      <svg id="empty-size" width="0" height="10"><rect id="hidden" width="1" height="1"/></svg></svg>)");
  // Root view box doubles everything; the nested one maps 10 units onto 50.
  EXPECT_EQ(doc.bounds("a", SvgBoundsKind::Geometry), (SvgRect{20, 20, 100, 50}));
  // Percentages refer to the nearest viewport in its own units. The inner svg is 5 of the 10
  // units, and the rectangle fills it: 5 units become 25 through the view box and 50 after the
  // root's doubling.
  EXPECT_EQ(doc.bounds("pct", SvgBoundsKind::Geometry), (SvgRect{20, 20, 50, 50}));
  // A 2:1 symbol meets a 40 by 40 viewport: 40 by 20, centred vertically, then doubled.
  EXPECT_EQ(doc.bounds("u", SvgBoundsKind::Geometry), (SvgRect{200, 20, 80, 40}));
  // A viewport with zero width draws nothing, even though the rectangle inside has a size.
  EXPECT_EQ(doc.bounds("hidden", SvgBoundsKind::Geometry), std::nullopt);
}

}  // namespace
}  // namespace pictor_test
