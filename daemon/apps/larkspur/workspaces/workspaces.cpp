#include "daemon/apps/larkspur/workspaces/workspaces.h"

#include "kernel/tendrildb/entity_access.h"

#include <algorithm>

namespace app::daemon::applications::larkspur::workspaces {

using quill::util::serialization::StringSerializer;

std::shared_ptr<const app::ids::BoxedSerializer<ProductCode>> ProductCodeSerializer() {
  static const auto serializer = std::make_shared<app::ids::BoxedSerializer<ProductCode>>(
      quill::util::serialization::SerialDescriptor{"app.daemon.applications.larkspur.ProductCode", "CLASS"},
      [](const ProductCode& code) { return ProductInfoFuncs::encode(code); },
      [](const nlohmann::json& json) { return ProductInfoFuncs::decodeProductCode(json); });
  return serializer;
}

LarkspurWorkspaceEntity::Type::Type()
    : WorkspaceEntity::Type("app.daemon.products.larkspur.workspaces.LarkspurWorkspaceEntity.Companion",
                            tendrildb::ReifyAs<LarkspurWorkspaceEntity>()),
      root(requiredValue<std::string>("root", StringSerializer(), tendrildb::Indexing::INDEXED)),  // looked up by value
      productCodes(manyValues<ProductCodeValue>("productCodes", ProductCodeSerializer())),
      branch(optionalValue<std::string>("branch", StringSerializer())) {}

const LarkspurWorkspaceEntity::Type& LarkspurWorkspaceEntity::type() {
  static const auto* t = new Type();
  return *t;
}

std::string LarkspurWorkspaceEntity::root() const { return type().root.getValue(*this); }
std::optional<std::string> LarkspurWorkspaceEntity::branch() const { return type().branch.getValue(*this); }

std::vector<ProductCode> LarkspurWorkspaceEntity::productCodes() const {
  std::vector<ProductCode> out;
  for (const auto& code : type().productCodes.getValue(*this)) out.push_back(code->value);
  return out;
}

std::shared_ptr<const LarkspurWorkspaceEntity> LarkspurWorkspaceEntity::find(const std::string& root, const EnvironmentPtr& environment) {
  for (const auto& entity : tendrildb::EntityAttributeFuncs::entities(type().root, tendrildb::ValueCodec<std::string>::to(root))) {
    auto workspace = std::static_pointer_cast<const LarkspurWorkspaceEntity>(entity);
    if (workspace->environment()->eid() == environment->eid()) return workspace;
  }
  return nullptr;
}

namespace {

std::vector<ProductCodeValue> boxed(const std::vector<ProductCode>& codes) {
  std::vector<ProductCodeValue> out;
  for (const auto& code : codes) {
    if (std::none_of(out.begin(), out.end(), [&](const ProductCodeValue& v) { return v->value == code; })) {
      out.push_back(app::ids::BoxedValue<ProductCode>::of(code));
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<const LarkspurWorkspaceEntity> LarkspurWorkspaceEntity::upsert(const ChangeScope& scope, const std::string& root,
                                                                               const std::string& title, const EnvironmentPtr& environment,
                                                                               const std::optional<std::string>& location,
                                                                               const std::vector<ProductCode>& productCodes,
                                                                               const std::optional<std::string>& branch,
                                                                               std::optional<Instant> lastModified, IconPtr icon) {
  const auto& t = type();
  if (auto existing = find(root, environment)) {
    auto codes = existing->productCodes();
    codes.insert(codes.end(), productCodes.begin(), productCodes.end());
    tendrildb::ChangeScopeFuncs::set(scope, *existing, t.productCodes, boxed(codes));
    if (icon) existing->setIcon(scope, icon);
    existing->updateLastModified(scope, lastModified);
    return existing;
  }
  return std::static_pointer_cast<const LarkspurWorkspaceEntity>(t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    t.fill(b, title, location.value_or(root), environment, lastModified, icon);
    b.set(t.root, root);
    b.set(t.productCodes, boxed(productCodes));
    b.set(t.branch, branch);
  }));
}

}  // namespace app::daemon::applications::larkspur::workspaces
