#include "pictor/src/reader.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "pictor/ffi/wire.hpp"
#include "pictor/src/decode.hpp"
#include "pictor/src/entities.hpp"
#include "pictor/src/path_data.hpp"
#include "pictor/src/styles.hpp"
#include "pictor/src/text.hpp"
#include "pictor/src/units.hpp"

namespace pictor {
namespace {

using Kind = Node::Kind;

struct State {
  Transform transform;
  LengthContext lengths;
};

bool is_shape(std::string_view tag);

// What a switch may choose: the elements this reader draws (foreignObject, for one, it does not).
bool is_drawn(std::string_view tag) {
  return is_shape(tag) || tag == "g" || tag == "a" || tag == "switch" || tag == "svg" || tag == "use" ||
         tag == "image" || tag == "text";
}

// Whether a switch's requiredFeatures may name the feature and the child still be chosen: the
// features of static drawing, as renderers of that kind answer them.
bool is_supported_feature(std::string_view feature) {
  static const std::unordered_set<std::string_view> names = {
      "SVG",   "SVG-static", "Structure", "BasicStructure", "ContainerAttribute", "ConditionalProcessing",
      "Image", "Style",      "Shape",     "BasicText",      "BasicPaintAttribute", "OpacityAttribute",
      "BasicGraphicsAttribute", "Marker", "Gradient", "Pattern", "Mask", "Filter", "BasicFilter", "View"};
  constexpr std::string_view prefix = "http://www.w3.org/TR/SVG11/feature#";
  if (feature == "org.w3c.svg.static") return true;
  return feature.substr(0, prefix.size()) == prefix && names.count(feature.substr(prefix.size()));
}

bool is_shape(std::string_view tag) {
  return tag == "rect" || tag == "circle" || tag == "ellipse" || tag == "line" || tag == "polyline" ||
         tag == "polygon" || tag == "path";
}

std::string_view attribute_or(const Element& e, std::string_view name, std::string_view fallback) {
  auto* v = e.find(name);
  return v ? std::string_view(*v) : fallback;
}

double opacity_value(const std::string* v) {
  if (!v) return 1;
  std::string_view s = trim(*v);
  TextScanner sc(s);
  auto n = sc.number();
  if (!n) return 1;
  double x = *n;
  if (sc.consume('%')) x /= 100;
  return std::clamp(x, 0.0, 1.0);
}

void unite(Box& into, const Box& b, bool& first) {
  if (first) {
    into = b;
    first = false;
    return;
  }
  into.left = std::min(into.left, b.left);
  into.top = std::min(into.top, b.top);
  into.right = std::max(into.right, b.right);
  into.bottom = std::max(into.bottom, b.bottom);
}

// The box that a node paints into its parent's layer.
const Box& layer_of(const Node& n) { return n.kind == Kind::Group ? n.layer : n.kind == Kind::Image ? n.object : n.stroke; }

class Converter {
  // One level of the conversion's recursion: an element inside another, or a reference followed
  // (clip path, mask, pattern, marker, filter image, text of a copied server). Elements and
  // references share the nesting limit, so that no chain of either can exhaust the stack.
  class Level {
   public:
    explicit Level(Converter& c) : c_(c) {
      if (c_.levels_ >= c_.budget_.nesting_left) nested_too_deep();
      ++c_.levels_;
    }
    ~Level() { --c_.levels_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Converter& c_;
  };

  // Content converted again for a further user: a clip path, mask, pattern or filter input in a
  // further user space, a marker at a further vertex. Copies multiply with the references to them,
  // so what they build is paid for as it is built: their nodes and the geometry in them. The first
  // conversion of an element grows with the document alone.
  class Copy {
   public:
    Copy(Converter& c, bool active) : c_(c), active_(active) {
      if (active_) ++c_.copying_;
    }
    ~Copy() {
      if (active_) --c_.copying_;
    }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

   private:
    Converter& c_;
    bool active_;
  };

  void built(size_t units) {
    if (copying_) budget_.spend(units);
  }

  std::unique_ptr<Node> new_node() {
    built(sizeof(Node));
    return std::make_unique<Node>();
  }

 public:
  Converter(const ElementTree& tree, const ReaderSettings& settings, ParseBudget& budget, int image_depth)
      : tree_(tree), settings_(settings), budget_(budget), image_depth_(image_depth) {}

  std::shared_ptr<Tree> run() {
    const Element& svg = *tree_.root;
    auto out = std::make_shared<Tree>();
    out_ = out.get();
    State st;
    st.lengths.dpi = settings_.dpi;
    st.lengths.font_size = font_size(svg);
    st.lengths.viewport_width = settings_.default_width;
    st.lengths.viewport_height = settings_.default_height;
    auto vb = view_box(svg);
    auto size = document_size(svg, vb, st.lengths);
    if (!size) throw ReadError(ReadError::Kind::InvalidSize, "SVG has an invalid size");
    out->width = static_cast<float>(size->first);
    out->height = static_cast<float>(size->second);
    if (vb) {
      st.transform = view_box_transform(*vb, parse_aspect_ratio(attribute_or(svg, "preserveAspectRatio", "")),
                                        size->first, size->second);
      st.lengths.viewport_width = vb->width;
      st.lengths.viewport_height = vb->height;
    } else {
      st.lengths.viewport_width = size->first;
      st.lengths.viewport_height = size->second;
    }
    root_state_ = st;
    root_state_.transform = Transform();
    // The root element's own opacity, clip path, mask and filter apply to the whole picture.
    if (set_up_group(out->root, svg, st)) convert_children(svg, out->root, st);
    finish_group(out->root);
    return out;
  }

 private:
  // ---- sizes and lengths --------------------------------------------------------------------

  // A size that a 32-bit float holds: positive, finite and not rounded to 0 or infinity.
  static bool representable(double v) {
    return v > 0 && v <= std::numeric_limits<float>::max() && static_cast<float>(v) > 0;
  }

  std::optional<ViewBox> view_box(const Element& e) {
    auto* v = e.find("viewBox");
    return v ? parse_view_box(*v) : std::nullopt;
  }

  // The relative size keywords: a step of 1.2 from the parent's size.
  static std::optional<double> font_size_keyword(std::string_view v, double parent) {
    if (v == "smaller") return parent / 1.2;
    if (v == "larger") return parent * 1.2;
    return std::nullopt;
  }

  // Font sizes resolve from the root down, relative sizes multiplying their parent's. Past 16
  // ancestors each element's is recorded as it is found, so that no later search passes it again.
  double font_size(const Element& e) {
    constexpr size_t kPlainDepth = 16;
    const Element* chain[kPlainDepth];
    size_t depth = 0;
    const Element* cur = &e;
    for (; cur && depth < kPlainDepth; cur = cur->parent) chain[depth++] = cur;
    double size = cur ? deep_font_size(*cur) : settings_.default_font_size;
    while (depth > 0) size = own_font_size(*chain[--depth], size);
    return size;
  }

  double deep_font_size(const Element& e) {
    std::vector<const Element*> unknown;
    double size = settings_.default_font_size;
    for (const Element* cur = &e; cur; cur = cur->parent) {
      if (auto known = font_sizes_.find(cur); known != font_sizes_.end()) {
        size = known->second;
        break;
      }
      unknown.push_back(cur);
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
      size = own_font_size(**it, size);
      font_sizes_.emplace(*it, size);
    }
    return size;
  }

  double own_font_size(const Element& e, double parent) {
    auto* v = e.find("font-size");
    if (!v) return parent;
    if (auto keyword = font_size_keyword(trim(*v), parent)) return *keyword;
    auto l = parse_length(*v);
    if (!l) return parent;
    if (l->unit == Unit::Percent) return parent * l->number / 100;
    LengthContext ctx;
    ctx.dpi = settings_.dpi;
    ctx.font_size = parent;
    return to_user(*l, Axis::X, ctx);
  }

  std::optional<std::pair<double, double>> document_size(const Element& svg, const std::optional<ViewBox>& vb,
                                                         const LengthContext& ctx) {
    Length full{100, Unit::Percent};
    Length w = full, h = full;
    if (auto* v = svg.find("width")) w = parse_length(*v).value_or(full);
    if (auto* v = svg.find("height")) h = parse_length(*v).value_or(full);
    double width, height;
    auto resolve = [&](const Length& l, double from_view_box, double fallback) {
      if (l.unit == Unit::Percent) return (vb ? from_view_box : fallback) * l.number / 100;
      return to_user(l, Axis::X, ctx);
    };
    width = resolve(w, vb ? vb->width : 0, settings_.default_width);
    height = resolve(h, vb ? vb->height : 0, settings_.default_height);
    // With one side given and a view box, the other keeps the view box's aspect.
    if (vb && svg.find("width") && !svg.find("height") && w.unit != Unit::Percent) height = width * vb->height / vb->width;
    if (vb && svg.find("height") && !svg.find("width") && h.unit != Unit::Percent) width = height * vb->width / vb->height;
    if (!representable(width) || !representable(height)) return std::nullopt;
    if (vb && (!representable(vb->width) || !representable(vb->height))) return std::nullopt;
    return std::pair{width, height};
  }

  double length(const Element& e, std::string_view name, Axis axis, const State& st, double fallback = 0) {
    auto* v = e.find(name);
    if (!v) return fallback;
    auto l = parse_length(*v);
    if (!l) return fallback;
    LengthContext ctx = st.lengths;
    ctx.font_size = font_size(e);
    return to_user(*l, axis, ctx);
  }

  // ---- the walk -------------------------------------------------------------------------------

  void convert_children(const Element& parent, Node& group, const State& st) {
    for (auto& c : parent.children)
      if (!c->is_text()) convert(*c, group, st);
  }

  bool displayed(const Element& e) {
    auto* d = e.find("display");
    return !(d && trim(*d) == "none");
  }

  // The conditions a switch tests its children by: every required feature one of static drawing,
  // no extension required, and a system language the user has. Language tags compare without
  // regard to case.
  bool passes_conditions(const Element& e) {
    if (auto* features = e.find("requiredFeatures")) {
      for (std::string_view feature : words(*features))
        if (!is_supported_feature(feature)) return false;
    }
    if (auto* extensions = e.find("requiredExtensions"); extensions && !words(*extensions).empty()) return false;
    if (auto* langs = e.find("systemLanguage")) {
      std::string_view list = *langs;
      bool any = false;
      size_t start = 0;
      while (start <= list.size() && !any) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view lang = trim(list.substr(start, comma - start));
        for (auto& user : settings_.languages) {
          std::string_view u = user;
          if (same_letters(lang, u)) any = true;
          else if (u.size() > lang.size() && same_letters(u.substr(0, lang.size()), lang) && u[lang.size()] == '-') any = true;
          else if (lang.size() > u.size() && same_letters(lang.substr(0, u.size()), u) && lang[u.size()] == '-') any = true;
        }
        start = comma + 1;
      }
      if (!any) return false;
    }
    return true;
  }

  static bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  static std::vector<std::string_view> words(std::string_view list) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < list.size()) {
      size_t start = list.find_first_not_of(" \t\r\n", i);
      if (start == std::string_view::npos) break;
      size_t end = list.find_first_of(" \t\r\n", start);
      if (end == std::string_view::npos) end = list.size();
      out.push_back(list.substr(start, end - start));
      i = end;
    }
    return out;
  }

  // The element's own transform on top of the current one; nullopt when it cannot be drawn.
  std::optional<State> with_transform(const Element& e, const State& st) {
    State next = st;
    if (auto* t = e.find("transform")) {
      auto parsed = parse_transform(*t);
      if (parsed) {
        if (!parsed->is_invertible()) return std::nullopt;
        next.transform = st.transform * *parsed;
      }
    }
    return next;
  }

  void convert(const Element& e, Node& parent, const State& st) {
    if (!displayed(e)) return;
    Level level(*this);
    const std::string& tag = e.tag;
    if (tag == "g" || tag == "a" || tag == "switch") {
      auto next = with_transform(e, st);
      if (!next) return;
      auto group = make_group(e, *next, true);
      if (!group) return;
      if (tag == "switch") {
        for (auto& c : e.children) {
          if (c->is_text() || !is_drawn(c->tag) || !passes_conditions(*c)) continue;
          convert(*c, *group, *next);
          break;
        }
      } else {
        convert_children(e, *group, *next);
      }
      add_group(parent, std::move(group));
    } else if (tag == "svg") {
      nested_svg(e, e, parent, st, nullptr);
    } else if (tag == "use") {
      use(e, parent, st);
    } else if (is_shape(tag)) {
      shape(e, parent, st);
    } else if (tag == "image") {
      image(e, parent, st);
    } else if (tag == "text") {
      text(e, parent, st);
    }
  }

  // A group for the element; nullopt when a reference it needs is broken so that it is not drawn.
  std::unique_ptr<Node> make_group(const Element& e, const State& st, bool keep_id) {
    auto g = new_node();
    if (keep_id) g->id = std::string(e.id());
    if (!set_up_group(*g, e, st)) return nullptr;
    return g;
  }

  // The group's own properties; false when a reference it needs is broken so that it is not drawn.
  // Clip path and mask wait until the group's content is known: their units may be its box.
  bool set_up_group(Node& group, const Element& e, const State& st) {
    Node* g = &group;
    g->kind = Kind::Group;
    g->transform = st.transform;
    g->opacity = static_cast<float>(opacity_value(e.find("opacity")));
    g->blend_mode = blend_mode(e);
    g->isolate = isolated(e);
    auto set = [&](const char* name) {
      auto* v = e.find(name);
      return v && trim(*v) != "none";
    };
    if (set("clip-path") || set("mask")) waiting_references_.insert_or_assign(g, std::pair<const Element*, State>{&e, st});
    if (auto* filter = e.find("filter"); filter && trim(*filter) != "none") {
      g->has_filter = true;
      if (reference_id(*filter).empty()) {  // filter functions: no element, no region of their own
        g->filter_functions = std::string(trim(*filter));
        return true;
      }
      // A list of references applies each filter to the result of the one before.
      auto entries = filter_list(*filter);
      bool chain = entries.size() > 1 && std::all_of(entries.begin(), entries.end(),
                                                     [](std::string_view entry) { return !reference_id(entry).empty(); });
      if (!chain) entries = {*filter};
      std::vector<const Element*> targets;
      for (auto entry : entries) {
        auto* target = referenced(entry, "filter");
        if (!target && chain) {  // one that cannot be found voids the whole list
          g->has_filter = false;
          return true;
        }
        if (!target) {  // a filter that cannot be found hides the element
          waiting_references_.erase(g);
          return false;
        }
        targets.push_back(target);
      }
      filters_[g] = targets.back();  // the last filter's region bounds what the chain paints
      g->filter = std::string(targets.front()->id());
      // A filter listed many times is looked at once, and its image inputs are held once.
      std::unordered_set<const Element*> applied, held;
      for (auto* target : targets) {
        if (chain) {
          budget_.spend(sizeof(std::string) + target->id().size());
          g->filter_chain.emplace_back(target->id());
        }
        if (!applied.insert(target).second) continue;
        keep_server(*target);
        const FilterUse& use = filter_use(*target);
        g->filter_paints |= use.paints;
        budget_.spend(use.images.size() * sizeof(std::shared_ptr<const Node>));
        for (auto* input : use.images)
          if (held.insert(input).second) g->filter_inputs.push_back(content_of(*input, st));
      }
      if (g->filter_paints) {
        g->filter_fill = paint_of(e, "fill", "fill-opacity", "black", st);
        g->filter_stroke = paint_of(e, "stroke", "stroke-opacity", "none", st);
      }
    }
    return true;
  }

  // What a filter takes from the element it applies to, found once for all its users: whether a
  // primitive reads the element's fill or stroke, and the elements its primitives draw as images.
  struct FilterUse {
    bool paints = false;
    std::vector<const Element*> images;  // each once
  };

  const FilterUse& filter_use(const Element& filter) {
    auto [use, fresh] = filter_uses_.try_emplace(&filter);
    if (!fresh) return use->second;
    std::unordered_set<const Element*> listed;
    for (auto& prim : filter.children) {
      for (const char* input : {"in", "in2"})
        if (auto* v = prim->find(input); v && (trim(*v) == "FillPaint" || trim(*v) == "StrokePaint")) use->second.paints = true;
      if (prim->tag == "feImage")
        if (auto* href = prim->find("href"); href && !reference_id(*href).empty())
          if (auto* image = tree_.by_id(reference_id(*href)); image && listed.insert(image).second) use->second.images.push_back(image);
    }
    return use->second;
  }

  // The entries of a filter value: each `url(...)` or `function(...)` on its own.
  static std::vector<std::string_view> filter_list(std::string_view value) {
    std::vector<std::string_view> entries;
    size_t at = 0;
    while (at < value.size()) {
      at = value.find_first_not_of(" \t\r\n", at);
      if (at == std::string_view::npos) break;
      size_t close = value.find(')', at);
      if (close == std::string_view::npos) {
        entries.push_back(value.substr(at));
        break;
      }
      entries.push_back(value.substr(at, close + 1 - at));
      at = close + 1;
    }
    return entries;
  }

  static Transform inverse(const Transform& t) {
    double det = t.a * t.d - t.b * t.c;
    return {t.d / det, -t.b / det, -t.c / det, t.a / det, (t.c * t.f - t.d * t.e) / det, (t.b * t.e - t.a * t.f) / det};
  }

  // The box of what the group holds, in the user space that `to_canvas` maps to the canvas.
  static Bounds user_box(const Node& group, const Transform& to_canvas) {
    Bounds b;
    if (!to_canvas.is_invertible()) return b;
    Transform to_user = inverse(to_canvas);
    std::vector<const Node*> pending{&group};
    while (!pending.empty()) {
      const Node& n = *pending.back();
      pending.pop_back();
      Transform t = to_user * n.transform;
      switch (n.kind) {
        case Kind::Group:
          for (auto& c : n.children) pending.push_back(c.get());
          break;
        case Kind::Path: b.add(path_bounds(n.path, t)); break;
        case Kind::Image: b.add(rect_bounds(n.x, n.y, n.width, n.height, t)); break;
        case Kind::Text:
          for (auto& shape : n.text.shapes) b.add(path_bounds(shape.outline, t));
          break;
      }
    }
    return b;
  }

  // The clip path and mask of a finished group, converted for this user: in its user space, or in
  // its box where their units say so.
  void attach_clip_and_mask(Node& g, const Element& e, const State& st) {
    std::optional<Bounds> box;
    auto object_box = [&]() -> const Bounds& {
      if (!box) box = user_box(g, st.transform);
      return *box;
    };
    // The transform of content in object box units; nullopt when the box has no area.
    auto box_units = [&]() -> std::optional<Transform> {
      const Bounds& b = object_box();
      double w = b.right - b.left, h = b.bottom - b.top;
      if (b.empty() || !(w > 0) || !(h > 0)) return std::nullopt;
      return Transform::translate(b.left, b.top) * Transform::scale(w, h);
    };
    auto nothing = [] {
      auto empty = std::make_shared<Node>();
      empty->kind = Kind::Group;
      return empty;
    };
    if (auto* clip = e.find("clip-path"); clip && trim(*clip) != "none")
      if (auto* target = referenced(*clip, "clipPath")) {
        State inner = st;
        if (auto* t = target->find("transform"))
          if (auto parsed = parse_transform(*t)) inner.transform = inner.transform * *parsed;
        if (trim(attribute_or(*target, "clipPathUnits", "")) == "objectBoundingBox") {
          auto units = box_units();
          if (units) inner.transform = inner.transform * *units;
          g.clip_path = units ? content_of(*target, inner) : nothing();
        } else {
          g.clip_path = content_of(*target, inner);
        }
      }
    if (auto* mask = e.find("mask"); mask && trim(*mask) != "none")
      if (auto* target = referenced(*mask, "mask")) {
        std::optional<Transform> units;
        bool box_region = trim(attribute_or(*target, "maskUnits", "")) != "userSpaceOnUse";
        bool box_content = trim(attribute_or(*target, "maskContentUnits", "")) == "objectBoundingBox";
        if (box_region || box_content) units = box_units();
        if ((box_region || box_content) && !units) {
          g.mask = nothing();  // a mask of no area hides the element
          g.mask_region = Box::of(rect_bounds(0, 0, 0, 0, st.transform));
          return;
        }
        double x, y, w, h;
        if (box_region) {
          auto fraction = [&](const char* name, double fallback) {
            auto* v = target->find(name);
            auto l = v ? parse_length(*v) : std::nullopt;
            if (!l) return fallback;
            return l->unit == Unit::Percent ? l->number / 100 : l->number;
          };
          x = fraction("x", -0.1), y = fraction("y", -0.1), w = fraction("width", 1.2), h = fraction("height", 1.2);
          g.mask_region = Box::of(rect_bounds(x, y, w, h, st.transform * *units));
        } else {
          State here = st;
          x = length(*target, "x", Axis::X, here, -0.1 * st.lengths.viewport_width);
          y = length(*target, "y", Axis::Y, here, -0.1 * st.lengths.viewport_height);
          w = length(*target, "width", Axis::X, here, 1.2 * st.lengths.viewport_width);
          h = length(*target, "height", Axis::Y, here, 1.2 * st.lengths.viewport_height);
          g.mask_region = Box::of(rect_bounds(x, y, w, h, st.transform));
        }
        State inner = st;
        if (box_content) inner.transform = inner.transform * *units;
        g.mask = content_of(*target, inner);
      }
  }

  bool needs_group(const Element& e) {
    auto set = [&](const char* name) {
      auto* v = e.find(name);
      return v && trim(*v) != "none";
    };
    return opacity_value(e.find("opacity")) < 1 || set("clip-path") || set("mask") || set("filter") || !blend_mode(e).empty() ||
           isolated(e);
  }

  static std::string blend_mode(const Element& e) {
    static const std::unordered_set<std::string_view> modes = {
        "multiply",   "screen",     "overlay",    "darken",     "lighten", "color-dodge", "color-burn", "hard-light",
        "soft-light", "difference", "exclusion",  "hue",        "saturation", "color",   "luminosity"};
    auto* v = e.find("mix-blend-mode");
    return v && modes.count(trim(*v)) ? std::string(trim(*v)) : std::string();
  }

  static bool isolated(const Element& e) {
    auto* v = e.find("isolation");
    return v && trim(*v) == "isolate";
  }

  const Element* referenced(std::string_view value, std::string_view tag) {
    std::string id = reference_id(value);
    if (id.empty()) return nullptr;
    auto* target = tree_.by_id(id);
    return target && target->tag == tag ? target : nullptr;
  }

  // The converted content of a clip path, mask, pattern or filter input, searched by text detection.
  // Each one is converted once per user space: however many elements refer to it from one space,
  // the work stays that of one copy, and each further space is a copy paid for as it is built.
  std::shared_ptr<const Node> content_of(const Element& e, const State& st) {
    const Transform& t = st.transform;
    ContentKey key{&e, {t.a, t.b, t.c, t.d, t.e, t.f}};
    if (auto it = contents_.find(key); it != contents_.end()) return it->second;
    if (in_progress_.count(&e)) return nullptr;  // a reference cycle
    Level level(*this);
    // Every further user space is a further copy of the content: paid for as elements, and by
    // what it builds.
    bool again = !converted_once_.insert(&e).second;
    if (again) budget_.take(element_count(e));
    Copy copy(*this, again);
    in_progress_.insert(&e);
    built(sizeof(Node));
    auto g = std::make_shared<Node>();
    g->kind = Kind::Group;
    g->transform = st.transform;
    if (e.tag == "clipPath" || e.tag == "mask" || e.tag == "pattern") {
      for (const char* link : {"clip-path", "mask"})
        if (auto* v = e.find(link); v && trim(*v) != "none")
          if (auto* t = referenced(*v, link == std::string_view("clip-path") ? "clipPath" : "mask"))
            (link == std::string_view("clip-path") ? g->clip_path : g->mask) = content_of(*t, st);
      convert_children(e, *g, st);
    } else {
      convert(e, *g, st);
    }
    finish_group(*g);
    in_progress_.erase(&e);
    contents_.emplace(key, g);
    return g;
  }

  void add_group(Node& parent, std::unique_ptr<Node> group) {
    finish_group(*group);
    // An empty group paints nothing and is dropped, unless a filter may paint from nothing.
    if (group->children.empty() && !group->has_filter) return;
    parent.children.push_back(std::move(group));
  }

  void finish_group(Node& g) {
    bool first_object = true, first_stroke = true, first_layer = true;
    for (auto& c : g.children) {
      unite(g.object, c->object, first_object);
      unite(g.stroke, c->stroke, first_stroke);
      unite(g.layer, layer_of(*c), first_layer);
    }
    if (auto it = waiting_references_.find(&g); it != waiting_references_.end()) {
      auto [element, state] = it->second;
      waiting_references_.erase(it);
      attach_clip_and_mask(g, *element, state);
    }
    if (auto it = filters_.find(&g); it != filters_.end()) {
      g.layer = filter_region(*it->second, g);
      filters_.erase(it);
    }
  }

  Box filter_region(const Element& filter, const Node& g) {
    bool user_space = attribute_or(filter, "filterUnits", "") == "userSpaceOnUse";
    auto value = [&](const char* name, double fallback) {
      auto* v = filter.find(name);
      if (!v) return std::pair<double, bool>{fallback, false};
      auto l = parse_length(*v);
      if (!l) return std::pair<double, bool>{fallback, false};
      return std::pair<double, bool>{l->unit == Unit::Percent ? l->number / 100 : l->number, true};
    };
    if (user_space) {
      State st;
      st.lengths.dpi = settings_.dpi;
      double x = length(filter, "x", Axis::X, st, -0.1), y = length(filter, "y", Axis::Y, st, -0.1);
      double w = length(filter, "width", Axis::X, st, 1.2), h = length(filter, "height", Axis::Y, st, 1.2);
      return Box::of(rect_bounds(x, y, w, h, g.transform));
    }
    auto [x, xs] = value("x", -0.1);
    auto [y, ys] = value("y", -0.1);
    auto [w, ws] = value("width", 1.2);
    auto [h, hs] = value("height", 1.2);
    (void)xs, (void)ys, (void)ws, (void)hs;
    double bw = double(g.object.right) - g.object.left, bh = double(g.object.bottom) - g.object.top;
    Bounds b;
    b.add(Point{g.object.left + x * bw, g.object.top + y * bh});
    b.add(Point{g.object.left + (x + w) * bw, g.object.top + (y + h) * bh});
    return Box::of(b);
  }

  // ---- viewports: nested svg, use and symbol ------------------------------------------------

  // Converts the children of `content` in the viewport that `placement` sets; `use` may override
  // the size.
  void nested_svg(const Element& content, const Element& placement, Node& parent, const State& st, const Element* use) {
    auto next = with_transform(placement, st);
    if (!next) return;
    double x = length(placement, "x", Axis::X, st), y = length(placement, "y", Axis::Y, st);
    double w = length(content, "width", Axis::X, st, st.lengths.viewport_width);
    double h = length(content, "height", Axis::Y, st, st.lengths.viewport_height);
    if (use) {
      if (use->find("width")) w = length(*use, "width", Axis::X, st, w);
      if (use->find("height")) h = length(*use, "height", Axis::Y, st, h);
    }
    if (!(w > 0) || !(h > 0)) return;
    State inner = *next;
    inner.transform = next->transform * Transform::translate(x, y);
    if (auto vb = view_box(content)) {
      inner.transform =
          inner.transform * view_box_transform(*vb, parse_aspect_ratio(attribute_or(content, "preserveAspectRatio", "")), w, h);
      inner.lengths.viewport_width = vb->width;
      inner.lengths.viewport_height = vb->height;
    } else {
      inner.lengths.viewport_width = w;
      inner.lengths.viewport_height = h;
    }
    auto group = make_group(content, inner, &content == &placement);
    if (!group) return;
    convert_children(content, *group, inner);
    add_viewport(parent, std::move(group), content, w, h, next->transform * Transform::translate(x, y));
  }

  // A nested svg shows only what lies in its viewport (0 0 w h under `placement`), unless its
  // overflow is visible. The cut is made by a group of its own, so that the element's
  // own clip path stays its own.
  void add_viewport(Node& parent, std::unique_ptr<Node> group, const Element& e, double w, double h, const Transform& placement) {
    std::string_view overflow = trim(attribute_or(e, "overflow", "hidden"));
    if (overflow == "visible" || overflow == "auto") return add_group(parent, std::move(group));
    auto viewport = new_node();
    viewport->kind = Kind::Group;
    viewport->transform = parent.transform;
    add_group(*viewport, std::move(group));
    if (viewport->children.empty()) return;
    viewport->clip_path = viewport_clip(w, h, placement);
    add_group(parent, std::move(viewport));
  }

  void use(const Element& e, Node& parent, const State& st) {
    if (e.children.empty()) return;
    const Element& target = *e.children.front();
    if (!displayed(target)) return;
    auto next = with_transform(e, st);
    if (!next) return;
    double x = length(e, "x", Axis::X, st), y = length(e, "y", Axis::Y, st);
    next->transform = next->transform * Transform::translate(x, y);
    auto group = make_group(e, *next, true);
    if (!group) return;
    if (target.tag == "symbol") {
      double w = length(e, "width", Axis::X, st, st.lengths.viewport_width);
      double h = length(e, "height", Axis::Y, st, st.lengths.viewport_height);
      State inner = *next;
      if (auto t = with_transform(target, inner)) inner = *t;
      if (auto vb = view_box(target)) {
        double sx = length(target, "x", Axis::X, st), sy = length(target, "y", Axis::Y, st);
        inner.transform = inner.transform * Transform::translate(sx, sy) *
                          view_box_transform(*vb, parse_aspect_ratio(attribute_or(target, "preserveAspectRatio", "")), w, h);
        inner.lengths.viewport_width = vb->width;
        inner.lengths.viewport_height = vb->height;
      }
      auto symbol = make_group(target, inner, false);
      if (symbol) {
        convert_children(target, *symbol, inner);
        add_group(*group, std::move(symbol));
      }
    } else if (target.tag == "svg") {
      State placed = *next;
      nested_svg(target, target, *group, placed, &e);
    } else {
      convert(target, *group, *next);
    }
    add_group(parent, std::move(group));
  }

  // ---- shapes ---------------------------------------------------------------------------------

  // With `measured`, path data read afresh is measured under the state's transform as it is read.
  std::optional<Path> shape_path(const Element& e, const State& st, std::optional<Bounds>* measured = nullptr) {
    const std::string& tag = e.tag;
    if (tag == "path") {
      auto* d = e.find("d");
      if (!d) return std::nullopt;
      if (measured && !copying_) {
        PathBounds bounds(st.transform);
        Path path = parse_path_data(*d, &bounds);
        *measured = bounds.bounds();
        return path;
      }
      return copied_path(e, [&] { return parse_path_data(*d); });
    }
    if (tag == "rect") {
      double x = length(e, "x", Axis::X, st), y = length(e, "y", Axis::Y, st);
      double w = length(e, "width", Axis::X, st), h = length(e, "height", Axis::Y, st);
      if (!(w > 0) || !(h > 0)) return std::nullopt;
      auto radius = [&](const char* name, Axis axis) -> std::optional<double> {
        auto* v = e.find(name);
        if (!v || trim(*v) == "auto") return std::nullopt;
        auto l = parse_length(*v);
        if (!l) return std::nullopt;
        double r = length(e, name, axis, st);
        return r < 0 ? std::nullopt : std::optional<double>(r);
      };
      auto rx = radius("rx", Axis::X), ry = radius("ry", Axis::Y);
      if (!rx) rx = ry;
      if (!ry) ry = rx;
      return rect_path(x, y, w, h, std::min(rx.value_or(0), w / 2), std::min(ry.value_or(0), h / 2));
    }
    if (tag == "circle") {
      double r = length(e, "r", Axis::Diagonal, st);
      if (!(r > 0)) return std::nullopt;
      return ellipse_path(length(e, "cx", Axis::X, st), length(e, "cy", Axis::Y, st), r, r);
    }
    if (tag == "ellipse") {
      std::optional<double> rx, ry;
      if (auto* v = e.find("rx"); v && trim(*v) != "auto") rx = length(e, "rx", Axis::X, st);
      if (auto* v = e.find("ry"); v && trim(*v) != "auto") ry = length(e, "ry", Axis::Y, st);
      if (!rx) rx = ry;
      if (!ry) ry = rx;
      if (!rx || !(*rx > 0) || !(*ry > 0)) return std::nullopt;
      return ellipse_path(length(e, "cx", Axis::X, st), length(e, "cy", Axis::Y, st), *rx, *ry);
    }
    if (tag == "line") {
      Path p;
      p.move_to({length(e, "x1", Axis::X, st), length(e, "y1", Axis::Y, st)});
      p.line_to({length(e, "x2", Axis::X, st), length(e, "y2", Axis::Y, st)});
      return p;
    }
    if (tag == "polyline" || tag == "polygon") {
      auto* pts = e.find("points");
      if (!pts) return std::nullopt;
      return copied_path(e, [&] { return points_path(*pts, tag == "polygon"); });
    }
    return std::nullopt;
  }

  // What a path keeps: a byte of kind per segment and its points.
  static size_t bytes_of(const Path& path) { return path.segments.size() + path.segments.points() * sizeof(Point); }

  // The path of a path, polyline or polygon, whose text the content's copies read once.
  template <class Read>
  Path copied_path(const Element& e, Read read) {
    if (!copying_) return read();
    auto [kept, fresh] = copied_paths_.try_emplace(&e);
    if (fresh) {
      kept->second = read();
      budget_.spend(bytes_of(kept->second));
    }
    return kept->second;
  }

  std::optional<PaintUse> paint_of(const Element& e, const char* name, const char* opacity_name, const char* fallback,
                                   const State& st) {
    auto* v = property(e, name, true);
    std::optional<PaintValue> paint = parse_paint(v ? std::string_view(*v) : std::string_view(fallback));
    if (!paint) paint = parse_paint(fallback);
    PaintUse use;
    use.opacity = static_cast<float>(opacity_value(property(e, opacity_name, true)));
    if (paint->kind == PaintValue::Kind::None) return std::nullopt;
    if (paint->kind == PaintValue::Kind::CurrentColor) {
      auto* c = property(e, "color", true);
      paint->kind = PaintValue::Kind::Color;
      paint->color = (c ? parse_color(*c) : std::nullopt).value_or(Color{});
    }
    if (paint->kind == PaintValue::Kind::Reference && paint->has_fallback && paint->fallback_kind == PaintValue::Kind::CurrentColor) {
      auto* c = property(e, "color", true);
      paint->fallback_kind = PaintValue::Kind::Color;
      paint->fallback_color = (c ? parse_color(*c) : std::nullopt).value_or(Color{});
    }
    if (paint->kind == PaintValue::Kind::Reference) {
      auto* target = tree_.by_id(paint->reference);
      bool server = target && (target->tag == "linearGradient" || target->tag == "radialGradient" || target->tag == "pattern");
      if (server) keep_server(*target);
      if (!server) {
        if (!paint->has_fallback || paint->fallback_kind == PaintValue::Kind::None) return std::nullopt;
        paint->kind = PaintValue::Kind::Color;
        paint->color = paint->fallback_color;
      } else if (target->tag == "pattern") {
        use.pattern = content_of(pattern_content(*target), st);
      }
    }
    if (paint->kind == PaintValue::Kind::Color) use.opacity *= static_cast<float>(paint->color.a);
    use.paint = std::move(*paint);
    return use;
  }

  // A pattern without children takes its content from the pattern it links to.
  const Element& pattern_content(const Element& pattern) {
    const Element* cur = &pattern;
    for (int i = 0; i < 16; ++i) {
      bool has_children = false;
      for (auto& c : cur->children)
        if (!c->is_text()) has_children = true;
      if (has_children) return *cur;
      auto* href = cur->find("href");
      const Element* next = href ? tree_.by_id(reference_id(*href)) : nullptr;
      if (!next || next->tag != "pattern") break;
      cur = next;
    }
    return *cur;
  }

  StrokeStyle stroke_style(const Element& e, const State& st) {
    StrokeStyle s;
    auto lookup = [&](const char* name) { return property(e, name, true); };
    if (auto* v = lookup("stroke-width")) {
      if (auto l = parse_length(*v)) {
        LengthContext ctx = st.lengths;
        ctx.font_size = font_size(e);
        s.width = to_user(*l, Axis::Diagonal, ctx);
      }
    }
    if (auto* v = lookup("stroke-linejoin")) {
      std::string_view j = trim(*v);
      if (j == "round") s.join = LineJoin::Round;
      else if (j == "bevel") s.join = LineJoin::Bevel;
      else if (j == "miter-clip") s.join = LineJoin::MiterClip;
      else if (j == "arcs") s.join = LineJoin::Arcs;
    }
    if (auto* v = lookup("stroke-linecap")) {
      std::string_view c = trim(*v);
      if (c == "round") s.cap = LineCap::Round;
      else if (c == "square") s.cap = LineCap::Square;
    }
    if (auto* v = lookup("stroke-miterlimit"))
      if (auto n = parse_number(*v); n && *n >= 1) s.miter_limit = *n;
    if (auto* v = lookup("stroke-dasharray"); v && trim(*v) != "none") {
      LengthContext ctx = st.lengths;
      ctx.font_size = font_size(e);
      double total = 0;
      bool ok = true;
      for (auto& l : parse_length_list(*v)) {
        double d = to_user(l, Axis::Diagonal, ctx);
        if (d < 0) ok = false;
        total += d;
        s.dashes.push_back(d);
      }
      if (!ok || !(total > 0)) s.dashes.clear();
    }
    if (auto* v = lookup("stroke-dashoffset"))
      if (auto l = parse_length(*v)) s.dash_offset = to_user(*l, Axis::Diagonal, st.lengths);
    if (auto* v = lookup("paint-order")) s.stroke_first = stroke_before_fill(*v);
    return s;
  }

  // paint-order lists some of fill, stroke and markers, each once; the ones left out follow in that
  // order. Anything else is `normal`.
  static bool stroke_before_fill(std::string_view value) {
    std::vector<std::string_view> listed;
    for (size_t at = 0; at < value.size();) {
      size_t end = value.find_first_of(" \t\r\n", at);
      if (end == std::string_view::npos) end = value.size();
      if (end > at) listed.push_back(value.substr(at, end - at));
      at = end + 1;
    }
    auto position = [&](std::string_view name) { return std::find(listed.begin(), listed.end(), name); };
    for (auto& name : listed)
      if ((name != "fill" && name != "stroke" && name != "markers") || std::count(listed.begin(), listed.end(), name) > 1)
        return false;
    if (listed.empty() || listed.size() > 3) return false;
    if (position("stroke") == listed.end()) return false;  // fill comes first whenever it is listed or left out
    return position("fill") == listed.end() || position("stroke") < position("fill");
  }

  // The element's rendering hint among `names` (numbered from 1); `auto` and anything unknown take
  // the engine's default.
  uint8_t rendering(const Element& e, const char* property_name, std::initializer_list<const char*> names, uint8_t fallback) {
    auto* v = property(e, property_name, true);
    if (!v) return fallback;
    uint8_t n = 1;
    for (const char* name : names) {
      if (trim(*v) == name) return n;
      ++n;
    }
    return fallback;
  }

  bool visible(const Element& e) {
    auto* v = property(e, "visibility", true);
    return !(v && (trim(*v) == "hidden" || trim(*v) == "collapse"));
  }

  void shape(const Element& e, Node& parent, const State& st) {
    auto next = with_transform(e, st);
    if (!next) return;
    std::optional<Bounds> measured;
    auto path = shape_path(e, *next, &measured);
    if (!path || !path->has_drawing()) return;
    if (copying_) built(bytes_of(*path));
    auto node = new_node();
    node->kind = Kind::Path;
    node->transform = next->transform;
    node->visible = visible(e);
    node->rendering = rendering(e, "shape-rendering", {"optimizeSpeed", "crispEdges", "geometricPrecision"}, settings_.shape_rendering);
    node->fill = paint_of(e, "fill", "fill-opacity", "black", *next);
    node->stroke_paint = paint_of(e, "stroke", "stroke-opacity", "none", *next);
    node->stroke_style = stroke_style(e, *next);
    if (!(node->stroke_style.width > 0)) node->stroke_paint.reset();
    auto rule = [&](const char* name) {
      auto* v = property(e, name, true);
      return v && trim(*v) == "evenodd";
    };
    node->even_odd = rule("fill-rule");
    node->clip_even_odd = rule("clip-rule");
    node->path = std::move(*path);
    Bounds object = measured ? *measured : path_bounds(node->path, node->transform);
    node->object = Box::of(object);
    if (node->stroke_paint) {
      Bounds stroke = stroke_bounds(node->path, node->stroke_style, node->transform, &budget_);
      stroke.add(object);
      node->stroke = Box::of(stroke);
    } else {
      node->stroke = node->object;
    }
    auto drawn_markers = markers(e, node->path, *next, node->stroke_style.width);
    place(e, parent, std::move(node), *next, std::move(drawn_markers));
  }

  // Puts a leaf into its parent, inside a group of its own when opacity, clipping, masking or a
  // filter apply to it; that group then carries the element's id.
  // Markers drawn on the leaf follow it, inside the same group.
  void place(const Element& e, Node& parent, std::unique_ptr<Node> leaf, const State& st,
             std::vector<std::unique_ptr<Node>> markers = {}) {
    Node* into = &parent;
    std::unique_ptr<Node> group;
    if (needs_group(e)) {
      group = make_group(e, st, true);
      if (!group) return;
      into = group.get();
    } else {
      leaf->id = std::string(e.id());
    }
    into->children.push_back(std::move(leaf));
    for (auto& m : markers) into->children.push_back(std::move(m));
    if (group) add_group(parent, std::move(group));
  }

  // ---- markers --------------------------------------------------------------------------------

  struct Vertex {
    Point at;
    double in_angle, out_angle;  // degrees; NaN where the path has no segment on that side
  };

  static double angle_of(Point from, Point to) { return std::atan2(to.y - from.y, to.x - from.x) * 180 / M_PI; }

  // The vertices of a path with the directions of the segments that meet there.
  static std::vector<Vertex> vertices(const Path& path) {
    std::vector<Vertex> out;
    const double none = std::nan("");
    Point current{}, start{};
    size_t subpath_first = 0;
    auto direction_to = [](Point from, const Segment& s, bool at_end) {
      Point a = from, b = s.p[0];
      if (s.kind == Segment::Kind::Cubic) {
        if (at_end) {
          a = s.p[1];
          b = s.p[2];
          if (a.x == b.x && a.y == b.y) a = s.p[0];
          if (a.x == b.x && a.y == b.y) a = from;
        } else if (from.x == b.x && from.y == b.y) {
          b = s.p[1];
          if (from.x == b.x && from.y == b.y) b = s.p[2];
        }
      }
      return angle_of(a, b);
    };
    for (auto& s : path.segments) {
      switch (s.kind) {
        case Segment::Kind::Move:
          current = start = s.p[0];
          subpath_first = out.size();
          out.push_back({current, none, none});
          break;
        case Segment::Kind::Line:
        case Segment::Kind::Cubic: {
          Point end = s.kind == Segment::Kind::Line ? s.p[0] : s.p[2];
          if (!out.empty()) out.back().out_angle = direction_to(current, s, false);
          out.push_back({end, direction_to(current, s, true), none});
          current = end;
          break;
        }
        case Segment::Kind::Close: {
          if (out.empty()) break;
          double closing = angle_of(current, start);
          if (current.x != start.x || current.y != start.y) {
            out.back().out_angle = closing;
            out.push_back({start, closing, none});
          }
          // The closing vertex and the subpath's first one are the same point, joined.
          out.back().out_angle = out[subpath_first].out_angle;
          out[subpath_first].in_angle = out.back().in_angle;
          current = start;
          break;
        }
      }
    }
    return out;
  }

  static double bisector(double in, double out) {
    if (std::isnan(in)) return std::isnan(out) ? 0 : out;
    if (std::isnan(out)) return in;
    double d = out - in;
    while (d > 180) d -= 360;
    while (d < -180) d += 360;
    return in + d / 2;
  }

  std::vector<std::unique_ptr<Node>> markers(const Element& e, const Path& path, const State& st, double stroke_width) {
    std::vector<std::unique_ptr<Node>> out;
    if (e.tag != "path" && e.tag != "line" && e.tag != "polyline" && e.tag != "polygon") return out;
    const Element* kinds[3] = {};
    const char* names[3] = {"marker-start", "marker-mid", "marker-end"};
    bool any = false;
    for (int k = 0; k < 3; ++k)
      if (auto* v = property(e, names[k], true); v && trim(*v) != "none")
        if ((kinds[k] = referenced(*v, "marker"))) any = true;
    if (!any) return out;
    auto points = vertices(path);
    auto kind_at = [&](size_t i) { return kinds[i == 0 ? 0 : i + 1 == points.size() ? 2 : 1]; };
    // Every placement is a copy of its marker's elements: all of them are counted before any is made.
    size_t copies = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      if (!kind_at(i)) continue;
      auto [counted, fresh] = marker_sizes_.try_emplace(kind_at(i), 0);
      if (fresh) counted->second = element_count(*kind_at(i));
      copies += counted->second;
    }
    budget_.take(copies);
    std::unordered_map<const Element*, SharedMarker> shared;
    for (size_t i = 0; i < points.size(); ++i) {
      const Element* m = kind_at(i);
      if (!m || in_progress_.count(m)) continue;
      auto frame = marker_frame(*m, points[i], i == 0, st, stroke_width);
      if (!frame) continue;
      auto [it, fresh] = shared.try_emplace(m);
      if (fresh) it->second = share_marker(*m, *frame, placements_of(m, points.size(), kind_at));
      if (it->second.content) place_marker(it->second, frame->viewport, out);
      else if (auto g = marker(*m, *frame)) out.push_back(std::move(g));
    }
    return out;
  }

  static size_t element_count(const Element& e) {
    size_t n = 1;
    for (auto& c : e.children)
      if (!c->is_text()) n += element_count(*c);
    return n;
  }

  // Where and how a marker is drawn at one vertex: `viewport` maps the marker's viewport to the
  // canvas, `content` its content to the viewport.
  struct MarkerFrame {
    Transform viewport, content;
    State inner;
    double width = 0, height = 0;
  };

  std::optional<MarkerFrame> marker_frame(const Element& m, const Vertex& v, bool at_start, const State& st, double stroke_width) {
    double angle = 0;
    std::string_view orient = trim(attribute_or(m, "orient", "0"));
    if (orient == "auto") angle = bisector(v.in_angle, v.out_angle);
    else if (orient == "auto-start-reverse") angle = bisector(v.in_angle, v.out_angle) + (at_start ? 180 : 0);
    else {
      TextScanner t(orient);
      if (auto n = t.number(); n && (t.at_end() || t.consume_word("deg"))) angle = *n;
    }
    MarkerFrame f;
    f.inner = st;
    f.width = length(m, "markerWidth", Axis::X, st, 3);
    f.height = length(m, "markerHeight", Axis::Y, st, 3);
    if (!(f.width > 0) || !(f.height > 0)) return std::nullopt;
    double scale = attribute_or(m, "markerUnits", "strokeWidth") == "userSpaceOnUse" ? 1 : stroke_width;
    Point ref{length(m, "refX", Axis::X, st), length(m, "refY", Axis::Y, st)};
    if (auto vb = view_box(m)) {
      f.content = view_box_transform(*vb, parse_aspect_ratio(attribute_or(m, "preserveAspectRatio", "")), f.width, f.height);
      ref = f.content.apply(ref);
      f.inner.lengths.viewport_width = vb->width;
      f.inner.lengths.viewport_height = vb->height;
    }
    f.viewport = st.transform * Transform::translate(v.at.x, v.at.y) * Transform::rotate(angle) * Transform::scale(scale, scale) *
                 Transform::translate(-ref.x, -ref.y);
    return f;
  }

  // The marker's content as drawn through `frame`.
  std::unique_ptr<Node> marker(const Element& m, const MarkerFrame& frame) {
    State inner = frame.inner;
    inner.transform = frame.viewport * frame.content;
    // The first conversion of a marker grows with the document; every further one is a copy.
    Copy copy(*this, !placed_markers_.insert(&m).second);
    auto g = new_node();
    g->kind = Kind::Group;
    g->transform = inner.transform;
    Level level(*this);
    in_progress_.insert(&m);
    convert_children(m, *g, inner);
    in_progress_.erase(&m);
    finish_group(*g);
    if (g->children.empty()) return nullptr;
    std::string_view overflow = trim(attribute_or(m, "overflow", "hidden"));
    if (overflow != "visible" && overflow != "auto") {
      built(2 * sizeof(Node));
      g->clip_path = viewport_clip(frame.width, frame.height, frame.viewport);
    }
    return g;
  }

  // A marker's content converted once for all its placements along one path, with what each
  // further placement costs: its transform, and the bytes of geometry it writes and bounds.
  struct SharedMarker {
    std::shared_ptr<const Node> content;
    size_t placement_cost = 0;
  };

  static size_t placements_of(const Element* m, size_t vertices, const auto& kind_at) {
    size_t n = 0;
    for (size_t i = 0; i < vertices; ++i) n += kind_at(i) == m;
    return n;
  }

  SharedMarker share_marker(const Element& m, const MarkerFrame& frame, size_t placements) {
    SharedMarker out;
    if (!shareable(m, true)) return out;
    MarkerFrame local = frame;
    local.viewport = Transform{};
    auto content = marker(m, local);
    if (!content) return out;
    out.placement_cost = sizeof(Transform) + drawn_bytes(*content);
    size_t further = placements - 1;
    budget_.spend(further > kMaxWork / out.placement_cost ? kMaxWork + 1 : further * out.placement_cost);
    out.content = std::move(content);
    return out;
  }

  // Whether a transform places the converted content of `e` exactly: shapes and groups whose boxes
  // follow from their geometry alone, and nothing that a search by id, a mask region, a filter
  // region or a pattern places on the canvas.
  static bool shareable(const Element& e, bool marker) {
    static const std::unordered_set<std::string_view> kinds = {"g", "a", "path", "rect", "circle", "ellipse", "line", "polyline", "polygon"};
    if (!marker && (!kinds.count(e.tag) || !e.id().empty())) return false;
    for (const char* name : {"mask", "filter"})
      if (auto* v = e.find(name); v && trim(*v) != "none") return false;
    for (const char* name : {"fill", "stroke"})
      if (auto* v = property(e, name, true); v && v->find("url(") != std::string::npos) return false;
    for (auto& c : e.children)
      if (!c->is_text() && !shareable(*c, false)) return false;
    return true;
  }

  // What writing the content once more puts out: each path's geometry with the attributes around
  // it, for every placement of what it places in turn (counted once per content).
  size_t drawn_bytes(const Node& n) {
    constexpr size_t kLeafAttributes = 256;
    auto saturating = [](size_t a, size_t b) { return a > kMaxWork || b > kMaxWork - a ? kMaxWork + 1 : a + b; };
    size_t bytes = n.kind == Kind::Path ? kLeafAttributes + bytes_of(n.path) : 0;
    if (n.placed) {
      auto [known, fresh] = drawn_bytes_.try_emplace(n.placed.get(), n.placed, 0);
      if (fresh) known->second.second = drawn_bytes(*n.placed);
      size_t each = known->second.second + sizeof(Transform);
      bytes = n.placements.size() > kMaxWork / each ? kMaxWork + 1 : n.placements.size() * each;
    }
    if (n.clip_path) bytes = saturating(bytes, drawn_bytes(*n.clip_path));
    for (auto& c : n.children) bytes = saturating(bytes, drawn_bytes(*c));
    return bytes;
  }

  // Adds a placement of shared content, to the node that holds the placements before it.
  void place_marker(const SharedMarker& shared, const Transform& at, std::vector<std::unique_ptr<Node>>& out) {
    Node* holder = !out.empty() && out.back()->placed == shared.content ? out.back().get() : nullptr;
    if (!holder) {
      out.push_back(std::make_unique<Node>());
      holder = out.back().get();
      holder->kind = Kind::Group;
      holder->placed = shared.content;
    }
    bool first_object = holder->placements.empty(), first_stroke = first_object, first_layer = first_object;
    holder->placements.push_back(at);
    Box object, stroke;
    bool empty_object = true, empty_stroke = true;
    placed_boxes(*shared.content, at, object, stroke, empty_object, empty_stroke);
    unite(holder->object, object, first_object);
    unite(holder->stroke, stroke, first_stroke);
    unite(holder->layer, stroke, first_layer);
  }

  static Box moved(const Box& b, double dx, double dy) {
    return {narrow(b.left + dx), narrow(b.top + dy), narrow(b.right + dx), narrow(b.bottom + dy)};
  }

  // The boxes of shared content drawn through `at`, as its conversion there would give them.
  void placed_boxes(const Node& n, const Transform& at, Box& object, Box& stroke, bool& first_object, bool& first_stroke) {
    for (auto& c : n.children) {
      if (c->placed) {
        for (auto& t : c->placements) placed_boxes(*c->placed, at * t, object, stroke, first_object, first_stroke);
        continue;
      }
      if (c->kind == Kind::Group) {
        placed_boxes(*c, at, object, stroke, first_object, first_stroke);
        continue;
      }
      if (at.a == 1 && at.b == 0 && at.c == 0 && at.d == 1) {
        // Moved only: the boxes the conversion found, moved along.
        unite(object, moved(c->object, at.e, at.f), first_object);
        unite(stroke, moved(c->stroke, at.e, at.f), first_stroke);
        continue;
      }
      Transform t = at * c->transform;
      Bounds geometry = path_bounds(c->path, t);
      Box leaf_object = Box::of(geometry), leaf_stroke = leaf_object;
      if (c->stroke_paint) {
        Bounds b = stroke_bounds(c->path, c->stroke_style, t, &budget_);
        b.add(geometry);
        leaf_stroke = Box::of(b);
      }
      unite(object, leaf_object, first_object);
      unite(stroke, leaf_stroke, first_stroke);
    }
  }

  // What a marker draws outside its viewport is cut off unless its overflow is visible.
  static std::shared_ptr<Node> viewport_clip(double w, double h, const Transform& t) {
    auto rect = std::make_unique<Node>();
    rect->kind = Kind::Path;
    rect->transform = t;
    rect->path = rect_path(0, 0, w, h, 0, 0);
    rect->object = rect->stroke = Box::of(path_bounds(rect->path, t));
    rect->fill = PaintUse{};
    rect->fill->paint.kind = PaintValue::Kind::Color;
    auto clip = std::make_shared<Node>();
    clip->kind = Kind::Group;
    clip->object = clip->stroke = clip->layer = rect->object;
    clip->children.push_back(std::move(rect));
    return clip;
  }

  // ---- images ---------------------------------------------------------------------------------

  void image(const Element& e, Node& parent, const State& st) {
    auto* href = e.find("href");
    if (!href) return;
    auto data = decode_data_url(*href);  // any other reference gives no image
    if (!data) return;
    auto format = sniff_image(data->bytes, data->mime);
    if (!format) return;
    auto next = with_transform(e, st);
    if (!next) return;
    double intrinsic_w = 0, intrinsic_h = 0;
    std::shared_ptr<const Tree> embedded;
    if (*format == ImageFormat::Svg) {
      if (image_depth_ + 1 > kMaxImageDepth) return;
      // The picture nests inside this element: it gets the levels that are left.
      int depth = levels_ + 1;
      int saved = budget_.nesting_left;
      if (saved - depth < 1) return;
      budget_.nesting_left = saved - depth;
      try {
        embedded = read_svg(data->bytes, settings_, budget_, image_depth_ + 1);
      } catch (const ReadError& err) {
        budget_.nesting_left = saved;
        if (err.kind() == ReadError::Kind::ElementsLimit || err.kind() == ReadError::Kind::WorkLimit) throw;
        return;
      }
      budget_.nesting_left = saved;
      intrinsic_w = embedded->width;
      intrinsic_h = embedded->height;
    } else {
      auto size = raster_size(*format, data->bytes);
      if (!size) return;
      intrinsic_w = size->width;
      intrinsic_h = size->height;
    }
    double x = length(e, "x", Axis::X, *next), y = length(e, "y", Axis::Y, *next);
    auto side = [&](const char* name, Axis axis) -> std::optional<double> {
      auto* v = e.find(name);
      if (!v || trim(*v) == "auto") return std::nullopt;
      return length(e, name, axis, *next);
    };
    auto w = side("width", Axis::X), h = side("height", Axis::Y);
    if (!w && !h) w = intrinsic_w, h = intrinsic_h;
    else if (!w) w = intrinsic_h > 0 ? *h * intrinsic_w / intrinsic_h : 0;
    else if (!h) h = intrinsic_w > 0 ? *w * intrinsic_h / intrinsic_w : 0;
    if (!(*w > 0) || !(*h > 0)) return;
    auto node = new_node();
    node->kind = Kind::Image;
    node->transform = next->transform;
    node->visible = visible(e);
    node->rendering = rendering(e, "image-rendering",
                                {"optimizeQuality", "optimizeSpeed", "smooth", "high-quality", "crisp-edges", "pixelated"},
                                settings_.image_rendering);
    node->embedded = std::move(embedded);
    node->href = *href;
    node->x = x, node->y = y, node->width = *w, node->height = *h;
    node->aspect = std::string(attribute_or(e, "preserveAspectRatio", ""));
    node->object = node->stroke = node->layer = Box::of(rect_bounds(x, y, *w, *h, next->transform));
    place(e, parent, std::move(node), *next);
  }

  // ---- text -----------------------------------------------------------------------------------

  struct TextCollect {
    TextData data;
    bool last_space = true;  // leading white space of the text is dropped
    size_t count = 0;        // characters so far
    struct Range {
      const Element* element;
      size_t from, to;
    };
    std::vector<Range> ranges;  // elements in document order with the characters they hold
  };

  static uint16_t font_weight(const std::string* v) {
    if (!v) return 400;
    std::string_view w = trim(*v);
    if (w == "bold" || w == "bolder") return 700;
    if (w == "lighter") return 300;
    if (auto n = parse_number(w); n && *n >= 1 && *n <= 1000) return static_cast<uint16_t>(*n);
    return 400;
  }

  static uint16_t font_stretch(const std::string* v) {
    if (!v) return 5;
    static const char* names[] = {"ultra-condensed", "extra-condensed", "condensed", "semi-condensed", "normal",
                                  "semi-expanded",   "expanded",        "extra-expanded", "ultra-expanded"};
    for (int i = 0; i < 9; ++i)
      if (trim(*v) == names[i]) return static_cast<uint16_t>(i + 1);
    return 5;
  }

  // Shift and decorations are not inherited but reach the descendants of the element that sets them.
  void text_run_style(const Element& e, const Element& text_element, TextRun& run, const State& st) {
    run.font_size = font_size(e);
    LengthContext ctx = st.lengths;
    ctx.font_size = run.font_size;
    if (auto* f = property(e, "font-family", true)) {
      run.font_family = *f;
      run.families = split_family_list(*f);
    }
    run.visible = visible(e);
    run.weight = font_weight(property(e, "font-weight", true));
    run.stretch = font_stretch(property(e, "font-stretch", true));
    if (auto* v = property(e, "font-style", true)) {
      if (trim(*v) == "italic") run.style = FontStyle::Italic;
      else if (trim(*v).substr(0, 7) == "oblique") run.style = FontStyle::Oblique;
    }
    if (auto* v = property(e, "font-variant", true)) run.small_caps = same_letters(trim(*v), "small-caps");
    if (auto* v = property(e, "text-anchor", true)) {
      if (trim(*v) == "middle") run.anchor = TextAnchor::Middle;
      else if (trim(*v) == "end") run.anchor = TextAnchor::End;
    }
    auto spacing = [&](const char* name) {
      auto* v = property(e, name, true);
      auto l = v ? parse_length(*v) : std::nullopt;
      return l ? to_user(*l, Axis::X, ctx) : 0.0;
    };
    if (auto* v = property(e, "dominant-baseline", true)) {
      static const std::pair<const char*, Baseline> names[] = {
          {"middle", Baseline::Middle},           {"central", Baseline::Central},
          {"hanging", Baseline::Hanging},         {"text-before-edge", Baseline::TextTop},
          {"text-top", Baseline::TextTop},        {"text-after-edge", Baseline::TextBottom},
          {"text-bottom", Baseline::TextBottom},  {"ideographic", Baseline::Ideographic},
          {"mathematical", Baseline::Mathematical}};
      for (auto& [name, value] : names)
        if (trim(*v) == name) run.baseline = value;
    }
    run.letter_spacing = spacing("letter-spacing");
    run.word_spacing = spacing("word-spacing");
    for (const Element* cur = &e; cur; cur = cur->parent) {
      if (auto* v = cur->find("baseline-shift")) {
        std::string_view b = trim(*v);
        double size = font_size(*cur);
        if (b == "sub") run.baseline_shift -= size * 0.2;
        else if (b == "super") run.baseline_shift += size * 0.4;
        else if (auto l = parse_length(b)) {
          LengthContext c = ctx;
          c.font_size = size;
          run.baseline_shift += l->unit == Unit::Percent ? size * l->number / 100 : to_user(*l, Axis::Y, c);
        }
      }
      if (auto* v = cur->find("text-decoration")) {
        std::string_view d = *v;
        run.underline |= d.find("underline") != std::string_view::npos;
        run.overline |= d.find("overline") != std::string_view::npos;
        run.line_through |= d.find("line-through") != std::string_view::npos;
      }
      if (cur == &text_element) break;
    }
    run.fill = paint_of(e, "fill", "fill-opacity", "black", st);
    run.stroke_paint = paint_of(e, "stroke", "stroke-opacity", "none", st);
    run.stroke_style = stroke_style(e, st);
    if (!(run.stroke_style.width > 0)) run.stroke_paint.reset();
  }

  // White space collapses: line breaks go, tabs become spaces, runs of spaces become one.
  // Under xml:space="preserve" each line break and tab becomes a space and nothing collapses.
  std::string collapse(std::string_view raw, TextCollect& tc, size_t& chars, const Element& holder) {
    bool preserve = false;
    for (const Element* cur = &holder; cur; cur = cur->parent)
      if (auto* v = cur->find("xml:space")) {
        preserve = trim(*v) == "preserve";
        break;
      }
    std::string out;
    chars = 0;
    for (char ch : raw) {
      if (preserve) {
        if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
        tc.last_space = ch == ' ';
        out += ch;
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++chars;
        continue;
      }
      if (ch == '\n' || ch == '\r') continue;
      if (ch == '\t') ch = ' ';
      if (ch == ' ') {
        if (tc.last_space) continue;
        tc.last_space = true;
      } else {
        tc.last_space = false;
      }
      out += ch;
      if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++chars;
    }
    return out;
  }

  void collect_runs(const Element& e, const Element& text_element, TextCollect& tc, const State& st, int depth, int path,
                    double start_offset) {
    size_t range = tc.ranges.size();
    tc.ranges.push_back({&e, tc.count, tc.count});
    for (auto& c : e.children) {
      if (c->is_text()) {
        size_t chars = 0;
        std::string collapsed = collapse(c->text, tc, chars, e);
        if (collapsed.empty()) continue;
        TextRun run;
        run.characters = std::move(collapsed);
        text_run_style(e, text_element, run, st);
        run.path = path;
        run.start_offset = start_offset;
        tc.data.runs.push_back(std::move(run));
        tc.count += chars;
      } else if ((c->tag == "tspan" || c->tag == "a") && displayed(*c) && depth < budget_.nesting_left) {
        collect_runs(*c, text_element, tc, st, depth + 1, path, start_offset);
      } else if (c->tag == "tref" && displayed(*c)) {
        // The character data of the referenced element, in the style of the tref.
        auto* href = c->find("href");
        const Element* target = href ? tree_.by_id(reference_id(*href)) : nullptr;
        if (!target) continue;
        std::string raw;
        std::vector<const Element*> stack{target};
        while (!stack.empty()) {
          const Element* cur = stack.back();
          stack.pop_back();
          if (cur->is_text()) raw += cur->text;
          for (auto it = cur->children.rbegin(); it != cur->children.rend(); ++it) stack.push_back(it->get());
        }
        size_t from = tc.count, chars = 0;
        std::string collapsed = collapse(raw, tc, chars, *c);
        if (collapsed.empty()) continue;
        TextRun run;
        run.characters = std::move(collapsed);
        text_run_style(*c, text_element, run, st);
        run.path = path;
        run.start_offset = start_offset;
        tc.data.runs.push_back(std::move(run));
        tc.count += chars;
        tc.ranges.push_back({c.get(), from, tc.count});
      } else if (c->tag == "textPath" && displayed(*c) && depth < budget_.nesting_left && path < 0) {
        auto* href = c->find("href");
        const Element* target = href ? tree_.by_id(reference_id(*href)) : nullptr;
        std::optional<Path> followed;
        if (target && is_shape(target->tag)) {
          followed = shape_path(*target, st);
          if (followed)
            if (auto* t = target->find("transform"))
              if (auto parsed = parse_transform(*t)) {
                Path moved;
                for (auto seg : followed->segments) {
                  for (auto& q : seg.p) q = parsed->apply(q);
                  moved.segments.push_back(seg);
                }
                followed = std::move(moved);
              }
        }
        if (!followed || !followed->has_drawing()) continue;  // a textPath without a path draws nothing
        double offset = 0;
        if (auto* v = c->find("startOffset"))
          if (auto l = parse_length(*v)) {
            if (l->unit == Unit::Percent) {
              double total = 0;
              for (auto& line : flatten(*followed, 0.05))
                for (size_t i = 1; i < line.points.size(); ++i)
                  total += std::hypot(line.points[i].x - line.points[i - 1].x, line.points[i].y - line.points[i - 1].y);
              offset = total * l->number / 100;
            } else {
              offset = to_user(*l, Axis::X, st.lengths);
            }
          }
        tc.data.paths.push_back(std::move(*followed));
        collect_runs(*c, text_element, tc, st, depth + 1, int(tc.data.paths.size() - 1), offset);
      }
    }
    tc.ranges[range].to = tc.count;
  }

  // The x, y, dx, dy and rotate lists of each element set its characters; inner elements win.
  void assign_positions(TextCollect& tc, const State& st) {
    size_t n = tc.count;
    auto& d = tc.data;
    d.x.assign(n, std::nullopt);
    d.y.assign(n, std::nullopt);
    d.dx.assign(n, 0);
    d.dy.assign(n, 0);
    d.rotate.assign(n, 0);
    for (auto& r : tc.ranges) {
      LengthContext ctx = st.lengths;
      ctx.font_size = font_size(*r.element);
      auto lengths = [&](const char* name, Axis axis, auto&& set) {
        if (auto* v = r.element->find(name)) {
          auto list = parse_length_list(*v);
          for (size_t i = 0; i < list.size() && r.from + i < r.to; ++i) set(r.from + i, to_user(list[i], axis, ctx));
        }
      };
      lengths("x", Axis::X, [&](size_t i, double v) { d.x[i] = v; });
      lengths("y", Axis::Y, [&](size_t i, double v) { d.y[i] = v; });
      lengths("dx", Axis::X, [&](size_t i, double v) { d.dx[i] = v; });
      lengths("dy", Axis::Y, [&](size_t i, double v) { d.dy[i] = v; });
      if (auto* v = r.element->find("rotate")) {
        auto list = parse_number_list(*v);
        if (!list.empty())
          for (size_t i = r.from; i < r.to; ++i) d.rotate[i] = i - r.from < list.size() ? list[i - r.from] : list.back();
      }
    }
  }

  void text(const Element& e, Node& parent, const State& st) {
    auto next = with_transform(e, st);
    if (!next) return;
    TextCollect tc;
    collect_runs(e, e, tc, *next, levels_, -1, 0);
    // Trailing white space of the whole text goes too, unless it is preserved.
    auto* space = e.find("xml:space");
    bool preserve = space && trim(*space) == "preserve";
    while (!preserve && !tc.data.runs.empty() && !tc.data.runs.back().characters.empty() && tc.data.runs.back().characters.back() == ' ') {
      tc.data.runs.back().characters.pop_back();
      --tc.count;
      if (tc.data.runs.back().characters.empty()) tc.data.runs.pop_back();
    }
    for (auto& r : tc.ranges) r.to = std::min(r.to, tc.count);
    if (tc.data.runs.empty()) return;
    assign_positions(tc, *next);
    if (auto* v = property(e, "direction", true)) tc.data.rtl = trim(*v) == "rtl";
    if (auto* v = e.find("textLength"))
      if (auto l = parse_length(*v)) {
        LengthContext ctx = next->lengths;
        ctx.font_size = font_size(e);
        tc.data.text_length = to_user(*l, Axis::X, ctx);
      }
    tc.data.stretch_glyphs = trim(attribute_or(e, "lengthAdjust", "")) == "spacingAndGlyphs";
    auto node = new_node();
    node->kind = Kind::Text;
    node->transform = next->transform;
    node->visible = visible(e);
    node->rendering = rendering(e, "text-rendering", {"optimizeSpeed", "optimizeLegibility", "geometricPrecision"}, settings_.text_rendering);
    node->text = std::move(tc.data);
    if (settings_.fonts) {
      if (!layouter_) layouter_ = std::make_unique<TextLayouter>(*settings_.fonts, settings_.default_font_family, &budget_);
      layouter_->layout(node->text);
    }
    Bounds object, stroke;
    for (auto& shape : node->text.shapes) {
      Bounds b = path_bounds(shape.outline, node->transform);
      object.add(b);
      stroke.add(b);
      const TextRun& run = node->text.runs[shape.run];
      if (run.stroke_paint) stroke.add(stroke_bounds(shape.outline, run.stroke_style, node->transform, &budget_));
    }
    if (object.empty()) {
      // Nothing drawn: the boxes are the point where the text starts.
      double x = node->text.x.empty() ? 0 : node->text.x.front().value_or(0);
      double y = node->text.y.empty() ? 0 : node->text.y.front().value_or(0);
      object.add(next->transform.apply({x, y}));
      stroke = object;
    }
    node->object = node->layer = Box::of(object);
    node->stroke = Box::of(stroke);
    place(e, parent, std::move(node), *next);
  }

  const ElementTree& tree_;
  const ReaderSettings& settings_;
  ParseBudget& budget_;
  int image_depth_;
  int levels_ = 0;  // of the recursion now running, see Level
  std::unordered_set<const Element*> in_progress_;
  using ContentKey = std::pair<const Element*, std::array<double, 6>>;  // an element in one user space
  std::map<ContentKey, std::shared_ptr<const Node>> contents_;
  std::unordered_set<const Element*> converted_once_;
  std::unordered_map<const Node*, std::pair<const Element*, State>> waiting_references_;
  std::unordered_map<const Element*, size_t> marker_sizes_;
  std::unordered_set<const Element*> placed_markers_;
  std::unordered_map<const Element*, double> font_sizes_;
  // What writing a shared content once more puts out, by content (kept alive for its key).
  std::unordered_map<const Node*, std::pair<std::shared_ptr<const Node>, size_t>> drawn_bytes_;
  std::unordered_map<const Element*, FilterUse> filter_uses_;
  std::unordered_map<const Element*, Path> copied_paths_;
  int copying_ = 0;  // copies being converted, see Copy
  std::unordered_map<const Node*, const Element*> filters_;  // groups waiting for their filter region
  std::unique_ptr<TextLayouter> layouter_;
  Tree* out_ = nullptr;
  State root_state_;

  // Text inside a copied server is laid out in the server's own content space, so that the writer
  // can give it as glyph paths too.
  void lay_out_copied_text(const Element& original, const Element& copy) {
    std::vector<std::pair<const Element*, const Element*>> stack{{&original, &copy}};
    while (!stack.empty()) {
      auto [from, to] = stack.back();
      stack.pop_back();
      if (from->tag == "text") {
        Level level(*this);
        auto holder = std::make_shared<Node>();
        holder->kind = Kind::Group;
        text(*from, *holder, root_state_);
        out_->server_text.emplace(to, std::move(holder));
        continue;
      }
      for (size_t i = 0; i < from->children.size() && i < to->children.size(); ++i)
        stack.push_back({from->children[i].get(), to->children[i].get()});
    }
  }

  // A copy is written without the elements around the original: it takes along the properties it
  // inherits from them, and its own `inherit` values as they resolve there.
  static void carry_context(const Element& original, Element& copy) {
    static const char* inherited[] = {
        "color",          "fill",           "fill-opacity",     "fill-rule",        "stroke",           "stroke-width",
        "stroke-opacity", "stroke-linecap", "stroke-linejoin",  "stroke-miterlimit", "stroke-dasharray", "stroke-dashoffset",
        "clip-rule",      "visibility",     "paint-order",      "font-family",      "font-style",       "font-weight",
        "font-stretch",   "font-variant",   "text-anchor",      "letter-spacing",   "word-spacing",     "direction",
        "color-interpolation", "color-interpolation-filters", "shape-rendering", "text-rendering", "image-rendering"};
    if (!original.parent) return;
    const Element& parent = *original.parent;
    for (auto& [name, value] : copy.attributes)
      if (trim(value) == "inherit")
        if (auto* v = property(parent, name, false)) value = *v;
    for (const char* name : inherited) {
      if (copy.find(name)) continue;
      // A reference would name an element the copy does not take along.
      if (auto* v = property(parent, name, true); v && v->find("url(") == std::string::npos) copy.set(name, *v);
    }
  }

  static std::unique_ptr<Element> copy_element(const Element& e, Element* parent) {
    auto c = std::make_unique<Element>();
    c->tag = e.tag;
    c->text = e.text;
    c->attributes = e.attributes;
    c->parent = parent;
    for (auto& child : e.children) c->children.push_back(copy_element(*child, c.get()));
    return c;
  }

  // Copies a paint server or filter for the writer, with the elements it links to (a work list, as
  // link chains may be as long as the document).
  void keep_server(const Element& first) {
    if (!out_) return;
    std::vector<const Element*> pending{&first};
    while (!pending.empty()) {
      const Element& e = *pending.back();
      pending.pop_back();
      std::string id(e.id());
      if (id.empty() || out_->servers.count(id)) continue;
      // Stored before its text is laid out: that text may paint with this very server.
      auto own = copy_element(e, nullptr);
      carry_context(e, *own);
      std::shared_ptr<const Element> copy = std::move(own);
      out_->servers.emplace(id, copy);
      lay_out_copied_text(e, *copy);
      std::vector<const Element*> stack{&e};
      while (!stack.empty()) {
        const Element* cur = stack.back();
        stack.pop_back();
        for (auto& [k, v] : cur->attributes) {
          std::string ref = k == "href" || v.find("url(") != std::string::npos ? reference_id(v) : std::string();
          if (ref.empty()) continue;
          // A filter's image may draw any element.
          if (auto* t = tree_.by_id(ref); t && (t->tag == "linearGradient" || t->tag == "radialGradient" ||
                                               t->tag == "pattern" || t->tag == "filter" || cur->tag == "feImage"))
            pending.push_back(t);
        }
        for (auto& c : cur->children) stack.push_back(c.get());
      }
    }
  }
};

std::string xml_failure(const pugi::xml_parse_result& r) {
  return std::string(r.description()) + " at offset " + std::to_string(r.offset);
}

}  // namespace

std::shared_ptr<const Tree> read_svg(std::span<uint8_t> bytes, const ReaderSettings& settings, ParseBudget& budget,
                                     int image_depth) {
  uint8_t* data = bytes.data();
  size_t size = bytes.size();
  GrownBytes inflated;
  if (is_gzip(data, size)) {
    // Every picture inflates into the one budget of the parse, and each byte it keeps is paid twice:
    // as the inflated copy and as text read. Nesting cannot multiply the cap, and a nested picture
    // stops inflating as soon as the budget is spent; a document's own bytes are read on to tell a
    // stream longer than the cap from one the budget cannot hold.
    size_t keep = budget.work_left / 2;
    size_t limit = image_depth > 0 ? keep : std::min(kMaxInflatedSize, budget.work_left);
    size_t length = 0;
    switch (inflate_gzip(data, size, keep, limit, inflated, length)) {
      case InflateResult::Ok: break;
      case InflateResult::Malformed:
        throw ReadError(ReadError::Kind::MalformedGzip, "provided data has a malformed GZip content");
      case InflateResult::NotKept:
        budget.spend(length);
        budget.spend(length);  // more than is left: refuses the parse
        break;
      case InflateResult::TooLarge:
        if (limit < kMaxInflatedSize) budget.spend(budget.work_left + 1);
        throw ReadError(ReadError::Kind::MalformedGzip,
                        "provided data inflates to more than " + std::to_string(kMaxInflatedSize) + " bytes");
    }
    budget.spend(inflated.size());  // the inflated copy, kept while it is read
    data = inflated.data();
    size = inflated.size();
  }
  budget.spend(size);  // reading the text
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!pictor_ffi::is_valid_utf8(text))
    throw ReadError(ReadError::Kind::NotUtf8, "provided data has not an UTF-8 encoding");
  ElementTree tree;
  {
    // The element tree keeps copies of what it needs: the text, its expansion and the XML go
    // before the tree is converted.
    auto expanded = expand_internal_entities(text);
    if (expanded) {
      data = reinterpret_cast<uint8_t*>(expanded->data());
      size = expanded->size();
      budget.spend(size);
    }
    pugi::xml_document xml;
    auto parsed = xml.load_buffer_inplace(data, size, pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (!parsed) throw ReadError(ReadError::Kind::ParsingFailed, xml_failure(parsed));
    if (!xml.document_element()) throw ReadError(ReadError::Kind::ParsingFailed, "the document has no root element");
    tree = build_element_tree(xml, settings.style_sheet, budget);
  }
  inflated.clear();
  return Converter(tree, settings, budget, image_depth).run();
}

}  // namespace pictor
