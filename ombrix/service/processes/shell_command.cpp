#include "ombrix/service/processes/shell_command.h"

#include "kernel/base/errors.h"
#include "ombrix/logging/text_forms.h"

namespace ombrix::service::processes {

namespace {

// The last component of a path when it is a plain name; trailing slashes and "." are skipped.
std::string FileName(std::string path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.resize(path.size() - 2);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || path == "/") return "";
  return name;
}

std::string Quoted(const std::string& word, char quote) { return std::string(1, quote) + word + quote; }

}  // namespace

spawning::Command BuildShellCommand(const std::string& shell, bool interactive, const std::string& executable,
                                    const std::vector<std::string>& arguments) {
  if (!logging::IsValidUtf8(executable))
    throw quill::util::Error("current_exe is not a string: " + logging::DebugQuote(executable));
  std::string name = FileName(shell);
  if (name.empty() || !logging::IsValidUtf8(name))
    throw quill::util::Error("shell has no filename: " + logging::DebugQuote(shell));

  const char quote = name == "nu" ? '\'' : '"';
  std::string text = Quoted(executable, quote);
  for (const auto& argument : arguments) text += " " + Quoted(argument, quote);

  spawning::Command command;
  command.program = shell;
  command.env = spawning::EnvPolicy::Inherit();
  if (name == "nu") {
    command.arguments = {"--login"};
    if (interactive) command.arguments.push_back("--interactive");
    command.arguments.insert(command.arguments.end(), {"--commands", "^" + text});
  } else if (name == "csh" || name == "tcsh") {
    command.arguments = {"-c", text};
  } else {
    command.arguments = {"-l"};
    if (interactive) command.arguments.push_back("-i");
    command.arguments.insert(command.arguments.end(), {"-c", text});
    if (name == "zsh") command.env = spawning::EnvPolicy::Merge({{"DISABLE_AUTO_UPDATE", "true"}});
  }
  return command;
}

}  // namespace ombrix::service::processes
