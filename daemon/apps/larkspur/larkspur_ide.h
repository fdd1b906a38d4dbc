#pragma once
// The IDE installations of this machine, full IDEs and thin-client frontends alike: one durable entity
// per canonical installation directory, which every reader of the product information goes through.

#include "daemon/apps/applications.h"
#include "daemon/apps/larkspur/product_info.h"
#include "daemon/entities/ids/instant.h"

#include <memory>
#include <optional>
#include <string>

namespace app::daemon::applications::larkspur {

using app::ids::InstantPtr;

class LarkspurIde;
using LarkspurIdePtr = std::shared_ptr<const LarkspurIde>;

class LarkspurIde final : public tendrildb::Entity {
 public:
  explicit LarkspurIde(tendrildb::EID eid) : eid_(eid) {}
  tendrildb::EID eid() const override { return eid_; }
  std::string Text() const override { return "LarkspurIde(" + std::to_string(eid_) + ")"; }

  std::string installDirectory() const;
  Instant lastReportedAt() const;

  class Type final : public ApplicationEntityType {
   public:
    Type();
    const tendrildb::RequiredAttr<std::string>& installDirectory;  // unique
    const tendrildb::RequiredAttr<InstantPtr>& lastReportedAt;
    quill::runtime::Task<std::vector<ApplicationCandidatePtr>> getCandidates(
        std::optional<ApplicationSelector> selector) const override;
  };
  // "app.daemon.applications.larkspur.LarkspurIde", family "larkspur".
  static const Type& type();
  static std::vector<LarkspurIdePtr> all();

  // Registers the directory under its real path, or moves the report time of the one registered there.
  // Fails with IllegalStateException when nothing exists at `directory` or it holds no product
  // information; the messages quote `directory` as given. A failed call stores nothing.
  static quill::runtime::Task<LarkspurIdePtr> createOrUpdate(std::string directory, std::optional<Instant> reportedAt = std::nullopt);
  // The first installation whose product information names exactly this build.
  static quill::runtime::Task<LarkspurIdePtr> find(std::string buildNumber);
  // The installation's product information, read anew; none when its directory is gone, in which case
  // the entity is deleted. A present directory without the file fails with IllegalStateException.
  static quill::runtime::Task<std::optional<ProductInfo>> readProductInfo(LarkspurIdePtr ide);

 private:
  tendrildb::EID eid_;
};

}  // namespace app::daemon::applications::larkspur
