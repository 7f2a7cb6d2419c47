#pragma once
// The daemon's command line: options that override single settings of the saved
// configuration, the IPC switch and the version flag. Parsed once, first thing
// at start-up; a malformed command line ends the process inside the parser.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace CLI {
class App;
}

namespace wendral {

inline constexpr std::string_view kProgramName = "quillfern-wendral";

// One field per option; the optional ones are absent when their option is not given.
struct Args {
  std::optional<std::string> auth_token;        // -a, --auth-token TOKEN
  std::optional<uint16_t> local_listen_port;    // -l, --local-listen-port NUMBER
  std::optional<bool> auto_listen_port;         // --auto-listen-port BOOLEAN
  std::optional<bool> apply_dns_search_suffix;  // --apply-dns-search-suffix BOOLEAN
  std::optional<bool> use_dns_over_https;       // --use-dns-over-https BOOLEAN
  std::optional<std::string> logging_level;     // -L, --logging-level NUMBER (any text)
  std::optional<std::string> hostname;          // -H, --hostname HOSTNAME
  std::optional<std::string> interface_prefix;  // -i, --interface-prefix NAME
  bool ipc_mode = false;                        // --ipc
  std::optional<uint16_t> mtu;                  // -m, --mtu NUMBER
  std::optional<bool> telemetry_enabled;        // -t, --telemetry-enabled BOOLEAN
  std::optional<std::string> server;            // -s, --server URL
  std::optional<std::string> username;          // -u, --username "EMAIL ADDRESS"
  bool show_version = false;                    // -v, --version

  // Adds the fourteen options, in the order above, to `app`; parsing `app` then
  // fills this record, which must outlive the parse. Booleans accept exactly
  // "true" or "false", numbers a decimal 0 to 65535, texts any UTF-8.
  void augment_args(CLI::App& app);

  bool operator==(const Args&) const = default;
};

// How the process must end instead of starting: 0 after the help text, 2 after
// a parse error (message and usage line already printed).
struct ArgsExit {
  int status;
};

// Parses argv (argv[0] is the program's own name and is skipped). Help goes to
// `out`, errors with the usage line to `err`.
[[nodiscard]] common::Result<Args, ArgsExit> parse_args(int argc, const char* const* argv,
                                                        std::ostream& out, std::ostream& err);

// Overwrites the auth token's value with "x" in the process's own argument
// memory, which is what /proc/<pid>/cmdline shows every local user; called
// once the arguments are parsed. Covers "--auth-token V", "--auth-token=V",
// "-a V" and "-aV" (the environment variable WENDRAL_AUTH_TOKEN, or the
// saved configuration, keep the token out of sight from the start).
void hide_auth_token(int argc, char** argv);

}  // namespace wendral
