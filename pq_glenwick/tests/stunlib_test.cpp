/*
 * Exercises the client side of the STUN exchange without a network: requests go into a recording
 * sender, and a small server class builds answers from the recorded bytes. StunRequestInfo carries
 * the state from one call to the next, namely the credentials, the newest nonce and the request in
 * flight for each server address. A test usually sends a request, has the server answer the last
 * datagram, and feeds that answer back through the reply check. The answer has to be built from
 * the latest request, since it must echo that request's transaction ID.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/random.h"
#include "pq_glenwick/src/noise/stunlib.h"

namespace glenwick::noise {
namespace {

using Bytes = std::vector<uint8_t>;

const common::SocketAddress kServer = *common::SocketAddress::parse("203.0.113.20:3478");
const common::SocketAddress kMapped = *common::SocketAddress::parse("198.51.100.33:40123");
const std::string kUser = "1700000000:device-7";
const std::string kPassword = "s3cret-pass";

// What the device's socket would have sent.
struct Wire {
  struct Sent {
    Bytes bytes;
    common::SocketAddress to;
  };
  std::vector<Sent> sent;
  // While false, the sender returns 0 and records nothing, which the library takes for a failed
  // send.
  bool up = true;

  // The returned function points back at this object, so it must not outlive it. It reads the flag
  // on each call, so a change to the flag also affects functions handed out earlier.
  StunSendFn fn() {
    return [this](std::span<const uint8_t> d, const common::SocketAddress& to) -> size_t {
      if (!up) return 0;
      // The span does not own its bytes, so they are copied for later inspection.
      sent.push_back({Bytes(d.begin(), d.end()), to});
      return d.size();
    };
  }
};

// A STUN server's answers to one request.
class Server {
 public:
  // The realm is part of the key that signs the replies, so a server with another realm produces
  // signatures the client cannot verify.
  explicit Server(std::string realm = std::string(kDefaultStunRealm)) : realm_(std::move(realm)) {}

  // Answers with the request's own transaction ID. The order of the attributes matters: the
  // integrity value covers just what stands before it, so the mapped address goes first, and the
  // fingerprint closes the message. The key is always made for kUser, so a request under another
  // name does not get a verifiable answer.
  Bytes success(const Bytes& request, const common::SocketAddress& mapped = kMapped,
                const std::string& password = kPassword) const {
    const auto req = *parse_stun_message(request);
    StunMessageWriter w(stun_method::kBinding, StunClass::SuccessResponse, req.transaction_id);
    w.add_xor_address(stun_attr::kXorMappedAddress, mapped);
    w.add_message_integrity(stun_long_term_key(kUser, realm_, password).span());
    w.add_fingerprint();
    return *w.finish();
  }

  Bytes success_without_mapped(const Bytes& request) const {
    const auto req = *parse_stun_message(request);
    StunMessageWriter w(stun_method::kBinding, StunClass::SuccessResponse, req.transaction_id);
    w.add_message_integrity(stun_long_term_key(kUser, realm_, kPassword).span());
    // Not covered by the integrity check, so it must not count.
    w.add_xor_address(stun_attr::kXorMappedAddress, kMapped);
    return *w.finish();
  }

  // Error replies carry no integrity value, and the client is expected to act on them all the
  // same. Without a nonce the attribute is left out altogether, not sent empty.
  Bytes error(const Bytes& request, uint16_t code, std::optional<std::string> nonce) const {
    const auto req = *parse_stun_message(request);
    StunMessageWriter w(stun_method::kBinding, StunClass::ErrorResponse, req.transaction_id);
    w.add_error_code({code, code == 438 ? "Stale Nonce" : "Unauthorized"});
    w.add_text(stun_attr::kRealm, realm_);
    if (nonce) w.add_text(stun_attr::kNonce, *nonce);
    return *w.finish();
  }

 private:
  std::string realm_;
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Everything is tied to one server address by default, so a second request() replaces the first
// one in flight. info_ draws on random_, which must therefore be declared before it.
class StunLibTest : public ::testing::Test {
 protected:
  // The empty default nonce is that of a first request, made before the server has handed one out.
  bool request(std::string_view user = kUser, const Bytes& nonce = {}) {
    return stunlib::build_and_send_stun_request(kServer, wire_.fn(), nonce, info_, user,
                                                kPassword);
  }
  // Refers into the vector of sent datagrams, so the next send may invalidate it. Take a copy if
  // the bytes are needed after another request.
  const Bytes& last_sent() const { return wire_.sent.back().bytes; }
  common::Result<StunPacket, StunReplyError> reply(const Bytes& datagram,
                                                   const common::SocketAddress& from = kServer) {
    return stunlib::handle_stun_reply(from, datagram, info_);
  }

  std::shared_ptr<common::log::CaptureSink> sink_ = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope_{sink_};
  common::DeterministicRandom random_{7};
  StunRequestInfo info_{random_};
  Wire wire_;
  Server server_;
};

// The integrity value comes last because it must cover the three attributes before it. The nonce
// attribute is present even when there is no nonce yet, with an empty value.
TEST_F(StunLibTest, RequestCarriesTheFourAttributesInOrder) {
  ASSERT_TRUE(request());
  ASSERT_EQ(wire_.sent.size(), 1u);
  EXPECT_EQ(wire_.sent[0].to, kServer);
  auto m = parse_stun_message(last_sent());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, stun_method::kBinding);
  EXPECT_EQ(m->cls, StunClass::Request);
  ASSERT_EQ(m->attributes.size(), 4u);
  EXPECT_EQ(m->attributes[0].type, stun_attr::kUsername);
  EXPECT_EQ(m->attributes[0].value, bytes(kUser));
  EXPECT_EQ(m->attributes[1].type, stun_attr::kRealm);
  EXPECT_EQ(m->attributes[1].value, bytes(kDefaultStunRealm));
  EXPECT_EQ(m->attributes[1].value.size(), 11u);
  EXPECT_EQ(m->attributes[2].type, stun_attr::kNonce);
  EXPECT_TRUE(m->attributes[2].value.empty());
  EXPECT_EQ(m->attributes[3].type, stun_attr::kMessageIntegrity);
  // Recomputing the key from user, realm and password checks the signature independently of what
  // the client stored.
  const auto key = stun_long_term_key(kUser, kDefaultStunRealm, kPassword);
  EXPECT_TRUE(stun_verify_integrity(*m, key.span()));
  EXPECT_TRUE(sink_->contains("Sending STUN message to 203.0.113.20:3478"));
  // After a successful send the request is in flight under the server's address, with the same ID
  // as the datagram. Replies are matched against that ID.
  ASSERT_NE(info_.in_flight(kServer), nullptr);
  EXPECT_EQ(info_.in_flight(kServer)->transaction_id, m->transaction_id);
}

// 513 bytes is the longest user name accepted. The refused request goes to a second address, so
// that credentials and a request left by the accepted one cannot hide whether the refusal stored
// something.
TEST_F(StunLibTest, UsernameOf513IsSentAnd514Refused) {
  EXPECT_TRUE(request(std::string(513, 'u')));
  EXPECT_EQ(wire_.sent.size(), 1u);

  const auto other = *common::SocketAddress::parse("203.0.113.21:3478");
  EXPECT_FALSE(stunlib::build_and_send_stun_request(other, wire_.fn(), {}, info_,
                                                    std::string(514, 'u'), kPassword));
  EXPECT_EQ(wire_.sent.size(), 1u);
  EXPECT_TRUE(sink_->contains("Error generating STUN message"));
  EXPECT_EQ(info_.credentials(other), nullptr);
  EXPECT_EQ(info_.in_flight(other), nullptr);
}

// Credentials are stored before the send and the request in flight after it. A failed send
// therefore leaves the new user name together with the old transaction ID.
TEST_F(StunLibTest, FailedSendRecordsCredentialsButKeepsEarlierRequest) {
  ASSERT_TRUE(request());
  // Copied by value, as the entry behind the pointer could change with the next attempt.
  const auto first_id = info_.in_flight(kServer)->transaction_id;
  wire_.up = false;
  EXPECT_FALSE(stunlib::build_and_send_stun_request(kServer, wire_.fn(), {}, info_, "other-user",
                                                    kPassword));
  EXPECT_TRUE(sink_->contains("Err sending stun message"));
  EXPECT_EQ(info_.credentials(kServer)->username, "other-user");
  EXPECT_EQ(info_.in_flight(kServer)->transaction_id, first_id);
}

// The second request to the same address replaces the first, so an answer to the first fails on
// its transaction ID although its signature is good.
TEST_F(StunLibTest, OnlyTheLatestRequestIsAnswered) {
  ASSERT_TRUE(request());
  // Has to be a copy: the next request() grows the vector that last_sent() refers into.
  const Bytes first = last_sent();
  ASSERT_TRUE(request());
  const Bytes second = last_sent();

  auto stale = reply(server_.success(first));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), StunReplyError::kInvalidPacket);
  EXPECT_TRUE(sink_->contains("\n**ERROR - TRANSACTION ID INCORRECT\n"));

  // The same accepted reply counts each time it arrives.
  const Bytes good = server_.success(second);
  // Accepting a reply does not remove the request in flight, so a duplicate datagram gives the
  // same result again.
  for (int i = 0; i < 2; ++i) {
    auto r = reply(good);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (StunPacket{kServer.ip(), kMapped}));
  }
  EXPECT_TRUE(sink_->contains("Got response: 198.51.100.33:40123"));
}

// Requests are looked up by address and port together. The right IP with port 3479 instead of 3478
// finds no entry, and the reply is refused before its content matters.
TEST_F(StunLibTest, ReplyFromAnotherPortIsNotMatched) {
  ASSERT_TRUE(request());
  auto r = reply(server_.success(last_sent()), common::SocketAddress(kServer.ip(), 3479));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StunReplyError::kInvalidPacket);
  EXPECT_TRUE(sink_->contains("StunRequestInfo does not contain info about this reply"));
}

// Both 401 and 438 end as a stale nonce for the caller, and the nonce from the reply is kept for
// the next attempt. The log line about a stale nonce belongs to 438 alone.
TEST_F(StunLibTest, ErrorRepliesStoreTheirNonce) {
  struct Case {
    uint16_t code;
    std::optional<std::string> nonce;
    bool stale_line;
  };
  for (const auto& c : {Case{401, "nonce-401", false}, Case{438, "nonce-438", true},
                        Case{401, std::nullopt, false}}) {
    sink_->clear();
    ASSERT_TRUE(request());
    auto r = reply(server_.error(last_sent(), c.code, c.nonce));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StunReplyError::kStaleNonce) << c.code;
    // In the third case the reply has no nonce, and the stored one must then be empty rather than
    // the nonce-438 of the case before.
    EXPECT_EQ(info_.nonce_for(kServer), bytes(c.nonce.value_or(""))) << c.code;
    EXPECT_EQ(sink_->contains("Stale nonce, fetching nonce to use from response"), c.stale_line);
  }
}

// Both replies are signed correctly, but neither yields an address: the first holds a
// default-constructed one, the second has it after the integrity value, where it is not covered.
// The caller sees the same result as for an error reply, not an invalid packet.
TEST_F(StunLibTest, SuccessWithoutUsableMappedAddressIsStaleNonce) {
  ASSERT_TRUE(request());
  auto zero = reply(server_.success(last_sent(), common::SocketAddress()));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), StunReplyError::kStaleNonce);
  auto uncovered = reply(server_.success_without_mapped(last_sent()));
  ASSERT_FALSE(uncovered);
  EXPECT_EQ(uncovered.error(), StunReplyError::kStaleNonce);
}

// The transaction ID and the sender are right, so the signature is the one thing that can fail.
// Unlike a missing address, this makes the packet invalid.
TEST_F(StunLibTest, ReplySignedWithAnotherPasswordIsInvalid) {
  ASSERT_TRUE(request());
  auto r = reply(server_.success(last_sent(), kMapped, "not-the-password"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StunReplyError::kInvalidPacket);
}

TEST_F(StunLibTest, UndecodableOrShortErrorCodeIsInvalid) {
  ASSERT_TRUE(request());
  // Using the real ID gets the message past the matching step, so that the broken error code is
  // what gets it refused.
  const auto id = parse_stun_message(last_sent())->transaction_id;
  StunMessageWriter w(stun_method::kBinding, StunClass::ErrorResponse, id);
  // Two bytes are too few: STUN puts the class and number of an error code in the third and fourth
  // byte of the value.
  w.add(stun_attr::kErrorCode, bytes("\x04\x26"));
  auto r = reply(*w.finish());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StunReplyError::kInvalidPacket);
  // Forty bytes are more than the 20-byte STUN header, so this input is not refused merely for
  // being shorter than one.
  EXPECT_EQ(reply(Bytes(40, 0)).error(), StunReplyError::kInvalidPacket);
}

// A re-send takes no user name or password and relies on those of an earlier request. With none
// stored it fails before the sender is called.
TEST_F(StunLibTest, ResendNeedsStoredCredentials) {
  EXPECT_FALSE(stunlib::send_stun_request(kServer, wire_.fn(), {}, info_));
  EXPECT_TRUE(wire_.sent.empty());
}

// Walks the normal path: a request with an empty nonce, a 401 that supplies one, a re-send that
// carries it with the stored user name, and then the mapped address.
TEST_F(StunLibTest, TypicalExchangeWithOneResend) {
  ASSERT_TRUE(request());
  EXPECT_EQ(reply(server_.error(last_sent(), 401, "n-1")).error(), StunReplyError::kStaleNonce);
  ASSERT_TRUE(stunlib::send_stun_request(kServer, wire_.fn(), info_.nonce_for(kServer), info_));
  auto resent = parse_stun_message(last_sent());
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->find(stun_attr::kNonce)->value, bytes("n-1"));
  EXPECT_EQ(resent->find(stun_attr::kUsername)->value, bytes(kUser));
  auto r = reply(server_.success(last_sent()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mapped_address, kMapped);
}

// The allowance belongs to a request made with credentials. The first 438 may be answered by one
// re-send, the second may not, which stops a server that keeps refusing from causing an endless
// exchange. A new request restores the allowance.
TEST_F(StunLibTest, StaleNonceAllowsOneResendPerRequest) {
  ASSERT_TRUE(request());
  ASSERT_TRUE(info_.resend_allowed(kServer));
  EXPECT_EQ(reply(server_.error(last_sent(), 438, "n-1")).error(), StunReplyError::kStaleNonce);
  ASSERT_TRUE(stunlib::send_stun_request(kServer, wire_.fn(), info_.nonce_for(kServer), info_));
  EXPECT_EQ(wire_.sent.size(), 2u);

  // A server that answers the re-send with another error gets no further one.
  EXPECT_EQ(reply(server_.error(last_sent(), 438, "n-2")).error(), StunReplyError::kStaleNonce);
  // Fails although credentials and a fresh nonce are both at hand; the allowance alone decides.
  // The count of two datagrams confirms that nothing left.
  EXPECT_FALSE(stunlib::send_stun_request(kServer, wire_.fn(), info_.nonce_for(kServer), info_));
  EXPECT_EQ(wire_.sent.size(), 2u);
  // The nonce of the second error is stored even though no re-send follows, so the next request
  // can start with it.
  EXPECT_EQ(info_.nonce_for(kServer), bytes("n-2"));

  // The device's next request carries the newest nonce and may be re-sent once.
  ASSERT_TRUE(request(kUser, info_.nonce_for(kServer)));
  EXPECT_EQ(parse_stun_message(last_sent())->find(stun_attr::kNonce)->value, bytes("n-2"));
  EXPECT_TRUE(info_.resend_allowed(kServer));
}

// An empty realm and one of 764 characters are both refused when the info is opened. An accepted
// realm must show up in the request and also in the key that checks the reply.
TEST_F(StunLibTest, RealmIsASetting) {
  EXPECT_FALSE(StunRequestInfo::open(""));
  EXPECT_FALSE(StunRequestInfo::open(std::string(764, 'r')));
  auto info = StunRequestInfo::open("example.org", random_);
  ASSERT_TRUE(info);
  ASSERT_TRUE(stunlib::build_and_send_stun_request(kServer, wire_.fn(), {}, *info, kUser,
                                                   kPassword));
  EXPECT_EQ(parse_stun_message(last_sent())->find(stun_attr::kRealm)->value, bytes("example.org"));

  // The reply check uses the configured realm too.
  const Server example("example.org");
  EXPECT_TRUE(stunlib::handle_stun_reply(kServer, example.success(last_sent()), *info));
  ASSERT_TRUE(stunlib::build_and_send_stun_request(kServer, wire_.fn(), {}, *info, kUser,
                                                   kPassword));
  // server_ signs under the default realm. User, password and transaction ID are the same, but the
  // realm gives another key, so the check fails.
  EXPECT_FALSE(stunlib::handle_stun_reply(kServer, server_.success(last_sent()), *info));
}

}  // namespace
}  // namespace glenwick::noise
