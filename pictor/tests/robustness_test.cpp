// Mutated documents: whatever the bytes, a parse answers with a document or an error, and the
// document's queries answer. PICTOR_FUZZ_ITERATIONS asks for a longer run.
#include <cstdlib>
#include <random>

#include "support.hpp"

namespace pictor_test {
namespace {

// Every id that the bounds queries below ask for occurs in at least one of these documents, but in
// no case do all of them occur in one. An id renamed here must be renamed in that list too.
const std::vector<std::string> kSeeds = {
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="50" height="50" viewBox="0 0 10 10"><style>.a{stroke:red;stroke-width:2} g>#b{fill:none}</style>
       <g id="g" transform="rotate(10 5 5) scale(1.5)"><rect id="b" class="a" x="1" y="1" width="3" height="2" rx="1"/>
       <path id="p" d="M1 1 C2 3 4 3 5 1 S8 0 9 2 Q 9 9 5 9 T 1 9 A 3 2 30 1 0 1 1 z" stroke="#000" stroke-dasharray="1 .5" marker-mid="url(#m)"/></g>
       <marker id="m" viewBox="0 0 2 2" refX="1" refY="1" orient="auto"><circle cx="1" cy="1" r="1"/></marker></svg>)~",
    R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><defs><symbol id="s" viewBox="0 0 4 4"><text>x<tspan>y</tspan></text></symbol>
       <clipPath id="c"><use xlink:href="#u"/></clipPath></defs><use id="u" href="#s" width="20" height="20" clip-path="url(#c)"/>
       <switch><g systemLanguage="en"><line id="l" x1="0" y1="0" x2="10" y2="0" stroke="blue" stroke-linecap="square"/></g></switch>
       <svg x="5" y="5" width="10" height="10"><polygon id="q" points="0,0 5,5 0,5" stroke="black" stroke-linejoin="bevel"/></svg>
       <image id="i" href="data:image/svg+xml;utf8,&lt;svg xmlns='http://www.w3.org/2000/svg' width='3' height='4'/&gt;"/></svg>)~",
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="80" height="40"><defs><path id="c" d="M0 30 Q 40 0 80 30"/>
       <linearGradient id="g" href="#h"><stop offset="0" stop-color="red"/></linearGradient><linearGradient id="h" x2="0.5"/></defs>
       <text id="t" x="5 20" y="20" dx="1 2" rotate="0 10" font-family="'Foo', sans-serif" text-anchor="middle" fill="url(#g)">ab&amp; שלום <tspan id="s"
       baseline-shift="super" text-decoration="underline" letter-spacing="2">cd</tspan><textPath href="#c" startOffset="10%">ef</textPath></text></svg>)~",
};

TEST(Robustness, MutatedDocuments) {
  int iterations = 1500;
  // `atoi` gives 0 for text that is not a number; the loop then never runs and the last
  // expectation fails.
  if (const char* v = std::getenv("PICTOR_FUZZ_ITERATIONS")) iterations = std::atoi(v);
  // The fixed seed lets a failure be replayed with the same build, and a longer run begins with
  // the shorter run's documents.
  std::mt19937 random(12345);
  const std::string alphabet = "<>/=\"' #.;:,()-0123456789eEmMlLcCzZaAhHvV%&![]{}*+~\\\n\t\x1f\x8b\xff";
  auto options = default_options();
  options.fonts = {read_file(kDejaVuSans)};
  auto e = engine(options);
  int parsed = 0;
  for (int n = 0; n < iterations; ++n) {
    // Each iteration starts from a fresh copy, so edits pile up within one document only, 1 to 8
    // of them.
    std::string doc = kSeeds[n % kSeeds.size()];
    int edits = 1 + static_cast<int>(random() % 8);
    // Erasing can empty the document, and `random() % doc.size()` would then divide by zero.
    for (int k = 0; k < edits && !doc.empty(); ++k) {
      size_t at = random() % doc.size();
      switch (random() % 4) {
        case 0: doc[at] = alphabet[random() % alphabet.size()]; break;
        // `erase` stops at the end of the string, so a count reaching past it is fine.
        case 1: doc.erase(at, 1 + random() % 6); break;
        case 2: doc.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        // Repeats up to 39 bytes of the document elsewhere in it, which can duplicate ids or nest
        // broken markup.
        case 3: doc.insert(at, doc.substr(random() % doc.size(), random() % 40)); break;
      }
    }
    try {
      auto d = e.parse_string(doc);
      ++parsed;
      d.has_text();
      d.size();
      // Ids the document lacks are asked for as well, since a query must cope with them.
      for (const char* id : {"g", "b", "p", "u", "l", "q", "i", "s", "c", "t"})
        for (auto kind : {SvgBoundsKind::Geometry, SvgBoundsKind::Stroke, SvgBoundsKind::Layer}) d.bounds(id, kind);
      // Whatever was parsed writes out in both text modes as a document that parses again.
      auto w = default_write_options();
      // Padding and seed both follow `n % 3`, so each seed keeps one padding; the quote style
      // alternates, so a seed meets both within six iterations.
      w.expand_viewport_padding = n % 3;
      w.use_single_quote = n % 2;
      for (auto mode : {SvgTextMode::Preserve, SvgTextMode::Paths}) {
        w.text_mode = mode;
        std::string out = d.to_svg(w);
        // This inner handler is needed because the outer one would accept an `InvalidSvg` raised
        // by the writer's own output.
        try {
          e.parse_string(out);
        } catch (const SvgNativeError& err) {
          ADD_FAILURE() << to_string(err) << "\n" << out;
        }
      }
    } catch (const SvgNativeError& err) {
      // Errors from the queries and from `to_svg` land here too, and `InvalidSvg` is the one kind
      // accepted.
      EXPECT_TRUE(err.get_if<SvgNativeError::InvalidSvg>()) << to_string(err);
    }
  }
  // If every document were refused, the queries and the writer would never have run.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace pictor_test
