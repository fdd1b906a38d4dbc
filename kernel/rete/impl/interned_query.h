#pragma once
// InternedQuery: a query that the network shares between all observers, keyed by a name and further
// values; the inner query takes no part in equality.

#include "kernel/rete/query.h"

#include <vector>

namespace quill::kernel::rete::impl {

class InternedQuery final : public QueryBase {
 public:
  InternedQuery(std::vector<AnyValue> key, QueryPtr inner) : key_(std::move(key)), inner_(std::move(inner)) {}

  const std::vector<AnyValue>& key() const { return key_; }
  const QueryPtr& inner() const { return inner_; }
  ProducerPtr producerImpl(const QueryScopePtr& scope) const override { return inner_->producerImpl(scope); }
  bool Equals(const QueryBase& other) const override {
    const auto* o = dynamic_cast<const InternedQuery*>(&other);
    return o && o->key_ == key_;
  }
  // The list hash of the key, plus 1.
  int32_t Hash() const override {
    uint32_t h = 1;
    for (const AnyValue& v : key_) h = 31 * h + static_cast<uint32_t>(v.Hash());
    return static_cast<int32_t>(h + 1);
  }
  // "InternedQuery([name, ..], <inner>)"
  std::string Text() const override {
    std::string out = "InternedQuery([";
    for (size_t i = 0; i < key_.size(); ++i) {
      if (i) out += ", ";
      out += key_[i].Text();
    }
    return out + "], " + inner_->Text() + ")";
  }

 private:
  std::vector<AnyValue> key_;
  QueryPtr inner_;
};

}  // namespace quill::kernel::rete::impl
