// Inputs made to exhaust a parse are answered, with a refusal where they ask too much: reference
// chains, sibling selectors, work inside single elements, sizes beyond a float, and a document
// freed where no thread can be started.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "crafted_inputs.hpp"
#include "support.hpp"

namespace pictor_test {
namespace {

const std::string kTooDeep = "SVG data parsing failed cause elements and references are nested deeper than 1024 levels";
const std::string kTooMuchWork =
    "SVG data parsing failed cause the document needs more than 268435456 units of work and memory to read";

struct ChainCase {
  const char* kind;
  std::string (*make)(int);
};

const ChainCase kChains[] = {
    {"clip path", clip_chain}, {"mask", mask_chain}, {"pattern", pattern_chain}, {"marker", marker_chain},
    {"filter image", filter_image_chain},
};

TEST(Bounded, ReferenceChainsBeyondTheNestingLimitAreRefused) {
  for (auto& c : kChains) EXPECT_EQ(parse_failure(c.make(20000)), kTooDeep) << c.kind;
}

TEST(Bounded, ReferenceChainsWithinTheLimitAreReadWrittenAndReadAgain) {
  auto e = engine();
  for (auto& c : kChains) {
    auto doc = e.parse_string(c.make(300));
    EXPECT_FALSE(doc.has_text()) << c.kind;
    EXPECT_TRUE(doc.bounds("user", SvgBoundsKind::Stroke)) << c.kind;
    std::string out = doc.to_svg(default_write_options());
    EXPECT_NO_THROW(e.parse_string(out)) << c.kind;
  }
}

TEST(Bounded, TextAtTheEndOfAReferenceChainIsFound) {
  // Every mask is used twice: a search that looks at shared contents again doubles with each link.
  std::string s = kSvgOpen + "<defs>";
  for (int i = 0; i < 200; ++i) {
    std::string next = "url(#m" + std::to_string(i + 1) + ")";
    s += "<mask id=\"m" + std::to_string(i) + "\"><rect width=\"5\" height=\"5\" mask=\"" + next + "\"/><rect x=\"5\" width=\"5\" height=\"5\" mask=\"" + next + "\"/></mask>";
  }
  s += "<mask id=\"m200\"><text y=\"5\">a</text></mask></defs><rect width=\"10\" height=\"10\" mask=\"url(#m0)\"/></svg>";
  EXPECT_TRUE(parse(s).has_text());
  std::string without = s;
  without.replace(without.find("<text y=\"5\">a</text>"), 20, "<rect width=\"1\" height=\"1\"/>");
  EXPECT_FALSE(parse(without).has_text());
}

// A rule that widens the stroke of the elements it matches; stroke box widths tell which ones.
bool matched(const std::string& selector, const std::string& body, const std::string& id) {
  auto doc = parse(kSvgOpen + "<style>" + selector + "{stroke-width:11}</style>" + body + "</svg>");
  auto box = doc.bounds(id, SvgBoundsKind::Stroke);
  EXPECT_TRUE(box) << id;
  return box && box->width > 15;
}

TEST(Bounded, SiblingSelectorsMatchAsBefore) {
  const std::string body =
      R"(<g id="a"><rect id="r1" width="5" height="5" stroke="red"/><circle id="c1" r="2" stroke="red"/>)"
      R"(<rect id="r2" class="x" width="5" height="5" stroke="red"/><rect id="r3" width="5" height="5" stroke="red"/></g>)"
      R"(<g id="b"><circle id="c2" r="2" stroke="red"/><g id="inner"><rect id="r4" width="5" height="5" stroke="red"/></g></g>)";
  struct Case {
    const char* selector;
    const char* id;
    bool expected;
  } cases[] = {
      {"rect:first-child", "r1", true},      {"rect:first-child", "r2", false}, {"circle:first-child", "c2", true},
      {"rect + circle", "c1", true},         {"circle + rect", "r2", true},     {"circle + rect", "r3", false},
      {"rect ~ rect", "r3", true},           {"rect ~ rect", "r1", false},      {"circle ~ .x", "r2", true},
      {"circle ~ .x + rect", "r3", true},    {"rect + circle ~ rect", "r3", true}, {"g ~ g rect", "r4", true},
      {"g + g > g > rect", "r4", true},      {"g + g > rect", "r4", false},     {"#a ~ g circle", "c2", true},
      {"circle ~ circle", "c1", false},      {"g:first-child rect", "r1", false},
      {"style + g rect ~ rect", "r2", true},
      {"* + * + * + *", "r3", true},         {"* + * + * + * + *", "r3", false},
  };
  for (auto& c : cases) EXPECT_EQ(matched(c.selector, body, c.id), c.expected) << c.selector << " on " << c.id;
}

TEST(Bounded, SiblingSelectorsOverManySiblingsAreMatchedOrRefused) {
  EXPECT_EQ(parse_failure(sibling_sheet(100000, 100000)),
            "SVG data parsing failed cause style sheets take more than 50000000 selector steps to match");
  EXPECT_EQ(parse_failure(sibling_sheet(2000, 20000, "~")),
            "SVG data parsing failed cause style sheets take more than 50000000 selector steps to match");
  // Long chains that the siblings can satisfy are matched, without a frame per compound.
  EXPECT_EQ(parse_failure(sibling_sheet(3000, 3000)), "(parsed)");
  EXPECT_EQ(parse_failure(sibling_sheet(60, 3000, " ~ ")), "(parsed)");
}

// Positions, types and languages are looked up, not counted or searched for, and selectors inside
// :not() draw on the same steps.
TEST(Bounded, StructuralAndNegatedSelectorsAreMatchedOrRefused) {
  const std::string refused = "SVG data parsing failed cause style sheets take more than 50000000 selector steps to match";
  EXPECT_EQ(parse_failure(structural_sheet(200, 20000, 1000)), refused);
  EXPECT_EQ(parse_failure(nested_negations(15, 1000)), refused);
  EXPECT_EQ(parse_failure(structural_sheet(20, 3000, 1000)), "(parsed)");
  EXPECT_EQ(parse_failure(nested_negations(3, 40)), "(parsed)");
}

TEST(Bounded, WorkInsideElementsDrawsOnOneBudget) {
  EXPECT_EQ(parse_failure(nested_gzip_pictures(3, 8, 64u << 20)), kTooMuchWork);
  EXPECT_EQ(parse_failure(dashed_paths(200, 2000)), kTooMuchWork);
  EXPECT_EQ(parse_failure(wide_rule(2000, 50000)), kTooMuchWork);
  auto options = default_options();
  options.fonts = {read_file(kDejaVuSans)};
  try {
    engine(options).parse_string(long_text(1500000));
    ADD_FAILURE() << "a text of 1.5 million characters was laid out";
  } catch (const SvgNativeError& e) {
    EXPECT_EQ(to_string(e), "InvalidSvg(details=" + kTooMuchWork + ")");
  }
  // A copy pays for every attribute it keeps, with the entry and index that hold it.
  EXPECT_EQ(parse_failure(copied_attributes(10000, 3000)), kTooMuchWork);
  // The same kinds of work in the sizes of real drawings are done.
  EXPECT_EQ(parse_failure(nested_gzip_pictures(2, 3, 1u << 20)), "(parsed)");
  EXPECT_EQ(parse_failure(dashed_paths(20, 10)), "(parsed)");
  EXPECT_EQ(parse_failure(wide_rule(50, 2000)), "(parsed)");
  EXPECT_EQ(parse_failure(copied_attributes(50, 2000)), "(parsed)");
  EXPECT_NO_THROW(engine(options).parse_string(long_text(20000)));
}

TEST(Bounded, PicturesOfWhiteSpaceAreRefusedAsSoonAsTheBudgetIsSpent) {
  // A hundred pictures of 200 MiB once inflated: the first cannot be paid for.
  EXPECT_EQ(parse_failure(pictures_of_spaces(100, 200u << 20)), kTooMuchWork);
  // Smaller ones are read, and so is what follows them.
  auto doc = parse(pictures_of_spaces(3, 1u << 20, 1));
  EXPECT_EQ(doc.bounds("t", SvgBoundsKind::Geometry), (SvgRect{20, 30, 40, 50}));
  EXPECT_FALSE(doc.has_text());
  std::string out = doc.to_svg(default_write_options());
  size_t images = 0;
  for (size_t at = out.find("<image"); at != std::string::npos; at = out.find("<image", at + 1)) ++images;
  EXPECT_EQ(images, 3u);
}

// One gzip picture inflating to `padding` spaces and a little more, then the rectangle `t`.
std::string one_picture(size_t padding) { return pictures_of_spaces(1, padding, 1); }
size_t inflated_length(size_t padding) { return kPictureHead.size() + padding + kPictureTail.size(); }

TEST(Bounded, ANestedPictureIsPaidForToTheByte) {
  // The document's text is read once and the picture's bytes twice (inflated, then read): the
  // largest picture that fits leaves less than two units over, and the next is refused.
  constexpr size_t kBudget = 268435456;
  size_t padding = kBudget / 2;
  for (int i = 0; i < 3; ++i) padding = (kBudget - one_picture(padding).size()) / 2 - inflated_length(0);
  std::string fits = one_picture(padding);
  ASSERT_LE(2 * inflated_length(padding) + fits.size(), kBudget);
  ASSERT_GT(2 * inflated_length(padding) + fits.size() + 2, kBudget);
  auto doc = parse(fits);
  EXPECT_EQ(doc.bounds("t", SvgBoundsKind::Geometry), (SvgRect{20, 30, 40, 50}));
  std::string refused;
  do refused = one_picture(++padding);
  while (2 * inflated_length(padding) + refused.size() <= kBudget);
  EXPECT_EQ(parse_failure(refused), kTooMuchWork);
}

TEST(Bounded, ADocumentInflatedPastWhatTheBudgetKeepsIsStillReadToItsEnd) {
  // 130 MiB inflated fits the cap but not the budget, which pays for each byte twice; a stream cut
  // short past what could be kept is still malformed.
  auto text = gzip_padded(kSvgOpen, 130u << 20, "</svg>", 1);
  EXPECT_EQ(parse_failure(text), kTooMuchWork);
  text.resize(text.size() - 16);
  EXPECT_EQ(parse_failure(text), "provided data has a malformed GZip content");
}

TEST(Bounded, FiftyMegabytesOfPathDataAreReadMeasuredAndWrittenBack) {
  auto doc = parse(long_path_data(10000000));
  for (auto kind : {SvgBoundsKind::Geometry, SvgBoundsKind::Stroke, SvgBoundsKind::Layer})
    EXPECT_EQ(doc.bounds("p", kind), (SvgRect{0, 0, 1, 1}));
  std::string expected = R"(<svg width="100" height="100" xmlns="http://www.w3.org/2000/svg"><path id="p" d="M 0 0)";
  expected.reserve(60000200);
  for (size_t i = 0; i < 10000000; ++i) expected += i % 2 ? " L 0 0" : " L 1 1";
  expected += R"(" fill="#000000"/></svg>)";
  std::string out = doc.to_svg(default_write_options());
  ASSERT_EQ(out.size(), expected.size());
  auto differs = std::mismatch(out.begin(), out.end(), expected.begin()).first;
  EXPECT_EQ(differs, out.end()) << "from byte " << differs - out.begin() << ": " << std::string(differs, differs + std::min<ptrdiff_t>(80, out.end() - differs));
}

TEST(Bounded, AnElementWithManyAttributesKeepsTheirOrderAndTheirLastValues) {
  // Forty attributes in descending names, then a style that sets one of them again: the copy of
  // the stop that the output carries keeps the document's order and the style's value.
  std::string stop = "<stop offset=\"0\"";
  for (int i = 39; i >= 0; --i) stop += " z" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  stop += " style=\"z5:55;z39:3939\"/>";
  auto doc = parse(kSvgOpen + "<linearGradient id=\"lg\">" + stop + R"~(</linearGradient><rect width="5" height="5" fill="url(#lg)"/></svg>)~");
  std::string out = doc.to_svg(default_write_options());
  size_t previous = 0;
  for (int i = 39; i >= 0; --i) {
    std::string value = i == 5 ? "55" : i == 39 ? "3939" : std::to_string(i);
    size_t at = out.find(" z" + std::to_string(i) + "=\"" + value + "\"");
    ASSERT_NE(at, std::string::npos) << "z" << i << " in " << out;
    EXPECT_GT(at, previous) << "z" << i;
    previous = at;
  }
  EXPECT_EQ(out.find(" z5=\"5\""), std::string::npos);

  auto many = parse(many_attributes(100000));
  EXPECT_TRUE(many.bounds("r", SvgBoundsKind::Geometry));
  EXPECT_NO_THROW(parse(many.to_svg(default_write_options())));
}

TEST(Bounded, InheritedPropertiesResolveThroughDeepAndWideGroups) {
  // 40 groups, deeper than a search goes before it takes the answers recorded above, around many
  // siblings that search after the first; overrides, `inherit` and a shape outside the groups. Each rect is 10 wide, so its
  // stroke box is 10 plus the stroke width it resolved.
  std::string s = kSvgOpen + R"(<g stroke="black" stroke-width="2">)";
  for (int i = 0; i < 40; ++i) s += i % 7 ? "<g>" : "<g k=\"1\" stroke-opacity=\"1\">";
  s += R"(<rect id="a" width="10" height="10"/><g stroke-width="6">)";
  for (int i = 0; i < 20; ++i) s += R"(<rect width="10" height="10"/>)";
  s += R"(<rect id="b" width="10" height="10"/></g>)";
  s += R"(<g stroke-width="inherit"><rect id="c" width="10" height="10"/></g>)";
  s += R"(<rect id="d" width="10" height="10" stroke-width="inherit"/>)";
  s += R"(<g stroke="none"><rect id="e" width="10" height="10"/></g>)";
  for (int i = 0; i < 20; ++i) s += R"(<rect width="10" height="10"/>)";
  s += R"(<rect id="f" width="10" height="10"/>)";
  for (int i = 0; i < 40; ++i) s += "</g>";
  s += R"(</g><rect id="g" width="10" height="10"/></svg>)";
  auto doc = parse(s);
  struct Case {
    const char* id;
    double stroke_width;
  } cases[] = {{"a", 2}, {"b", 6}, {"c", 2}, {"d", 2}, {"e", 0}, {"f", 2}, {"g", 0}};
  for (auto& c : cases) {
    auto box = doc.bounds(c.id, SvgBoundsKind::Stroke);
    ASSERT_TRUE(box) << c.id;
    EXPECT_DOUBLE_EQ(box->width, 10 + c.stroke_width) << c.id;
  }
  auto heavy = parse(attribute_heavy_nesting(1000, 100, 10000));
  EXPECT_NO_THROW(parse(heavy.to_svg(default_write_options())));
}

TEST(Bounded, AClipPathUsedManyTimesIsWrittenOnce) {
  auto doc = parse(shared_clip(50, 40));
  std::string out = doc.to_svg(default_write_options());
  size_t definitions = 0;
  for (size_t at = out.find("<clipPath"); at != std::string::npos; at = out.find("<clipPath", at + 1)) ++definitions;
  EXPECT_EQ(definitions, 1u);
}

TEST(Bounded, SizesBeyondAFloatAreInvalid) {
  auto sized = [](const std::string& attributes) {
    return parse_failure(R"(<svg xmlns="http://www.w3.org/2000/svg" )" + attributes + "/>");
  };
  for (const char* attributes : {R"(width="1e39" height="10")", R"(width="10" height="1e39")", R"(width="1e-50" height="10")",
                                 R"(width="10" height="1e-46")", R"(viewBox="0 0 1e39 10")", R"(viewBox="0 0 10 1e-50")"})
    EXPECT_EQ(sized(attributes), "SVG has an invalid size") << attributes;
  auto doc = parse(R"(<svg xmlns="http://www.w3.org/2000/svg" width="3e38" height="1e-30"/>)");
  EXPECT_FLOAT_EQ(float(doc.size().width), 3e38f);
  EXPECT_FLOAT_EQ(float(doc.size().height), 1e-30f);
  // A box beyond the float range is infinite, not undefined.
  auto far = parse(kSvgOpen + R"(<rect id="r" x="-1e300" width="1e308" height="5"/></svg>)");
  auto box = far.bounds("r", SvgBoundsKind::Geometry);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->x, -std::numeric_limits<double>::infinity());
}

// Makes clone fail on the calling thread only, as it does when a process may start no more threads.
bool forbid_new_threads() {
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct SmallStackJob {
  std::optional<client::SvgDocument> document;
  bool forbidden = false;
  bool has_text = false;
  bool thread_started = false;
};

void* release_on_small_stack(void* p) {
  auto* job = static_cast<SmallStackJob*>(p);
  job->forbidden = forbid_new_threads();
  pthread_t probe;
  job->thread_started = pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0;
  if (job->thread_started) pthread_join(probe, nullptr);
  job->has_text = job->document->has_text();
  job->document.reset();
  return nullptr;
}

TEST(Bounded, ADeepDocumentIsFreedOnASmallStackThatCannotStartThreads) {
  // Deep groups, a long clip chain and a deep copied pattern: everything the tree owns.
  std::string s = kSvgOpen + "<defs><pattern id=\"p\" width=\"4\" height=\"4\">";
  for (int i = 0; i < 500; ++i) s += "<g>";
  s += "<rect width=\"1\" height=\"1\"/>";
  for (int i = 0; i < 500; ++i) s += "</g>";
  s += "</pattern>";
  for (int i = 0; i < 100; ++i)
    s += "<clipPath id=\"c" + std::to_string(i) + "\"><rect width=\"9\" height=\"9\" clip-path=\"url(#c" + std::to_string(i + 1) + ")\"/></clipPath>";
  s += "</defs>";
  for (int i = 0; i < 300; ++i) s += "<g>";
  s += "<rect width=\"9\" height=\"9\" fill=\"url(#p)\" clip-path=\"url(#c0)\"/>";
  for (int i = 0; i < 300; ++i) s += "</g>";
  SmallStackJob job;
  job.document.emplace(parse(s + "</svg>"));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, release_on_small_stack, &job), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  EXPECT_TRUE(job.forbidden);
  EXPECT_FALSE(job.thread_started);
  EXPECT_FALSE(job.has_text);
  EXPECT_FALSE(job.document);
}

}  // namespace
}  // namespace pictor_test
