#include "daemon/remdev/agentlink/project_collection.h"

#include "daemon/apps/larkspur/workspaces/workspaces.h"
#include "daemon/core/shared/paths.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/toolagent/client/agent_system_api.h"
#include "daemon/toolagent/client/agent_ws_api.h"
#include "kernel/base/native_text.h"
#include "kernel/transactor/change_funcs.h"

#include <boost/beast/core/detail/base64.hpp>

#include <atomic>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace app::daemon::endpoints::remDev::server {

namespace rt = quill::runtime;
namespace fs = std::filesystem;
namespace records = app::daemon::toolagent::records;
namespace larkspur = app::daemon::applications::larkspur;
using quill::kernel::ChangeFuncs;

namespace {

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

std::string extensionOf(ImageType type) { return type == ImageType::SVG ? "svg" : "png"; }

// The "file:" URI of an absolute path: its segments percent-encoded outside the unreserved characters.
std::string fileUri(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Writes the bytes to a temporary sibling, then moves it over the file, so that a reader (or another
// run writing the same id) never sees a half-written icon.
void replaceFile(const fs::path& target, const std::string& bytes) {
  static std::atomic<uint64_t> counter{0};
  const fs::path temporary =
      target.parent_path() / quill::util::PathOfUtf8("." + quill::util::Utf8OfPath(target.filename()) + "." + std::to_string(::getpid()) + "." +
                                                     std::to_string(++counter) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw quill::util::IOException("Cannot write " + temporary.string());
    }
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw quill::util::IOException("Cannot move the image to " + target.string() + ": " + error.message());
  }
}

// Removes the temporaries of replaceFile that a run which ended mid-write (a crash) left behind; those
// of this process may be in use and stay.
void removeLeftTemporaries(const fs::path& directory) {
  static const std::regex kTemporary(R"(\..+\.([0-9]+)\.[0-9]+\.tmp)");
  const std::string ours = std::to_string(::getpid());
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, kTemporary) || match[1].str() == ours) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// Captures a failure other than a cancellation, which passes on.
template <class F>
rt::Task<std::exception_ptr> catching(F block) {
  std::exception_ptr failure;
  try {
    co_await block();
  } catch (...) {
    // Judged just below: a cancellation is rethrown, any other failure is the result.
    failure = std::current_exception();
  }
  if (failure && rt::Failure::Of(failure).cancellation) std::rethrow_exception(failure);
  co_return failure;
}

}  // namespace

void KnownImages::put(const std::string& id, ImageType type) {
  for (auto& entry : entries_) {
    if (entry.first == id) {
      entry.second = type;
      return;
    }
  }
  entries_.emplace_back(id, type);
}

std::optional<ImageType> KnownImages::find(const std::string& id) const {
  for (const auto& entry : entries_) {
    if (entry.first == id) return entry.second;
  }
  return std::nullopt;
}

CollectProjectsActivity::CollectProjectsActivity(std::optional<fs::path> imagesDirectory, std::shared_ptr<app::logger::Logger> logger)
    : imagesDirectory_(std::move(imagesDirectory)), logger_(logger ? std::move(logger) : app::logger::taggedLogger("CollectProjectsActivity")) {}

const fs::path& CollectProjectsActivity::imagesDirectory() const {
  std::lock_guard lock(directoryMutex_);
  if (!imagesDirectory_) imagesDirectory_ = app::daemon::shared::DaemonPaths::cacheDirectory() / "remDev" / "images";
  if (!swept_) {
    swept_ = true;
    removeLeftTemporaries(*imagesDirectory_);
  }
  return *imagesDirectory_;
}

bool CollectProjectsActivity::isImageId(const std::string& id) {
  if (id.size() != 64) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> CollectProjectsActivity::decodeBase64(const std::string& text) {
  namespace b64 = boost::beast::detail::base64;
  if (text.size() % 4 != 0) return std::nullopt;
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  for (size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return std::nullopt;
  }
  std::string out(b64::decoded_size(text.size()), '\0');
  const auto [written, read] = b64::decode(out.data(), text.data(), text.size());
  if (read + padding < text.size()) return std::nullopt;
  out.resize(written);
  return out;
}

fs::path CollectProjectsActivity::getImagePath(const std::string& id, ImageType type) const {
  return imagesDirectory() / (id + "." + extensionOf(type));
}

std::optional<std::string> CollectProjectsActivity::getImageUrl(const std::optional<std::string>& id, const KnownImages& known) const {
  if (!id) return std::nullopt;
  const std::optional<ImageType> type = known.find(*id);
  if (!type) return std::nullopt;
  return fileUri(getImagePath(*id, *type));
}

ImageType CollectProjectsActivity::fromApi(records::Image::Type type) const {
  if (type == records::Image::Type::SVG) return ImageType::SVG;
  if (type == records::Image::Type::PNG) return ImageType::PNG;
  logger_->error("Unknown image type, falling back to PNG");
  return ImageType::PNG;
}

rt::Task<void> CollectProjectsActivity::runActivity(std::shared_ptr<AgentClient> client, app::daemon::openssh::ConnectionInfo connection) {
  auto upsert = [&connection](const tendrildb::ChangeScope& scope) {
    return app::environments::SshEnvironmentEntity::upsert(scope, connection.userName, connection.host, connection.port,
                                                           connection.privateKeyPaths);
  };
  const std::shared_ptr<const app::environments::SshEnvironmentEntity> environment = co_await ChangeFuncs::change(upsert);
  KnownImages known;
  auto subscribe = [&]() -> rt::Task<void> {
    app::daemon::agent::endpoints::system::client::StreamHandler<std::vector<records::Project>> handler =
        [&](app::daemon::endpoints::runtime::shared::Channel<std::vector<records::Project>> lists) -> rt::Task<void> {
      while (true) {
        auto next = co_await lists.ReceiveCatching();
        if (next.IsClosed()) {
          if (next.Cause()) std::rethrow_exception(next.Cause());
          co_return;
        }
        std::vector<records::Project> projects = std::move(next.Value());
        logger_->debug("Projects updated: " + quill::records::ValueText(projects));
        co_await downloadProjectIcons(*client, projects, known);
        co_await updateProjects(environment, projects, known);
      }
    };
    co_await app::daemon::agent::endpoints::system::client::agentSystemWsApi(*client).projects(handler);
  };
  const std::exception_ptr failure = co_await catching(subscribe);
  if (failure) logger_->error("Failed to subscribe to project updates", failure);
}

rt::Task<void> CollectProjectsActivity::downloadProjectIcons(AgentClient& client, const std::vector<records::Project>& projects,
                                                             KnownImages& known) {
  logger_->debug("Download project icons");
  std::vector<std::string> wanted;
  for (const auto& project : projects) {
    const auto* larkspur = std::get_if<records::project::LarkspurProject>(&project);
    if (!larkspur) continue;
    for (const auto& id : {larkspur->icon.lightImageId, larkspur->icon.darkImageId}) {
      if (id && !known.contains(*id)) wanted.push_back(*id);
    }
  }
  logger_->debug("Image IDs to download: " + listText(wanted));
  if (wanted.empty()) co_return;

  records::ImagesResponse response;
  auto query = [&]() -> rt::Task<void> {
    records::ImagesRequestBuilder builder;
    builder.ids = wanted;
    records::ImagesRequest request = builder.build();
    response = co_await app::daemon::agent::endpoints::system::client::agentSystemApi(client).queryImages(std::move(request));
  };
  const std::exception_ptr queryFailure = co_await catching(query);
  if (queryFailure) {
    logger_->error("Failed to query images", queryFailure);
    co_return;
  }
  logger_->debug("Received images response with size " + std::to_string(response.images.size()));
  auto createDirectory = [this]() -> rt::Task<void> {
    fs::create_directories(imagesDirectory());
    co_return;
  };
  const std::exception_ptr directoryFailure = co_await catching(createDirectory);
  if (directoryFailure) {
    logger_->error("Failed to create directory for storing images", directoryFailure);
    co_return;
  }
  for (const auto& image : response.images) {
    if (!isImageId(image.id)) {
      logger_->error("Unexpected format of image ID: " + image.id);
      continue;
    }
    logger_->debug("Save image with ID " + image.id);
    auto save = [&]() -> rt::Task<void> {
      saveImage(image, known);
      co_return;
    };
    const std::exception_ptr saveFailure = co_await catching(save);
    if (saveFailure) logger_->error("Failed to save image", saveFailure);
  }
}

void CollectProjectsActivity::saveImage(const records::Image& image, KnownImages& known) {
  const ImageType type = fromApi(image.type);
  const std::optional<std::string> bytes = decodeBase64(image.data);
  if (!bytes) throw quill::util::IllegalArgumentException("Illegal Base64 data of image " + image.id);
  replaceFile(getImagePath(image.id, type), *bytes);
  known.put(image.id, type);
}

rt::Task<void> CollectProjectsActivity::updateProjects(const std::shared_ptr<const app::environments::SshEnvironmentEntity>& environment,
                                                       const std::vector<records::Project>& projects, const KnownImages& known) {
  logger_->debug("Update projects");
  auto write = [&](const tendrildb::ChangeScope& scope) {
    for (const auto& project : projects) {
      const auto* p = std::get_if<records::project::LarkspurProject>(&project);
      if (!p) {
        logger_->error("Unknown project type: " + quill::records::ValueText(project));
        continue;
      }
      std::vector<larkspur::ProductCode> codes;
      for (const auto& code : p->productCodes) {
        const larkspur::ProductCode value{code};
        if (std::find(codes.begin(), codes.end(), value) == codes.end()) codes.push_back(value);
      }
      auto icon = std::make_shared<const app::workspaces::Icon>(getImageUrl(p->icon.lightImageId, known), getImageUrl(p->icon.darkImageId, known));
      larkspur::workspaces::LarkspurWorkspaceEntity::upsert(scope, p->path, p->name, environment, p->location, codes, std::nullopt,
                                                            app::ids::Instant::ofEpochMilli(p->lastModified), icon);
    }
    return true;
  };
  co_await ChangeFuncs::change(write);
}

}  // namespace app::daemon::endpoints::remDev::server
