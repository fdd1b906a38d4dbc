// The trusted-root reader over this machine's /etc/ssl against the TLS libraries' own loaders, and
// the per-client trust manager with and without the reader.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <openssl/x509.h>

#include "applib/nativecerts/linux/linux_certificates.h"
#include "applib/nativecerts/native_trusted_certificates.h"
#include "applib/network/os_certificates.h"

namespace {

class Silent final : public app::logger::Logger {
 public:
  using Logger::log;
  void log(const app::logger::LogMessage&) override {}
};

void ReaderOverEtcSsl(benchmark::State& state) {
  const app::nativecerts::LinuxTrustedCertificatesUtil reader;
  for (auto _ : state) {
    auto certificates = reader.getSystemCertificates();
    benchmark::DoNotOptimize(certificates);
    state.counters["certificates"] = static_cast<double>(certificates.size());
  }
}

void GnutlsSystemTrust(benchmark::State& state) {
  for (auto _ : state) {
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    const int loaded = gnutls_certificate_set_x509_system_trust(credentials);
    state.counters["certificates"] = loaded;
    gnutls_certificate_free_credentials(credentials);
  }
}

void OpensslLoadFile(benchmark::State& state) {
  for (auto _ : state) {
    X509_STORE* store = X509_STORE_new();
    benchmark::DoNotOptimize(X509_STORE_load_file(store, "/etc/ssl/certs/ca-certificates.crt"));
    X509_STORE_free(store);
  }
}

void TrustManagerWithoutReader(benchmark::State& state) {
  const app::network::TrustSources sources{app::network::defaultTrustedCertificates, nullptr};
  for (auto _ : state) benchmark::DoNotOptimize(app::network::getTrustManagerWithOsCertsImpl(sources));
}

void TrustManagerWithReader(benchmark::State& state) {
  app::nativecerts::registerNativeTrustedCertificates();
  const app::network::TrustSources sources{app::network::defaultTrustedCertificates,
                                           app::network::getCustomOsSpecificTrustedCertificates};
  for (auto _ : state) benchmark::DoNotOptimize(app::network::getTrustManagerWithOsCertsImpl(sources));
  app::network::setOsCertificateSource(nullptr);
}

BENCHMARK(ReaderOverEtcSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(GnutlsSystemTrust)->Unit(benchmark::kMillisecond);
BENCHMARK(OpensslLoadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(TrustManagerWithoutReader)->Unit(benchmark::kMillisecond);
BENCHMARK(TrustManagerWithReader)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto silence = app::logger::Companion::instance()->setGlobalDelegate(std::make_shared<Silent>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
