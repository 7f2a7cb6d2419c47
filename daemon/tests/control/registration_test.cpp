// Registration against the control-service fixture: the status GET's replies
// are scripted where a case needs a given state; registrations go to the
// fixture's own route, which checks every body signature.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/testing/testing.h"
#include "daemon/src/control/registration.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/control/login_test_support.h"

namespace wendral::registration {
namespace {

using fixtures::ControlService;
using fixtures::NewDevices;
using fixtures::Reply;
using nlohmann::json;

// Expected where the registration reply is not a list: the pending error is then quoted inside the
// message of an error of this kind.
constexpr auto kKindZero = ExceptionType(0);

// Parses with ordered_json because plain json sorts its members by name; this way a comparison
// also covers the order in which they were sent.
std::vector<std::string> member_names(const std::string& body) {
  std::vector<std::string> names;
  const auto parsed = nlohmann::ordered_json::parse(body);
  for (const auto& [name, value] : parsed.items()) names.push_back(name);
  return names;
}

// Holds one service, one certificate and one set of keys for a test, while each session comes from
// the test itself and is made ready by prepare(). Member order matters: dir comes before the
// certificate made in it, and clock before the service and the registration pair that use it.
class Registration : public ::testing::Test {
 protected:
  Registration() {
    network::testing::unset_proxy_environment();
    // Runs after all members are initialised, so pq_key is filled. keys() passes the path without
    // ".pub", and the tests expect this file's text as pq_public_key in the body.
    common::testing::write_text(dir / "k.pqkey.pub", common::base64_encode(pq_key));
  }

  // A session of the fixture's user, not yet a known device.
  void prepare(network::ClientSession& session, network::SessionHandle h) {
    // The handle must be that of the test's FrontEndRig, or the texts would not reach the list the
    // test reads. The user is added from the session's own name and token, so the identity has to
    // be set first. The session gets a clone of the certificate because keys() still needs the
    // original.
    session.resolver_settings = network::testing::isolated_resolvers(dir.path());
    network::testing::set_identity(session, service.url() + "/", cert.clone());
    session.handle = h;
    service.add_user({session.username, session.zolt_auth_token, "O365"});
  }

  // The address given here is expected back as local_ip in the registration body; public_ip is
  // expected to be ":" instead.
  RegistrationKeys keys() {
    return {"192.168.1.20:51820", cert, handshake_key, (dir / "k.pqkey").string(), reg_pair};
  }

  common::testing::TempDir dir;
  common::FakeClock clock;
  ControlService service{{.tls = std::nullopt, .clock = &clock}};
  key::Certificate cert = network::testing::signing_certificate(dir / "keys");
  // The two keys differ in fill byte and length, so swapping them in the body would fail the
  // base64 comparisons.
  std::vector<uint8_t> handshake_key = std::vector<uint8_t>(32, 0x4b);
  std::vector<uint8_t> pq_key = std::vector<uint8_t>(96, 0x9c);
  key::KeypairData reg_pair =
      *key::generate_registration_keypair(key::make_key_policy("Curve25519"), clock);
};

// Runs each row with a new rig and session against the one shared service, then checks the result,
// the texts for the front end and the requests sent. A row expects either the status GET alone or
// the GET followed by one POST.
TEST_F(Registration, OutcomesPerStatus) {
  const json approved = json::array({{{"has_pq_public_key", true}, {"approved", true}}});
  const json pending = json::array({{{"has_pq_public_key", true}, {"approved", false}}});
  const json locked = json::array({{{"has_pq_public_key", true},
                                    {"approved", false},
                                    {"approval_timestamp", "2025-01-01T00:00:00Z"}}});
  // Approved, yet without the post-quantum key: the rows using it expect an upload first, so the
  // missing key counts before the approval.
  const json pq_missing = json::array({{{"has_pq_public_key", false}, {"approved", true}}});
  Reply gateway = Reply::json(502, json::object());
  // Compared as an exact sequence, so a new body member must be added here at the place where it
  // is sent.
  const std::vector<std::string> registration_members = {
      "certificate_public_key", "endpoint_name", "handshake_public_key", "handshake_signature",
      "local_ip", "platform", "pq_public_key", "pq_signature", "public_ip", "public_key",
      "signature", "signature_algorithm"};
  const std::vector<std::string> pq_members = {"certificate_public_key", "endpoint_name",
                                               "pq_public_key", "pq_signature",
                                               "signature_algorithm"};
  const std::string done = "/msg stdout: Endpoint registration completed successfully.";
  // One row of the table. An empty get or post leaves the answer to the fixture, and new_devices
  // then decides what a POST to its own route brings.
  struct Case {
    const char* what;
    std::optional<Reply> get;   // none: the fixture's state (an unknown device: [])
    std::optional<Reply> post;  // none: the fixture's route
    NewDevices new_devices;
    std::optional<ExceptionType> kind;  // none: success
    std::string message;                // the error's message begins with it
    std::vector<std::string> texts;
    std::vector<std::string> posted;  // member names of the one POST; empty: none
    // When set, success sends no text: the two "registered, approved" rows differ just in this and
    // in the expected "completed successfully" text.
    bool hold_back = false;
  };
  // The error message is matched by its beginning but the texts in full, which is why the "not a
  // list" row cuts its message short and spells out the whole panic text.
  const Case cases[] = {
      {"submitted, pending", {}, {}, NewDevices::kPending, ExceptionType(38),
       "Your registration request was submitted successfully.\nPlease check back on your "
       "registration status later.",
       {"/msg stdout: Your registration request was submitted successfully.\nPlease check back "
        "on your registration status later."},
       registration_members},
      {"submitted, approved", {}, {}, NewDevices::kApproved, std::nullopt, "",
       {"/msg stdout: Your registration request was submitted and approved.", done},
       registration_members},
      {"submitted, locked out", {}, {}, NewDevices::kLockedOut, ExceptionType::RegistrationFailure,
       "Lockout during registration. Please contact Support.",
       {"/msg stderr: Lockout during registration. Please contact Support."}, registration_members},
      {"registration reply not a list", {}, Reply::json(200, {{"detail", "x"}}), NewDevices::kPending,
       kKindZero,
       "There was an issue submitting your registration request.\nError was: Exception { "
       "exception_type: RegistrationStatusPending",
       {"/msg panic: There was an issue submitting your registration request.\nError was: "
        "Exception { exception_type: RegistrationStatusPending, message: \"Registration is still "
        "PENDING, licence limit was reached, or signature was invalid. Please try again "
        "later.\" }\nPlease try again. If this error persists, please contact Support."},
       registration_members},
      {"registered, approved", Reply::json(200, approved), {}, NewDevices::kPending, std::nullopt,
       "", {done}, {}},
      {"registered, approved, held back", Reply::json(200, approved), {}, NewDevices::kPending,
       std::nullopt, "", {}, {}, true},
      {"registered, pending", Reply::json(200, pending), {}, NewDevices::kPending,
       ExceptionType::RegistrationStatusPending,
       "Your registration request is still pending approval.",
       {"/msg stdout: Your registration request is still pending approval."}, {}},
      {"registered, locked out", Reply::json(200, locked), {}, NewDevices::kPending,
       ExceptionType::LockedOut, "Your device has been locked out. Please contact your admin team.",
       {"/msg stderr: Your device has been locked out. Please contact your admin team."}, {}},
      {"post-quantum key missing", Reply::json(200, pq_missing), Reply::json(200, approved),
       NewDevices::kPending, std::nullopt, "", {done}, pq_members},
      {"post-quantum upload unusable", Reply::json(200, pq_missing), Reply::json(200, json::object()),
       NewDevices::kPending, ExceptionType::RegistrationFailure,
       "Registration failure, please contact Support.", {}, pq_members},
      {"status reply an object", Reply::json(200, json::object()), {}, NewDevices::kPending,
       ExceptionType::RegistrationFailure,
       "An error occurred during registration: Exception { exception_type: Unknown exception, "
       "message: \"Could not figure out the registration status from the response.\" }",
       {}, {}},
      {"status GET fails", gateway, {}, NewDevices::kPending, ExceptionType::RegistrationFailure,
       "An error occurred during registration: Exception { exception_type: ServerResponse502, "
       "message: \"502 BAD GATEWAY\" }",
       {}, {}},
  };
  for (const auto& c : cases) {
    network::testing::FrontEndRig rig;
    network::ClientSession session{"network", clock};
    prepare(session, rig.handle());
    {
      auto s = service.state();
      // A device registered by the row before would turn the next status reply from an empty list
      // into a known device, and its signatures would add to the count of three expected below.
      s->devices.clear();
      s->body_signatures.clear();
      s->new_devices = c.new_devices;
    }
    // The request counts and the indexes log[0] and log[1] hold only if the log starts empty for
    // each row.
    service.clear_log();
    if (c.get) service.script("GET", "/api/client/registration/", *c.get);
    if (c.post) service.script("POST", "/api/client/registration/", *c.post);

    auto result = ensure_registered(session, {rig.registry(), c.hold_back},
                                    network::testing::kHostName, keys());
    // Tests whether a kind is present, not its value: kKindZero is a set optional, so that row is
    // checked as an error.
    if (c.kind) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().exception_type, *c.kind) << c.what;
      EXPECT_TRUE(result.error().message.starts_with(c.message))
          << c.what << ": " << result.error().message;
    } else {
      EXPECT_TRUE(result) << c.what << ": " << result.error().debug();
    }
    // The rig's thread collects texts on its own schedule, so they may arrive after the call has
    // returned. This waits at most 200 times 5 ms, about one second, and ends early once the
    // expected number is there.
    for (size_t i = 0; i < 200 && rig.texts().size() < c.texts.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(rig.texts(), c.texts) << c.what;

    const auto log = service.requests();
    ASSERT_FALSE(log.empty()) << c.what;
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].param("endpoint_name"), network::testing::kHostName);
    // Must be an ASSERT: log[1] is read below and would be out of range if the POST had not been
    // sent.
    ASSERT_EQ(log.size(), c.posted.empty() ? 1u : 2u) << c.what;
    if (c.posted.empty()) continue;
    EXPECT_EQ(member_names(log[1].body), c.posted) << c.what;
    const json body = json::parse(log[1].body);
    // Both kinds of POST carry these two members, so the checks come before the split by size.
    EXPECT_EQ(body["pq_public_key"], common::base64_encode(pq_key)) << c.what;
    EXPECT_EQ(body["signature_algorithm"], "Dilithium5") << c.what;
    // Twelve members mean a full registration; the post-quantum upload has five and none of the
    // fields checked here.
    if (c.posted.size() == 12) {
      EXPECT_EQ(body["public_ip"], ":");
      EXPECT_EQ(body["platform"], "Linux");
      EXPECT_EQ(body["local_ip"], "192.168.1.20:51820");
      EXPECT_EQ(body["public_key"], reg_pair.public_key.base64_text);
      EXPECT_EQ(body["handshake_public_key"], common::base64_encode(handshake_key));
    }
    // A scripted reply takes the place of the fixture's route, so there are signature checks to
    // look at only when the row left the POST to the fixture.
    if (!c.post) {
      // The fixture checked the three body signatures and the request's own.
      const auto checks = service.state()->body_signatures;
      ASSERT_EQ(checks.size(), 3u) << c.what;
      for (const auto& check : checks) EXPECT_TRUE(check.valid) << c.what << " " << check.field;
      EXPECT_EQ(log[1].signature, fixtures::SignatureVerdict::kValid) << c.what;
    }
  }
}

// The name holds a quote, an ampersand and an equals sign. Sent raw, the ampersand would end the
// value at alice"s and start a second parameter x=1, so the query must escape all three as %22,
// %26 and %3D. In the body only the quote changes, to an underscore.
TEST_F(Registration, EndpointNameEncodedInTheQueryAndQuotesReplacedInTheBody) {
  network::testing::FrontEndRig rig;
  network::ClientSession session{"network", clock};
  prepare(session, rig.handle());
  session.client_host_name = "alice\"s&x=1";
  service.state()->new_devices = NewDevices::kApproved;
  auto result = ensure_registered(session, {rig.registry()}, session.client_host_name, keys());
  ASSERT_TRUE(result) << result.error().debug();
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target,
            "/api/client/registration/?format=json&endpoint_name=alice%22s%26x%3D1");
  EXPECT_EQ(log[0].param("endpoint_name"), "alice\"s&x=1");
  // Shows that the ampersand stayed inside the name and did not split the query.
  EXPECT_FALSE(log[0].param("x").has_value());
  EXPECT_EQ(json::parse(log[1].body)["endpoint_name"], "alice_s&x=1");
}

// Checks the parser alone, without a service. The rows fix which finding wins when several apply:
// a missing post-quantum key, then approval, then lockout, and pending when none of them holds.
TEST(RegistrationStatus, ParsedInOrder) {
  struct Case {
    json reply;
    RegistrationStatus status;
  };
  // A list entry that is no object, such as 1, and the string "true" in place of the boolean both
  // count as a missing key, the latter despite approved being true. With the key present, approval
  // wins over a timestamp. Without approval, a timestamp of "x" already means locked out, so its
  // text need not be a date, while null counts as no timestamp and leaves the device pending.
  const Case cases[] = {
      {json::object(), RegistrationStatus::Unrecognised},
      {json::array(), RegistrationStatus::NotRegistered},
      {json::array({1}), RegistrationStatus::PqKeyMissing},
      {json::array({{{"has_pq_public_key", "true"}, {"approved", true}}}),
       RegistrationStatus::PqKeyMissing},
      {json::array({{{"has_pq_public_key", true}, {"approved", true},
                     {"approval_timestamp", "2025-01-01T00:00:00Z"}}}),
       RegistrationStatus::Approved},
      {json::array({{{"has_pq_public_key", true}, {"approval_timestamp", "x"}}}),
       RegistrationStatus::LockedOut},
      {json::array({{{"has_pq_public_key", true}, {"approval_timestamp", nullptr}}}),
       RegistrationStatus::Pending},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_registration_status(c.reply), c.status) << c.reply;
}

}  // namespace
}  // namespace wendral::registration
