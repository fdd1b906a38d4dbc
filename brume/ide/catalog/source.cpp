#include "brume/ide/catalog/source.h"

#include "brume/ide/host/utf8.h"

#ifndef BRUME_IDE_REGISTRY_JSON_HOST
#define BRUME_IDE_REGISTRY_JSON_HOST "registry.invalid"
#endif
#ifndef BRUME_IDE_REGISTRY_BUNDLE_HOST
#define BRUME_IDE_REGISTRY_BUNDLE_HOST "bundle.invalid"
#endif
#ifndef BRUME_IDE_REGISTRY_MIRROR_HOST
#define BRUME_IDE_REGISTRY_MIRROR_HOST "mirror.invalid"
#endif

namespace brume::catalog {

const RegistryEndpoints& RegistryEndpoints::built_in() {
  static const RegistryEndpoints endpoints{BRUME_IDE_REGISTRY_JSON_HOST, BRUME_IDE_REGISTRY_BUNDLE_HOST, BRUME_IDE_REGISTRY_MIRROR_HOST};
  return endpoints;
}

RegistrySelection choose_registry_source(const Configuration& config, const ValueReport<RegistryPolicyReport>& policy,
                                         const IdentityReport& identity, const RegistryEndpoints& endpoints) {
  RegistrySelection s;
  s.identity = identity;
  s.open_to_user = true;
  if (config.path) {
    s.source = LocalSource{*config.path}, s.origin = SelectionOrigin::Path;
    return s;
  }
  if (!host::is_blank(config.url)) {
    s.source = RemoteSource{config.url, RegistryFormat::Auto}, s.origin = SelectionOrigin::Url;
    return s;
  }
  if (config.nightly) {
    s.source = RemoteSource{endpoints.json_url(), RegistryFormat::Json}, s.origin = SelectionOrigin::Nightly;
    return s;
  }
  const bool ready = policy.kind == ValueKind::Ready && policy.value;
  s.open_to_user = identity.kind == IdentityReport::Kind::Unmanaged ||
                   (ready && policy.value->kind == RegistryPolicyReport::Kind::UserManaged);
  s.origin = s.open_to_user ? SelectionOrigin::PolicyOpen : SelectionOrigin::PolicyGoverned;
  const bool default_source = (ready && (policy.value->kind == RegistryPolicyReport::Kind::BuiltIn ||
                                         policy.value->kind == RegistryPolicyReport::Kind::UserManaged)) ||
                              policy.kind == ValueKind::NotConfigured;
  if (ready && policy.value->kind == RegistryPolicyReport::Kind::Workspace) {
    s.source = RemoteSource{policy.value->text, RegistryFormat::Auto};
  } else if (ready && policy.value->kind == RegistryPolicyReport::Kind::Inline) {
    s.source = InlineSource{policy.value->text};
  } else if (default_source) {
    if (config.region_based_registry && !config.region) {
      s.source = PendingRegionSource{};
    } else if (config.region_based_registry && *config.region == "CHINA") {
      s.source = RemoteSource{endpoints.mirror_url(), RegistryFormat::SignedZip}, s.regional_mirror = true;
    } else {
      s.source = RemoteSource{endpoints.bundle_url(), RegistryFormat::SignedZip};
    }
  } else {
    s.source = UnavailableSource{};
  }
  return s;
}

}  // namespace brume::catalog
