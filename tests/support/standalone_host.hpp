#pragma once
// The settings of one kyr-host run on its own by a whole-binary test: a test master key,
// this node alone on an ephemeral port, signatures off, plain output; and the line the
// host logs once it serves.
#include <filesystem>
#include <string>
#include <vector>

namespace kyr::test {

inline constexpr const char* kTestMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr const char* kHostReady = "Runtime initialized and ready";

// The environment of such a host whose operator's home is `home`, then `extra`.
inline std::vector<std::string> standalone_host_env(const std::filesystem::path& home,
                                                    std::vector<std::string> extra = {}) {
  std::vector<std::string> env{std::string("KYR_MASTER_KEY=") + kTestMasterKey,
                               "KYR_NODE_ID=node-1",
                               "KYR_LISTEN_ADDR=127.0.0.1:0",
                               "KYR_REQUIRE_SIGNATURES=false",
                               "NO_COLOR=1",
                               "HOME=" + home.native()};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace kyr::test
