#include "daemon/openssh/impl/command_builder.h"

#include "applib/os/win/argument_helper.h"
#include "kernel/base/native_text.h"

#include <filesystem>

namespace app::daemon::openssh::impl {

std::string joinWords(const std::vector<std::string>& words, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += separator;
    out += words[i];
  }
  return out;
}

void putEnvironment(Environment& env, const std::string& name, const std::string& value) {
  for (auto& entry : env) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  env.emplace_back(name, value);
}

namespace {
void append(std::vector<std::string>& out, const std::vector<std::string>& more) { out.insert(out.end(), more.begin(), more.end()); }
}  // namespace

std::vector<std::string> SshCommandBuilderImpl::buildSshArgs(bool allocatePty, std::optional<int64_t> connectionTimeoutMillis) {
  std::vector<std::string> args{allocatePty ? "-tt" : "-T", "-vv", "-o", "EscapeChar=none", "-o",
                                "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-C"};
  if (connectionTimeoutMillis) {
    const int64_t seconds = *connectionTimeoutMillis / 1000;
    if (seconds >= 1) {
      args.emplace_back("-o");
      args.push_back("ConnectTimeout=" + std::to_string(seconds));
    }
  }
  return args;
}

std::string SshCommandBuilderImpl::buildTarget(const ConnectionInfo& info) {
  if (info.host.empty() || info.host.front() == '-') {
    throw SshInvalidTargetException("Refusing SSH host '" + info.host + "': a host must not be empty or begin with '-'");
  }
  if (info.userName && (info.userName->empty() || info.userName->front() == '-')) {
    throw SshInvalidTargetException("Refusing SSH user '" + *info.userName + "': a user must not be empty or begin with '-'");
  }
  return info.userName ? *info.userName + "@" + info.host : info.host;
}

std::vector<std::string> SshCommandBuilderImpl::buildConnectionArgs(const ConnectionInfo& info,
                                                                    const std::vector<std::string>& identityKeys,
                                                                    const char* portOption) {
  std::string target = buildTarget(info);  // refused before anything is built
  std::vector<std::string> args;
  if (info.port) {
    args.emplace_back(portOption);
    args.push_back(std::to_string(*info.port));
  }
  if (info.sshConfigPath) {
    args.emplace_back("-F");
    args.push_back(*info.sshConfigPath);
  } else if (!info.shouldUseSystemConfiguration) {
    args.emplace_back("-F");
    args.emplace_back("none");
  }
  for (const auto& key : identityKeys) {
    args.emplace_back("-i");
    args.push_back(key);
  }
  args.emplace_back("--");
  args.push_back(std::move(target));
  return args;
}

std::vector<std::string> SshCommandBuilderImpl::buildExecCommand(const std::string& sshExecutable,
                                                                 const ConnectionInfo& info,
                                                                 const std::vector<std::string>& command,
                                                                 const std::vector<std::string>& identityKeys,
                                                                 std::optional<int32_t> dynamicForwardingPort,
                                                                 bool allocatePty) const {
  std::vector<std::string> connection = buildConnectionArgs(info, identityKeys);
  std::vector<std::string> args{sshExecutable};
  if (dynamicForwardingPort) {
    args.emplace_back("-D");
    args.push_back("127.0.0.1:" + std::to_string(*dynamicForwardingPort));
    // Without it, ssh that cannot bind the port (another program took it since it was found free)
    // runs on, and the caller would hand out that other program's listener as this run's proxy.
    args.emplace_back("-o");
    args.emplace_back("ExitOnForwardFailure=yes");
  }
  append(args, buildSshArgs(allocatePty, info.connectionTimeoutMillis));
  append(args, connection);
  args.push_back(SshCommandBuilderImplFuncs::encodeRemoteCommand(joinWords(command)));
  return args;
}

std::vector<std::string> SshCommandBuilderImpl::buildSftpCommand(const std::string& sshExecutable,
                                                                 const ConnectionInfo& info,
                                                                 const std::vector<std::string>& identityKeys) const {
  std::vector<std::string> connection = buildConnectionArgs(info, identityKeys, "-P");
  const std::string sftpName = app::os::isWindows() ? "sftp.exe" : "sftp";
  const std::filesystem::path sshPath = quill::util::PathOfUtf8(sshExecutable);
  const std::string sftp =
      sshPath.has_parent_path() ? quill::util::Utf8OfPath(sshPath.parent_path() / quill::util::PathOfUtf8(sftpName)) : sftpName;
  std::vector<std::string> args{sftp, "-S", sshExecutable, "-o", "BatchMode=no", "-b", "-"};
  for (auto& arg : buildSshArgs(false, info.connectionTimeoutMillis)) {
    if (arg != "-T") args.push_back(std::move(arg));
  }
  append(args, connection);
  return args;
}

std::vector<std::string> SshCommandBuilderImpl::buildConfigDumpCommand(const std::string& sshExecutable,
                                                                       const ConnectionInfo& info,
                                                                       const std::vector<std::string>& identityKeys) const {
  std::vector<std::string> connection = buildConnectionArgs(info, identityKeys);
  std::vector<std::string> args{sshExecutable, "-G"};
  append(args, connection);
  return args;
}

Environment SshCommandBuilderImpl::buildEnvironment(const ConnectionInfo& info, const Environment& additionalEnv) const {
  Environment env;
  if (info.askpassExecutablePath) {
    putEnvironment(env, "SSH_ASKPASS", *info.askpassExecutablePath);
    putEnvironment(env, "SSH_ASKPASS_REQUIRE", "force");
    putEnvironment(env, "DISPLAY", "1");
  }
  for (const auto& [name, value] : info.environment) putEnvironment(env, name, value);
  for (const auto& [name, value] : additionalEnv) putEnvironment(env, name, value);
  return env;
}

std::string SshCommandBuilderImplFuncs::encodeRemoteCommand(const std::string& command, app::os::Os os,
                                                            bool allowsAmbiguousProcessCommands) {
  if (os == app::os::Os::Windows && allowsAmbiguousProcessCommands) {
    return app::os::win::Win32ArgumentHelper::quoteArgument(command);
  }
  return command;
}

std::string SshCommandBuilderImplFuncs::encodeRemoteCommand(const std::string& command) {
  return encodeRemoteCommand(command, app::os::currentOs(), allowsAmbiguousProcessCommands());
}

}  // namespace app::daemon::openssh::impl
