#include "daemon/apps/larkspur/workspaces/open_methods.h"

#include "applib/logger/logger.h"
#include "daemon/apps/applications.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/os/process/child_process.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"
#include "kernel/tendrildb/entity_access.h"

#include <algorithm>

namespace app::daemon::applications::larkspur::workspaces {

namespace rt = quill::runtime;
using app::workspaces::WorkspaceEntity;
using quill::util::serialization::StringSerializer;

namespace {

constexpr const char* kThinClientProductCode = "VRZC";

std::string messageOrNull(const std::exception_ptr& failure) {
  const std::string message = quill::util::MessageOf(failure);
  return message.empty() ? "null" : message;
}

bool lists(const WorkspaceEntity& workspace, const ProductCode& code) {
  const auto* larkspur = dynamic_cast<const LarkspurWorkspaceEntity*>(&workspace);
  if (!larkspur) return false;  // other kinds carry no product codes
  const auto codes = larkspur->productCodes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// ---- local ----

OpenWithLocalLarkspur::Type::Type()
    : OpenMethodEntity::Type("app.daemon.products.larkspur.workspaces.OpenWithLocalLarkspur.Companion",
                             tendrildb::ReifyAs<OpenWithLocalLarkspur>()),
      toolPath(requiredValue<std::string>("toolPath", StringSerializer(), tendrildb::Indexing::INDEXED)),  // looked up by value
      productCode(requiredValue<ProductCodeValue>("productCode", ProductCodeSerializer())) {}

const OpenWithLocalLarkspur::Type& OpenWithLocalLarkspur::type() {
  static const auto* t = new Type();
  return *t;
}

std::filesystem::path OpenWithLocalLarkspur::toolPath() const { return quill::util::PathOfUtf8(type().toolPath.getValue(*this)); }
ProductCode OpenWithLocalLarkspur::productCode() const { return type().productCode.getValue(*this)->value; }

rt::Task<bool> OpenWithLocalLarkspur::canOpen(WorkspacePtr workspace) const {
  if (!workspace) co_return false;
  const bool local = dynamic_cast<const app::environments::LocalEnvironmentEntity*>(workspace->environment().get()) != nullptr;
  co_return local && lists(*workspace, productCode());
}

rt::Task<bool> OpenWithLocalLarkspur::open(WorkspacePtr workspace) const {
  if (!workspace) co_return false;
  const std::string root = LarkspurWorkspaceEntity::type().root.getValue(*workspace);  // fails for other kinds
  std::exception_ptr failure;
  try {
    // A launcher would read such a root as one of its options.
    if (root.starts_with("-")) throw quill::util::IllegalArgumentException("A root starting with '-' is not opened: '" + root + "'");
    std::vector<std::string> command{quill::util::Utf8OfPath(toolPath()), root};
    auto start = [&command]() -> rt::Task<void> {
      app::daemon::os::process::ChildProcess::startDetached(command);
      co_return;
    };
    co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), start);
    co_return true;
  } catch (...) {
    if (rt::IsCancellation(std::current_exception())) throw;
    failure = std::current_exception();
  }
  static const auto logger = app::logger::taggedLogger("OpenWithLocalLarkspur");
  logger->error("Failed to open workspace id=" + workspace->id()->Text() + "(path=" + root + ") with '" + title() +
                    "': " + messageOrNull(failure),
                failure);
  co_return false;
}

std::shared_ptr<const OpenWithLocalLarkspur> OpenWithLocalLarkspur::upsert(const ChangeScope& scope, const std::filesystem::path& toolPath,
                                                                           const ProductCode& productCode, const std::string& toolName,
                                                                           IconPtr icon) {
  const auto& t = type();
  const auto fill = [&](tendrildb::EntityBuilder::Target& b) {
    t.fill(b, toolName, icon);
    b.set(t.productCode, app::ids::BoxedValue<ProductCode>::of(productCode));
  };
  // The key is indexed, not unique: the database does not enforce one method per path, this does.
  const auto found = tendrildb::EntityAttributeFuncs::entities(t.toolPath, tendrildb::ValueCodec<std::string>::to(quill::util::Utf8OfPath(toolPath)));
  if (found.empty()) {
    return std::static_pointer_cast<const OpenWithLocalLarkspur>(t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
      b.set(t.toolPath, quill::util::Utf8OfPath(toolPath));
      fill(b);
    }));
  }
  const auto existing = std::static_pointer_cast<const OpenWithLocalLarkspur>(found.front());
  tendrildb::ChangeScopeFuncs::set(scope, *existing, t.title, toolName);
  tendrildb::ChangeScopeFuncs::set(scope, *existing, t.icon, icon ? std::optional<IconPtr>(icon) : std::nullopt);
  tendrildb::ChangeScopeFuncs::set(scope, *existing, t.productCode, app::ids::BoxedValue<ProductCode>::of(productCode));
  return existing;
}

// ---- remote ----

OpenWithRemoteLarkspur::Type::Type()
    : OpenMethodEntity::Type("app.daemon.products.larkspur.workspaces.OpenWithRemoteLarkspur.Companion",
                             tendrildb::ReifyAs<OpenWithRemoteLarkspur>()),
      environment(requiredRef<app::environments::EnvironmentEntity>("environment")),
      productCode(requiredValue<ProductCodeValue>("productCode", ProductCodeSerializer())) {}

const OpenWithRemoteLarkspur::Type& OpenWithRemoteLarkspur::type() {
  static const auto* t = new Type();
  return *t;
}

EnvironmentPtr OpenWithRemoteLarkspur::environment() const { return type().environment.getValue(*this); }
ProductCode OpenWithRemoteLarkspur::productCode() const { return type().productCode.getValue(*this)->value; }

rt::Task<bool> OpenWithRemoteLarkspur::canOpen(WorkspacePtr workspace) const {
  if (!workspace) co_return false;
  const bool sameEnvironment = workspace->environment()->id()->Equals(*environment()->id());
  co_return sameEnvironment && lists(*workspace, productCode());
}

rt::Task<bool> OpenWithRemoteLarkspur::open(WorkspacePtr workspace) const {
  if (!workspace) co_return false;
  static const auto logger = app::logger::taggedLogger("OpenWithRemoteLarkspur");
  logger->error("Opening remote Larkspur workspaces is only supported with /rem-dev/workspaces/{workspaceId}/open endpoint");
  co_return false;
}

// ---- start-up ----

void CleanupOpenMethodsFuncs::cleanupOpenMethods(const ChangeScope& scope) {
  std::vector<tendrildb::EntityPtr> stale;
  for (const auto& entity : OpenWithLocalLarkspur::type().all()) {
    const auto& method = static_cast<const OpenWithLocalLarkspur&>(*entity);
    if (method.productCode().value == kThinClientProductCode || !existsFollowingLinks(method.toolPath())) stale.push_back(entity);
  }
  for (const auto& entity : stale) scope.delete_(*entity);
}

void registerLarkspurWorkspaceTypes(const ChangeScope& scope) {
  scope.register_(LarkspurWorkspaceEntity::type());
  scope.register_(OpenWithLocalLarkspur::type());
  scope.register_(OpenWithRemoteLarkspur::type());
  scope.register_(app::workspaces::open::OpenMethodUsageEntity::type());
  scope.register_(app::workspaces::open::DefaultOpenMethodEntity::type());
  scope.register_(app::environments::ProviderEntity::type());
  scope.register_(app::environments::LocalEnvironmentEntity::type());
  scope.register_(app::environments::SshEnvironmentEntity::type());
}

void initLarkspurWorkspaces(const ChangeScope& scope) {
  registerLarkspurWorkspaceTypes(scope);
  app::environments::LocalEnvironmentEntity::upsert(scope);
  CleanupOpenMethodsFuncs::cleanupOpenMethods(scope);
}

}  // namespace app::daemon::applications::larkspur::workspaces
