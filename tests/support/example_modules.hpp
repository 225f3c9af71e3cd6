#pragma once
// The example modules as scripts/run lays them out: their modules.toml in the data
// directory, the three bundles it names under modules/examples/.
#include <filesystem>
#include <string>

namespace kyr::test {

inline void copy_examples(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const auto examples = fs::path(KYR_BINARY_DIR) / "examples";
  fs::copy_file(examples / "modules.toml", data_dir / "modules.toml", fs::copy_options::overwrite_existing);
  fs::create_directories(data_dir / "modules" / "examples");
  for (const char* kind : {"native", "process", "wasm"}) {
    const std::string name = std::string("echo-") + kind + ".kyrz";
    fs::copy_file(examples / name, data_dir / "modules" / "examples" / name, fs::copy_options::overwrite_existing);
  }
}

}  // namespace kyr::test
