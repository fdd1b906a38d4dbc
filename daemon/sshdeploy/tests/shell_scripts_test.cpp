// Comment removal and one-liners of POSIX scripts, and the shipped POSIX bootstrap as a one-liner.

#include "daemon/sshdeploy/deploy_scripts.h"
#include "daemon/sshdeploy/shell_scripts.h"

#include <gtest/gtest.h>

namespace app::daemon::ssh::deploy {
namespace {

TEST(ShellScripts, OneLiners) {
  struct Case {
    std::string script;
    std::string oneliner;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"# only a note\n\n   \n#\n", ""},
      {"a\nb\n", " a; b"},
      {"#!/bin/sh\na\nb", " a; b"},
      {"  #!/bin/sh\na", "   #!/bin/sh; a"},
      {"#\n   \na\n", " a"},
      {"cmd # note\nnext", " cmd ; next"},
      {"##\n#word\nx", " ##; #word; x"},
      {"## note\nx", " #; x"},
      {"echo 'a # b'\nx", " echo 'a ; x"},
      {"if true; then\n  a\nelse\n  b\nfi", " if true; then   a; else   b; fi"},
      {"while x; do\ny\ndone", " while x; do y; done"},
      {"case $v in\na) x ;;\n*) y ;;\nesac", " case $v in a) x ;; *) y ;; esac"},
      {"echo log in\nnext", " echo log in next"},
      {"echo whatelse\nnext", " echo whatelse next"},
      {"if x; then \ny", " if x; then ; y"},
      {"f() {\nx\n}", " f() { x; }"},
      {"a \\\nb", " a \\; b"},
      {"a |\nb", " a |; b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellScriptsFuncs::asOneliner(c.script), c.oneliner) << c.script;
}

TEST(ShellScripts, LineEndsDoNotMatter) {
  const std::string lf = "#!/bin/sh\nif a; then\nb # c\nfi\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string cr;
  for (char c : lf) cr += c == '\n' ? '\r' : c;
  EXPECT_EQ(ShellScriptsFuncs::asOneliner(lf), ShellScriptsFuncs::asOneliner(crlf));
  EXPECT_EQ(ShellScriptsFuncs::asOneliner(lf), ShellScriptsFuncs::asOneliner(cr));
}

TEST(ShellScripts, RemoveCommentsKeepsIndentation) {
  const std::vector<std::string> lines{"#!/bin/bash", "  x=1  # set", "\t# only", "${v##*/}", "  "};
  EXPECT_EQ(ShellScriptsFuncs::removeCommentsAndShellLine(lines), (std::vector<std::string>{"  x=1  ", "${v##*/}"}));
}

TEST(ShellScripts, ShippedBootstrapOneLiner) {
  for (const std::string folder : {"agent", "ombrix"}) {
    const std::string oneliner = ResourceDeployScripts(folder).getPosixBootstrapScriptOneliner();
    EXPECT_EQ(oneliner.rfind(" stty raw -echo; echo \"~STATE: in bootstrap\"; if ", 0), 0u) << oneliner;
    EXPECT_EQ(oneliner.find('#'), std::string::npos) << oneliner;
    EXPECT_EQ(oneliner.find("tmp_script"), std::string::npos) << oneliner;
    EXPECT_NE(oneliner.find("eval \"$content\""), std::string::npos) << oneliner;
    // The only quoted word is the printf format, so that the line survives being put in single quotes.
    size_t quotes = 0;
    for (char c : oneliner) quotes += c == '\'';
    EXPECT_EQ(quotes, 2u);
    EXPECT_NE(oneliner.find("'%b%s'"), std::string::npos);
  }
}

}  // namespace
}  // namespace app::daemon::ssh::deploy
