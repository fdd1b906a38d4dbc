// The Lark Light decision by action, mode, host and backend build, and the argument list it gives:
// every flag is one whole argument, values verbatim.

#include "daemon/remdev/workflow/lark_light.h"

#include <gtest/gtest.h>

namespace app::daemon::products::larkspur::remDev::deploy {
namespace {

using namespace backend_action;
using lark_light_decision::Launch;
using lark_light_decision::Skip;
namespace mode = app::daemon::endpoints::remDev::ws::light_launch_decision;
using Args = std::vector<std::string>;

const LarkLightSshHost kHost{"dev user", "build.example", 2222, {"/keys/id one", "/keys/id=two"}};
const std::string kNoProject = "there is no project to open";
const std::string kNotRequested = "Lark Light is not requested for this launch";

struct Case {
  const char* name;
  BackendAction action;
  std::optional<std::string> projectPath;
  std::optional<std::string> eelRoot;
  LarkLightLaunchDecision mode;
  std::optional<HostOs> os;
  LarkLightDecision expected;
};

TEST(LarkLightTest, DecisionByActionModeHostAndBuild) {
  const Args flags = {"--os=linux", "--host=build.example", "--user=dev user", "--port=2222",
                      "--path=/work/my project"};
  Args withKeys = flags;
  withKeys.insert(withKeys.end(), {"--identity-file=/keys/id one", "--identity-file=/keys/id=two"});
  const std::optional<std::string> project = "/work/my project";
  const std::optional<std::string> root = "/eel/root/";
  const std::vector<Case> cases = {
      {"263.3220 takes the single path", Install{"263.3220"}, project, root, mode::Undecided{}, HostOs::Linux,
       Launch{{"/eel/root/work/my project"}}},
      {"263.3220 without eel root", Install{"263.3220"}, project, std::nullopt, mode::Undecided{},
       HostOs::Linux, Skip{"frontendEelRoot is missing"}},
      {"263.3220 with empty eel root", Update{"263.3220", "c", false}, project, "", mode::Undecided{},
       HostOs::Linux, Skip{"frontendEelRoot is missing"}},
      {"263.3221 takes flags without keys", Install{"263.3221"}, project, std::nullopt, mode::Undecided{},
       HostOs::Linux, Launch{flags}},
      {"263.6851 adds key files", Update{"263.6851", "c", true}, project, std::nullopt, mode::Undecided{},
       HostOs::Linux, Launch{withKeys}},
      {"263.10000 is newer than 263.6851", Install{"263.10000"}, project, root, mode::Undecided{},
       HostOs::Linux, Launch{withKeys}},
      {"install without project", Install{"263.10000"}, std::nullopt, root, mode::ForceLaunch{},
       HostOs::Linux, Skip{kNoProject}},
      {"update with empty project", Update{"263.10000", "c", false}, "", root, mode::ForceLaunch{},
       HostOs::Linux, Skip{kNoProject}},
      {"install under ForceSkip", Install{"263.10000"}, project, root, mode::ForceSkip{}, HostOs::Linux,
       Skip{kNotRequested}},
      {"launch installed, undecided", LaunchInstalled{"263.10000", "c"}, project, root, mode::Undecided{},
       HostOs::Linux, Skip{kNotRequested}},
      {"launch installed, forced, no project", LaunchInstalled{"263.3221", "c"}, std::nullopt, root,
       mode::ForceLaunch{}, HostOs::Linux,
       Launch{{"--os=linux", "--host=build.example", "--user=dev user", "--port=2222"}}},
      {"use running, forced", UseRunning{"263.10000", "c"}, project, root, mode::ForceLaunch{}, HostOs::Linux,
       Skip{kNotRequested}},
      {"mac host, undecided", Install{"263.10000"}, project, root, mode::Undecided{}, HostOs::Mac,
       Skip{"Lark Light requires a Linux host, but this one reports Mac"}},
      {"no os, undecided", Install{"263.10000"}, project, root, mode::Undecided{}, std::nullopt,
       Skip{"Lark Light requires a Linux host, but this one reports no OS"}},
      {"unknown os, undecided", Install{"263.10000"}, project, root, mode::Undecided{},
       HostOs::unknown_default_open_api,
       Skip{"Lark Light requires a Linux host, but this one reports unknown_default_open_api"}},
      {"mac host, forced", LaunchInstalled{"263.3221", "c"}, std::nullopt, root, mode::ForceLaunch{},
       HostOs::Mac, Launch{{"--os=macos", "--host=build.example", "--user=dev user", "--port=2222"}}},
      {"unknown os, forced", LaunchInstalled{"263.3221", "c"}, std::nullopt, root, mode::ForceLaunch{},
       HostOs::unknown_default_open_api, Launch{{"--host=build.example", "--user=dev user", "--port=2222"}}},
      {"no os, forced", LaunchInstalled{"263.3221", "c"}, std::nullopt, root, mode::ForceLaunch{},
       std::nullopt, Launch{{"--host=build.example", "--user=dev user", "--port=2222"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LarkLightLaunchArgsFuncs::resolveLarkLightLaunch(c.action, c.projectPath, c.eelRoot, c.mode,
                                                               c.os, kHost),
              c.expected)
        << c.name;
  }
}

TEST(LarkLightTest, FlagsKeepEachValueWholeAndLeaveOutAbsentOnes) {
  const LarkLightSshHost emptyUser{"", "h", 22, {}};
  EXPECT_EQ(LarkLightLaunchArgsFuncs::buildLarkLightLaunchFlags(HostOs::Linux, emptyUser, std::nullopt, true),
            (Args{"--os=linux", "--host=h", "--user=", "--port=22"}));
  const LarkLightSshHost bare{std::nullopt, "h", std::nullopt, {"k"}};
  EXPECT_EQ(LarkLightLaunchArgsFuncs::buildLarkLightLaunchFlags(HostOs::Windows, bare, "", true),
            (Args{"--os=windows", "--host=h", "--identity-file=k"}));
  // Shell syntax in a value stays inside its one argument.
  const LarkLightSshHost hostile{"a; rm -rf ~", "h $(id)", std::nullopt, {"'k' \"x\""}};
  EXPECT_EQ(
      LarkLightLaunchArgsFuncs::buildLarkLightLaunchFlags(std::nullopt, hostile, "/p --os=mac", true),
      (Args{"--host=h $(id)", "--user=a; rm -rf ~", "--path=/p --os=mac", "--identity-file='k' \"x\""}));
}

TEST(LarkLightTest, JoinLaunchPathTrimsOnlyForwardSlashes) {
  struct Case {
    std::string root;
    std::optional<std::string> path;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"/root//", "//work/p", "/root/work/p"},
                                         {"/root/", "", "/root/"},
                                         {"/root/", std::nullopt, "/root/"},
                                         {"/root", "p", "/root/p"},
                                         {"C:\\root\\", "\\p", "C:\\root\\/\\p"},
                                         {"///", "///", "/"}}) {
    EXPECT_EQ(LarkLightLaunchArgsFuncs::joinLaunchPath(c.root, c.path), c.expected)
        << c.root << " + " << c.path.value_or("null");
  }
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::deploy
