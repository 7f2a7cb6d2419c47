/*
 * Feeds each input to the membership parsers twice, first as a raw datagram, then through
 * sealed_frame with the fixture's receiver key. Both passes go through read, which traps if an
 * accepted message carries a certificate hash or public key other than the fixture sender's.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/membership_fuzz_fixture.h"

namespace {

void read(std::span<const uint8_t> datagram, const membership_fuzz::Fixture& f) {
  auto frame = glenwick::noise::parse_multicast_membership_message(datagram);
  // A refused frame ends this pass only; the sealed one still runs.
  if (!frame) return;
  auto m = glenwick::noise::parse_multicast_membership_anon(f.finder, f.receiver_key(), f.receiver,
                                                            *frame);
  // Only the registered sender's signature can verify.
  if (m && (m->cert_hash != f.sender_hash ||
            m->peer_cert_public_key != f.sender->public_key().as_bytes()))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& f = membership_fuzz::Fixture::get();
  read(std::span<const uint8_t>(data, size), f);
  read(membership_fuzz::sealed_frame(data, size, glenwick::noise::kMembershipAnonType,
                                     glenwick::noise::kMembershipAnonSize, f.receiver_key()),
       f);
  return 0;
}
