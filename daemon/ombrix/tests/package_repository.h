#pragma once
// A package repository on loopback for the whole-deployment tests: HTTPS with the run's certificates,
// serving "<base>/<V>/ombrix-V.tar.gz" (our agent under its release name) and its ".sha1" (or another
// answer for it). Its HTTP server lives in package_repository.cpp, so that the tests' units do not
// compile it.

#include "test_certs.h"

#include <memory>
#include <string>
#include <vector>

namespace app::daemon::ombrix::testing {

class PackageRepository {
 public:
  PackageRepository(const testing_support::TestPki& pki, const std::string& version);
  ~PackageRepository();
  std::string base() const;
  // The request targets in the order they came.
  std::vector<std::string> targets() const;
  // What the ".sha1" request is answered from now on.
  void answerSha1(int status, std::string body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace app::daemon::ombrix::testing
