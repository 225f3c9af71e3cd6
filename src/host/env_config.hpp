#pragma once
// The environment layer of the host configuration: KYR_* variables laid over the
// built-in defaults, with the value rules of each variable.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "host/env_config_error.hpp"
#include "host/environment.hpp"
#include "host/host_config.hpp"
#include "host/socket_addr.hpp"

namespace kyr::host {

template <class T>
using EnvResult = core::ResultOf<T, EnvConfigError>;

// Looks a host name up; yields its addresses or the resolver's reason for failing.
using Resolver =
    std::function<core::ResultOf<std::vector<boost::asio::ip::address>, std::string>(const std::string& host)>;

// The system resolver (getaddrinfo). May block.
[[nodiscard]] core::ResultOf<std::vector<boost::asio::ip::address>, std::string> system_resolve(
    const std::string& host);

// The KYR_ names the name check accepts, besides the module configuration variables
// KYR_MODULE_<module>_<key>.
[[nodiscard]] std::span<const std::string_view> known_env_names();

// The variables the environment layer reads, KYR_NODE_ID and KYR_LISTEN_ADDR first.
[[nodiscard]] std::span<const std::string_view> env_layer_names();

// The environment layer: the built-in defaults with every set KYR_ variable applied.
// Needs KYR_NODE_ID and KYR_LISTEN_ADDR (MissingRequired otherwise), refuses unknown
// KYR_ names (UnknownVariable, with the nearest known name) and bad values
// (InvalidValue). Reads the process environment; may block on the resolver.
[[nodiscard]] EnvResult<HostConfig> apply_env_overrides();
[[nodiscard]] EnvResult<HostConfig> apply_env_overrides(const Environment& env, const Resolver& resolve);

// The value rules. Each refusal is InvalidValue naming the variable.
[[nodiscard]] EnvResult<SocketAddr> parse_socket_addr(std::string_view text, const Resolver& resolve);
[[nodiscard]] EnvResult<std::uint64_t> parse_u64(std::string_view text, std::string_view var);
[[nodiscard]] EnvResult<std::uint32_t> parse_u32(std::string_view text, std::string_view var);
[[nodiscard]] EnvResult<bool> parse_bool(std::string_view text, std::string_view var);
[[nodiscard]] EnvResult<std::map<std::string, std::string>> parse_node_labels(std::string_view text);
// A number of seconds: "30", "30s", "15m", "1h".
[[nodiscard]] EnvResult<std::uint64_t> parse_duration(std::string_view text);
// Split at commas, pieces trimmed, empty pieces dropped.
[[nodiscard]] std::vector<std::string> parse_comma_list(std::string_view text);

}  // namespace kyr::host
