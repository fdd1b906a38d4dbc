/*
 * Turns the runs of a text into filled outlines, appended to text.shapes. layout decodes the runs
 * into one array of code points, picks a face for each and cuts the array into chunks at absolute
 * positions and path changes. chunk puts its part in display order, shapes it with HarfBuzz and
 * applies spacing, textLength and anchoring; emit places the FreeType outlines and adds decoration
 * lines. Faces and outlines are loaded on first use and cached in Impl. The font database is held
 * by reference and its bytes are not copied, so it must outlive the layouter.
 */
#include "pictor/src/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <fribidi.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace pictor {

namespace {

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Does not fail: a stray byte, or a sequence cut off by the end of the text, gives one code point
// equal to the byte. The hex bytes E2 82 AC become 20AC. Positions, rotations and clusters in
// layout are counted in these code points, not in bytes.
std::vector<uint32_t> decode_utf8(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// A point and direction at a distance along a flattened path.
struct PathWalker {
  std::vector<Point> points;
  std::vector<double> lengths;  // cumulative, per point

  explicit PathWalker(const Path& path) {
    for (auto& line : flatten(path, 0.05)) {
      for (size_t i = 0; i < line.points.size(); ++i) {
        Point p = line.points[i];
        // `lengths` runs in step with `points`. The first point of a subpath repeats the length
        // reached so far, so the jump between subpaths takes up no distance.
        lengths.push_back(points.empty() || i == 0 ? (lengths.empty() ? 0 : lengths.back())
                                                   : lengths.back() + std::hypot(p.x - points.back().x, p.y - points.back().y));
        points.push_back(p);
      }
      if (line.closed && !line.points.empty()) {
        Point p = line.points.front();
        lengths.push_back(lengths.back() + std::hypot(p.x - points.back().x, p.y - points.back().y));
        points.push_back(p);
      }
    }
  }
  double total() const { return lengths.empty() ? 0 : lengths.back(); }
  // false when `d` lies outside the path
  bool at(double d, Point& p, double& degrees) const {
    if (points.size() < 2 || d < 0 || d > total()) return false;
    // Picks the segment that ends beyond d. With lengths 0, 10, 10, 15 (two subpaths), d = 4 gives
    // i = 1 and t = 0.4, while d = 10 gives i = 3, the start of the second subpath, not the jump
    // to it. At d = 15 the search runs off the end, and the clamp brings it back to the last
    // segment.
    size_t i = std::upper_bound(lengths.begin(), lengths.end(), d) - lengths.begin();
    i = std::clamp<size_t>(i, 1, points.size() - 1);
    while (i + 1 < points.size() && lengths[i] == lengths[i - 1]) ++i;
    Point a = points[i - 1], b = points[i];
    double seg = lengths[i] - lengths[i - 1];
    double t = seg > 0 ? (d - lengths[i - 1]) / seg : 0;
    p = {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
    degrees = std::atan2(b.y - a.y, b.x - a.x) * 180 / M_PI;
    return true;
  }
};

// Target of FT_Outline_Decompose, which passes it back as `u`; a callback that returns 0 lets the
// walk go on. Coordinates stay in font units with y up. `last` is kept because FreeType hands over
// only the control and end points of a curve.
struct OutlineSink {
  Path* path;
  Point last;
  static Point pt(const FT_Vector* v) { return {double(v->x), double(v->y)}; }
  static int move(const FT_Vector* to, void* u) {
    auto* s = static_cast<OutlineSink*>(u);
    // FreeType reports no end of contour, so a new contour closes the one before it; Impl::outline
    // closes the last.
    if (!s->path->empty() && s->path->segments.back().kind != Segment::Kind::Close) s->path->close();
    s->last = pt(to);
    s->path->move_to(s->last);
    return 0;
  }
  static int line(const FT_Vector* to, void* u) {
    auto* s = static_cast<OutlineSink*>(u);
    s->last = pt(to);
    s->path->line_to(s->last);
    return 0;
  }
  static int conic(const FT_Vector* c, const FT_Vector* to, void* u) {
    auto* s = static_cast<OutlineSink*>(u);
    Point q = pt(c), e = pt(to), a = s->last;
    // A quadratic curve written as a cubic: each control point lies two thirds of the way from an
    // end point to q. With x values 0, 30 and 60 the controls are 20 and 40.
    s->path->cubic_to({a.x + 2.0 / 3 * (q.x - a.x), a.y + 2.0 / 3 * (q.y - a.y)},
                      {e.x + 2.0 / 3 * (q.x - e.x), e.y + 2.0 / 3 * (q.y - e.y)}, e);
    s->last = e;
    return 0;
  }
  static int cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
    auto* s = static_cast<OutlineSink*>(u);
    s->last = pt(to);
    s->path->cubic_to(pt(c1), pt(c2), s->last);
    return 0;
  }
};

Path transformed(const Path& p, const Transform& t) {
  Path out;
  out.segments.reserve(p.segments.size());
  for (auto s : p.segments) {
    for (auto& q : s.p) q = t.apply(q);
    out.segments.push_back(s);
  }
  return out;
}

Path rect(double x0, double y0, double x1, double y1) {
  Path p;
  p.move_to({x0, y0});
  p.line_to({x1, y0});
  p.line_to({x1, y1});
  p.line_to({x0, y1});
  p.close();
  return p;
}

}  // namespace

std::vector<std::string> split_family_list(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = trim_ascii(value.substr(start, comma - start));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    while (!piece.empty() && piece.front() == '\'') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '\'') piece.remove_suffix(1);
    piece = trim_ascii(piece);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

constexpr size_t kCharacterCost = 256;

struct TextLayouter::Impl {
  // Metrics are in font units with y up; the initial values stand until face() finds better ones.
  // A null `ft` marks a face that failed to load.
  struct Face {
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;
    double upem = 1000;
    double underline_position = -100, underline_thickness = 50, ascender = 800, strike_position = 250, strike_size = 50;
    double descender = -200, x_height = 500;
    std::unordered_map<uint32_t, Path> outlines;
  };

  const FontDatabase& fonts;
  std::string default_family;
  ParseBudget* budget;
  FT_Library ft = nullptr;
  // A std::map, so that the Face pointers that face() gives out stay valid when more faces are
  // added.
  std::map<size_t, Face> faces;

  Impl(const FontDatabase& f, std::string family, ParseBudget* b) : fonts(f), default_family(std::move(family)), budget(b) {
    if (FT_Init_FreeType(&ft) != 0) throw std::runtime_error("the font engine could not start");
  }
  ~Impl() {
    for (auto& [i, f] : faces) {
      if (f.hb) hb_font_destroy(f.hb);
      if (f.ft) FT_Done_Face(f.ft);
    }
    FT_Done_FreeType(ft);
  }

  Face* face(size_t index) {
    auto it = faces.find(index);
    // A failed load leaves its entry behind with a null ft, so the face is not tried again and
    // later calls return null at once.
    if (it != faces.end()) return it->second.ft ? &it->second : nullptr;
    Face& f = faces[index];
    const FaceInfo& info = fonts.faces()[index];
    const auto& bytes = fonts.blob(info.blob);
    if (FT_New_Memory_Face(ft, bytes.data(), static_cast<FT_Long>(bytes.size()), info.index, &f.ft) != 0) {
      f.ft = nullptr;
      return nullptr;
    }
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* hf = hb_face_create(blob, info.index);
    f.hb = hb_font_create(hf);
    hb_face_destroy(hf);
    hb_blob_destroy(blob);
    f.upem = f.ft->units_per_EM ? f.ft->units_per_EM : 1000;
    // With the scale set to the em, HarfBuzz reports advances in font units, the same units as the
    // unscaled outlines, and one factor, font_size / upem, converts both.
    hb_font_set_scale(f.hb, int(f.upem), int(f.upem));
    if (f.ft->underline_thickness > 0) {
      f.underline_position = f.ft->underline_position;
      f.underline_thickness = f.ft->underline_thickness;
    }
    f.ascender = f.ft->ascender;
    f.descender = f.ft->descender;
    // The x-height from the table where it has one, else from the outline of "x".
    f.x_height = f.ascender * 0.5;
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f.ft, FT_SFNT_OS2)); os2 && os2->version >= 2 && os2->sxHeight > 0)
      f.x_height = os2->sxHeight;
    else if (FT_Load_Char(f.ft, 'x', FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 && f.ft->glyph->metrics.height > 0)
      f.x_height = double(f.ft->glyph->metrics.horiBearingY);
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f.ft, FT_SFNT_OS2)); os2 && os2->yStrikeoutSize > 0) {
      f.strike_position = os2->yStrikeoutPosition;
      f.strike_size = os2->yStrikeoutSize;
    } else {
      f.strike_position = f.ascender * 0.3;
      f.strike_size = f.underline_thickness;
    }
    return &f;
  }

  const Path& outline(Face& f, uint32_t glyph) {
    // A glyph without an outline, such as a space, keeps an empty Path in the cache and is not
    // loaded again. The returned reference survives later insertions, as unordered_map does not
    // move its elements.
    auto [it, fresh] = f.outlines.try_emplace(glyph);
    if (fresh && FT_Load_Glyph(f.ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        f.ft->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      FT_Outline_Funcs funcs{OutlineSink::move, OutlineSink::line, OutlineSink::conic, OutlineSink::cubic, 0, 0};
      OutlineSink sink{&it->second, {}};
      FT_Outline_Decompose(&f.ft->glyph->outline, &funcs, &sink);
      if (!it->second.empty() && it->second.segments.back().kind != Segment::Kind::Close) it->second.close();
    }
    return it->second;
  }

  bool has_char(size_t index, uint32_t cp) {
    Face* f = face(index);
    return f && FT_Get_Char_Index(f->ft, cp) != 0;
  }

  // A face of the database that has the character, the closest to the run's style first.
  std::optional<size_t> fallback(uint32_t cp, const TextRun& run) {
    std::optional<size_t> best;
    int best_cost = 0;
    const auto& all = fonts.faces();
    for (size_t i = 0; i < all.size(); ++i) {
      // Style outweighs weight: for an upright run of weight 700, an upright face of weight 400
      // costs 300 and an italic one of weight 700 costs 10000, given equal stretch.
      int cost = (all[i].style == run.style ? 0 : 10000) + std::abs(int(all[i].weight) - int(run.weight)) +
                 100 * std::abs(int(all[i].stretch) - int(run.stretch));
      // The cost is compared first because has_char may have to load the face. On equal cost the
      // earlier face stays.
      if (best && cost >= best_cost) continue;
      if (!has_char(i, cp)) continue;
      best = i;
      best_cost = cost;
    }
    return best;
  }

  // How far above the alphabetic baseline the dominant baseline lies, in font units.
  static double baseline_offset(const Face& f, Baseline b) {
    // chunk lowers the glyph by this amount, so that the chosen line lands on the pen's y. With an
    // x-height of 500, Middle gives 250 units, which at a scale of 0.016 lowers the glyph by 4.
    switch (b) {
      case Baseline::Alphabetic: return 0;
      case Baseline::Middle: return f.x_height / 2;
      case Baseline::Central: return (f.ascender + f.descender) / 2;
      case Baseline::Hanging: return f.ascender * 0.8;
      case Baseline::TextTop: return f.ascender;
      case Baseline::TextBottom: return f.descender;
      case Baseline::Ideographic: return f.descender;
      case Baseline::Mathematical: return f.ascender * 0.5;
    }
    return 0;
  }

  struct Glyph {
    size_t face;
    uint32_t id, cluster;
    double x, y, advance, scale, rotate, shift;  // advance in user units
    size_t run;
    double stretch = 1;  // horizontal glyph scale that textLength asks for
  };

  // textLength of a text that is one chunk: the extra space between clusters, or with
  // spacingAndGlyphs the glyphs themselves stretched, so that the advance becomes the length.
  static void fit_length(const TextData& text, std::vector<Glyph>& glyphs, double start, double& width) {
    if (!text.text_length || !(*text.text_length >= 0) || glyphs.empty() || !(width > 0)) return;
    double target = *text.text_length;
    if (text.stretch_glyphs) {
      double k = target / width;
      for (auto& g : glyphs) {
        g.x = start + (g.x - start) * k;
        g.advance *= k;
        g.stretch = k;
      }
    } else {
      size_t clusters = 0;
      uint32_t previous = UINT32_MAX;
      for (auto& g : glyphs) clusters += g.cluster != previous, previous = g.cluster;
      if (clusters < 2) return;
      // Four clusters 40 wide and a length of 100 give (100 - 40) / 3 = 20 of extra space per gap:
      // the clusters move by 0, 20, 40 and 60, and glyphs of one cluster move together.
      double per = (target - width) / double(clusters - 1);
      size_t k = 0;
      previous = glyphs.front().cluster;
      for (auto& g : glyphs) {
        if (g.cluster != previous) ++k, previous = g.cluster;
        g.x += per * double(k);
      }
    }
    width = target;
  }

  // Appends to text.shapes without clearing it, so a second call on the same TextData adds the
  // shapes again. `placed` may be null; otherwise it gets one entry per shaped glyph, with the
  // advance in font units.
  void layout(TextData& text, std::vector<PlacedGlyph>* placed) {
    std::vector<uint32_t> cps;
    std::vector<size_t> run_of;
    for (size_t r = 0; r < text.runs.size(); ++r)
      for (uint32_t cp : decode_utf8(text.runs[r].characters)) {
        cps.push_back(cp);
        run_of.push_back(r);
      }
    size_t n = cps.size();
    if (n == 0) return;
    // What each character costs before any glyph is drawn: its positions, face, shaping records and
    // glyph; paid up front so that a text too long for the budget is refused before it is shaped.
    if (budget) budget->spend(n * kCharacterCost);
    auto at = [&](auto& v, size_t i, auto fallback) { return i < v.size() ? v[i] : fallback; };

    std::vector<std::optional<size_t>> run_face(text.runs.size());
    for (size_t r = 0; r < text.runs.size(); ++r) {
      auto& run = text.runs[r];
      run_face[r] = select_face(fonts, run.families, default_family, run.weight, run.stretch, run.style);
    }
    std::vector<long> face_of(n, -1);
    for (size_t i = 0; i < n; ++i) {
      auto f = run_face[run_of[i]];
      // A control character is left with the run's face, if there is one, without asking whether
      // the face has it. A character found in no face also stays there and gets that face's
      // missing glyph; -1 remains when the run has no face and fallback finds none.
      bool control = cps[i] < 0x20;
      if (f && (control || has_char(*f, cps[i]))) face_of[i] = long(*f);
      else if (auto fb = fallback(cps[i], text.runs[run_of[i]])) face_of[i] = long(*fb);
      else if (f) face_of[i] = long(*f);
    }

    Point pen{0, 0};
    size_t begin = 0;
    while (begin < n) {
      size_t end = begin + 1;
      // An x given for index 2 of a five-character text on no path makes the chunks [0, 2) and [2,
      // 5). `end` starts past `begin`, so a chunk holds at least one character and the outer loop
      // advances.
      while (end < n && !at(text.x, end, std::optional<double>()) && !at(text.y, end, std::optional<double>()) &&
             text.runs[run_of[end]].path == text.runs[run_of[begin]].path)
        ++end;
      pen = chunk(text, cps, run_of, face_of, begin, end, pen, placed);
      begin = end;
    }
  }

  Point chunk(TextData& text, const std::vector<uint32_t>& cps, const std::vector<size_t>& run_of,
              const std::vector<long>& face_of, size_t begin, size_t end, Point pen, std::vector<PlacedGlyph>* placed) {
    const TextRun& first = text.runs[run_of[begin]];
    bool on_path = first.path >= 0 && size_t(first.path) < text.paths.size();
    // On a path pen.x is a distance along it and pen.y an offset from it. An x given for the first
    // character replaces start_offset.
    if (on_path) pen = {first.start_offset, 0};
    if (begin < text.x.size() && text.x[begin]) pen.x = *text.x[begin];
    if (begin < text.y.size() && text.y[begin]) pen.y = *text.y[begin];
    Point start = pen;

    // Embedding levels of the chunk, then segments of one level, run and face.
    size_t n = end - begin;
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n);
    const FriBidiChar* chars = reinterpret_cast<const FriBidiChar*>(cps.data() + begin);
    fribidi_get_bidi_types(chars, FriBidiStrIndex(n), types.data());
    fribidi_get_bracket_types(chars, FriBidiStrIndex(n), types.data(), brackets.data());
    FriBidiParType dir = text.rtl ? FRIBIDI_PAR_RTL : FRIBIDI_PAR_LTR;
    if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), FriBidiStrIndex(n), &dir, levels.data()))
      std::fill(levels.begin(), levels.end(), text.rtl ? 1 : 0);
    struct Seg {
      size_t from, to;
      int level;
    };
    std::vector<Seg> segs;
    for (size_t i = begin; i < end; ++i) {
      int level = levels[i - begin];
      // HarfBuzz shapes with one font in one direction at a time, and size and spacing come from
      // the run, so a change in any of the three starts a new segment.
      if (!segs.empty() && segs.back().level == level && run_of[i] == run_of[segs.back().from] && face_of[i] == face_of[segs.back().from])
        segs.back().to = i + 1;
      else
        segs.push_back({i, i + 1, level});
    }
    int top = 0, lowest_odd = 255;
    for (auto& s : segs) {
      top = std::max(top, s.level);
      if (s.level % 2) lowest_odd = std::min(lowest_odd, s.level);
    }
    // Reverses stretches of segments from the highest level down to the lowest odd one. Segments A
    // B C D E at levels 0 1 2 1 0: level 2 turns C alone, level 1 turns B C D, and the display
    // order is A D C B E. Glyphs inside a right-to-left segment need no turning, as HarfBuzz
    // returns them in display order.
    for (int level = top; level >= lowest_odd && level > 0; --level)
      for (size_t i = 0; i < segs.size();) {
        if (segs[i].level < level) { ++i; continue; }
        size_t j = i;
        while (j < segs.size() && segs[j].level >= level) ++j;
        std::reverse(segs.begin() + long(i), segs.begin() + long(j));
        i = j;
      }

    std::vector<Glyph> glyphs;
    hb_buffer_t* buf = hb_buffer_create();
    for (auto& s : segs) {
      long fi = face_of[s.from];
      const TextRun& run = text.runs[run_of[s.from]];
      Face* f = fi >= 0 ? face(size_t(fi)) : nullptr;
      if (!f) {
        // No face at all: the characters take space but draw nothing.
        for (size_t i = s.from; i < s.to; ++i) pen.x += run.font_size * 0.5 + run.letter_spacing;
        continue;
      }
      double scale = run.font_size / f->upem;
      hb_buffer_clear_contents(buf);
      // The whole chunk is passed with the segment marked inside it, so that shaping sees the
      // neighbouring characters. Cluster values therefore count from `begin`, which is added back
      // below.
      hb_buffer_add_codepoints(buf, cps.data() + begin, int(n), unsigned(s.from - begin), int(s.to - s.from));
      hb_buffer_set_direction(buf, s.level % 2 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
      hb_buffer_guess_segment_properties(buf);
      // small-caps takes the face's own small capitals; a face without them draws the text unchanged
      static const hb_feature_t small_caps{HB_TAG('s', 'm', 'c', 'p'), 1, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END};
      hb_shape(f->hb, buf, run.small_caps ? &small_caps : nullptr, run.small_caps ? 1 : 0);
      unsigned count = 0;
      hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
      hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
      uint32_t previous = UINT32_MAX;
      for (unsigned g = 0; g < count; ++g) {
        size_t c = begin + info[g].cluster;
        bool fresh = info[g].cluster != previous;
        previous = info[g].cluster;
        // Glyphs of one cluster, such as a base letter and its mark, share one dx and dy, so these
        // are added at the first glyph only.
        if (fresh) {
          pen.x += c < text.dx.size() ? text.dx[c] : 0;
          pen.y += c < text.dy.size() ? text.dy[c] : 0;
        }
        double advance = pos[g].x_advance * scale;
        // HarfBuzz offsets point up while y here grows downward, hence the minus sign.
        Glyph out{size_t(fi), info[g].codepoint, uint32_t(c), pen.x + pos[g].x_offset * scale, pen.y - pos[g].y_offset * scale,
                  advance, scale, c < text.rotate.size() ? text.rotate[c] : 0,
                  run.baseline_shift - baseline_offset(*f, run.baseline) * scale, run_of[c]};
        glyphs.push_back(out);
        if (placed) placed->push_back({size_t(fi), info[g].codepoint, uint32_t(c), double(pos[g].x_advance)});
        pen.x += advance;
        pen.y -= pos[g].y_advance * scale;
        if (fresh) {
          pen.x += run.letter_spacing;
          if (cps[c] == ' ') pen.x += run.word_spacing;
        }
      }
    }
    hb_buffer_destroy(buf);

    double width = pen.x - start.x;
    // textLength is applied when this chunk is the entire text, and before anchoring, so that the
    // anchor works with the fitted width.
    if (begin == 0 && end == cps.size() && !on_path) {
      fit_length(text, glyphs, start.x, width);
      pen.x = start.x + width;
    }
    TextAnchor anchor = first.anchor;
    // The start of right-to-left text is its right edge: with a width of 80, Start then shifts by
    // -80, End by 0 and Middle by -40.
    if (text.rtl && anchor != TextAnchor::Middle) anchor = anchor == TextAnchor::Start ? TextAnchor::End : TextAnchor::Start;
    double shift = anchor == TextAnchor::Middle ? -width / 2 : anchor == TextAnchor::End ? -width : 0;
    for (auto& g : glyphs) g.x += shift;
    emit(text, glyphs, on_path);
    if (!on_path) return {pen.x + shift, pen.y};
    Point end_point;
    double degrees;
    PathWalker walker(text.paths[size_t(first.path)]);
    // The next chunk goes on from the point of the path that this one reached; text longer than
    // the path goes on from the path's end.
    if (walker.at(std::min(pen.x + shift, walker.total()), end_point, degrees)) return end_point;
    return pen;
  }

  void emit(TextData& text, const std::vector<Glyph>& glyphs, bool on_path) {
    std::optional<PathWalker> walker;
    if (on_path) walker.emplace(text.paths[size_t(text.runs[glyphs.empty() ? 0 : glyphs.front().run].path)]);
    for (auto& g : glyphs) {
      Face* f = face(g.face);
      const Path& shape = outline(*f, g.id);
      Transform t;
      if (walker) {
        Point p;
        double degrees;
        // A glyph whose middle falls off either end of the path is not drawn.
        if (!walker->at(g.x + g.advance / 2, p, degrees)) continue;
        // Read from the right: scale to user units and flip y, centre on half the advance, turn to
        // the path's direction, move to the path. `stretch` has no part here, since fit_length is
        // not run for text on a path.
        t = Transform::translate(p.x, p.y) * Transform::rotate(degrees + g.rotate) *
            Transform::translate(-g.advance / 2, g.y - g.shift) * Transform::scale(g.scale, -g.scale);
      } else {
        t = Transform::translate(g.x, g.y - g.shift) * Transform::rotate(g.rotate) * Transform::scale(g.scale * g.stretch, -g.scale);
      }
      if (shape.empty()) continue;
      // Every glyph keeps its own placed outline: the copies are paid for as they are made.
      if (budget) budget->spend(shape.segments.size() * sizeof(Segment) + sizeof(TextShape));
      text.shapes.push_back({transformed(shape, t), g.run});
    }
    if (walker) return;
    // Decorations: one line per run over the glyphs it holds in this chunk.
    for (size_t i = 0; i < glyphs.size();) {
      size_t j = i;
      double left = glyphs[i].x, right = glyphs[i].x + glyphs[i].advance;
      while (j < glyphs.size() && glyphs[j].run == glyphs[i].run) {
        left = std::min(left, glyphs[j].x);
        right = std::max(right, glyphs[j].x + glyphs[j].advance);
        ++j;
      }
      const TextRun& run = text.runs[glyphs[i].run];
      Face* f = face(glyphs[i].face);
      double s = glyphs[i].scale, base = glyphs[i].y - glyphs[i].shift;
      // `center_up` and `thickness` are in font units, measured up from the baseline. An underline
      // at -100 with thickness 50 and a scale of 0.016 has its centre 1.6 below the baseline and h
      // = 0.4, so the band runs from 1.2 to 2.0 below it.
      auto line = [&](double center_up, double thickness) {
        double y = base - center_up * s, h = thickness * s / 2;
        text.shapes.push_back({rect(left, y - h, right, y + h), glyphs[i].run});
      };
      if (run.underline) line(f->underline_position, f->underline_thickness);
      if (run.overline) line(f->ascender, f->underline_thickness);
      if (run.line_through) line(f->strike_position + f->strike_size / 2, f->strike_size);
      i = j;
    }
  }
};

TextLayouter::TextLayouter(const FontDatabase& fonts, std::string default_family, ParseBudget* budget)
    : impl_(std::make_unique<Impl>(fonts, std::move(default_family), budget)) {}
TextLayouter::~TextLayouter() = default;

void TextLayouter::layout(TextData& text, std::vector<PlacedGlyph>* glyphs) { impl_->layout(text, glyphs); }

}  // namespace pictor
