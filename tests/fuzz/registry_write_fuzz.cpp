// libFuzzer target for the control plane reading a worker's registry write: the write
// operation text, and the capabilities and metadata texts a registration carries. No
// crash, no sanitizer report, and whatever reads writes back to a text that reads as
// the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/registry/registry_write_operation.hpp"

namespace r = kyr::core::registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto op = r::read_write_operation(text);
      if (!op) return 0;
      auto written = r::write_operation_json(*op);
      if (!written) return 0;  // texts that are not UTF-8 have no written form
      auto again = r::read_write_operation(*written);
      if (!again || !(*again == *op)) std::abort();
      break;
    }
    case 1: {
      auto caps = r::read_capabilities_json(text);
      if (!caps) return 0;
      auto written = r::capabilities_json(*caps);
      if (!written) return 0;
      auto again = r::read_capabilities_json(*written);
      if (!again || !(*again == *caps)) std::abort();
      break;
    }
    default: {
      auto meta = r::read_registry_metadata_json(text);
      if (!meta) return 0;
      auto written = r::registry_metadata_json(*meta);
      if (!written) return 0;
      auto again = r::read_registry_metadata_json(*written);
      if (!again || !(*again == *meta)) std::abort();
      break;
    }
  }
  return 0;
}
