// The /ombrix area's JSON: the deploy request with its defaults and missing keys, the answer family with
// its tag last, the status events with their tag first, and the conversion of internal statuses.

#include "daemon/endpoints/ombrix/ombrix_api.h"
#include "daemon/endpoints/ombrix/model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace app::daemon::endpoints::ombrix {
namespace {

using runtime::shared::JsonFuncs;
using namespace shared::model;
namespace ws = shared::ws;
namespace st = app::daemon::ombrix::statuses::status;
using server::ModelConversionsFuncs;

const auto& json() { return JsonFuncs::apiJson(); }

std::string decodeFailure(const std::string& text) {
  try {
    json().decode<OmbrixDeployRequest>(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "decoded";
}

TEST(OmbrixRecords, DeployRequestDefaultsAndMissingKeys) {
  const auto request = json().decode<OmbrixDeployRequest>(
      R"({"connectionHandle":"h","ombrixVersion":"1.0","extra":1,)"
      R"("ombrixConfig":{"noShutdownOnDisconnect":true,"selfDeleteOnExit":false,"listeningAddress":"127.0.0.1"}})");
  EXPECT_EQ(request.ombrixConfig.tlsConfig, std::nullopt);
  EXPECT_EQ(request.ombrixConfig.autoReconnect, std::optional<bool>(false));
  EXPECT_EQ(request.ombrixConfig.listeningPort, std::nullopt);
  EXPECT_EQ(request.ombrixConfig.localSnapshotPath, std::nullopt);

  const auto nulls = json().decode<OmbrixConfig>(
      R"({"noShutdownOnDisconnect":true,"selfDeleteOnExit":false,"listeningAddress":"a","autoReconnect":null,"listeningPort":70000,"tlsConfig":null})");
  EXPECT_EQ(nulls.autoReconnect, std::nullopt);
  EXPECT_EQ(nulls.listeningPort, 70000);

  EXPECT_NE(decodeFailure(R"({"connectionHandle":"h","ombrixVersion":"1"})").find("ombrixConfig"), std::string::npos);
  EXPECT_NE(decodeFailure(R"({"connectionHandle":"h","ombrixVersion":"1","ombrixConfig":{"noShutdownOnDisconnect":true,"selfDeleteOnExit":true}})")
                .find("listeningAddress"),
            std::string::npos);
  EXPECT_NE(decodeFailure(R"({"connectionHandle":"h","ombrixVersion":"1","ombrixConfig":{"noShutdownOnDisconnect":true,"selfDeleteOnExit":true,)"
                          R"("listeningAddress":"a","tlsConfig":{"serverCertificatePem":"c","serverPrivateKeyPem":"k","caCertificatePem":"a",)"
                          R"("clientCertificatePem":"c","clientPrivateKeyPem":"k"}}})")
                .find("authority"),
            std::string::npos);

  EXPECT_EQ(json().encode(OmbrixConfig{false, true, "a"}),
            R"({"noShutdownOnDisconnect":false,"selfDeleteOnExit":true,"listeningAddress":"a","tlsConfig":null,"autoReconnect":false,"listeningPort":null,"localSnapshotPath":null})");
  const std::string text = quill::records::ValueText(OmbrixTlsConfig{"CERT", "SECRET1", "CA", "CCERT", "SECRET2", "auth"});
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_NE(text.find("CCERT"), std::string::npos);
}

TEST(OmbrixRecords, DeployAnswersCarryTheirTagLast) {
  EXPECT_EQ(json().encode(OmbrixDeployResponse(OmbrixDeploySuccess{"id-1"})), R"({"sessionId":"id-1","type":"success"})");
  EXPECT_EQ(json().encode(OmbrixDeployResponse(OmbrixDeployError{{"bad"}})), R"({"error":{"message":"bad"},"type":"error"})");
  EXPECT_EQ(json().decode<OmbrixDeployResponse>(R"({"type":"success","sessionId":"x","more":1})"), OmbrixDeployResponse(OmbrixDeploySuccess{"x"}));
  for (const char* other : {R"({"type":"Success","sessionId":"x"})", R"({"type":5})", R"({"type":null})", R"({"type":{}})", R"({"sessionId":"x"})"}) {
    EXPECT_TRUE(std::holds_alternative<OmbrixDeployResponseUnknown>(json().decode<OmbrixDeployResponse>(other))) << other;
  }
  try {
    json().encode(OmbrixDeployResponse(OmbrixDeployResponseUnknown{}));
    ADD_FAILURE() << "the Unknown case was written";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(" should not be sent over API"), std::string::npos) << text;
  }
  EXPECT_ANY_THROW(json().decode<OmbrixDeployResponse>(R"({"type":"error"})"));
  EXPECT_EQ(json().encode(TerminateOmbrixSessionResponse{true}), R"({"success":true})");
  EXPECT_ANY_THROW(json().decode<TerminateOmbrixSessionRequest>("{}"));
}

TEST(OmbrixRecords, StatusEventsCarryTheirTagFirst) {
  const std::vector<std::pair<ws::OmbrixDeploymentStatus, std::string>> table = {
      {ws::NotStarted{}, R"({"type":"not_started"})"},
      {ws::DownloadingLocalSnapshot{"p", static_cast<double>(0.3f)}, R"({"type":"downloading_local_snapshot","snapshotPath":"p","progress":0.30000001192092896})"},
      {ws::SelfCheckCompleted{"1.0", "x86_64", -7}, R"({"type":"self_check_completed","version":"1.0","archString":"x86_64","pid":-7})"},
      {ws::ReconnectStopped{"client_stop"}, R"({"type":"reconnect_stopped","reason":"client_stop"})"},
      {ws::OmbrixStopped{-2147483647 - 1}, R"({"type":"ombrix_stopped","exitCode":-2147483648})"},
      {ws::FailedToDeployOmbrix{"tar_missing", ""}, R"({"type":"failed_to_deploy_ombrix","errorType":"tar_missing","message":""})"},
  };
  for (const auto& [status, text] : table) EXPECT_EQ(json().encode(status), text);
  EXPECT_ANY_THROW(json().decode<ws::OmbrixDeploymentStatus>(R"({"type":"self_check_completed","version":"1","archString":"a"})"));
  EXPECT_ANY_THROW(json().decode<ws::OmbrixDeploymentStatus>(R"({"type":"no_such"})"));
  EXPECT_EQ(json().decode<ws::OmbrixDeploymentStatus>(R"({"type":"self_check_completed","version":"1","archString":"a","pid":2,"x":0})"),
            ws::OmbrixDeploymentStatus(ws::SelfCheckCompleted{"1", "a", 2}));
  EXPECT_EQ((ws::DownloadingLocalSnapshot{"p", std::nan("")}), (ws::DownloadingLocalSnapshot{"p", std::nan("1")}));
  EXPECT_FALSE((ws::DownloadingLocalSnapshot{"p", 0.0}) == (ws::DownloadingLocalSnapshot{"p", -0.0}));
}

TEST(OmbrixRecords, InternalStatusesBecomeEvents) {
  auto error = std::make_exception_ptr(app::daemon::ombrix::errors::UnsupportedOSError());
  const std::vector<std::pair<app::daemon::ombrix::statuses::OmbrixDeploymentStatus, ws::OmbrixDeploymentStatus>> table = {
      {st::NotStarted{}, ws::NotStarted{}},
      {st::FoundLocalInstallation{"/d"}, ws::FoundLocalInstallation{"/d"}},
      {st::DownloadingNewOmbrix{"u"}, ws::DownloadingNewOmbrix{"u"}},
      {st::DownloadingLocalSnapshot{"p", 0.3f}, ws::DownloadingLocalSnapshot{"p", 0.30000001192092896}},
      {st::SelfCheckCompleted{"v", "a", 3}, ws::SelfCheckCompleted{"v", "a", 3}},
      {st::SuccessfullyDeployedOmbrix{1, 2}, ws::SuccessfullyDeployedOmbrix{1, 2}},
      {st::FailedToDeployOmbrix{error}, ws::FailedToDeployOmbrix{"unsupported_os_error", "Unsupported OS"}},
      {st::OmbrixStopped{-1}, ws::OmbrixStopped{-1}},
      {st::ReconnectStopped{}, ws::ReconnectStopped{"client_stop"}},
  };
  for (const auto& [internal, api] : table) EXPECT_EQ(ModelConversionsFuncs::toApi(internal), api) << app::daemon::ombrix::statuses::toString(internal);
}

}  // namespace
}  // namespace app::daemon::endpoints::ombrix
