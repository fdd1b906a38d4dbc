// The project collection against a stand-in agent: project lists from its WebSocket become workspace
// entities of the SSH environment, and their icons files under the images directory, named by id.

#include "applib/logger/recording_logger.h"
#include "daemon/apps/larkspur/workspaces/open_methods.h"
#include "daemon/apps/larkspur/workspaces/workspaces.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "daemon/entities/testsupport/kernel_test_support.h"
#include "daemon/openssh/testing/loopback_ssh.h"
#include "daemon/remdev/agentlink/project_collection.h"
#include "daemon/toolagent/client/tests/fake_agent.h"
#include "daemon/toolagent/client/tests/fixed_transport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace rt = quill::runtime;
namespace fs = std::filesystem;
namespace client = app::daemon::agent::client;
namespace websocket = boost::beast::websocket;
namespace larkspur = app::daemon::applications::larkspur::workspaces;
using fake_agent::Answer;
using fake_agent::FakeAgent;
using fake_agent::Seen;
using fake_agent::WebSocket;

// Two well-formed image ids of 64 lowercase characters, and two that each break one rule: kShort
// is one character too short, kUpper has the right length but ends in a capital letter.
const std::string kLight(64, 'a');
const std::string kDark(64, 'b');
const std::string kShort(63, 'c');
const std::string kUpper = std::string(63, 'd') + "E";

// An empty id is sent as JSON null, which is how a project without that icon looks on the wire.
std::string project(const std::string& path, const std::string& light, const std::string& dark, int64_t modified) {
  nlohmann::json icon = {{"lightImageId", light.empty() ? nlohmann::json() : nlohmann::json(light)},
                         {"darkImageId", dark.empty() ? nlohmann::json() : nlohmann::json(dark)}};
  // The repeated IU is deliberate: the workspace is expected to end up with two product codes from
  // these three.
  return nlohmann::json({{"type", "larkspur"}, {"name", "P " + path}, {"icon", icon}, {"location", "~" + path}, {"path", path},
                         {"productCodes", {"IU", "IU", "PY"}}, {"lastModified", modified}})
      .dump();
}

// The data is passed through unchecked, so a test can also send text that is not valid base64.
std::string image(const std::string& id, const std::string& data, const std::string& type) {
  return nlohmann::json({{"id", id}, {"data", data}, {"type", type}}).dump();
}

// Binary mode keeps the icon bytes as they are. A file that cannot be opened reads as empty text,
// so a missing icon fails the comparison instead of throwing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fake agent together with a real client pointed at it. Image queries over HTTP get one fixed
// answer, any other HTTP target gets 404, and the WebSocket sends each project list as its own
// text message and then closes normally, which lets a run come to its end.
struct Agent {
  Agent(std::vector<std::string> lists, std::string imagesAnswer)
      : fake([imagesAnswer](const Seen& seen) { return seen.target == "/data/images/query" ? Answer{200, imagesAnswer} : Answer{404, ""}; },
             [lists](WebSocket& socket, const Seen&) {
               for (const auto& list : lists) {
                 socket.text(true);
                 socket.write(boost::asio::buffer(list));
               }
               socket.close(websocket::close_code::normal);
               boost::beast::flat_buffer rest;
               boost::system::error_code ignored;
               // Reading from a closing socket ends in an error. The overload with an error code
               // keeps that from being thrown out of the handler.
               socket.read(rest, ignored);
             }) {
    // The fake agent's port is needed here, so the fake must already be running; it is constructed
    // in the initializer list, before this body.
    client::AgentConnection details{{"127.0.0.1", fake.port()}, std::nullopt, client::SecretText{"tok"}, std::nullopt, {}};
    auto http = client::DefaultAgentTransportFactory(nullptr).createHttpClient(details);
    agentClient = std::make_shared<client::impl::AgentClientImpl>(std::make_shared<app::logger::RecordingLogger>(),
                                                                  std::make_shared<fixed_transport::FixedTransport>(http));
  }
  // Gives one element per image query, in the order recorded, each holding the list of ids asked
  // for. This shows both how many queries were sent and what they contained.
  std::vector<nlohmann::json> imageQueries() {
    std::vector<nlohmann::json> out;
    for (const auto& seen : fake.seen()) {
      if (seen.target == "/data/images/query") out.push_back(nlohmann::json::parse(seen.body).at("ids"));
    }
    return out;
  }
  // Declared before the client, so it is destroyed after it and the client never outlives the
  // server it talks to.
  FakeAgent fake;
  std::shared_ptr<AgentClient> agentClient;
};

// Workspaces are looked up together with their SSH environment, so the types of both have to be
// registered before the body runs.
void inKernel(std::function<rt::Task<void>(rt::Scope, quill::kernel::TransactorPtr)> body) {
  const auto registerTypes = [](const tendrildb::ChangeScope& scope) {
    app::environments::registerEnvironmentTypes(scope);
    larkspur::registerLarkspurWorkspaceTypes(scope);
  };
  app::entities::testing::InKernelWith(registerTypes, body);
}

// These three values identify the environment that the tests look up afterwards. Nothing connects
// to this host: the traffic goes to the fake agent on the loopback address.
app::daemon::openssh::ConnectionInfo connection() {
  app::daemon::openssh::ConnectionInfo info;
  info.host = "box.lan";
  info.userName = "dev";
  info.port = 2222;
  return info;
}

TEST(CollectProjectsActivity, ProjectsBecomeWorkspacesWithCachedIcons) {
  app::daemon::openssh::testing::TempDirectory cache("vicons");
  const fs::path images = cache.path() / "remDev" / "images";
  const std::string svg = "<svg/>";
  // Five images, of which two may be saved. The first is plain SVG; the second has the unknown
  // type WEBP and must fall back to PNG; the next two have malformed ids; the last has a valid id
  // but data that does not decode.
  const std::string answer = "{\"images\":[" + image(kLight, "PHN2Zy8+", "SVG") + "," + image(kDark, "iVBORw==", "WEBP") + "," +
                             image(kShort, "AAAA", "PNG") + "," + image(kUpper, "AAAA", "PNG") + "," + image(std::string(64, 'e'), "!!!!", "PNG") +
                             "]}";
  // Here /p/same uses one id for both icons, and the third entry has an unknown type, which must
  // be logged without stopping the other projects.
  const std::string first = "[" + project("/p/one", kLight, kDark, 1000) + "," + project("/p/same", kLight, kLight, 2000) + "," +
                            R"({"type":"other","x":1})" + "]";
  // Repeats /p/one with the earlier time 500, which must not replace 1000, and adds a project
  // without icons.
  const std::string second = "[" + project("/p/one", kLight, kDark, 500) + "," + project("/p/bare", "", "", 3000) + "]";
  Agent agent({first, second}, answer);
  auto logger = std::make_shared<app::logger::RecordingLogger>();
  inKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> rt::Task<void> {
    CollectProjectsActivity activity(images, logger);
    co_await activity.runActivity(agent.agentClient, connection());

    const auto environment = app::environments::SshEnvironmentEntity::findBySshAttributes("dev", "box.lan", 2222);
    EXPECT_TRUE(environment);
    const auto one = larkspur::LarkspurWorkspaceEntity::find("/p/one", environment);
    const auto same = larkspur::LarkspurWorkspaceEntity::find("/p/same", environment);
    const auto bare = larkspur::LarkspurWorkspaceEntity::find("/p/bare", environment);
    EXPECT_TRUE(one && same && bare);
    // An ASSERT macro returns from the function with a plain return, which a coroutine does not
    // allow. The lookups are therefore checked with EXPECT, and this condition guards the
    // dereferences.
    if (one && same && bare) {
      EXPECT_EQ(one->icon()->lightUrlString, "file://" + (images / (kLight + ".svg")).string());
      EXPECT_EQ(one->icon()->darkUrlString, "file://" + (images / (kDark + ".png")).string());
      EXPECT_EQ(same->icon()->lightUrlString, same->icon()->darkUrlString);
      // A project without icons still has an icon object; only its two addresses are absent.
      EXPECT_FALSE(bare->icon()->lightUrlString || bare->icon()->darkUrlString);
      EXPECT_EQ(one->lastModified(), app::ids::Instant::ofEpochMilli(1000));  // an earlier time leaves it
      EXPECT_EQ(one->productCodes().size(), 2u);
      EXPECT_EQ(one->title(), "P /p/one");
    }
  });
  EXPECT_EQ(readFile(images / (kLight + ".svg")), svg);
  EXPECT_EQ(readFile(images / (kDark + ".png")), std::string("\x89PNG", 4));
  // Rejected images must leave nothing behind, not even under the extension they would have had.
  EXPECT_FALSE(fs::exists(images / (kShort + ".png")));
  EXPECT_FALSE(fs::exists(images / (kUpper + ".png")));
  EXPECT_FALSE(fs::exists(images / (std::string(64, 'e') + ".png")));
  // Only the final files: every temporary sibling was renamed over its file.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(images)) ++files;
  EXPECT_EQ(files, 2u);
  // The first list asks for each wanted id as often as it occurs; the second list needs nothing new.
  const auto queries = agent.imageQueries();
  ASSERT_EQ(queries.size(), 1u);
  // The first two ids come from /p/one and the last two from /p/same, so repeated ids are not
  // merged before the query.
  EXPECT_EQ(queries[0], nlohmann::json({kLight, kDark, kLight, kLight}));
  const auto errors = logger->messages(app::logger::Level::ERROR);
  const std::vector<std::string> expected = {"Unknown image type, falling back to PNG", "Unexpected format of image ID: " + kShort,
                                             "Unexpected format of image ID: " + kUpper, "Failed to save image",
                                             "Unknown project type: Unknown(data={\"type\":\"other\",\"x\":1})"};
  // Equal counts plus the search for each line mean no further error was logged, while the order
  // of the messages stays open.
  EXPECT_EQ(errors.size(), expected.size());
  for (const auto& line : expected) EXPECT_NE(std::find(errors.begin(), errors.end(), line), errors.end()) << line;
}

// The agent answers the image query with status 200 and a body that does not parse. Icons are
// optional: the workspace must still appear, only without its light icon address.
TEST(CollectProjectsActivity, AFailedQueryStillWritesTheWorkspaces) {
  app::daemon::openssh::testing::TempDirectory cache("vicons");
  Agent agent({"[" + project("/p/q", kLight, "", 10) + "]"}, "not json");
  auto logger = std::make_shared<app::logger::RecordingLogger>();
  inKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> rt::Task<void> {
    CollectProjectsActivity activity(cache.path() / "images", logger);
    co_await activity.runActivity(agent.agentClient, connection());
    const auto environment = app::environments::SshEnvironmentEntity::findBySshAttributes("dev", "box.lan", 2222);
    const auto workspace = larkspur::LarkspurWorkspaceEntity::find("/p/q", environment);
    // The workspace is tested first in the same expression, so a failed lookup is reported and not
    // dereferenced.
    EXPECT_TRUE(workspace && !workspace->icon()->lightUrlString);
  });
  EXPECT_EQ(logger->messages(app::logger::Level::ERROR), std::vector<std::string>{"Failed to query images"});
  // The directory must not exist when there was no image to put in it.
  EXPECT_FALSE(fs::exists(cache.path() / "images"));
}

TEST(CollectProjectsActivity, TemporaryIconsThatACrashedRunLeftGoAtTheFirstUse) {
  app::daemon::openssh::testing::TempDirectory cache("vicons");
  const fs::path images = cache.path() / "images";
  fs::create_directories(images);
  const std::string icon = kLight + ".svg";
  // 4194305 is above the largest process id Linux hands out: no live run can own that file.
  const std::vector<std::pair<std::string, bool>> files = {
      {icon, true},
      {"." + icon + ".4194305.7.tmp", false},
      {"." + kDark + ".png.1.1.tmp", false},
      {"." + icon + "." + std::to_string(::getpid()) + ".3.tmp", true},  // this run's write in progress
      {"notes.tmp", true},
      {"." + icon + ".tmp", true},
  };
  // The files have to be there before the activity is created. A leftover is recognised by its
  // full name: a dot, the icon file name, a process id, a number and .tmp. So notes.tmp and the
  // name without the two numbers stay, although both end in .tmp.
  for (const auto& [name, kept] : files) std::ofstream(images / name) << "x";
  // No run is started here: creating the activity and asking for its directory must be enough to
  // clear the leftovers.
  const CollectProjectsActivity activity(images);
  EXPECT_EQ(activity.imagesDirectory(), images);
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(images / name), kept) << name;
}

TEST(CollectProjectsActivity, ImageIdsAndBase64) {
  EXPECT_TRUE(CollectProjectsActivity::isImageId(kLight));
  EXPECT_FALSE(CollectProjectsActivity::isImageId(kShort));
  EXPECT_FALSE(CollectProjectsActivity::isImageId(kUpper));
  EXPECT_EQ(CollectProjectsActivity::decodeBase64("aGk="), "hi");
  EXPECT_EQ(CollectProjectsActivity::decodeBase64(""), "");
  // Each input breaks a different rule: missing padding, padding in the middle, a character
  // outside the alphabet, and padding with no data. All of them must be refused as a whole, with
  // no partial result.
  for (const char* bad : {"aGk", "a=Gk", "aG*=", "===="}) EXPECT_FALSE(CollectProjectsActivity::decodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
