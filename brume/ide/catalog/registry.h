#pragma once
// The agent registry: its records, the reader of a prepared registry text, the compact writers, and
// decoding with the removal of agents that offer no way to start them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brume/ide/catalog/text_fields.h"
#include "brume/ide/json/value.h"

namespace brume::catalog {

struct BinaryTarget {
  std::string archive;
  std::optional<std::string> sha256;
  std::string cmd;
  std::vector<std::string> args;
  TextMap env;
  bool operator==(const BinaryTarget&) const = default;
};

struct NpxPackage {
  std::string package;
  std::vector<std::string> args;
  TextMap env;
  bool operator==(const NpxPackage&) const = default;
};

struct AgentDistribution {
  std::optional<OrderedMap<BinaryTarget>> binary;
  std::optional<NpxPackage> npx;
  bool usable() const { return (binary && !binary->empty()) || npx; }
  bool operator==(const AgentDistribution&) const = default;
};

struct RegistryAgent {
  std::string id, name, version, description;
  std::optional<std::string> website, repository;
  std::vector<std::string> authors;
  std::optional<std::string> license, icon;
  AgentDistribution distribution;
  std::optional<std::vector<std::string>> protocols;
  bool bundled = false;
  bool operator==(const RegistryAgent&) const = default;
};

struct NodeEnvironment {
  std::string version;
  TextMap sha256;
  bool operator==(const NodeEnvironment&) const = default;
};

struct RegistryEnvironments {
  std::optional<NodeEnvironment> node;
  bool operator==(const RegistryEnvironments&) const = default;
};

struct RegistryDocument {
  std::string version;
  std::vector<RegistryAgent> agents;
  std::optional<RegistryEnvironments> environments;
  bool operator==(const RegistryDocument&) const = default;
};

// Reads a comment-free registry text. Throws json::Fault with " at line L column C".
RegistryDocument read_registry_document(std::string_view text);
AgentDistribution read_agent_distribution(json::Reader& r);

void write_registry_agent(std::string& out, const RegistryAgent& agent);
std::string write_registry_document(const RegistryDocument& doc);

// The JSON value form that the catalogue's state shows.
json::Value registry_document_value(const RegistryDocument& doc);

struct DecodedRegistry {
  RegistryDocument document;
  std::vector<std::string> removed_ids;  // agents without a usable distribution, in document order
};

// Throws CatalogError "the registry is not valid" with the cause.
DecodedRegistry decode_registry(std::string_view text);
inline std::string encode_registry(const RegistryDocument& doc) { return write_registry_document(doc); }

}  // namespace brume::catalog
