#include "kernel/runtime/context.h"

#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/job.h"
#include "kernel/runtime/recycling.h"

#include <algorithm>

namespace quill::runtime {

namespace {

// Chains deeper than this are folded into one layer when extended.
constexpr uint32_t kMaxDepth = 8;

bool KeyLess(const ContextKey* a, const ContextKey* b) { return std::less<>()(a, b); }

}  // namespace

void Context::Layer::Resolve() {
  const Layer* parent = parent_.layer_.get();
  job_ = nullptr;
  dispatcher_ = nullptr;
  bool threads_change = false;
  for (const auto& e : entries_) {
    if (e.key == &Job::kKey) job_ = static_cast<Job*>(e.element.get());
    if (e.key == &Dispatcher::kKey) dispatcher_ = static_cast<Dispatcher*>(e.element.get());
    if (e.element->AsThreadContextElement()) threads_change = true;
  }
  if (parent) {
    if (!job_) job_ = parent->job_;
    if (!dispatcher_) dispatcher_ = parent->dispatcher_;
    depth_ = parent->depth_ + 1;
  }
  const Layer* inherited = parent ? parent->threads_ : nullptr;
  if (inherited && !threads_change) {
    // An element of this layer may still hide an inherited thread element under its key.
    for (const auto* t : inherited->thread_elements_) {
      for (const auto& e : entries_) threads_change |= e.key == t->key();
    }
  }
  if (!threads_change) {
    threads_ = inherited;
    return;
  }
  thread_elements_.clear();
  if (inherited) {
    for (const auto* t : inherited->thread_elements_) {
      const bool hidden = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == t->key(); });
      if (!hidden) thread_elements_.push_back(t);
    }
  }
  for (const auto& e : entries_) {
    if (const auto* t = e.element->AsThreadContextElement()) thread_elements_.push_back(t);
  }
  std::sort(thread_elements_.begin(), thread_elements_.end(),
            [](const ThreadContextElement* a, const ThreadContextElement* b) { return KeyLess(a->key(), b->key()); });
  threads_ = thread_elements_.empty() ? nullptr : this;
}

Context::Context(std::shared_ptr<ContextElement> element) {
  if (element) {
    Elements one;
    one.push_back(std::move(element));
    *this = Layered(Context(), std::move(one));
  }
}

Context Context::Layered(Context parent, Elements elements) {
  if (elements.empty()) return parent;
  if (parent.layer_ && parent.layer_->depth_ >= kMaxDepth) {
    // Folds the chain: this layer becomes a root holding every visible element.
    Elements merged = parent.Collect();
    for (auto& e : elements) {
      auto at = std::lower_bound(merged.begin(), merged.end(), e->key(),
                                 [](const auto& m, const ContextKey* key) { return KeyLess(m->key(), key); });
      if (at != merged.end() && (*at)->key() == e->key()) {
        *at = std::move(e);
      } else {
        merged.insert(at, std::move(e));
      }
    }
    return Layered(Context(), std::move(merged));
  }
  auto layer = std::allocate_shared<Layer>(detail::RecyclingAllocator<Layer>());
  layer->parent_ = std::move(parent);
  layer->entries_.reserve(elements.size());
  for (auto& e : elements) {
    const ContextKey* key = e->key();
    layer->entries_.push_back(Layer::Entry{key, std::move(e)});
  }
  layer->Resolve();
  return Context(std::shared_ptr<const Layer>(std::move(layer)));
}

Context::Elements Context::Collect(const ContextKey* except) const {
  Elements out;
  boost::container::small_vector<const ContextKey*, 8> seen;
  if (except) seen.push_back(except);
  const auto unseen = [&](const ContextKey* key) { return std::find(seen.begin(), seen.end(), key) == seen.end(); };
  for (const std::shared_ptr<const Layer>* owner = &layer_; *owner; owner = &(*owner)->parent_.layer_) {
    for (const auto& e : (*owner)->entries_) {
      if (unseen(e.key)) {
        out.push_back(e.element);
        seen.push_back(e.key);
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return KeyLess(a->key(), b->key()); });
  return out;
}

Context Context::operator+(const Context& other) const {
  if (other.empty()) return *this;
  if (empty()) return other;
  return Layered(*this, other.Collect());
}

Context Context::With(std::shared_ptr<ContextElement> element) const {
  if (!element) return *this;
  Elements one;
  one.push_back(std::move(element));
  return Layered(*this, std::move(one));
}

Context Context::Minus(const ContextKey* key) const {
  if (!Find(key)) return *this;
  return Layered(Context(), Collect(key));
}

ContextElement* Context::Find(const ContextKey* key) const {
  for (const Layer* layer = layer_.get(); layer; layer = layer->parent_.layer_.get()) {
    for (const auto& e : layer->entries_) {
      if (e.key == key) return e.element.get();
    }
  }
  return nullptr;
}

std::shared_ptr<ContextElement> Context::FindShared(const ContextKey* key) const {
  for (const Layer* layer = layer_.get(); layer; layer = layer->parent_.layer_.get()) {
    for (const auto& e : layer->entries_) {
      if (e.key == key) return e.element;
    }
  }
  return nullptr;
}

Job* Context::job() const { return layer_ ? layer_->job_ : nullptr; }

Dispatcher* Context::dispatcher() const { return layer_ ? layer_->dispatcher_ : nullptr; }

std::shared_ptr<Job> Context::job_ptr() const { return std::static_pointer_cast<Job>(FindShared(&Job::kKey)); }

Context::Elements Context::elements() const { return Collect(); }

std::string Context::Text() const {
  std::string out = "[";
  bool first = true;
  for (const auto& e : elements()) {
    if (!first) out += ", ";
    first = false;
    out += e->Text();
  }
  return out + "]";
}

ThreadContextScope::ThreadContextScope(const Context& context) {
  const Context::Layer* threads = context.layer_ ? context.layer_->threads_ : nullptr;
  if (!threads) return;
  held_ = context;
  saved_.reserve(threads->thread_elements_.size());
  for (const auto* e : threads->thread_elements_) saved_.push_back(e->UpdateThreadContext());
}

ThreadContextScope::~ThreadContextScope() {
  if (saved_.empty()) return;
  const auto& elements = held_.layer_->threads_->thread_elements_;
  for (size_t i = saved_.size(); i-- > 0;) elements[i]->RestoreThreadContext(std::move(saved_[i]));
}

}  // namespace quill::runtime
