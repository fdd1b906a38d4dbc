#include "daemon/apps/larkspur/launch.h"

#include "daemon/os/process/child_process.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/db_source.h"
#include "kernel/transactor/kernel_types.h"

namespace app::daemon::applications::larkspur {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::os::process::ChildProcess;
using app::os::Os;

namespace {

LaunchCommand followedBy(LaunchCommand head, const std::vector<std::string>& args) {
  head.insert(head.end(), args.begin(), args.end());
  return head;
}

std::optional<fs::path> clientExecutable(const std::string& directory) {
  auto path = quill::util::PathOfUtf8(directory) / "bin" / "velmora_client64.exe";
  if (existsFollowingLinks(path)) return path;
  return std::nullopt;
}

// Brings this task's view of the database up to its source's newest database.
rt::Task<void> catchUpWithTheNewestDatabase() {
  const rt::Context here = co_await rt::CurrentContext();
  const int64_t newest = quill::kernel::TimestampFuncs::timestamp(quill::kernel::DbSourceFuncs::dbSource(here)->latest());
  co_await quill::kernel::ChangeFuncs::waitForDbSourceToCatchUpWithTimestamp(newest);
}

// What a launch without the step to the blocking pool does.
rt::Task<bool> resolveAndStart(LarkspurIdePtr ide, std::vector<std::string> args, bool preferClientExecutable, Os os,
                               bool wrapStartFailure) {
  const std::string directory = ide->installDirectory();
  const auto command = co_await LarkspurLaunchFuncs::resolveLarkspurLaunchCommand(ide, std::move(args), preferClientExecutable, os);
  if (!command) co_return false;
  try {
    ChildProcess::startDetached(*command);
  } catch (const quill::util::IOException&) {
    if (!wrapStartFailure) throw;
    throw ApplicationLaunchException("Failed to launch '" + directory + "'", std::current_exception());
  }
  co_return true;
}

}  // namespace

rt::Task<std::optional<LaunchCommand>> LarkspurLaunchFuncs::resolveLarkspurLaunchCommand(LarkspurIdePtr ide,
                                                                                       std::vector<std::string> args,
                                                                                       bool preferClientExecutable, Os os) {
  const std::string directory = ide->installDirectory();
  if (preferClientExecutable && os == Os::Windows) {
    if (const auto client = clientExecutable(directory)) co_return followedBy({quill::util::Utf8OfPath(*client)}, args);
  }
  if (os == Os::Mac) co_return followedBy({"/usr/bin/open", "-n", directory, "--args"}, args);
  const auto info = co_await LarkspurIde::readProductInfo(ide);
  if (!info) co_return std::nullopt;
  if (info->launch.empty()) throw quill::util::IllegalStateException("No launcher in product-info for '" + directory + "'");
  const fs::path launcher = quill::util::PathOfUtf8(directory) / quill::util::PathOfUtf8(info->launch.front().launcherPath);
  co_return followedBy({quill::util::Utf8OfPath(launcher)}, args);
}

rt::Task<bool> LarkspurLaunchFuncs::launchLarkspurIde(LarkspurIdePtr ide, std::vector<std::string> args, bool preferClientExecutable,
                                                      Os os) {
  auto onPool = [&]() -> rt::Task<bool> { co_return co_await resolveAndStart(ide, std::move(args), preferClientExecutable, os, true); };
  const bool launched = co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), onPool);
  // Work on the pool that ends before this task suspends leaves it on its earlier database; a vanished
  // installation that the pool removed must be gone for the caller too.
  co_await catchUpWithTheNewestDatabase();
  co_return launched;
}

rt::Task<bool> LarkspurLaunchFuncs::launchLarkspurIdeInCallerContext(LarkspurIdePtr ide, std::vector<std::string> args, Os os) {
  co_return co_await resolveAndStart(std::move(ide), std::move(args), false, os, false);
}

rt::Task<void> LarkspurLaunchFuncs::resolveAndLaunchIde(LarkspurIdePtr ide, std::vector<std::string> args, bool preferClientExecutable,
                                                        Os os) {
  const std::string directory = ide->installDirectory();  // read first: an installation found gone is deleted
  const bool launched = co_await launchLarkspurIde(std::move(ide), std::move(args), preferClientExecutable, os);
  if (!launched) throw ApplicationLaunchException("Failed to resolve launch command for '" + directory + "'");
}

rt::Task<void> LarkspurLaunchFuncs::invokeLarkspurFrontendLaunch(LarkspurIdePtr ide, std::string joinLink, Os os) {
  std::vector<std::string> args{"thinClient", std::move(joinLink)};
  co_await resolveAndLaunchIde(std::move(ide), std::move(args), true, os);
}

rt::Task<void> LarkspurLaunchFuncs::invokeLarkspurFrontendLaunchLight(LarkspurIdePtr ide, std::vector<std::string> lightArgs,
                                                                      std::string joinLink, Os os) {
  std::vector<std::string> args{"larkLight"};
  args.insert(args.end(), lightArgs.begin(), lightArgs.end());
  args.push_back(std::move(joinLink));
  co_await resolveAndLaunchIde(std::move(ide), std::move(args), true, os);
}

}  // namespace app::daemon::applications::larkspur
