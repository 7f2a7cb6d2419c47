#pragma once
// A client of a device's text API on its Unix socket, for the namespace
// tests: one connection per command, every read bounded by a receive
// time-out.

#include <optional>
#include <string>

namespace glenwick::testing {

// A connection to the API socket at `path`, with a 30 s receive time-out so
// that no read waits for ever; -1 when it cannot connect.
int connect_api(const std::string& path);

// Everything `fd` delivers until the other end closes (or the time-out).
std::string read_to_end(int fd);

// One command: sends `request`, ends the writing half, reads the whole reply.
std::optional<std::string> api_request(const std::string& path, const std::string& request);

// The value of `key` in a reply ("\nkey=value\n"); none when absent.
std::optional<std::string> value_of(const std::string& reply, const std::string& key);

// A set command of `lines` (each ending in a newline); none when it was
// answered "errno=0", else what came back.
std::optional<std::string> api_set(const std::string& path, const std::string& lines);

// `key`'s value in the get reply; "(absent)" or "(no reply)" otherwise.
std::string api_get_value(const std::string& path, const std::string& key);

}  // namespace glenwick::testing
