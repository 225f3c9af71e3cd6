/*
 * Checks the table that maps guest descriptor numbers to host descriptors: its capacity, the reuse
 * of numbers and who closes what. Real host descriptors are opened, so ownership can be tested by
 * asking the kernel.
 */
#include "core/runtime/wasm/wasi_fd_table.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace kyr::core::runtime::wasm {
namespace {

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
// F_GETFD changes nothing and fails for a number that is not open.
bool is_open(int host) { return ::fcntl(host, F_GETFD) != -1; }

TEST(WasiFdTable, NumbersAreBoundedReusedAndOwnTheirHostDescriptors) {
  // Outlives the table's block, so the descriptors can still be checked after its destruction.
  std::vector<int> hosts;
  {
    WasiFdTable table(4);
    for (std::int32_t expected = 0; expected < 4; ++expected) {
      hosts.push_back(open_null());
      EXPECT_EQ(table.insert({WasiFd::Kind::File, hosts.back(), {}}), expected);
    }
    EXPECT_TRUE(table.full());
    const int spare = open_null();
    EXPECT_EQ(table.insert({WasiFd::Kind::File, spare, {}}), std::nullopt);
    EXPECT_TRUE(is_open(spare));  // still the caller's
    ::close(spare);

    // A closed number is the next one given out.
    EXPECT_TRUE(table.close(1));
    EXPECT_FALSE(is_open(hosts[1]));
    EXPECT_FALSE(table.close(1));
    // The kernel may hand out the host number just closed, so the entry is replaced and no longer
    // tested as closed.
    hosts[1] = open_null();
    EXPECT_EQ(table.insert({WasiFd::Kind::File, hosts[1], {}}), 1);

    // Renumbering closes what the target held and frees the source's number.
    EXPECT_TRUE(table.renumber(2, 3));
    EXPECT_FALSE(is_open(hosts[3]));
    ASSERT_NE(table.find(3), nullptr);
    EXPECT_EQ(table.find(3)->host, hosts[2]);
    EXPECT_EQ(table.find(2), nullptr);
    EXPECT_EQ(table.size(), 3u);
    // Renumbering onto itself must not close the descriptor it keeps.
    EXPECT_TRUE(table.renumber(3, 3));
    EXPECT_TRUE(is_open(hosts[2]));

    // 2 was freed by the renumbering and 4 is one past the capacity. Cut to 32 bits, 1 << 40 would
    // become 0, an open number, so the full width must be checked.
    for (std::int64_t bad : {-1LL, 2LL, 4LL, 1LL << 40}) {
      EXPECT_FALSE(table.renumber(bad, 0)) << bad;
      EXPECT_FALSE(table.renumber(0, bad)) << bad;
      EXPECT_FALSE(table.close(bad)) << bad;
      EXPECT_EQ(table.find(bad), nullptr) << bad;
    }
    EXPECT_TRUE(is_open(hosts[0]));
  }
  // The table closes what it still holds, once.
  for (int host : {hosts[0], hosts[1], hosts[2]}) EXPECT_FALSE(is_open(host));
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
