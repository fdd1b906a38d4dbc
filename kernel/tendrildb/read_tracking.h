#pragma once
// Read tracking: a Q wrapper that reports the pattern of every index query before passing it on.

#include "kernel/tendrildb/pattern.h"
#include "kernel/tendrildb/q.h"

#include <memory>

namespace tendrildb {

class ReadTrackingContext {
 public:
  virtual ~ReadTrackingContext() = default;
  virtual void witness(PatternHash pattern) = 0;
};

class ReadTrackingQueryAPI : public Q {
 public:
  ReadTrackingQueryAPI(QPtr queryAPI, std::shared_ptr<ReadTrackingContext> context)
      : queryAPI_(std::move(queryAPI)), context_(std::move(context)) {}

  void assertEntityExists(EID eid, std::optional<Attribute> attribute,
                          std::optional<Attribute> referenceAttribute) const override {
    queryAPI_->assertEntityExists(eid, attribute, referenceAttribute);
  }
  bool entitiesExist(std::span<const EID> eids) const override { return queryAPI_->entitiesExist(eids); }
  QPtr original() const override { return queryAPI_->original(); }
  QueryResult queryIndex(const IndexQuery& query) const override;

  const QPtr& queryAPI() const { return queryAPI_; }
  const std::shared_ptr<ReadTrackingContext>& readTrackingContext() const { return context_; }

 private:
  QPtr queryAPI_;
  std::shared_ptr<ReadTrackingContext> context_;
};

struct ReadTrackingFuncs {
  // Tracking does not nest: a q that is already tracked is refused.
  static QPtr withReadTrackingContext(const QPtr& q, std::shared_ptr<ReadTrackingContext> context);
};

}  // namespace tendrildb
