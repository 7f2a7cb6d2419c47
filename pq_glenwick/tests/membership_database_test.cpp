/*
 * Checks how join and leave messages change the per-group lists of listening peers, and which log
 * lines each change writes. Tests drive mcast_database_update through the fixture's join and
 * leave, then read the result with listeners, find or group_count. The fixture gives each test an
 * empty database and its own log sink, so the state a test sees comes only from its own calls, in
 * the order it makes them.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/log.h"
#include "pq_glenwick/src/noise/membership_database.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::noise {
namespace {

using Listener = MembershipDatabase::Listener;
using Listeners = MembershipDatabase::Listeners;

using test_values::kGroup;
const common::IpAddress kOtherGroup = *common::IpAddress::parse("239.9.9.9");

// Fills the whole key with one byte, so different tags give different peers.
Listener peer(uint8_t tag) {
  Listener l{};
  l.fill(tag);
  return l;
}

class MembershipDatabaseTest : public ::testing::Test {
 protected:
  void join(const Listener& l, const common::IpAddress& g = kGroup) {
    mcast_database_update(db_, g, l, true);
  }
  void leave(const Listener& l, const common::IpAddress& g = kGroup) {
    mcast_database_update(db_, g, l, false);
  }
  // A missing group reads as an empty list here, so tests that must prove a group was removed call
  // find and expect null.
  Listeners listeners(const common::IpAddress& g = kGroup) const {
    const auto* found = db_.find(g);
    return found ? *found : Listeners{};
  }

  // The sink must come before the scope, which is built from it. Trace level is needed because the
  // database logs its lines at that level.
  std::shared_ptr<common::log::CaptureSink> sink_ = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope_{sink_, common::log::Level::Trace};
  MembershipDatabase db_;
};

TEST_F(MembershipDatabaseTest, FirstJoinCreatesTheGroup) {
  join(peer(0xA));
  EXPECT_EQ(listeners(), Listeners{peer(0xA)});
  EXPECT_EQ(db_.group_count(), 1u);
  EXPECT_TRUE(sink_->contains(" No listeners exist"));
  // The braces are the empty database, which shows that this line is written before the join takes
  // effect.
  EXPECT_TRUE(sink_->contains("mcast database before processing membership message {}"));
}

TEST_F(MembershipDatabaseTest, SecondJoinOfTheSamePeerChangesNothing) {
  join(peer(0xA));
  // Drops the first join's lines, so the count below belongs to the repeated join alone.
  sink_->clear();
  join(peer(0xA));
  EXPECT_EQ(listeners(), Listeners{peer(0xA)});
  EXPECT_EQ(sink_->count(" This listener already exists"), 1u);
}

TEST_F(MembershipDatabaseTest, LeavesKeepJoinOrderAndDropEmptyGroups) {
  join(peer(0xA));
  join(peer(0xB));
  join(peer(0xC));
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(listeners(), (Listeners{peer(0xA), peer(0xB), peer(0xC)}));
  sink_->clear();
  leave(peer(0xB));
  EXPECT_EQ(listeners(), (Listeners{peer(0xA), peer(0xC)}));
  EXPECT_TRUE(sink_->contains(" This listener already exists"));  // written before the removal
  EXPECT_TRUE(sink_->contains(" Other listeners also exist"));
  leave(peer(0xA));
  EXPECT_EQ(listeners(), Listeners{peer(0xC)});
  // Cleared again so that the line about no other listeners can come only from the last leave.
  sink_->clear();
  leave(peer(0xC));
  EXPECT_EQ(db_.find(kGroup), nullptr);  // never an empty list
  EXPECT_TRUE(db_.empty());
  EXPECT_TRUE(sink_->contains(" Other listeners do not exist"));
}

// Covers two kinds of empty leave: a peer missing from a known group, and an unknown group. The
// second must not create an entry, so the group count stays at 1.
TEST_F(MembershipDatabaseTest, LeavesThatMatchNothingChangeNothing) {
  join(peer(0xA));
  leave(peer(0xB));
  EXPECT_EQ(listeners(), Listeners{peer(0xA)});
  EXPECT_TRUE(sink_->contains(" This listener does not exist: nothing to do"));
  leave(peer(0xA), kOtherGroup);
  EXPECT_EQ(db_.group_count(), 1u);
  EXPECT_TRUE(sink_->contains(" No listeners exist: nothing to do"));
}

TEST_F(MembershipDatabaseTest, ListenersArePerPeerNotPerHost) {
  // Two hosts behind peer A join; the listener LAN address is not recorded, so
  // one host's leave removes A from the group, and the next join brings it back.
  join(peer(0xA));
  join(peer(0xA));
  leave(peer(0xA));
  EXPECT_EQ(db_.find(kGroup), nullptr);
  join(peer(0xA));
  EXPECT_EQ(listeners(), Listeners{peer(0xA)});
}

TEST_F(MembershipDatabaseTest, GroupsAreIndependent) {
  join(peer(0xA));
  join(peer(0xB), kOtherGroup);
  leave(peer(0xA));
  EXPECT_EQ(db_.find(kGroup), nullptr);
  EXPECT_EQ(listeners(kOtherGroup), Listeners{peer(0xB)});
}

// Setting only the first and last bytes shows that the key is printed in order and in decimal: 1,
// thirty zeros, 255.
TEST_F(MembershipDatabaseTest, LogsTheDatabaseInMapForm) {
  Listener a{};
  a[0] = 1;
  a[31] = 255;
  join(a);
  const std::string zeros = "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0";
  EXPECT_EQ(db_.debug_text(), "{239.1.2.3: [[1, " + zeros + ", 255]]}");
  EXPECT_TRUE(sink_->contains("mcast database is now {239.1.2.3: [[1, " + zeros + ", 255]]}"));
  EXPECT_TRUE(sink_->contains("mcast database before processing membership message {}"));
  for (const auto& line : sink_->lines()) {
    EXPECT_EQ(line.level, common::log::Level::Trace);
    EXPECT_EQ(line.target, "glenwick::noise");
  }
}

}  // namespace
}  // namespace glenwick::noise
