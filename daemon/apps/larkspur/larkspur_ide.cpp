#include "daemon/apps/larkspur/larkspur_ide.h"

#include "applib/logger/logger.h"
#include "daemon/apps/larkspur/candidates.h"
#include "daemon/apps/larkspur/ide_log.h"
#include "daemon/entities/domain/environments.h"
#include "daemon/os/files/real_path.h"
#include "kernel/base/native_text.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/tendrildb/entity_access.h"

namespace app::daemon::applications::larkspur {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using quill::kernel::ChangeFuncs;
using tendrildb::ChangeScope;

namespace {

std::string canonicalDirectory(const std::string& directory) {
  const fs::path given = quill::util::PathOfUtf8(directory);
  if (!existsFollowingLinks(given)) throw quill::util::IllegalStateException("The path '" + directory + "' does not exist");
  const fs::path real = app::daemon::os::files::realPath(given);
  if (!existsFollowingLinks(LarkspurIdeFuncs::findProductInfoInInstallDir(real))) {
    throw quill::util::IllegalStateException("The path '" + directory + "' does not contain product-info.json");
  }
  return quill::util::Utf8OfPath(real);
}

// The entity of a canonical directory: by its text, else (where the file system ignores letter case)
// one recorded in another case, as an earlier daemon may have written it.
tendrildb::EntityPtr recorded(const std::string& directory) {
  const auto& t = LarkspurIde::type();
  if (auto found = tendrildb::EntityAttributeFuncs::entity(t.installDirectory, tendrildb::ValueCodec<std::string>::to(directory))) {
    return found;
  }
  for (const auto& ide : LarkspurIde::all()) {
    if (app::daemon::os::files::sameRealPath(ide->installDirectory(), directory)) return ide;
  }
  return nullptr;
}

LarkspurIdePtr upsert(const ChangeScope& scope, const std::string& directory, Instant reportedAt) {
  const auto& t = LarkspurIde::type();
  const auto found = recorded(directory);
  if (found) {
    tendrildb::ChangeScopeFuncs::set(scope, *found, t.lastReportedAt, app::ids::InstantValue::of(reportedAt));
    return std::static_pointer_cast<const LarkspurIde>(found);
  }
  const auto created = t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(t.installDirectory, directory);
    b.set(t.lastReportedAt, app::ids::InstantValue::of(reportedAt));
    b.set(quill::kernel::Durable().StorageKeyAttr,
          std::optional<quill::kernel::StorageKeyPtr>(app::environments::daemonStorageKey()));
  });
  return std::static_pointer_cast<const LarkspurIde>(created);
}

}  // namespace

LarkspurIde::Type::Type()
    : ApplicationEntityType("app.daemon.applications.larkspur.LarkspurIde", "", tendrildb::ReifyAs<LarkspurIde>(), "larkspur"),
      installDirectory(requiredValue<std::string>("installDirectory", quill::util::serialization::StringSerializer(),
                                                  tendrildb::Indexing::UNIQUE)),
      lastReportedAt(requiredValue<InstantPtr>("lastReportedAt", app::ids::InstantSerializer())) {}

rt::Task<std::vector<ApplicationCandidatePtr>> LarkspurIde::Type::getCandidates(std::optional<ApplicationSelector> selector) const {
  auto found = co_await LarkspurApplicationCandidatesFuncs::getLarkspurApplicationCandidates(std::move(selector));
  co_return std::vector<ApplicationCandidatePtr>(found.begin(), found.end());
}

const LarkspurIde::Type& LarkspurIde::type() {
  static const auto* type = new Type();
  return *type;
}

std::string LarkspurIde::installDirectory() const { return type().installDirectory.getValue(*this); }
Instant LarkspurIde::lastReportedAt() const { return type().lastReportedAt.getValue(*this)->instant; }

std::vector<LarkspurIdePtr> LarkspurIde::all() {
  std::vector<LarkspurIdePtr> out;
  for (const auto& entity : type().all()) out.push_back(std::static_pointer_cast<const LarkspurIde>(entity));
  return out;
}

rt::Task<LarkspurIdePtr> LarkspurIde::createOrUpdate(std::string directory, std::optional<Instant> reportedAt) {
  const Instant at = reportedAt ? *reportedAt : Instant::now();
  auto canonicalise = [&directory]() -> rt::Task<std::string> { co_return canonicalDirectory(directory); };
  const std::string canonical = co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), canonicalise);
  auto body = [&canonical, at](const ChangeScope& scope) { return upsert(scope, canonical, at); };
  co_return co_await ChangeFuncs::change(body);
}

rt::Task<LarkspurIdePtr> LarkspurIde::find(std::string buildNumber) {
  for (const auto& ide : all()) {
    const auto info = co_await readProductInfo(ide);
    if (info && info->buildNumber == buildNumber) co_return ide;
  }
  co_return nullptr;
}

rt::Task<std::optional<ProductInfo>> LarkspurIde::readProductInfo(LarkspurIdePtr ide) {
  if (!tendrildb::EntityFuncs::exists(*ide)) co_return std::nullopt;  // removed meanwhile
  const std::string directory = ide->installDirectory();
  if (!existsFollowingLinks(quill::util::PathOfUtf8(directory))) {
    ideLog()->info("The IDE at '" + directory + "' does not exist, removing it from the database");
    auto remove = [&ide](const ChangeScope& scope) {
      if (tendrildb::EntityFuncs::exists(*ide)) scope.delete_(*ide);
    };
    co_await ChangeFuncs::change(remove);
    co_return std::nullopt;
  }
  const fs::path file = LarkspurIdeFuncs::findProductInfoInInstallDir(quill::util::PathOfUtf8(directory));
  if (!existsFollowingLinks(file)) {
    throw quill::util::IllegalStateException("The path '" + directory + "' does not contain product-info.json");
  }
  co_return ProductInfoFuncs::readFile(file);
}

}  // namespace app::daemon::applications::larkspur
