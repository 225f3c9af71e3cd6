#include "core/mesh/transport/handshake.hpp"

#include <gtest/gtest.h>

namespace kyr::core::mesh {
namespace {

TEST(MeshHandshakeTest, LinesAsTheServerReadsThem) {
  struct Case {
    std::string line;
    std::optional<ParsedHandshake> expected;
  };
  const std::vector<Case> cases = {
      {"HANDSHAKE:node-a:raft\n", ParsedHandshake{"node-a", Channel::Raft}},
      {"HANDSHAKE:node-a\n", ParsedHandshake{"node-a", Channel::App}},
      {"HANDSHAKE:node-a:app  \r\n", ParsedHandshake{"node-a", Channel::App}},
      {"HANDSHAKE:node-a:other\n", ParsedHandshake{"node-a:other", Channel::App}},
      {"HANDSHAKE:a:b:raft\n", ParsedHandshake{"a:b", Channel::Raft}},
      {"HANDSHAKE:a:b:c\n", ParsedHandshake{"a:b:c", Channel::App}},
      {"HANDSHAKE: node-a :raft\n", ParsedHandshake{"node-a ", Channel::Raft}},
      {"HANDSHAKE:\n", ParsedHandshake{"", Channel::App}},
      {"HANDSHAKE:HANDSHAKE:node-b\n", ParsedHandshake{"node-b", Channel::App}},
      {" HANDSHAKE:node-a\n", std::nullopt},
      {"handshake:node-a\n", std::nullopt},
      {"HANDSHAKE\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_handshake_line(c.line), c.expected) << c.line;
}

TEST(MeshHandshakeTest, ClientLineAndNodeName) {
  EXPECT_EQ(handshake_line("n1", Channel::App), "HANDSHAKE:n1:app\n");
  EXPECT_EQ(handshake_line("a:b", Channel::Raft), "HANDSHAKE:a:b:raft\n");
  // Ids holding ":" read back the same.
  EXPECT_EQ(parse_handshake_line(handshake_line("a:b", Channel::Raft)), (ParsedHandshake{"a:b", Channel::Raft}));
  EXPECT_EQ(kHandshakeAck.size(), 14u);
  EXPECT_EQ(node_dns_name("node-1"), "node-1.node.kyr.internal");
}

}  // namespace
}  // namespace kyr::core::mesh
