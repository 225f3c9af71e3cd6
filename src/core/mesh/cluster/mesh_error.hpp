/*
 * Pairs a failure kind, which callers can branch on, with a message for people. The constructor is
 * private, so outside code creates errors through the factory named for each kind. MeshResult
 * carries such an error in place of a value.
 */
#pragma once
// The error of the mesh's node and cluster operations.
#include <cstdint>
#include <expected>
#include <string>

namespace kyr::core::mesh {

class MeshError {
 public:
  // A new kind also needs a factory below and a case in to_string().
  enum class Kind : std::uint8_t { Storage, NotLeader, Consensus, Configuration, Network, ModuleReload };

  // For example, storage("disk full") keeps "disk full" as message(), while to_string() gives
  // "Storage error: disk full".
  static MeshError storage(std::string m) { return {Kind::Storage, std::move(m)}; }
  static MeshError not_leader(std::string m) { return {Kind::NotLeader, std::move(m)}; }
  static MeshError consensus(std::string m) { return {Kind::Consensus, std::move(m)}; }
  static MeshError configuration(std::string m) { return {Kind::Configuration, std::move(m)}; }
  static MeshError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static MeshError module_reload(std::string m) { return {Kind::ModuleReload, std::move(m)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // "Storage error: {}", "Not leader: {}", "Consensus error: {}", "Configuration error: {}",
  // "Network error: {}", "Module reload error: {}".
  [[nodiscard]] std::string to_string() const;

 private:
  MeshError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using MeshResult = std::expected<T, MeshError>;

}  // namespace kyr::core::mesh
