#include "brume/ide/root/root_host.h"

#include "brume/ide/catalog/catalog_channel.h"
#include "brume/ide/peers/peer_channel.h"
#include "brume/ide/root/private_commands.h"
#include "brume/ide/sessions/sessions_channel.h"

#include <openssl/crypto.h>

namespace brume::root {

host::HostConfig root_host_config() {
  host::HostConfig config;
  config.name = "brume-ide";
  config.limits = host::HostLimits{};  // the defaults are the root host's values
  config.vocabulary_version = host::Version{1, 0, 0};
  auto add = [&](const char* method, host::RootCommand command) {
    config.root_commands.emplace(method, std::make_shared<const host::RootCommand>(std::move(command)));
  };
  add("x-brume-ide/peerAllocate", peer_allocate);
  add("x-brume-ide/privateMkdir", private_mkdir);
  add("x-brume-ide/privateWrite", private_write);
  add("x-brume-ide/peerOpen", peers::peer_open);
  add("x-brume-ide/peerClose", peers::peer_close);
  add("x-brume-ide/sessionsOpen", sessions::sessions_open);
  add("x-brume-ide/acpCatalogOpen", catalog::catalog_open);
  return config;
}

std::shared_ptr<host::Host> root_host() {
  // Built under the connection table's lock by the first connect; never destroyed. Its workers may
  // still hash or verify while the IDE's process exits, so OpenSSL is told not to free its tables at
  // exit (this holds where the library is the first to start OpenSSL).
  static const bool crypto_kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)crypto_kept;
  static auto* host = new std::shared_ptr<host::Host>(host::Host::create(root_host_config()));
  return *host;
}

}  // namespace brume::root
