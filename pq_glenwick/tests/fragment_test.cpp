/*
 * Checks how handshake packets are cut into fragments and put together again. On the sending side,
 * fragment_max_for_peer picks a limit, fragment_piece_size and plan_fragments turn it into a
 * layout, and split_for_sending applies that layout under one sequence number per split packet.
 * The RecombinerTest cases feed such fragments, or hand-built ones from raw_fragment, to a
 * RecombinerList and look at both the result and the list left behind. Accepting gives an error
 * for a refused fragment, an empty optional while pieces are missing, and the packet once the last
 * gap is filled.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/noise/fragment.h"
#include "pq_glenwick/src/noise/recombiner.h"

namespace glenwick::noise {
namespace {

using Bytes = std::vector<uint8_t>;

FragmentKey key_of(uint8_t fill) {
  FragmentKey k{};
  k.fill(fill);
  return k;
}

const FragmentKey kPeerKey = key_of(0x42);
const common::IpAddress kSource = *common::IpAddress::parse("198.51.100.7");

// A handshake-like message: first byte `type`, then a counting pattern.
Bytes message(size_t length, uint8_t type = 141) {
  Bytes m(length);
  for (size_t i = 0; i < length; ++i) m[i] = uint8_t(i * 7 + 3);
  // The type decides whether a message is split at all: LayoutTable expects layouts for 1, 2, 141
  // and 142 but none for 4. An empty message has no byte to set.
  if (length > 0) m[0] = type;
  return m;
}

// A fragment datagram with the given header bytes and piece, checksummed with
// `key`: the shape an attacker holding our public key could send.
Bytes raw_fragment(uint8_t b5, uint8_t b6, uint8_t b7, const Bytes& piece,
                   const FragmentKey& key = kPeerKey) {
  common::ByteWriter w;
  w.u8(kFragmentMarker);
  w.u32_be(0);
  // Bits 7-6 hold the piece size / 256 - 1, bits 5-3 the count less one, bits 2-0 the index: 0x88
  // is 10 001 000, so 768-byte pieces, 2 fragments, index 0. In the next byte, bits 7-6 are the
  // top of the last piece's length and the low six bits the sequence.
  w.u8(b5);
  w.u8(b6);
  w.u8(b7);
  w.bytes(piece);
  Bytes d = w.take();
  // The sum covers byte 5 to the end, so it is filled in last. Byte 0 lies outside it, and a test
  // may change the marker without spoiling the sum.
  const uint32_t sum = fragment_checksum(std::span<const uint8_t>(d).subspan(5), key);
  common::store_u32_be(d.data() + 1, sum);
  return d;
}

TEST(Fragment, WorkedExamplePost35ToNewPeerAt900) {
  const Bytes packet = message(1472);
  const uint32_t max = fragment_max_for_peer(ProtocolVersion(3, 7, 0), std::nullopt, 900);
  ASSERT_EQ(max, 900u);
  FragmentSequence sequence;
  const auto out = split_for_sending(packet, max, sequence, kPeerKey);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 8u + 768u);
  EXPECT_EQ(out[1].size(), 8u + 704u);
  EXPECT_EQ(out[0][0], 6);
  EXPECT_EQ(out[0][5], 0x88);
  EXPECT_EQ(out[1][5], 0x89);
  for (const auto& f : out) {
    EXPECT_EQ(f[6], 0x80);  // (704 >> 8) << 6, sequence 0
    EXPECT_EQ(f[7], 0xC0);  // 704 & 0xFF
    auto parsed = parse_fragment(f);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(fragment_checksum_ok(*parsed, kPeerKey));
    EXPECT_FALSE(fragment_checksum_ok(*parsed, kNoCertificateFragmentKey));
  }
  EXPECT_TRUE(std::equal(out[1].begin() + 8, out[1].end(), packet.begin() + 768));
  EXPECT_EQ(sequence.peek(), 1);
}

TEST(Fragment, PieceSizeTableBoundaries) {
  // A piece size needs a limit at least 101 larger: 768 + 101 = 869, so 868 drops to 512. Below
  // 256 + 101 = 357 no size is left.
  const std::vector<std::pair<uint32_t, std::optional<uint32_t>>> cases = {
      {65535, 1024}, {1125, 1024}, {1124, 768}, {869, 768}, {868, 512},
      {613, 512},    {612, 256},   {357, 256},  {356, std::nullopt}, {0, std::nullopt}};
  for (const auto& [max, piece] : cases) EXPECT_EQ(fragment_piece_size(max), piece) << max;
}

TEST(Fragment, MaxForPeerFollowsVersionAndDeviceSetting) {
  // Below 3.7.0 the answer is 1472 whatever the other arguments say. From 3.7.0 on a device
  // setting wins, with 0 giving 65535, and the third argument counts only without a setting.
  EXPECT_EQ(fragment_max_for_peer(ProtocolVersion(3, 6, 9), std::nullopt, 400), 1472u);
  EXPECT_EQ(fragment_max_for_peer(ProtocolVersion(3, 6, 9), 500u, 400), 1472u);
  EXPECT_EQ(fragment_max_for_peer(ProtocolVersion(3, 7, 0), std::nullopt, 700), 700u);
  EXPECT_EQ(fragment_max_for_peer(ProtocolVersion(4, 0, 0), 0u, 700), 65535u);
  EXPECT_EQ(fragment_max_for_peer(ProtocolVersion(4, 0, 0), 1000u, 700), 1000u);
}

TEST(Fragment, LayoutTable) {
  struct Case {
    size_t length;
    uint32_t max;
    uint8_t type;
    std::optional<FragmentLayout> layout;
  };
  // The layout's last field is the length of the final piece: at 700 the pieces are 512 bytes, and
  // 1472 - 2 * 512 leaves 448. A full final piece is written as 0.
  const std::vector<Case> cases = {
      {1472, 900, 141, FragmentLayout{768, 2, 704}},
      {1472, 700, 141, FragmentLayout{512, 3, 448}},
      {1024, 1000, 1, FragmentLayout{768, 2, 256}},
      {2048, 400, 2, FragmentLayout{256, 8, 0}},   // exactly 8 full pieces
      {2049, 400, 2, std::nullopt},                // would need 9: whole
      {1472, 1472, 141, std::nullopt},             // fits (a peer below 3.7.0)
      {1336, 900, 142, FragmentLayout{768, 2, 568}},
      {1472, 900, 4, std::nullopt},                // not a handshake message
      {1472, 356, 141, std::nullopt},              // no piece size: whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_fragments(message(c.length, c.type), c.max), c.layout)
        << c.length << " at " << c.max;
  }
}

TEST(Fragment, TooBigOrTooSmallMaxSendsWholeAndKeepsSequence) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  FragmentSequence sequence;
  // 2049 bytes would need 9 pieces of 256, more than a 3-bit index can number, and a limit of 300
  // allows no piece size.
  for (auto [length, max] : {std::pair<size_t, uint32_t>{2049, 400}, {1472, 300}}) {
    const Bytes packet = message(length);
    const auto out = split_for_sending(packet, max, sequence, kPeerKey);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], packet);
  }
  EXPECT_TRUE(sink->contains("Packet is too big to fragment"));
  EXPECT_EQ(sequence.peek(), 0);
}

TEST(Fragment, SequenceWrapsAfter64Packets) {
  FragmentSequence sequence;
  std::optional<std::vector<Bytes>> last;
  for (int i = 0; i < 65; ++i) last = split_for_sending(message(1472), 900, sequence, kPeerKey);
  EXPECT_EQ((*last)[0][6] & 0x3F, 0);  // the 65th packet reuses sequence 0
  EXPECT_EQ(sequence.peek(), 1);
}

// Each test starts with an empty list and a fresh counter, so the packets split through
// fragments_of take sequences 0, 1, 2 and so on.
class RecombinerTest : public ::testing::Test {
 protected:
  std::vector<Bytes> fragments_of(const Bytes& packet, uint32_t max) {
    return split_for_sending(packet, max, sequence_, kPeerKey);
  }
  common::Result<std::optional<Bytes>, FragmentError> accept(
      const Bytes& datagram, const common::IpAddress& source = kSource) {
    return list_.accept(source, datagram, kPeerKey);
  }

  std::shared_ptr<common::log::CaptureSink> sink_ = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope_{sink_};
  FragmentSequence sequence_;
  RecombinerList list_;
};

TEST_F(RecombinerTest, ReverseOrderWithDuplicateRebuildsThePacket) {
  const Bytes packet = message(1472);
  const auto f = fragments_of(packet, 700);
  ASSERT_EQ(f.size(), 3u);
  // The final piece comes first, so its place must follow from its header: index 2 * 512 gives
  // offset 1024, and 1024 + 448 the full 1472.
  for (const Bytes* d : {&f[2], &f[1], &f[1]}) {
    auto r = accept(*d);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  ASSERT_EQ(list_.size(), 1u);
  // Bit i stands for fragment i. The repeated index 1 is no error and changes nothing.
  EXPECT_EQ(list_.recombiners()[0].received(), 0b110);
  auto done = accept(f[0]);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, packet);
  EXPECT_EQ(list_.size(), 0u);
}

TEST_F(RecombinerTest, WholePiecesRebuildFullLength) {
  const Bytes packet = message(2048, 2);
  const auto f = fragments_of(packet, 400);
  ASSERT_EQ(f.size(), 8u);
  // The header gives this piece's length as 0. Taken literally, that would rebuild 7 * 256 = 1792
  // bytes instead of 2048.
  EXPECT_EQ(f[7].size(), 8u + 256u);
  std::optional<Bytes> out;
  for (const auto& d : f) {
    auto r = accept(d);
    ASSERT_TRUE(r);
    if (r->has_value()) out = **r;
  }
  EXPECT_EQ(out, packet);
}

TEST_F(RecombinerTest, SameSequenceFromAnotherAddressIsAnotherPacket) {
  const Bytes a = message(1472);
  const Bytes b = message(1336, 142);
  FragmentSequence other;  // both senders start at sequence 0
  const auto fa = fragments_of(a, 900);
  const auto fb = split_for_sending(b, 900, other, kPeerKey);
  const auto source_b = *common::IpAddress::parse("2001:db8::7");
  // Source and sequence together identify a packet. By sequence alone, b's fragment would meet a's
  // entry, which expects a last piece of 704 bytes and not 568.
  ASSERT_TRUE(accept(fa[0]));
  ASSERT_TRUE(accept(fb[0], source_b));
  EXPECT_EQ(list_.size(), 2u);
  EXPECT_EQ(*accept(fb[1], source_b), std::optional<Bytes>(b));
  EXPECT_EQ(*accept(fa[1]), std::optional<Bytes>(a));
}

// The caller (the rate limiter) logs the refusal, through its log throttle.
TEST_F(RecombinerTest, WrongKeyIsDropped) {
  const auto f = split_for_sending(message(1472), 900, sequence_, key_of(0x99));
  auto r = accept(f[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FragmentError::kBadChecksum);
  EXPECT_EQ(list_.size(), 0u);
}

TEST_F(RecombinerTest, MalformedFragmentsAreDroppedWithoutChange) {
  const Bytes piece768(768, 0xAB);
  struct Case {
    const char* name;
    Bytes datagram;
    FragmentError error;
  };
  Bytes truncated = raw_fragment(0x88, 0x80, 0xC0, piece768);
  truncated.resize(7);
  Bytes not_marked = raw_fragment(0x88, 0x80, 0xC0, piece768);
  not_marked[0] = 1;
  // Apart from the empty and the cut datagram, these carry a sum that matches kPeerKey, so the
  // refusal comes from the header and length checks and not from the key.
  const std::vector<Case> cases = {
      {"empty", {}, FragmentError::kTooShort},
      {"seven bytes", truncated, FragmentError::kTooShort},
      {"not byte 6", not_marked, FragmentError::kTooShort},
      // count 2 (bits 5-3 = 1), index 2
      {"index beyond count", raw_fragment(0x8A, 0x80, 0xC0, piece768), FragmentError::kIndexOutOfRange},
      // index 7 of 1
      {"index 7 of 1", raw_fragment(0x07, 0x00, 0x10, Bytes(16)), FragmentError::kIndexOutOfRange},
      // first piece must be 768 bytes
      {"short middle piece", raw_fragment(0x88, 0x80, 0xC0, Bytes(767)), FragmentError::kPieceTooShort},
      // last piece declared 704 bytes
      {"short last piece", raw_fragment(0x89, 0x80, 0xC0, Bytes(703)), FragmentError::kPieceTooShort},
      {"header only", raw_fragment(0x88, 0x80, 0xC0, {}), FragmentError::kPieceTooShort},
  };
  for (const auto& c : cases) {
    auto r = accept(c.datagram);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(list_.size(), 0u) << c.name;
  }
}

TEST_F(RecombinerTest, FragmentDisagreeingWithFirstIsDropped) {
  const Bytes packet = message(1472);
  const auto f = fragments_of(packet, 900);  // piece 768, 2 fragments, last 704
  ASSERT_TRUE(accept(f[0]));
  // Same source and sequence, but claiming 1024-byte pieces: index 1 would land
  // at offset 1024 and stretch the packet.
  const Bytes forged = raw_fragment(0xC9, 0x80, 0xC0, Bytes(1024, 0xEE));
  // And one claiming a different last length.
  const Bytes forged_length = raw_fragment(0x89, 0x00, 0x10, Bytes(16, 0xEE));
  // Each is consistent in itself: index 1 of 2, sequence 0, a piece as long as its own header
  // asks. Only the comparison with the values declared by f[0] turns it away, and the real f[1]
  // must still fit afterwards.
  for (const Bytes* d : {&forged, &forged_length}) {
    auto r = accept(*d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FragmentError::kHeaderMismatch);
  }
  EXPECT_EQ(list_.recombiners()[0].received(), 0b01);
  EXPECT_EQ(*accept(f[1]), std::optional<Bytes>(packet));
}

TEST_F(RecombinerTest, ThirtyIncompletePacketsThenTheOldestIsEvicted) {
  // 30 packets from distinct sources, each missing its second fragment.
  std::vector<Bytes> second;
  std::vector<common::IpAddress> sources;
  for (uint32_t i = 0; i < 30; ++i) {
    sources.push_back(common::IpAddress::v4(0x0A000001 + i));
    const auto f = fragments_of(message(1472), 900);
    ASSERT_TRUE(accept(f[0], sources.back()));
    second.push_back(f[1]);
  }
  EXPECT_EQ(list_.size(), 30u);
  EXPECT_FALSE(sink_->contains("Dropping an old recombiner"));

  const auto newcomer = fragments_of(message(1472), 900);
  // A 31st incomplete packet pushes out the front entry, the oldest, and sources[1] moves up.
  ASSERT_TRUE(accept(newcomer[0], *common::IpAddress::parse("192.0.2.99")));
  EXPECT_EQ(list_.size(), 30u);
  EXPECT_TRUE(sink_->contains("Dropping an old recombiner"));
  EXPECT_EQ(list_.recombiners().front().source(), sources[1]);

  // The second-oldest can still complete; the evicted one cannot.
  auto kept = accept(second[1], sources[1]);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
  // With its recombiner gone, this fragment starts a new one holding only index 1, hence an empty
  // result and no error. The completion just above made room, so nobody else is pushed out.
  auto evicted = accept(second[0], sources[0]);
  ASSERT_TRUE(evicted);
  EXPECT_FALSE(evicted->has_value());
}

}  // namespace
}  // namespace glenwick::noise
