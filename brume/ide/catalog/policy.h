#pragma once
// The policy decision of a catalogue: which registry selection it keeps, whether refreshes wait or
// are refused, and what the registry section shows meanwhile.

#include <memory>
#include <optional>
#include <string>

#include "brume/ide/catalog/source.h"
#include "brume/ide/catalog/view.h"

namespace brume::catalog {

struct ShownRegistry {
  RegistryStatus status = RegistryStatus::InProgress;
  std::shared_ptr<const RegistryDocument> document;
};

struct PolicyDecision {
  RegistrySelection chosen;
  bool pending = false;
  bool refused = false;
  bool region_pending = false;
  bool workspace_required = false;
  RegistrySelection kept;
  ShownRegistry view;
  std::optional<std::string> organization_name;
  bool blocks_refresh() const { return pending || region_pending || refused; }
};

// `current`: the selection for which `shown` is kept (none before the first source).
PolicyDecision evaluate_policy(const PolicyInputs& inputs, const std::optional<RegistrySelection>& current,
                               const ShownRegistry& shown, const RegistryEndpoints& endpoints = RegistryEndpoints::built_in());

// The verdict on the user's own agents: Loading while there is no report.
CustomAgents custom_agents_verdict(const PolicyInputs& inputs);

}  // namespace brume::catalog
