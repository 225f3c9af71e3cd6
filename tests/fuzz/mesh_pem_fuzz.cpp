// libFuzzer target for the mesh's TLS material readers: PEM sections, certificates,
// private keys, and the TLS configurations built from the three texts (split at the
// first two NUL bytes). Besides "no crash, no sanitizer report" it checks that a
// section read back from its own writing is the same, and that no certificate names a
// node id that is not one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/mesh/tls/mesh_tls.hpp"
#include "core/mesh/tls/pem.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kyr::core::mesh;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto sections = read_pem_sections(input)) {
    for (const auto& s : *sections) {
      if (s.label.find('\n') != std::string::npos) continue;
      auto again = read_pem_sections(write_pem(s.label, s.der));
      require(again && again->size() == 1 && again->front().der == s.der);
    }
  }
  if (auto certs = read_certificates(input)) {
    for (const auto& cert : *certs) {
      require(!certificate_names_node(cert.get(), "N1"));
      require(!certificate_names_node(cert.get(), "a.b"));
      (void)certificate_names_node(cert.get(), "n1");
    }
  }
  (void)read_private_key(input);
  const auto first = input.find('\0');
  const auto second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  if (second != std::string_view::npos) {
    (void)build_tls_configs(input.substr(0, first), input.substr(first + 1, second - first - 1),
                            input.substr(second + 1), "n1");
  }
  return 0;
}
