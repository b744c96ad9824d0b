#include "core/subscribers/subscriber_assignment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(SubscriberAssignment, AnAddressGetsItsLastEntry) {
  std::string text = "count: 100005\n";
  // Many addresses, duplicates of a few, and addresses outside the local network
  // (never an address of a node, so they must not land on one).
  for (std::uint32_t i = 0; i < 100000; ++i)
    text += std::to_string(0x0A000000u + i * 7) + "-" + std::to_string(i) + "\n";
  text += "167772160-500 10.0.0.0-501 184549376-9 4294967295-8 167772167-77\n";
  const auto t = kavro::parse_subscriber_table(text, "t.txt");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(t->warnings.empty());
  const std::uint32_t ips[] = {167772160, 167772167, 0x0A000000u + 7 * 99999, 167772161};
  const kavro::local_networks nets;
  for (const std::size_t flat_from : {std::size_t{0}, kavro::address_index::default_flat_from}) {
    SCOPED_TRACE(flat_from);
    kavro::address_counter c(nets, flat_from);
    for (const std::uint32_t ip : ips) c.merge({ip, 12345, 1, 1});
    for (auto& n : c.nodes()) n.abon_id = 12345;
    kavro::assign_subscribers(c.nodes(), c.index(), nets, *t);
    EXPECT_EQ(c.nodes()[0].abon_id, 501u);  // 10.0.0.0, listed three times
    EXPECT_EQ(c.nodes()[1].abon_id, 77u);   // 10.0.0.7, later entry wins
    EXPECT_EQ(c.nodes()[2].abon_id, 99999u);
    EXPECT_EQ(c.nodes()[3].abon_id, 12345u);  // absent: left as it was
  }
}

}  // namespace
