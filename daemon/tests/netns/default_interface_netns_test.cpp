// The default interface and the outbound local address as the kernel of a
// test-made namespace reports them: a veth with a default route, no default
// route at all, and a default route over the interface the caller passes over.

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/dns/default_interface.h"
#include "pq_glenwick/tests/netns/test_namespace.h"

namespace wendral::network {
namespace {

using glenwick::testing::TestNamespace;

class DefaultInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
    ns = std::make_unique<TestNamespace>("i24-default");
    ASSERT_TRUE(ns->ip("link add v24a type veth peer name v24b"));
    ASSERT_TRUE(ns->ip("addr add 10.24.0.1/24 dev v24a"));
    ASSERT_TRUE(ns->ip("link set v24a up"));
    ASSERT_TRUE(ns->ip("link set v24b up"));
    common::testing::write_text(dir / "resolv.conf", "nameserver 10.24.0.53\nnameserver fd24::53\n");
    settings.resolv_conf_path = (dir / "resolv.conf").string();
  }

  common::testing::TempDir dir;
  dns::ResolverSettings settings;
  std::unique_ptr<TestNamespace> ns;
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped{sink};
};

TEST_F(DefaultInterface, FollowsTheDefaultRoute) {
  ASSERT_TRUE(ns->ip("route add default via 10.24.0.2 dev v24a"));
  const auto found = ns->run([&] { return default_interface_and_local_ip("wg24", settings); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "v24a");
  ASSERT_EQ(found->ipv4.size(), 1u);
  EXPECT_EQ(found->ipv4[0].to_string(), "10.24.0.1/24");
  EXPECT_EQ(found->gateway, common::IpAddress::parse("10.24.0.2"));
  EXPECT_EQ(found->dns_servers, (std::vector<common::IpAddress>{
                                    *common::IpAddress::parse("10.24.0.53"),
                                    *common::IpAddress::parse("fd24::53")}));
  EXPECT_EQ(ns->run([] { return get_local_ipv4(); }), common::IpAddress::parse("10.24.0.1"));

  // The excluded interface is never the answer, and that is no error.
  EXPECT_FALSE(ns->run([&] { return default_interface_and_local_ip("v24a", settings); }));
  EXPECT_FALSE(sink->contains("Error determining default interface"));
}

TEST_F(DefaultInterface, NoneWithoutARoute) {
  EXPECT_FALSE(ns->run([&] { return default_interface_and_local_ip("wg24", settings); }));
  EXPECT_TRUE(sink->contains("Error determining default interface: Local IP address not found"));
  EXPECT_FALSE(ns->run([] { return get_local_ipv4(); }).has_value());

  // A route that covers the probe address without being a default route: the
  // interface holding the outbound address is taken.
  ASSERT_TRUE(ns->ip("route add 10.0.0.0/8 via 10.24.0.2 dev v24a"));
  const auto found = ns->run([&] { return default_interface_and_local_ip("wg24", settings); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "v24a");
  EXPECT_FALSE(found->gateway.has_value());
}

}  // namespace
}  // namespace wendral::network
