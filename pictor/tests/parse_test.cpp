// Parsing: input forms, failures and the limits that keep hostile documents bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <thread>

#include "support.hpp"

namespace pictor_test {
namespace {

// Feeds documents built in memory to the parser and checks either the resulting boxes or the error
// message. Small helpers compress, encode and nest the input, with sizes picked to fall just
// inside or well past each limit. The isolation tests also set up a watched file and a listening
// socket before parsing, then check that neither was touched. The remaining tests cover entity
// expansion and two threads sharing one engine.
const std::string kSvgOpen = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">)";

std::vector<uint8_t> gzip(const std::string& text, int level = 6) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest size the output can reach, so the single deflate call with
  // Z_FINISH below has room to complete. The buffer is cut to total_out afterwards.
  std::vector<uint8_t> out(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string base64(const std::vector<uint8_t>& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of three bytes gives four characters, and a short last group is padded. The single
  // byte 'M' (0x4D) makes v 0x4D0000, whose top two indexes are 19 and 16, so the result is
  // "TQ==".
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0) | (i + 2 < in.size() ? in[i + 2] : 0);
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += i + 1 < in.size() ? table[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? table[v & 63] : '=';
  }
  return out;
}

// Base64 keeps the quotes of the inner SVG from ending the href attribute, which is what lets
// nested_pictures wrap its own result again and again.
std::string svg_image(const std::string& inner_svg, const std::string& id = "img") {
  return kSvgOpen + "<image id=\"" + id + "\" width=\"10\" height=\"10\" href=\"data:image/svg+xml;base64," +
         base64(std::vector<uint8_t>(inner_svg.begin(), inner_svg.end())) + "\"/></svg>";
}

// A picture nested `levels` deep in images, the innermost holding text.
std::string nested_pictures(int levels) {
  // The only text sits at the very bottom, so has_text() on the outer document tells whether the
  // innermost picture was read.
  std::string svg = kSvgOpen + "<text x=\"1\" y=\"9\">deep</text></svg>";
  for (int i = 0; i < levels; ++i) svg = svg_image(svg);
  return svg;
}

// The tree is two levels deeper than depth: the root element above the groups and the rectangle
// below them.
std::string nested_groups(int depth) {
  std::string svg = kSvgOpen;
  for (int i = 0; i < depth; ++i) svg += "<g>";
  svg += "<rect id=\"r\" width=\"1\" height=\"1\"/>";
  for (int i = 0; i < depth; ++i) svg += "</g>";
  return svg + "</svg>";
}

TEST(ParseFailures, Table) {
  // Each member inflates to 1,048,576 spaces, and 257 of them make 269,484,032 bytes against a cap
  // of 268,435,456. The input has to be inflated member by member with a running total: stopping
  // after the first would leave 1 MiB of blanks and a different error.
  std::string bomb_text(1 << 20, ' ');
  auto member = gzip(bomb_text, 9);
  std::vector<uint8_t> bomb;  // 257 gzip members of 1 MiB each: more than the cap once inflated
  for (int i = 0; i < 257; ++i) bomb.insert(bomb.end(), member.begin(), member.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::string expected;
  };
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // An expected text that ends in a space is only the start of the message, with the cause
  // following it. The bytes C3 28 are a two-byte UTF-8 lead without its continuation byte, placed
  // inside gzip to show that the encoding is checked after inflating.
  std::vector<Case> cases = {
      {"gzip magic then garbage", {0x1F, 0x8B, 'n', 'o', 't', ' ', 'g', 'z'}, "provided data has a malformed GZip content"},
      {"truncated gzip", [&] { auto g = gzip(kSvgOpen + "</svg>"); g.resize(g.size() / 2); return g; }(),
       "provided data has a malformed GZip content"},
      {"not UTF-8", bytes(kSvgOpen + "<text>\xff\xfe</text></svg>"), "provided data has not an UTF-8 encoding"},
      {"inflated not UTF-8", gzip(kSvgOpen + "\xc3\x28</svg>"), "provided data has not an UTF-8 encoding"},
      {"a gzip bomb", bomb, "provided data inflates to more than 268435456 bytes"},
      {"unclosed element", bytes(kSvgOpen + "<g>"), "SVG data parsing failed cause "},
      {"not SVG", bytes("<html xmlns=\"http://www.w3.org/1999/xhtml\"/>"), "SVG data parsing failed cause "},
      {"empty", {}, "SVG data parsing failed cause "},
      {"zero width", bytes(R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="10"/>)"), "SVG has an invalid size"},
      {"negative view box width and no size", bytes(R"(<svg xmlns="http://www.w3.org/2000/svg" width="-5"/>)"),
       "SVG has an invalid size"},
      {"100,000 nested groups", bytes(nested_groups(100000)), "SVG data parsing failed cause "},
      {"1,025 nested levels", bytes(nested_groups(1024)), "SVG data parsing failed cause "},
  };
  for (auto& c : cases) {
    std::string got = parse_failure(c.data);
    // Only the expected prefix is compared, because the wording of the cause may vary.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    if (c.expected.back() == ' ') {
      EXPECT_GT(got.size(), c.expected.size()) << c.name << " names the fault";
    }
  }
}

TEST(ParseForms, GzipAndTextGiveTheSameDocument) {
  const std::string svg = kSvgOpen + R"(<rect id="r" x="3" y="4" width="5" height="6"/></svg>)";
  auto e = engine();
  auto plain = e.parse_string(svg);
  auto zipped = e.parse_data(gzip(svg));
  // The documents are compared by a box and by their size, which depend on the parsed content and
  // not on how it was delivered.
  EXPECT_EQ(plain.bounds("r", SvgBoundsKind::Geometry), zipped.bounds("r", SvgBoundsKind::Geometry));
  EXPECT_EQ(plain.size(), zipped.size());
  // The same bytes through parse_string reach the same UTF-8 check.
  std::string invalid = kSvgOpen + "\xff</svg>";
  EXPECT_THROW(e.parse_string(invalid), SvgNativeError);
}

TEST(ParseLimits, NestingUpToTheLimitParses) {
  auto doc = parse(nested_groups(1022));  // with the root and the rect: 1,024 levels
  EXPECT_TRUE(doc.bounds("r", SvgBoundsKind::Geometry).has_value());
}

// Runs the deepest permitted document on a thread with a 512 KiB stack. Spread over 1,024 levels
// that is 512 bytes a level, which a plain recursion on the caller's stack would easily exceed.
TEST(ParseLimits, ASmallStackThreadParsesTheDeepestDocument) {
  auto e = engine();
  std::string svg = nested_groups(1022);
  // The job lives on the test's own stack, and the thread holds pointers to it and to the text.
  // The join below must come before the test returns.
  struct Job {
    client::SvgEngine* engine;
    const std::string* svg;
    bool found = false;
  } job{&e, &svg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // needs; all state goes through the void pointer.
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    // Writing and releasing the deep tree recurse as deep as parsing it.
    auto doc = j->engine->parse_string(*j->svg);
    // Each call has to reach the bottom of the tree: the stroke box of "r", the search for text
    // that is not there, and the writer. Finding "<g><g>" also shows that the nested groups are
    // kept. The document is released when the lambda returns, still on the small stack.
    j->found = doc.bounds("r", SvgBoundsKind::Stroke).has_value() && !doc.has_text() &&
               doc.to_svg(default_write_options()).find("<g><g>") != std::string::npos;
    return nullptr;
  }, &job), 0);
  // Joining also makes it valid to read job.found without a lock.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.found);
}

TEST(ParseLimits, UseCopiesCountAgainstTheElementBudget) {
  // Each level uses the one below ten times: 10^7 copies of the bottom rectangle.
  std::string svg = kSvgOpen + R"(<defs><rect id="l0" width="1" height="1"/>)";
  // The text holds only 70 "use" elements inside the groups, so a count of written elements would
  // stay tiny. The budget has to count each copy as it is made.
  for (int level = 1; level <= 7; ++level) {
    svg += "<g id=\"l" + std::to_string(level) + "\">";
    for (int i = 0; i < 10; ++i) svg += "<use href=\"#l" + std::to_string(level - 1) + "\"/>";
    svg += "</g>";
  }
  svg += "</defs><use href=\"#l7\"/></svg>";
  EXPECT_EQ(parse_failure(svg), "the maximum number of SVG elements has been reached");
}

TEST(ParseLimits, MarkerPlacementsCountAgainstTheElementBudget) {
  // A marker of 1,000 elements on a path of 2,000 vertices: two million copies.
  std::string svg = kSvgOpen + R"(<marker id="m">)";
  for (int i = 0; i < 1000; ++i) svg += "<rect width=\"1\" height=\"1\"/>";
  svg += "</marker><path marker-mid=\"url(#m)\" d=\"M0 0";
  // The opening move plus 2,000 lines give 2,001 vertices. marker-mid skips the first and last,
  // which leaves 1,999 placements of 1,000 rectangles each.
  for (int i = 0; i < 2000; ++i) svg += " L" + std::to_string(i) + " " + std::to_string(i % 7);
  svg += "\"/></svg>";
  EXPECT_EQ(parse_failure(svg), "the maximum number of SVG elements has been reached");
}

TEST(ParseLimits, SelectorMatchingIsBounded) {
  // Descendant selectors over a deep chain of groups: each try walks every ancestor in vain.
  std::string svg = kSvgOpen + "<style>";
  // Each rule's right-hand part matches every group, while no element carries the class on its
  // left, so each try climbs to the root. With 200 rules, 1,000 groups and about 500 ancestors on
  // average, that is some 100 million steps, twice the cap.
  for (int i = 0; i < 200; ++i) svg += ".c" + std::to_string(i) + " g { fill: red }\n";
  svg += "</style>";
  // A thousand groups stay below the nesting limit, so the selector cap is what stops the parse.
  for (int i = 0; i < 1000; ++i) svg += "<g>";
  for (int i = 0; i < 1000; ++i) svg += "</g>";
  svg += "</svg>";
  EXPECT_EQ(parse_failure(svg), "SVG data parsing failed cause style sheets take more than 50000000 selector steps to match");
}

TEST(ParseLimits, UseCyclesAreDropped) {
  auto doc = parse(kSvgOpen + R"(
      <g id="a"><rect id="ra" width="2" height="2"/><use href="#b"/></g>
      <g id="b"><use href="#a"/></g>
      <use id="self" href="#self"/>
      <g id="outer"><use href="#outer"/><rect id="ro" x="5" width="1" height="1"/></g></svg>)");
  // None of the "use" elements has an offset, so a copy of "ra" would lie on the same box as the
  // original.
  EXPECT_EQ(doc.bounds("ra", SvgBoundsKind::Geometry), (SvgRect{0, 0, 2, 2}));
  // Only the "use" that points back at its own ancestor is dropped; the rectangle beside it still
  // gives the group its box.
  EXPECT_EQ(doc.bounds("outer", SvgBoundsKind::Geometry), (SvgRect{5, 0, 1, 1}));
  // With its only reference dropped, "self" has nothing to draw and so no box.
  EXPECT_EQ(doc.bounds("self", SvgBoundsKind::Geometry), std::nullopt);
}

TEST(ParseLimits, NestedPicturesStopAfterFourLevels) {
  // Going past the limit is not an error: at five levels the document still parses, only without
  // the innermost content.
  for (int levels : {1, 4}) EXPECT_TRUE(parse(nested_pictures(levels)).has_text()) << levels;
  for (int levels : {5, 6}) EXPECT_FALSE(parse(nested_pictures(levels)).has_text()) << levels;
  // A picture's size sets the image's when the element gives none.
  auto doc = parse(kSvgOpen + "<image id=\"i\" x=\"1\" y=\"2\" href=\"data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' "
                              "width='30' height='20'/>\"/></svg>");
  // Position comes from the element (1, 2) and size from the picture (30 by 20).
  EXPECT_EQ(doc.bounds("i", SvgBoundsKind::Geometry), (SvgRect{1, 2, 30, 20}));
}

TEST(ParseLimits, NestedPicturesShareTheElementBudget) {
  // One picture of 600,000 rectangles used twice: each alone fits, together they do not.
  std::string inner = kSvgOpen;
  // These rectangles have no size and draw nothing, yet they count: one picture holds 600,000, two
  // hold 1,200,000.
  for (int i = 0; i < 600000; ++i) inner += "<rect/>";
  inner += "</svg>";
  // Compressing keeps the data URL short, and the failure below can only come if the picture is
  // inflated and its elements counted.
  auto zipped = gzip(inner, 9);
  std::string url = "data:image/svg+xml;base64," + base64(zipped);
  std::string once = kSvgOpen + "<image width=\"1\" height=\"1\" href=\"" + url + "\"/></svg>";
  EXPECT_NO_THROW(parse(once));
  std::string twice = kSvgOpen + "<image width=\"1\" height=\"1\" href=\"" + url + "\"/><image width=\"1\" height=\"1\" href=\"" +
                      url + "\"/></svg>";
  EXPECT_EQ(parse_failure(twice), "the maximum number of SVG elements has been reached");
}

// A PNG header of 4 by 3 pixels, enough for the image's size.
std::vector<uint8_t> png_header() {
  // The bytes end with the 13 bytes of header data, without checksum or pixels, so the size has to
  // be found without decoding the image.
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                            0, 0, 0, 4, 0, 0, 0, 3, 8, 6, 0, 0, 0};
  return b;
}

TEST(ParseIsolation, ImagesOnlyFromDataUrls) {
  // The process id in the name keeps test runs at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("pictor-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "picture.png";
  {
    auto bytes = png_header();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Non-blocking, so that the read at the end fails at once when no event is queued instead of
  // waiting forever.
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The watch is added after the file has been written and closed; otherwise the test's own open
  // would show up as an event.
  ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0);
  // Non-blocking for the same reason: accept must return at once when nobody has connected.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one, and getsockname below reads it back
  // for the URL.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once the socket listens, the kernel completes connections into the backlog by itself, so an
  // attempt during the parse would be waiting for accept.
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/picture.png";

  // The four outside references carry an explicit size, so a missing box cannot be put down to an
  // unknown image size. Only the data URL leaves it out and has to take 4 by 3 from the header.
  auto doc = parse(kSvgOpen + "<image id=\"path\" width=\"5\" height=\"5\" href=\"" + file.string() + "\"/>" +
                   "<image id=\"file\" width=\"5\" height=\"5\" href=\"file://" + file.string() + "\"/>" +
                   "<image id=\"relative\" width=\"5\" height=\"5\" href=\"picture.png\"/>" +
                   "<image id=\"http\" width=\"5\" height=\"5\" href=\"" + url + "\"/>" +
                   "<image id=\"data\" href=\"data:image/png;base64," + base64(png_header()) + "\"/></svg>");
  for (const char* id : {"path", "file", "relative", "http"}) EXPECT_FALSE(doc.bounds(id, SvgBoundsKind::Geometry)) << id;
  EXPECT_EQ(doc.bounds("data", SvgBoundsKind::Geometry), (SvgRect{0, 0, 4, 3}));

  // The parse has returned, so any open or connection it made is already queued.
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the file was opened";
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a connection was made";
  close(watch);
  close(listener);
  std::filesystem::remove_all(dir);
}

TEST(ParseIsolation, ExternalEntitiesAreNeverLoaded) {
  auto dir = std::filesystem::temp_directory_path() / ("pictor-dtd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "secret.txt";
  // The temporary stream closes at the end of this statement, before the watch starts.
  std::ofstream(file) << "secret";
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0);
  std::string svg = "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY secret SYSTEM \"file://" + file.string() +
                    "\"><!ENTITY big \"aaaaaaaaaaaaaaaaaaaa\">]>" + kSvgOpen + "<text id=\"t\">&secret;&big;</text></svg>";
  // Parsing and refusing are both acceptable outcomes here; what counts is that the entity's file
  // is not opened.
  try {
    parse(svg);
  } catch (const SvgNativeError&) {
  }
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the entity's file was opened";
  close(watch);
  std::filesystem::remove_all(dir);
}

TEST(ParseEntities, InternalEntitiesExpandUnderACap) {
  // The form some drawing programs write: the namespace through an entity.
  auto doc = parse(R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY ns_svg "http://www.w3.org/2000/svg">
      <!ENTITY w "30"><!ENTITY both "&w;"><!ENTITY % param "ignored">]>
      <svg xmlns="&ns_svg;" width="&w;" height="&both;"><rect id="r" width="&w;" height="5"/></svg>)");
  // The height goes through two entities, "both" to "w" to 30. The root is only recognised as SVG
  // if the entity in its xmlns is expanded as well, and the parameter entity must be accepted
  // without effect.
  EXPECT_EQ(doc.size(), (SvgSize{30, 30}));
  EXPECT_EQ(doc.bounds("r", SvgBoundsKind::Geometry), (SvgRect{0, 0, 30, 5}));
  // A thousand-fold of a thousand-fold of ten bytes: far past the cap.
  std::string laughs = "<!DOCTYPE svg [<!ENTITY a \"0123456789\">";
  std::string previous = "a";
  // The sizes grow as 10,000 bytes for l1, then 10,000,000 for l2, already above 8,388,608, and
  // 10^13 for l4. The cap must therefore act during expansion, since the full text could not be
  // built first.
  for (int level = 1; level <= 4; ++level) {
    std::string name = "l" + std::to_string(level), value;
    for (int i = 0; i < 1000; ++i) value += "&" + previous + ";";
    laughs += "<!ENTITY " + name + " \"" + value + "\">";
    previous = name;
  }
  laughs += "]>" + kSvgOpen + "<text>&" + previous + ";</text></svg>";
  EXPECT_EQ(parse_failure(laughs), "SVG data parsing failed cause entities expand to more than 8388608 bytes");
}

// Both documents use the id "x" for different shapes, so state leaking between the parses would
// show as a wrong box. Each thread writes its own optional, read only after both joins, which
// leaves the engine as the only shared object.
TEST(ParseConcurrency, TwoThreadsOnOneEngine) {
  auto e = engine();
  std::optional<SvgRect> a, b;
  std::thread t1([&] { a = e.parse_string(kSvgOpen + R"(<rect id="x" width="1" height="2"/></svg>)").bounds("x", SvgBoundsKind::Geometry); });
  std::thread t2([&] { b = e.parse_string(kSvgOpen + R"(<circle id="x" r="3"/></svg>)").bounds("x", SvgBoundsKind::Geometry); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, (SvgRect{0, 0, 1, 2}));
  EXPECT_EQ(b, (SvgRect{-3, -3, 6, 6}));
}

}  // namespace
}  // namespace pictor_test
