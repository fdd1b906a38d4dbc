#pragma once
// The catalogue channel: one per installed file, opened with the root command
// "x-brume-ide/acpCatalogOpen"; it follows the IDE's reports, has the runtime connection download the
// registry, keeps it in the cache and publishes eight sections.

#include "brume/ide/host/host.h"

namespace brume::catalog {

host::RootCommandOutcome catalog_open(host::RootCommandContext& context);

}  // namespace brume::catalog
