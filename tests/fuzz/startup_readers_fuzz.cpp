// libFuzzer target for the texts start-up reads from outside: the operator's identity
// file, the stored node labels and the seed list. The first byte picks the reader.
// Besides "no crash, no sanitizer report" it checks what start-up relies on: an
// armoured key is lower-case hex of whole bytes, a plain key is trimmed, built labels
// carry exactly one reserved label (the platform's), and the peer table never names
// the node itself and is absent rather than empty.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/node_labels.hpp"
#include "host/startup/node_identity.hpp"
#include "host/startup/rbac_bootstrap.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void identity(std::string_view text) {
  const auto key = kyr::host::identity_key_text(text, "/home/op/.kyr/identity.pub");
  if (!key) {
    require(key.error().starts_with("No base64 public key found in ") ||
            key.error().starts_with("Failed to decode base64 public key: "));
    return;
  }
  if (text.find("-----BEGIN KYR PUBLIC KEY-----") != std::string_view::npos) {
    require(key->size() % 2 == 0);
    for (char c : *key) require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  } else if (!key->empty()) {
    require(!is_blank(key->front()) && !is_blank(key->back()));
  }
  if (kyr::host::is_valid_identity_key(*key)) require(key->size() == 64);
}

void labels(std::string_view text) {
  auto stored = kyr::host::parse_stored_node_labels(text);
  if (!stored) {
    require(!stored.error().empty());
    return;
  }
  const auto built = kyr::host::build_node_labels(std::move(*stored));
  std::size_t reserved = 0;
  for (const auto& [key, value] : built) {
    if (std::string_view(key).starts_with(kyr::host::kReservedLabelPrefix)) {
      ++reserved;
      require(key == "kyr.io/platform" && value == "linux-x86_64");
    }
  }
  require(reserved == 1);
}

void seeds(std::string_view text) {
  std::vector<std::string> list;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    list.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto peers = kyr::host::parse_seed_peers(list, "node-1");
  if (!peers) return;
  require(!peers->empty() && !peers->contains("node-1"));
  const auto ids = kyr::host::peer_ids(peers);
  const bool first = kyr::host::decide_bootstrap(std::nullopt, ids, "node-1");
  require(first == (peers->begin()->first > "node-1"));
  for (const auto& id : ids) (void)kyr::host::numeric_node_id(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: identity(text); break;
    case 1: labels(text); break;
    case 2: seeds(text); break;
  }
  return 0;
}
