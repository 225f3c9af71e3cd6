#pragma once
// The errors of module deployment and development reload. Each displays a fixed prefix
// followed by the text it carries; callers embed that display text in their own message.
#include <cstdint>
#include <string>

namespace kyr::host {

class HotReloadError {
 public:
  enum class Kind : std::uint8_t { Manifest, Watch, Reload, InvalidPath, Io, Channel, Parse, Timeout, ModuleRestart };

  HotReloadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static HotReloadError watch(std::string text) { return {Kind::Watch, std::move(text)}; }
  static HotReloadError invalid_path(std::string text) { return {Kind::InvalidPath, std::move(text)}; }
  static HotReloadError channel(std::string text) { return {Kind::Channel, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried text; for Io the I/O error's own text.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
};

class DeploymentManifestError {
 public:
  enum class Kind : std::uint8_t { Io, Invalid };

  DeploymentManifestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static DeploymentManifestError io(std::string os_text) { return {Kind::Io, std::move(os_text)}; }
  static DeploymentManifestError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace kyr::host
