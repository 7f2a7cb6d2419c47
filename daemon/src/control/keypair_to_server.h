#pragma once
// Uploading the rotating public key to the control service, which activates
// it for a window of time. Upload failures raise nothing: they leave the key
// not activated, add a text for the front end where the reply says why, and
// leave the retry to schedule_time_update and the VPN tick.
//
// Runs on the thread that holds the session (bring-up, tick). Log target
// "quillfern_libwendral::keypair_to_server".

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/keys/keypair_data.h"

namespace wendral::keypair_to_server {

// Texts that the tick later forwards to the front end as "/msg " messages.
using FrontEndTexts = std::vector<std::string>;

// Signs the public key with the session's signing certificate and POSTs
// {"endpoint", "key_content", "key_type", "reset" ("1"/"0"), "signature",
// "signature_algorithm"} to "/api/client/key/?format=json". An object with
// RFC 3339 "activation_timestamp" and "expiry_timestamp" activates the key:
// expiry and midpoint become the service's window. Any other outcome leaves
// `activated` false: a failed signature or POST quietly (the signature's
// message goes to `texts`), an INVALID_SIGNED_KEY or
// UNSUPPORTED_SIGNATURE_ALGORITHM reply, or an unusable window (codes ATS-1,
// ATS-2, ATS-3), with a "panic: " text. Without a pair: a Warn, nothing else.
void send_keypair(network::ClientSession& session, std::optional<key::KeypairData>& keypair,
                  FrontEndTexts& texts, bool reset);

// The next upload attempt: now + 5 s once activated, else the retry delay
// grows by 5 s (6, 11, 16 s ... after a new pair's 1 s).
void schedule_time_update(const common::Clock& clock, std::optional<key::KeypairData>& keypair);

}  // namespace wendral::keypair_to_server
