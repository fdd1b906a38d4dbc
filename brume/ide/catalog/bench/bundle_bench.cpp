// Checking and decoding a signed registry bundle of 10,000 agents, against the same work done by
// the peers gpgv (signature), unzip -p (extraction) and jq (JSON reading), timed in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "brume/ide/catalog/bundle.h"
#include "../tests/gpg_fixtures.h"

using namespace brume::catalog;
using namespace brume::catalog::testing;

namespace {

// Builds the input once with real GnuPG and ZIP tools: a registry of 10,000 agents, its signature
// and the key ring. The bundle is held in memory for the decoder and also written to disk for the
// command-line peers, so both sides work on the same bytes.
struct Fixture {
  GpgHome gpg;
  TempDir dir;
  std::string bundle;
  brume::pgp::PublicKey master;

  Fixture() {
    std::string registry = R"({"version":"1","agents":[)";
    for (int i = 0; i < 10000; ++i) {
      // The comma goes before each agent but the first, as JSON allows none at the end of the
      // array.
      if (i) registry += ',';
      const std::string n = std::to_string(i);
      registry += R"({"id":"agent-)" + n + R"(","name":"Agent )" + n + R"(","version":"1.0.)" + n +
                  R"(","description":"A coding agent","authors":["Someone"],"license":"MIT","distribution":{"binary":{"linux-x86_64":{"archive":"https://example.invalid/)" +
                  n + R"(.tar.gz","sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","cmd":"./agent","args":["--acp"]}},"npx":{"package":"@example/agent-)" +
                  n + R"(","args":["--acp"]}}})";
    }
    registry += "]}";
    // The registry must be signed by a subkey: the bundle check throws when the primary key of the
    // ring signed it.
    const std::string sub = gpg.add_subkey(gpg.master, "rsa3072 sign never");
    write_file(dir.path / "registry.json", registry);
    write_file(dir.path / "registry.json.asc", gpg.sign(sub, registry));
    write_file(dir.path / "keys.gpg", gpg.export_keys(gpg.master));
    bundle = zip_tool(dir, {"registry.json", "registry.json.asc", "keys.gpg"});
    write_file(dir.path / "bundle.zip", bundle);
    master = read_master_key(read_file(GpgHome::data_dir() + "/master-public.asc"));
  }
};

// Built on first use and never freed, so both benchmarks share one fixture and neither times its
// construction.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_VerifyAndDecode(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    DecodedRegistry r = verify_registry_bundle(f.bundle, f.master);
    benchmark::DoNotOptimize(r.document.agents.data());
    // Guards against timing a run that decoded only part of the registry.
    if (r.document.agents.size() != 10000) state.SkipWithError("wrong agent count");
  }
  // Counts the bytes of the compressed bundle, not those of the unpacked JSON.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bundle.size()));
}
BENCHMARK(BM_VerifyAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peers: extract all three entries, verify the signature, read the document with jq.
void BM_PeerUnzipGpgvJq(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string d = f.dir.path.string();
  // The steps are joined with &&, so a bad signature or a wrong agent count fails the whole
  // command and the run is reported as an error.
  const std::string cmd = "cd '" + d + "' && mkdir -p peer && unzip -p bundle.zip registry.json > peer/r.json && unzip -p bundle.zip registry.json.asc > peer/r.asc && " +
                          "unzip -p bundle.zip keys.gpg > peer/k.gpg && gpgv --keyring ./peer/k.gpg peer/r.asc peer/r.json 2>/dev/null && " +
                          "jq -e '.agents | length == 10000' peer/r.json > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("peer pipeline failed");
  }
}
BENCHMARK(BM_PeerUnzipGpgvJq)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
