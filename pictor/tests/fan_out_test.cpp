// Content that many users share (markers, clip paths, masks, patterns, filter inputs) and strokes
// over long paths: the budget pays for what each really builds, refusing copies that multiply and
// accepting the long strokes of real drawings with the boxes they had.
#include <cmath>

#include "crafted_inputs.hpp"
#include "support.hpp"

namespace pictor_test {
namespace {

const std::string kCopiesTooCostly =
    "SVG data parsing failed cause the document needs more than 268435456 units of work and memory to read";

SvgRect box_of(const std::string& svg, const std::string& id, SvgBoundsKind kind) {
  auto box = parse(svg).bounds(id, kind);
  EXPECT_TRUE(box) << id;
  return box.value_or(SvgRect{});
}

void expect_box(const SvgRect& box, double left, double top, double right, double bottom, const std::string& what,
                double tolerance = 1e-3) {
  EXPECT_NEAR(box.x, left, tolerance) << what;
  EXPECT_NEAR(box.y, top, tolerance) << what;
  EXPECT_NEAR(box.x + box.width, right, tolerance) << what;
  EXPECT_NEAR(box.y + box.height, bottom, tolerance) << what;
}

TEST(FanOut, CopiesThatMultiplyAreRefusedByWhatTheyBuild) {
  struct Case {
    const char* what;
    std::string svg;
  } cases[] = {
      {"a marker of 1 MiB of path data at 10,000 vertices", marker_on_many_vertices(1u << 20, 10000)},
      {"a clip path of 1 MiB of path data in 10,000 spaces", content_in_many_spaces("clipPath", "clip-path", 1u << 20, 10000)},
      {"a mask of 1 MiB of path data in 10,000 spaces", content_in_many_spaces("mask", "mask", 1u << 20, 10000)},
      {"patterns doubling their spaces over 30 levels", pattern_fan_out(30)},
  };
  for (auto& c : cases) EXPECT_EQ(parse_failure(c.svg), kCopiesTooCostly) << c.what;
}

TEST(FanOut, TheSameSharingInTheSizesOfRealDrawingsIsRead) {
  struct Case {
    const char* what;
    std::string svg;
  } cases[] = {
      {"a marker of 4 KiB of path data at 2,000 vertices", marker_on_many_vertices(4096, 2000)},
      {"a clip path of 4 KiB of path data in 2,000 spaces", content_in_many_spaces("clipPath", "clip-path", 4096, 2000)},
      {"a mask of 4 KiB of path data in 2,000 spaces", content_in_many_spaces("mask", "mask", 4096, 2000)},
      {"patterns doubling their spaces over 10 levels", pattern_fan_out(10)},
  };
  auto e = engine();
  for (auto& c : cases) {
    auto doc = e.parse_string(c.svg);
    std::string out = doc.to_svg(default_write_options());
    EXPECT_NO_THROW(e.parse_string(out)) << c.what;
  }
}

// Path data that copies read once stays each element's own: two markers, each placed more than once.
TEST(FanOut, MarkersPlacedAgainKeepTheirOwnPaths) {
  const std::string svg = kSvgOpen +
                          R"~(<marker id="a" markerUnits="userSpaceOnUse" overflow="visible"><path d="M0 0 h5 v5" fill="none" stroke="black" stroke-width="0.001"/></marker>)~"
                          R"~(<marker id="b" markerUnits="userSpaceOnUse" overflow="visible"><path d="M0 0 h-3 v-3" fill="none" stroke="black" stroke-width="0.001"/></marker>)~"
                          R"~(<g id="g"><polyline points="0,0 30,0 60,0 80,0 100,0" fill="none" stroke="black" stroke-width="0.001")~"
                          R"~( marker-start="url(#a)" marker-mid="url(#b)" marker-end="url(#a)"/>)~"
                          R"~(<polyline points="0,20 100,20" fill="none" stroke="black" stroke-width="0.001" marker-start="url(#a)" marker-end="url(#a)"/>)~"
                          R"~(</g></svg>)~";
  expect_box(box_of(svg, "g", SvgBoundsKind::Geometry), 0, -3, 105, 25, "markers a, b, b, b, a and a, a");
}

// A scatter plot: a small circle at each of 100,000 vertices, each circle's box in the plot's.
TEST(FanOut, AScatterPlotOfManyMarkersIsReadWithEveryMarkersBox) {
  const std::string svg = scatter_plot(100000);
  // The points run over x 0..999 and y 0..995 (polyline_points); each circle reaches 1.5 around,
  // its stroke 2.
  auto e = engine();
  auto doc = e.parse_string(svg);
  expect_box(doc.bounds("plot", SvgBoundsKind::Geometry).value_or(SvgRect{}), -1.5, -1.5, 1000.5, 996.5, "circles");
  // A stroke is bounded through its flattening, the joins of which reach a little further.
  expect_box(doc.bounds("plot", SvgBoundsKind::Stroke).value_or(SvgRect{}), -2, -2, 1001, 997, "stroked circles", 0.01);
  auto again = e.parse_string(doc.to_svg(default_write_options()));
  expect_box(again.bounds("plot", SvgBoundsKind::Stroke).value_or(SvgRect{}), -2, -2, 1001, 997, "written and read again", 0.01);
}

// A marker drawn from content converted once gives the boxes and output of one converted at each
// vertex: an id inside the marker keeps it from being shared, and changes nothing else.
TEST(FanOut, SharedMarkersAreDrawnAsMarkersConvertedAtEachVertex) {
  struct Case {
    const char* what;
    std::string marker, content;
  } cases[] = {
      {"turned along the path, through a view box",
       R"~(orient="auto" viewBox="0 0 10 10" refX="5" refY="5" markerWidth="6" markerHeight="3")~",
       R"~(<path d="M0 0 L10 5 L0 10 z" stroke="red" stroke-width="2" stroke-linejoin="miter"/>)~"},
      {"scaled by the stroke width, cut to its viewport, with a group and a clip path",
       R"~(orient="30" markerWidth="3" markerHeight="3")~",
       R"~(<clipPath id="c"><rect width="2" height="2"/></clipPath><g clip-path="url(#c)"><ellipse cx="1" cy="1" rx="3" ry="1" stroke="blue"/></g>)~"},
      {"holding a path with markers of its own",
       R"~(orient="auto-start-reverse" overflow="visible")~",
       R"~(<path d="M0 0 l4 1 l1 4" fill="none" stroke="black" marker-mid="url(#inner)"/>)~"},
  };
  const std::string inner = R"~(<marker id="inner" orient="auto" overflow="visible"><rect x="-1" y="-1" width="2" height="3"/></marker>)~";
  auto e = engine();
  for (auto& c : cases) {
    auto document = [&](const std::string& id) {
      return kSvgOpen + inner + "<marker id=\"m\" " + c.marker + "><g" + id + ">" + c.content + "</g></marker>" +
             R"~(<g id="drawing"><path d="M10 10 L40 20 L50 60 Q70 20 90 90" fill="none" stroke="black" stroke-width="1.5")~" +
             R"~( marker-start="url(#m)" marker-mid="url(#m)" marker-end="url(#m)"/></g></svg>)~";
    };
    auto shared = e.parse_string(document(""));
    auto unshared = e.parse_string(document(R"~( id="held")~"));
    for (auto kind : {SvgBoundsKind::Geometry, SvgBoundsKind::Stroke, SvgBoundsKind::Layer}) {
      auto expected = unshared.bounds("drawing", kind).value_or(SvgRect{});
      expect_box(shared.bounds("drawing", kind).value_or(SvgRect{}), expected.x, expected.y, expected.x + expected.width,
                 expected.y + expected.height, c.what, 1e-4);
    }
    auto written = default_write_options();
    std::string unshared_out = unshared.to_svg(written), held = " id=\"held\"";
    for (size_t at; (at = unshared_out.find(held)) != std::string::npos;) unshared_out.erase(at, held.size());
    EXPECT_EQ(shared.to_svg(written), unshared_out) << c.what;
  }
}

// Every subpath starts at the same place of the pattern, whatever the pattern's length: a pattern
// of a million entries of 1 gives the dashes of "1 1" at the same offset. The subpaths run at 45
// degrees under a wide stroke, so that where the first dash starts shows at the box's left.
TEST(FanOut, ADashOffsetIsFoundOnceForEverySubpath) {
  struct Case {
    double offset;
    double first_dash;  // where the first dash starts along every subpath
  } cases[] = {{999999.5, 0.5}, {0.25, 0}, {1.25, 0.75}, {-0.5, 0.5}};
  auto dashed = [](const std::string& dashes, double offset) {
    std::string d;
    for (int i = 0; i < 300; ++i) d += "M0 " + std::to_string(i % 100) + "l3 3";
    return kSvgOpen + "<path id=\"p\" d=\"" + d + "\" stroke=\"black\" stroke-width=\"4\" stroke-dasharray=\"" + dashes +
           "\" stroke-dashoffset=\"" + std::to_string(offset) + "\"/></svg>";
  };
  std::string million;
  for (int i = 0; i < 1000000; ++i) million += i ? " 1" : "1";
  for (auto& c : cases) {
    std::string what = "offset " + std::to_string(c.offset);
    SvgRect small = box_of(dashed("1 1", c.offset), "p", SvgBoundsKind::Stroke);
    EXPECT_NEAR(small.x, c.first_dash / std::sqrt(2.0) - std::sqrt(2.0), 1e-3) << what;
    SvgRect large = box_of(dashed(million, c.offset), "p", SvgBoundsKind::Stroke);
    expect_box(large, small.x, small.y, small.x + small.width, small.y + small.height, what + " of a million entries");
  }
  EXPECT_EQ(parse_failure(dash_offset_at_period_end(1000000, 3000)), "(parsed)");
  // An offset beyond a double places the pattern nowhere: the path is drawn uncut, at no cost.
  EXPECT_EQ(parse_failure(kSvgOpen + R"(<path d="M0 0h3" stroke="black" stroke-dasharray="1 1" stroke-dashoffset="1e400"/></svg>)"),
            "(parsed)");
}

// A pattern whose short run of fine entries every subpath passes: the pieces are paid for subpath
// by subpath, not as though the pattern were walked once along the whole path.
TEST(FanOut, DashPiecesArePaidForInEverySubpath) {
  auto fine_run = [](int subpaths) {
    std::string dashes;
    for (int i = 0; i < 200000; ++i) dashes += "0.00001 ";
    std::string d;
    for (int i = 0; i < subpaths; ++i) d += "M0 " + std::to_string(i) + "h3";
    return kSvgOpen + "<path d=\"" + d + "\" stroke=\"black\" stroke-dasharray=\"" + dashes + "1000 1000\"/></svg>";
  };
  EXPECT_EQ(parse_failure(fine_run(30)), kCopiesTooCostly);  // 3 million pieces
  EXPECT_EQ(parse_failure(fine_run(10)), "(parsed)");
}

// Each group that a filter applies to holds the filter's image inputs: that is paid for.
TEST(FanOut, FilterInputsArePaidForByEveryGroupThatHoldsThem) {
  auto filtered_groups = [](int groups, int images) {
    std::string s = kSvgOpen + "<defs>";
    for (int i = 0; i < images; ++i) s += "<rect id=\"r" + std::to_string(i) + "\" width=\"2\" height=\"2\"/>";
    s += "</defs><filter id=\"f\">";
    for (int i = 0; i < images; ++i) s += "<feImage href=\"#r" + std::to_string(i) + "\"/>";
    s += "</filter>";
    for (int i = 0; i < groups; ++i) s += "<g filter=\"url(#f)\"/>";
    return s + "</svg>";
  };
  EXPECT_EQ(parse_failure(filtered_groups(20000, 1000)), kCopiesTooCostly);
  EXPECT_EQ(parse_failure(filtered_groups(2000, 100)), "(parsed)");
}

TEST(FanOut, AFilterListedManyTimesHoldsItsInputsOnce) {
  auto doc = parse(filter_listed_many_times(100000, 1000));
  EXPECT_TRUE(doc.bounds("user", SvgBoundsKind::Layer));
  EXPECT_FALSE(doc.has_text());
  // The inputs are still the filter's: text drawn by one of its images is found.
  std::string with_text = filter_listed_many_times(1000, 100);
  const std::string image = R"(<rect id="r" width="2" height="2"/>)";
  with_text.replace(with_text.find(image), image.size(), R"(<defs><text id="r" y="5">a</text></defs>)");
  EXPECT_TRUE(parse(with_text).has_text());
}

// A long mitred stroke is paid for by the points it flattens to: 70,000 segments are read, and the
// stroke box holds the miters of its right-angled turns.
TEST(FanOut, ALongMitredPolylineIsRead) {
  auto doc = parse(mitred_polyline(70000));
  auto object = doc.bounds("user", SvgBoundsKind::Geometry);
  auto stroke = doc.bounds("user", SvgBoundsKind::Stroke);
  ASSERT_TRUE(object && stroke);
  expect_box(*object, 0, 0, 70000, 1, "object", 1e-2);
  // Miters reach half the width times sqrt(2) beyond each turn; the butt ends half the width
  // along their normals, at 45 degrees.
  double half = 1.5, miter = half * std::sqrt(2.0), end = half / std::sqrt(2.0);
  expect_box(*stroke, -end, -miter, 70000 + end, 1 + miter, "stroke", 1e-2);
}

}  // namespace
}  // namespace pictor_test
