/*
 * Pairs an error kind with the payload that kind needs: a message, a module, a list of modules or
 * nothing. Errors are made through the static factories, which keep the pairing, and travel as the
 * error side of MeshResult. Callers branch on the kind and can ask for the message or the single
 * module whatever the kind is.
 */
#pragma once
// The distributed registry's error; also returned by a few operations of the module
// registry interface.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/types/module_id.hpp"

namespace kyr::core::mesh::registry {

class MeshRegistryError {
 public:
  // The numeric values go between nodes in forwarded submission replies, where Storage is 0 and
  // ForwardToLeader is 9. Inserting or reordering enumerators would change what a node with
  // another order reads, so new kinds belong at the end.
  enum class Kind : std::uint8_t {
    Storage,
    Consensus,
    Network,
    ModuleNotFound,
    ModuleHasDependents,
    DependencyNotSatisfied,
    InvalidPlacementConstraint,
    Configuration,
    NotLeader,
    ForwardToLeader,
    ElectionInProgress,
  };

  static MeshRegistryError storage(std::string m) { return {Kind::Storage, std::move(m)}; }
  static MeshRegistryError consensus(std::string m) { return {Kind::Consensus, std::move(m)}; }
  static MeshRegistryError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static MeshRegistryError module_not_found(ModuleId id) { return {Kind::ModuleNotFound, std::move(id)}; }
  static MeshRegistryError module_has_dependents(std::vector<ModuleId> ids) {
    return {Kind::ModuleHasDependents, std::move(ids)};
  }
  static MeshRegistryError dependency_not_satisfied(std::string m) {
    return {Kind::DependencyNotSatisfied, std::move(m)};
  }
  static MeshRegistryError invalid_placement_constraint(std::string m) {
    return {Kind::InvalidPlacementConstraint, std::move(m)};
  }
  static MeshRegistryError configuration(std::string m) { return {Kind::Configuration, std::move(m)}; }
  static MeshRegistryError not_leader() { return {Kind::NotLeader, std::monostate{}}; }
  static MeshRegistryError forward_to_leader(std::string m) { return {Kind::ForwardToLeader, std::move(m)}; }
  static MeshRegistryError election_in_progress() { return {Kind::ElectionInProgress, std::monostate{}}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried message of the text kinds; empty for the others.
  [[nodiscard]] const std::string& text() const;
  // The module of ModuleNotFound, or null.
  [[nodiscard]] const ModuleId* module_id() const { return std::get_if<ModuleId>(&payload_); }
  [[nodiscard]] std::string to_string() const;

  // Kind and payload both count: storage("x") and network("x") carry equal payloads but are
  // unequal errors.
  bool operator==(const MeshRegistryError&) const = default;

 private:
  using Payload = std::variant<std::monostate, std::string, ModuleId, std::vector<ModuleId>>;
  // Private, so outside code cannot pair a kind with the wrong payload, and not explicit, because
  // the factories return braced lists.
  MeshRegistryError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// [ModuleId { name: "...", version: "...", instance: "..." }, ...]
[[nodiscard]] std::string module_id_debug_list(const std::vector<ModuleId>& ids);

template <class T>
using MeshResult = std::expected<T, MeshRegistryError>;

}  // namespace kyr::core::mesh::registry
