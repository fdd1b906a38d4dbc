// Element boxes of small documents, checked against librsvg's geometry of the same element and
// against values worked out by hand.
#include <cmath>
#include <filesystem>
#include <regex>

#ifdef PICTOR_HAVE_RSVG
#include <librsvg/rsvg.h>
#endif

#include "support.hpp"

namespace pictor_test {
namespace {

// The tag is left open: each user appends its own elements and the closing tag. With no viewBox,
// one user unit is one pixel, so coordinates in a test body can be read directly as document
// coordinates in the expected boxes. The xlink prefix must stay declared because one case
// references its circle through xlink:href.
const std::string kOpen = R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="200" height="100">)~";

// One document and the ids to measure in it. Each id must exist in the svg, since a failed lookup
// in either library ends the test.
struct GeometryCase {
  const char* name;
  std::string svg;
  std::vector<std::string> ids;
  // Applies to every id of the case, so lines and two-point paths must not share a case with
  // shapes whose ink box librsvg reports without the origin.
  bool reference_ink_holds_origin = false;  // see ReferenceBox
};

// The expected numbers are not stored here; librsvg supplies them at run time. As an example, the
// first case fits a 50 by 50 view box into 200 by 100: the scale is min(4, 2) = 2 and centring
// adds 50 to x, so the rect's geometry is 60, 10, 20, 40. Its default stroke width 1 becomes 2
// pixels, which makes the stroke box 59, 9, 22, 42.
std::vector<GeometryCase> geometry_cases() {
  // In the polyline case the default miter limit of 4 decides the shape of the joins. The "miter"
  // apex has a ratio of about 3.16, so its tip rises 4 * 3.16 = 12.6 above y = 20, while "clipped"
  // has about 12 and falls back to a bevel. In the CSS case the winning stroke widths are 2 for a,
  // 6 for b (!important beats both the id rule and the inline 20), 1 for c and 4 for d.
  return {
      {"view box with meet",
       R"~(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100" viewBox="0 0 50 50"><rect id="r" x="5" y="5" width="10" height="20" stroke="black"/></svg>)~",
       {"r"}},
      {"view box with slice and an offset",
       R"~(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100" viewBox="10 10 50 50" preserveAspectRatio="xMinYMax slice"><ellipse id="e" cx="30" cy="30" rx="10" ry="5"/></svg>)~",
       {"e"}},
      {"nested svg",
       kOpen + R"~(<svg id="inner" x="20" y="10" width="100" height="50" viewBox="0 0 10 5"><rect id="r" x="1" y="1" width="2" height="2" stroke="black" stroke-width="0.5"/></svg></svg>)~",
       {"r"}},
      {"use of a circle with x, y and transform",
       kOpen + R"~(<defs><circle id="dot" cx="5" cy="5" r="5"/></defs><use id="u" xlink:href="#dot" x="30" y="20" transform="scale(2)"/></svg>)~",
       {"u"}},
      {"use of a symbol with a view box",
       kOpen + R"~(<symbol id="s" viewBox="0 0 10 10"><rect id="sr" x="2" y="2" width="6" height="6"/></symbol><use id="u" href="#s" x="10" y="10" width="40" height="40"/></svg>)~",
       {"u"}},
      {"polyline joins",
       kOpen + R"~(<polyline id="miter" points="10,80 30,20 50,80" fill="none" stroke="black" stroke-width="8"/>
          <polyline id="clipped" points="60,80 65,20 70,80" fill="none" stroke="black" stroke-width="8"/>
          <polyline id="round" points="80,80 100,20 120,80" fill="none" stroke="black" stroke-width="8" stroke-linejoin="round"/>
          <polyline id="bevel" points="130,80 150,20 170,80" fill="none" stroke="black" stroke-width="8" stroke-linejoin="bevel"/></svg>)~",
       {"miter", "clipped", "round", "bevel"}},
      {"line caps",
       kOpen + R"~(<line id="butt" x1="10" y1="10" x2="60" y2="40" fill="none" stroke="black" stroke-width="10"/>
          <line id="square" fill="none" x1="10" y1="50" x2="60" y2="80" stroke="black" stroke-width="10" stroke-linecap="square"/>
          <line id="round" fill="none" x1="100" y1="10" x2="150" y2="40" stroke="black" stroke-width="10" stroke-linecap="round"/></svg>)~",
       {"butt", "square", "round"},
       true},
      {"curves and arcs",
       kOpen + R"~(<path id="p" d="M10 50 C 20 0, 60 0, 70 50 S 120 100, 130 50 Q 150 20 170 50 T 190 60 A 20 10 30 0 1 150 90 z" stroke="green" stroke-width="3"/></svg>)~",
       {"p"}},
      {"rounded rect and relative path commands",
       kOpen + R"~(<rect id="rr" x="10" y="10" width="60" height="30" rx="10" stroke="black" stroke-width="2"/>
          <path id="rel" d="m100 20 h30 v20 l-10 10 h-20 z" stroke="black" stroke-width="2"/></svg>)~",
       {"rr", "rel"}},
      {"styles from CSS",
       kOpen + R"~(<style>rect { stroke: black; stroke-width: 2 } #b { stroke-width: 10 } .wide { stroke-width: 6 !important } g > rect.thin { stroke-width: 1 }</style>
          <rect id="a" x="10" y="10" width="20" height="20"/>
          <rect id="b" class="wide" x="40" y="10" width="20" height="20" style="stroke-width: 20"/>
          <g><rect id="c" class="thin" x="70" y="10" width="20" height="20"/></g>
          <rect id="d" x="100" y="10" width="20" height="20" style="stroke-width: 4"/></svg>)~",
       {"a", "b", "c", "d"}},
      {"units",
       kOpen + R"~(<rect id="mm" x="5mm" y="2mm" width="10mm" height="1in"/><rect id="pct" x="10%" y="10%" width="25%" height="50%"/>
          <circle id="em" cx="100" cy="50" r="1em" style="font-size: 20px"/></svg>)~",
       {"mm", "pct", "em"}},
      {"inherited stroke",
       kOpen + R"~(<g id="g" fill="none" stroke="black" stroke-width="4" stroke-linecap="square"><line id="l" x1="20" y1="20" x2="80" y2="20"/><path id="p" d="M 100 30 L 150 80"/></g></svg>)~",
       {"g", "l", "p"},
       true},
  };
}

#ifdef PICTOR_HAVE_RSVG

// librsvg leaves markers out of an element's boxes (they are nodes of their own here, so they are
// checked by hand below), and it unites an empty box at the origin with the ink box of a `line` and of a two-point path,
// so those are compared with our stroke box grown to hold the origin; its boxes of rotated and skewed elements are wider than the geometry and
// those cases are checked by hand below.
struct ReferenceBox {
  double x, y, width, height;
};

// Returns the logical box first, which is compared with our geometry, and the ink box second,
// which is compared with our stroke box. Nullopt covers both a document that fails to load and an
// id that cannot be measured, so the caller decides whether that is a failure or a reason to skip.
// The document is parsed again on every call.
std::optional<std::pair<ReferenceBox, ReferenceBox>> librsvg_geometry(const std::string& svg, const std::string& id) {
  // GLib expects the error pointer to be null when it is passed in. The same variable serves both
  // calls, which works because the second is reached only after the first succeeded.
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (!handle) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // Absolute units depend on this: at 96 the "units" case's 1in height is 96 pixels, at 90 it
  // would be 90 and disagree with our boxes. It has to be set before the size is read.
  rsvg_handle_set_dpi(handle, 96);  // its default is 90
  gdouble w = 0, h = 0;
  // Using the document's own pixel size as the viewport keeps librsvg from scaling the drawing, so
  // its boxes come back in the same coordinates as ours.
  rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h);
  RsvgRectangle viewport{0, 0, w, h}, ink{}, logical{};
  // The layer is named in fragment form, hence the hash in front of the bare id.
  bool ok = rsvg_handle_get_geometry_for_layer(handle, ("#" + id).c_str(), &viewport, &ink, &logical, &error);
  // Runs on success and failure alike, as it does nothing when the error is still null. The
  // outcome is already held in ok, so the handle can be released before the result is examined.
  g_clear_error(&error);
  g_object_unref(handle);
  if (!ok) return std::nullopt;
  return std::pair{ReferenceBox{logical.x, logical.y, logical.width, logical.height}, ReferenceBox{ink.x, ink.y, ink.width, ink.height}};
}

// Uses EXPECT rather than ASSERT, so a mismatch reports all the sides that differ, not just the
// first.
void expect_near(const SvgRect& got, const ReferenceBox& want, double tolerance, const std::string& what) {
  EXPECT_NEAR(got.x, want.x, tolerance) << what;
  EXPECT_NEAR(got.y, want.y, tolerance) << what;
  EXPECT_NEAR(got.width, want.width, tolerance) << what;
  EXPECT_NEAR(got.height, want.height, tolerance) << what;
}

// Each id is measured by both libraries from the same svg text, and both of our boxes are checked
// against the matching reference box.
TEST(BoundsAgainstLibrsvg, ObjectAndStrokeBoxes) {
  for (auto& c : geometry_cases()) {
    auto doc = parse(c.svg);
    for (auto& id : c.ids) {
      std::string what = std::string(c.name) + " #" + id;
      auto reference = librsvg_geometry(c.svg, id);
      // Stops the whole test, because the reference is dereferenced below.
      ASSERT_TRUE(reference) << what;
      auto geometry = doc.bounds(id, SvgBoundsKind::Geometry);
      auto stroke = doc.bounds(id, SvgBoundsKind::Stroke);
      ASSERT_TRUE(geometry && stroke) << what;
      expect_near(*geometry, reference->first, 0.05, what + " geometry");
      if (c.reference_ink_holds_origin) {
        // The far edges must be saved before stroke is overwritten. They are not themselves
        // extended to zero, which holds as long as flagged cases lie at positive coordinates. For
        // "l" the stroke box 18, 18, 64, 4 has its far corner at 82, 22 and becomes 0, 0, 82, 22.
        double right = stroke->x + stroke->width, bottom = stroke->y + stroke->height;
        stroke = SvgRect{std::min(0.0, stroke->x), std::min(0.0, stroke->y), 0, 0};
        stroke->width = right - stroke->x;
        stroke->height = bottom - stroke->y;
      }
      expect_near(*stroke, reference->second, 0.3, what + " stroke");
    }
  }
}

// Every shape of every Adwaita icon, each given an id where it has none.
TEST(BoundsAgainstLibrsvg, AdwaitaIcons) {
  const std::filesystem::path root = "/usr/share/icons/Adwaita";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "no Adwaita icons";
  // The character after the name must be a space, slash or closing bracket, so that "line" does
  // not match linearGradient. It is captured as group 2 because it is consumed by the match and
  // has to be written back.
  const std::regex shape(R"re(<(path|rect|circle|ellipse|line|polygon|polyline)([\s/>]))re");
  auto e = engine();
  // Counts actual comparisons, so that the test cannot pass merely because the icons were skipped
  // or none were found.
  size_t compared = 0;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".svg") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string raw(std::istreambuf_iterator<char>(in), {}), svg;
    std::vector<std::string> ids;
    // Marks how far raw has been copied into svg. Each match copies the text before it, writes the
    // tag name and perhaps an id, then moves last past the match. A file starting with <path
    // d="..." becomes <path id="shape0" d="..." with last at 6.
    size_t last = 0;
    for (auto it = std::sregex_iterator(raw.begin(), raw.end(), shape); it != std::sregex_iterator(); ++it) {
      size_t at = static_cast<size_t>(it->position(0));
      svg += raw.substr(last, at - last) + "<" + (*it)[1].str();
      std::string head = raw.substr(at, raw.find('>', at) - at);
      if (head.find(" id=") == std::string::npos) {
        // Only generated ids are collected, so a shape that already has one is copied unchanged
        // and not compared. The number is taken before the push, which makes the first id shape0.
        ids.push_back("shape" + std::to_string(ids.size()));
        svg += " id=\"" + ids.back() + "\"";
      }
      svg += (*it)[2].str();
      last = at + static_cast<size_t>(it->length(0));
    }
    // Copies what follows the last match, or the whole file if nothing matched.
    svg += raw.substr(last);
    auto doc = e.parse_string(svg);
    for (auto& id : ids) {
      auto reference = librsvg_geometry(svg, id);
      // Both sides must be zero to skip, so a horizontal or vertical line, with only one zero
      // side, is still compared.
      if (!reference || (reference->first.width == 0 && reference->first.height == 0)) continue;  // not drawn there
      std::string what = entry.path().filename().string() + " #" + id;
      auto geometry = doc.bounds(id, SvgBoundsKind::Geometry);
      ASSERT_TRUE(geometry) << what;
      expect_near(*geometry, reference->first, 0.05, what + " geometry");
      ++compared;
    }
  }
  EXPECT_GT(compared, 500u);
}

#endif

// Each expectation compares an optional with a rectangle, so a missing box shows up as a failed
// comparison rather than a bad dereference.
TEST(Bounds, WorkedByHand) {
  auto doc = parse(kOpen + R"~(
      <line id="flat" x1="10" y1="20" x2="50" y2="20" stroke="black" stroke-width="4"/>
      <g id="group" transform="translate(100 0)"><rect id="first" width="10" height="10" stroke="black" stroke-width="2"/></g>
      <rect id="first" x="1" width="1" height="1"/>
      <image id="pic" x="5" y="6" width="7" height="8" href="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="/>
      <g id="faded" opacity="0.5"><rect id="inner" x="150" y="50" width="10" height="20"/></g>
      <rect id="blurred" x="20" y="60" width="50" height="20" filter="url(#f)"/>
      <filter id="f"><feGaussianBlur stdDeviation="2"/></filter>
      <rect id="hidden" width="5" height="5" style="display:none"/>
      <g id="empty"></g></svg>)~");
  // A horizontal line has zero height but still yields a box, unlike the elements below that yield
  // nullopt.
  EXPECT_EQ(doc.bounds("flat", SvgBoundsKind::Geometry), (SvgRect{10, 20, 40, 0}));
  // Half the stroke width, 2, is added above and below; the default butt caps add nothing to the
  // length.
  EXPECT_EQ(doc.bounds("flat", SvgBoundsKind::Stroke), (SvgRect{10, 18, 40, 4}));
  // A plain shape has no layer box. The group, the image and the filtered rect below do have one.
  EXPECT_EQ(doc.bounds("flat", SvgBoundsKind::Layer), std::nullopt);
  // The first element with an id answers, in document order, inside groups too.
  EXPECT_EQ(doc.bounds("first", SvgBoundsKind::Geometry), (SvgRect{100, 0, 10, 10}));
  // The rect moved to x = 100 and grown by half its stroke width, 1. The negative y shows that the
  // box is not cut off at the document's edge.
  EXPECT_EQ(doc.bounds("group", SvgBoundsKind::Layer), (SvgRect{99, -1, 12, 12}));
  EXPECT_EQ(doc.bounds("pic", SvgBoundsKind::Layer), (SvgRect{5, 6, 7, 8}));
  EXPECT_EQ(doc.bounds("faded", SvgBoundsKind::Geometry), (SvgRect{150, 50, 10, 20}));
  EXPECT_EQ(doc.bounds("inner", SvgBoundsKind::Geometry), (SvgRect{150, 50, 10, 20}));
  // A filtered element sits in a group of its own that carries its id; the filter region is the
  // default 10% margin around the object box.
  EXPECT_EQ(doc.bounds("blurred", SvgBoundsKind::Geometry), (SvgRect{20, 60, 50, 20}));
  // The margin is taken per axis: 10% of 50 is 5 and 10% of 20 is 2, so the box starts at 15, 58
  // and measures 60 by 24. The filter is defined after the element that refers to it.
  EXPECT_EQ(doc.bounds("blurred", SvgBoundsKind::Layer), (SvgRect{15, 58, 60, 24}));
  EXPECT_EQ(doc.bounds("hidden", SvgBoundsKind::Geometry), std::nullopt);
  EXPECT_EQ(doc.bounds("empty", SvgBoundsKind::Layer), std::nullopt);
  EXPECT_EQ(doc.bounds("f", SvgBoundsKind::Geometry), std::nullopt);
  EXPECT_EQ(doc.size(), (SvgSize{200, 100}));
}

// Smallest upright box around the points, needed because a rotation changes which corner is
// outermost. The extreme start values are replaced by the first point; an empty list would leave a
// negative size, so pass at least one.
SvgRect rect_of(std::initializer_list<std::pair<double, double>> points) {
  double l = 1e300, t = 1e300, r = -1e300, b = -1e300;
  for (auto [x, y] : points) l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
  return SvgRect{l, t, r - l, b - t};
}

// Curves are flattened for their stroke: a few hundredths of a unit is the allowance.
void expect_near(const std::optional<SvgRect>& got, const SvgRect& want, const std::string& what, double tolerance = 1e-3) {
  // A fatal assertion leaves only this helper, so the calling test carries on with its next check.
  ASSERT_TRUE(got) << what;
  EXPECT_NEAR(got->x, want.x, tolerance) << what;
  EXPECT_NEAR(got->y, want.y, tolerance) << what;
  EXPECT_NEAR(got->width, want.width, tolerance) << what;
  EXPECT_NEAR(got->height, want.height, tolerance) << what;
}

TEST(Bounds, RotatedAndSkewed) {
  auto doc = parse(kOpen + R"~(<rect id="r" x="20" y="10" width="40" height="20" transform="rotate(30 40 20)" stroke="red" stroke-width="6"/>
      <g id="g" transform="translate(10 5) skewX(45)"><circle id="c" cx="10" cy="20" r="10" fill="none" stroke="blue" stroke-width="2"/></g></svg>)~");
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  // The same turn as rotate(30 40 20), with y pointing down. Corner 20, 10 lands at about 27.68,
  // 1.34, and the four corners together span about 17.68, 1.34, 44.64, 37.32.
  auto rotated = [&](double x, double y) { return std::pair{40 + c * (x - 40) - s * (y - 20), 20 + s * (x - 40) + c * (y - 20)}; };
  // The corners of the rectangle, and for the stroke those of the rectangle grown by half the width
  // (miter joins at right angles).
  expect_near(doc.bounds("r", SvgBoundsKind::Geometry), rect_of({rotated(20, 10), rotated(60, 10), rotated(60, 30), rotated(20, 30)}), "rect");
  expect_near(doc.bounds("r", SvgBoundsKind::Stroke), rect_of({rotated(17, 7), rotated(63, 7), rotated(63, 33), rotated(17, 33)}), "rect stroke");
  // A circle under skewX(45): an ellipse whose x extent is r * sqrt(1 + 1) around the sheared centre.
  double cx = 10 + 10 + 20, cy = 5 + 20;
  // The sheared centre is 40, 25: x is the translation 10, plus cx 10, plus 20 because skewX(45)
  // adds y to x. The skew leaves y alone, so the height stays 20.
  expect_near(doc.bounds("c", SvgBoundsKind::Geometry), SvgRect{cx - 10 * std::sqrt(2.0), cy - 10, 20 * std::sqrt(2.0), 20}, "circle");
  // The stroke is widened before the skew, so the outer edge is a circle of radius 11 that is then
  // sheared like the shape itself.
  expect_near(doc.bounds("c", SvgBoundsKind::Stroke), SvgRect{cx - 11 * std::sqrt(2.0), cy - 11, 22 * std::sqrt(2.0), 22}, "circle stroke", 0.03);
  // The circle is the group's only child, so the group's layer box equals that circle's stroke
  // box, with the group's own transform included.
  expect_near(doc.bounds("g", SvgBoundsKind::Layer), SvgRect{cx - 11 * std::sqrt(2.0), cy - 11, 22 * std::sqrt(2.0), 22}, "group layer", 0.03);
}

// The ids sit on groups around the paths, so each measured box takes in both the path and its
// markers.
TEST(Bounds, MarkersArePlacedAndTurned) {
  auto doc = parse(kOpen + R"~(<defs><marker id="sq" markerUnits="userSpaceOnUse" markerWidth="10" markerHeight="10" refX="0" refY="5"
      orient="auto-start-reverse"><rect width="10" height="10"/></marker>
      <marker id="scaled" viewBox="0 0 20 20" markerWidth="2" markerHeight="2" refX="10" refY="10"><rect width="20" height="20"/></marker></defs>
      <g id="end"><path d="M 10 10 L 50 10" fill="none" marker-end="url(#sq)"/></g>
      <g id="down"><path d="M 10 10 L 10 50" fill="none" marker-end="url(#sq)"/></g>
      <g id="start"><path d="M 10 10 L 50 10" fill="none" marker-start="url(#sq)"/></g>
      <g id="mid"><polyline points="100,50 120,50 140,50" fill="none" stroke="black" stroke-width="3" marker-mid="url(#scaled)"/></g></svg>)~");
  // The reference point 0, 5 lands on the path's end at 50, 10, so the marker covers x 50 to 60
  // and y 5 to 15. Together with the path from x = 10 that gives a width of 50.
  EXPECT_EQ(doc.bounds("end", SvgBoundsKind::Geometry), (SvgRect{10, 5, 50, 10}));
  // The marker is turned 90 degrees with the path, so it covers x 5 to 15 and extends below the
  // end from y = 50 to 60.
  EXPECT_EQ(doc.bounds("down", SvgBoundsKind::Geometry), (SvgRect{5, 10, 10, 50}));
  // auto-start-reverse turns the start marker by 180 degrees, so it points away from the path and
  // covers x 0 to 10.
  expect_near(doc.bounds("start", SvgBoundsKind::Geometry), SvgRect{0, 5, 50, 10}, "reversed at the start");
  // Stroke-width units: the 2 by 2 marker box, scaled by the stroke width 3, centred on the vertex.
  EXPECT_EQ(doc.bounds("mid", SvgBoundsKind::Geometry), (SvgRect{100, 47, 40, 6}));
}

TEST(Bounds, DashesLeaveGapsOut) {
  auto doc = parse(kOpen + R"~(<path id="d" d="M0 50 H100" stroke="black" stroke-width="2" stroke-dasharray="10 80" stroke-linecap="square"/>
      <path id="solid" d="M0 60 H100" stroke="black" stroke-width="2" stroke-dasharray="0 0" stroke-linecap="square"/></svg>)~");
  // Dashes at 0-10 and 90-100; each square cap adds 1.
  EXPECT_EQ(doc.bounds("d", SvgBoundsKind::Stroke), (SvgRect{-1, 49, 102, 2}));
  auto dashed_only = parse(kOpen + R"~(<path id="d" d="M0 50 H100" stroke="black" stroke-width="2" stroke-dasharray="10 100"/></svg>)~");
  // The single dash covers only 0 to 10, yet the width is 100, the full length of the path.
  EXPECT_EQ(dashed_only.bounds("d", SvgBoundsKind::Stroke), (SvgRect{0, 49, 100, 2}));  // the geometry is always held
  // A dash array that sums to zero draws a solid line, so both caps count: -1 to 101.
  EXPECT_EQ(doc.bounds("solid", SvgBoundsKind::Stroke), (SvgRect{-1, 59, 102, 2}));
  // Ten million dashes: measured as solid.
  auto fine = parse(kOpen + R"~(<path id="d" d="M0 50 H100000" stroke="black" stroke-width="2" stroke-dasharray="0.005 0.005" stroke-linecap="square"/></svg>)~");
  EXPECT_EQ(fine.bounds("d", SvgBoundsKind::Stroke), (SvgRect{-1, 49, 100002, 2}));
}

// Covers how a missing or relative dimension of the root element is resolved.
TEST(Size, FromAttributesAndViewBox) {
  struct SizeCase {
    std::string root;
    SvgSize expected;
  };
  // With a view box, one missing side follows its proportions: width 80 with 40 by 10 gives height
  // 80 * 10 / 40 = 20. Percentages are taken of the view box, so 50% gives 20 and 5. Without a
  // view box they are taken of 100, which is also the value of a missing side. 72pt is 96 pixels.
  std::vector<SizeCase> cases = {
      {R"~(width="30" height="20")~", {30, 20}},
      {R"~(viewBox="0 0 40 10")~", {40, 10}},
      {R"~(width="80" viewBox="0 0 40 10")~", {80, 20}},
      {R"~(width="50%" height="50%" viewBox="0 0 40 10")~", {20, 5}},
      {R"~(width="50%")~", {50, 100}},
      {R"~(width="1in" height="72pt")~", {96, 96}},
      {"", {100, 100}},
  };
  // The root is built here instead of with kOpen, whose fixed width and height would collide with
  // the attributes under test.
  for (auto& c : cases)
    EXPECT_EQ(parse(R"~(<svg xmlns="http://www.w3.org/2000/svg" )~" + c.root + "/>").size(), c.expected) << c.root;
}

TEST(HasText, FindsTextWhereverItIsReferenced) {
  struct TextCase {
    const char* name;
    std::string body;
    bool expected;
  };
  // Text counts when it is reached from something drawn, whether directly or through a reference.
  // The same clip path therefore gives true when a rect uses it and false when nothing does, and
  // text in defs needs a use. Text of spaces alone and text with display none do not count.
  std::vector<TextCase> cases = {
      {"no element", "", false},
      {"plain text", R"~(<text x="1" y="10">a</text>)~", true},
      {"empty text", R"~(<text x="1" y="10">  </text>)~", false},
      {"text in tspan in a group", R"~(<g><text><tspan>b</tspan></text></g>)~", true},
      {"text only in defs", R"~(<defs><text>c</text></defs>)~", false},
      {"text through use", R"~(<defs><text id="t">c</text></defs><use href="#t"/>)~", true},
      {"text in a clip path", R"~(<clipPath id="c"><text>d</text></clipPath><rect width="5" height="5" clip-path="url(#c)"/>)~", true},
      {"text in a mask", R"~(<mask id="m"><text>e</text></mask><g mask="url(#m)"><rect width="5" height="5"/></g>)~", true},
      {"text in a pattern", R"~(<pattern id="p" width="5" height="5"><text>f</text></pattern><rect width="5" height="5" fill="url(#p)"/>)~", true},
      {"unused clip path", R"~(<clipPath id="c"><text>d</text></clipPath>)~", false},
      {"text in a marker", R"~(<marker id="m"><text>i</text></marker><path d="M0 0 L5 5" marker-end="url(#m)"/>)~", true},
      {"text in a filter input", R"~(<text id="src">g</text><filter id="f"><feImage href="#src"/></filter><rect width="5" height="5" filter="url(#f)"/>)~", true},
      {"hidden text", R"~(<text display="none">h</text>)~", false},
  };
  for (auto& c : cases) EXPECT_EQ(parse(kOpen + c.body + "</svg>").has_text(), c.expected) << c.name;
}

}  // namespace
}  // namespace pictor_test
