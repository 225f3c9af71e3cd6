#pragma once
// Layering of the configuration sources, lowest first: built-in defaults, TOML file,
// .env file, process environment, command line.
#include <filesystem>
#include <optional>

#include "core/common/result.hpp"
#include "host/cli.hpp"
#include "host/console.hpp"
#include "host/env_config.hpp"
#include "host/host_config.hpp"
#include "host/toml_config.hpp"

namespace kyr::host {

// Replaces each field whose key the file holds; data_dir re-derives the paths.
void apply_toml_config(HostConfig& config, TomlConfig toml);

// Takes each field of an environment layer whose value differs from the built-in
// default, so such a layer cannot put a field back to its default. master_key_file,
// the key/value size limits, module_sources and session_token_expiry_secs are never
// taken.
void merge_config_layer(HostConfig& config, HostConfig layer);

// Adds the entries of the .env file (`path`, or ./.env) to the process environment,
// leaving variables that are already set, then returns apply_env_overrides(). A missing
// file is Io with the not-found kind; any other fault is Parse, with the entries before
// the faulty one already set.
[[nodiscard]] EnvResult<HostConfig> load_env_file_config(const std::optional<std::filesystem::path>& path);

// The effective configuration: the five layers in order, with their (unlogged) events.
// Fails only for a TOML file that cannot be loaded and for a process-environment layer
// that fails with anything but MissingRequired. What the layers drop without failing,
// `warn` is told (the log output does not exist yet): a faulty .env file, and KYR_
// settings lost because KYR_NODE_ID or KYR_LISTEN_ADDR is missing. A --master-key-file
// replaces KYR_MASTER_KEY_FILE in the process environment, where the key loader reads it.
[[nodiscard]] core::ResultOf<HostConfig, core::ErrorChain> load_host_config(const Cli& cli,
                                                                            const WarningSink& warn = print_warning);

}  // namespace kyr::host
