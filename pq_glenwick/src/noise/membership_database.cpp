/*
 * Applies joins and leaves to a map from multicast group to an ordered list of peer keys, and
 * answers lookups in it. An update finds the group first and the peer within it second, then adds
 * or removes at most one entry. Repeated joins and leaves by unlisted peers change nothing, so a
 * message can be applied twice without harm. When tracing is on, the whole map is logged before
 * and after.
 */
#include "pq_glenwick/src/noise/membership_database.h"

#include <algorithm>

#include "common/debug_text.h"
#include "common/log.h"
#include "pq_glenwick/src/noise/log_targets.h"

namespace glenwick::noise {
namespace {

std::string listeners_debug(const MembershipDatabase::Listeners& listeners) {
  std::string out = "[";
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (i != 0) out += ", ";
    out += common::debug_bytes(listeners[i]);
  }
  out += "]";
  return out;
}

// Every line here is Trace; the texts (including their leading blanks) are what
// log readers grep for, so they stay as they are.
class TraceLog {
 public:
  // The level is read once per update, so a level change midway cannot leave a partial trace.
  TraceLog() : on_(common::log::enabled(common::log::Level::Trace, kNoiseTarget)) {}
  [[nodiscard]] bool on() const { return on_; }
  void line(std::string_view text) const {
    if (on_) common::log::write(common::log::Level::Trace, kNoiseTarget, text);
  }

 private:
  bool on_;
};

}  // namespace

const MembershipDatabase::Listeners* MembershipDatabase::find(const common::IpAddress& group) const {
  const auto it = groups_.find(group);
  return it == groups_.end() ? nullptr : &it->second;
}

std::string MembershipDatabase::debug_text() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [group, listeners] : groups_) {
    if (!first) out += ", ";
    first = false;
    out += group.to_string();
    out += ": ";
    out += listeners_debug(listeners);
  }
  out += "}";
  return out;
}

void mcast_database_update(MembershipDatabase& db, const common::IpAddress& multicast_addr,
                           const MembershipDatabase::Listener& peer_cert_public_key, bool join) {
  const TraceLog log;
  // line() checks the level too, but its argument would already have been formatted; this test
  // avoids walking the whole map when tracing is off.
  if (log.on()) {
    log.line(fmt::format("mcast database before processing membership message {}", db.debug_text()));
  }

  auto& groups = db.groups_;
  const auto entry = groups.find(multicast_addr);
  if (entry == groups.end()) {
    if (join) {
      log.line(" No listeners exist");
      // The list is created with its first listener already in it, so no empty list is ever
      // stored.
      groups.emplace(multicast_addr, MembershipDatabase::Listeners{peer_cert_public_key});
    } else {
      log.line(" No listeners exist: nothing to do");
    }
  } else {
    auto& listeners = entry->second;
    if (log.on()) {
      log.line(fmt::format(" mcast database existing listeners for multicast addr {}: {}",
                           multicast_addr, listeners_debug(listeners)));
      log.line(fmt::format(" searching listeners for peer_cert_public_key {}",
                           common::debug_bytes(peer_cert_public_key)));
    }
    // A linear search by key bytes; the list is in join order, not sorted, so a binary search
    // would not work.
    const auto found = std::find(listeners.begin(), listeners.end(), peer_cert_public_key);
    if (join) {
      if (found != listeners.end()) {
        log.line(" This listener already exists");
      } else {
        log.line(" This listener does not exist");
        listeners.push_back(peer_cert_public_key);
      }
    } else if (found == listeners.end()) {
      log.line(" This listener does not exist: nothing to do");
    } else {
      log.line(" This listener already exists");
      // The peer was found, so the size is at least 1 and this means it is the only listener.
      // Erasing the group also destroys the list, after which neither listeners nor found may be
      // used. For example, A leaving [A] drops the group, while B leaving [A, B, C] gives [A, C].
      if (listeners.size() < 2) {
        log.line(" Other listeners do not exist");
        groups.erase(entry);
      } else {
        log.line(" Other listeners also exist");
        listeners.erase(found);  // keeps the order of the others
      }
    }
  }

  if (log.on()) log.line(fmt::format("mcast database is now {}", db.debug_text()));
}

}  // namespace glenwick::noise
