#include "kernel/runtime/context.h"

#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/job.h"
#include "kernel/runtime/recycling.h"

#include <algorithm>

namespace quill::runtime {

Context::Context(std::shared_ptr<ContextElement> element) {
  if (element) {
    Elements one;
    one.push_back(std::move(element));
    *this = FromElements(std::move(one));
  }
}

Context Context::FromElements(Elements elements) {
  Context result;
  if (elements.empty()) return result;
  auto impl = std::allocate_shared<Impl>(detail::RecyclingAllocator<Impl>());
  impl->elements = std::move(elements);
  for (const auto& e : impl->elements) {
    if (e->key() == &Job::kKey) impl->job = static_cast<Job*>(e.get());
    if (e->key() == &Dispatcher::kKey) impl->dispatcher = static_cast<Dispatcher*>(e.get());
    if (const auto* thread = e->AsThreadContextElement()) {
      impl->thread_elements.push_back(std::shared_ptr<const ThreadContextElement>(e, thread));
    }
  }
  result.impl_ = std::move(impl);
  return result;
}

Context Context::operator+(const Context& other) const {
  if (other.empty()) return *this;
  if (empty()) return other;
  Elements merged;
  merged.reserve(impl_->elements.size() + other.impl_->elements.size());
  auto a = impl_->elements.begin();
  auto b = other.impl_->elements.begin();
  const auto a_end = impl_->elements.end();
  const auto b_end = other.impl_->elements.end();
  while (a != a_end || b != b_end) {
    if (b == b_end || (a != a_end && std::less<>()((*a)->key(), (*b)->key()))) {
      merged.push_back(*a++);
    } else if (a == a_end || std::less<>()((*b)->key(), (*a)->key())) {
      merged.push_back(*b++);
    } else {
      merged.push_back(*b++);
      ++a;
    }
  }
  return FromElements(std::move(merged));
}

Context Context::With(std::shared_ptr<ContextElement> element) const {
  if (!element) return *this;
  Elements elements;
  const auto& current = this->elements();
  elements.reserve(current.size() + 1);
  const ContextKey* key = element->key();
  bool placed = false;
  for (const auto& e : current) {
    if (!placed && !std::less<>()(e->key(), key)) {
      elements.push_back(std::move(element));
      placed = true;
      if (e->key() == key) continue;
    }
    elements.push_back(e);
  }
  if (!placed) elements.push_back(std::move(element));
  return FromElements(std::move(elements));
}

Context Context::Minus(const ContextKey* key) const {
  if (!Find(key)) return *this;
  Elements rest;
  for (const auto& e : impl_->elements) {
    if (e->key() != key) rest.push_back(e);
  }
  return FromElements(std::move(rest));
}

const std::shared_ptr<ContextElement>* Context::Find(const ContextKey* key) const {
  if (!impl_) return nullptr;
  for (const auto& e : impl_->elements) {
    if (e->key() == key) return &e;
  }
  return nullptr;
}

std::shared_ptr<Job> Context::job_ptr() const {
  const auto* found = Find(&Job::kKey);
  return found ? std::static_pointer_cast<Job>(*found) : nullptr;
}

const Context::Elements& Context::elements() const {
  static const Elements kNone;
  return impl_ ? impl_->elements : kNone;
}

const Context::ThreadElements& Context::thread_elements() const {
  static const ThreadElements kNone;
  return impl_ ? impl_->thread_elements : kNone;
}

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
  const auto& elements = context.thread_elements();
  if (elements.empty()) return;
  saved_.reserve(elements.size());
  for (const auto& e : elements) saved_.emplace_back(e, e->UpdateThreadContext());
}

ThreadContextScope::~ThreadContextScope() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) it->first->RestoreThreadContext(std::move(it->second));
}

}  // namespace quill::runtime
