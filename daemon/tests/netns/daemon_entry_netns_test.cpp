// The program as a user starts it, inside private network and mount
// namespaces made for the test (unshare): the abstract lock, the IPC socket
// under /run and the log under /var/log all stay there (tmpfs), and the key
// directory is a temporary folder.

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "pq_glenwick/tests/netns/test_namespace.h"

namespace wendral {
namespace {

using glenwick::testing::run_command;

// What every scenario starts with ($1 the program, $2 the test's folder):
// /run and /var/log private, the daemon's files in the folder, a control
// service that refuses, and wait_socket.
constexpr const char* kPrelude = R"SH(
set -u
D="$1"; T="$2"
mount -t tmpfs tmpfs /run || exit 90
mount -t tmpfs tmpfs /var/log || exit 91
ip link set lo up
export HOME="$T" TMPDIR="$T" WENDRAL_KEY_DIR="$T/keys" WENDRAL_ENABLE_TELEMETRY=false
export WENDRAL_MAX_CONNECTION_ATTEMPTS=1 WENDRAL_SERVER=https://127.0.0.1:9 WENDRAL_USERNAME=alice@example.com WENDRAL_OVERRIDE_HOSTNAME=node-a
unset WENDRAL_LISTEN_PORT WENDRAL_AUTO_LISTEN_PORT WENDRAL_INTERFACE_PREFIX
unset WENDRAL_RESOLVE WENDRAL_EXTRA_CA_FILE WENDRAL_INJECTION_PORT

# waits (at most a minute: a sanitizer build on a busy machine starts slowly)
# until the running copy listens on its IPC socket; the file appears when it
# is bound, a moment before that
wait_socket() {
  i=0
  while ! ss -xlH | grep -Eq '^u_str +LISTEN .* (/var)?/run/wendral-ipc ' && [ $i -lt 600 ]; do
    sleep 0.1; i=$((i+1))
  done
}
)SH";

// What a test needs from one script run: the merged text to search, and the folder path to rebuild
// messages that quote it.
struct ScenarioRun {
  std::string output;
  std::string folder;  // $2: gone by now, but named in the output
};

// The prelude and `scenario` as one script, run as root in new network and
// mount namespaces (unshare), bounded by ten minutes (a hang's bound).
ScenarioRun run_scenario(const char* scenario) {
  // The folder lives only as long as this function, so everything a scenario wants checked, such
  // as a stderr file, has to be printed by the script with cat before it ends.
  common::testing::TempDir dir;
  // The prelude goes first because the scenario text relies on its $D, $T, exported variables and
  // wait_socket.
  common::testing::write_text(dir / "scenario.sh", std::string(kPrelude) + scenario);
  // sh receives the program as $1 and the folder as $2, the order the prelude reads them in.
  // Private propagation keeps the tmpfs mounts over /run and /var/log out of the machine's own
  // mount table.
  const auto r = run_command(std::string("unshare --net --mount --propagation private sh ") +
                                 (dir / "scenario.sh").string() + " " + WENDRAL_DAEMON_PROGRAM +
                                 " " + dir.path().string(),
                             std::chrono::seconds(600));
  // Both scenarios end in an echo, so status 0 only says that the script reached its end; each
  // daemon's own status is in the printed "name status" lines. 90 or 91 here means that a tmpfs
  // mount failed. This is EXPECT because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(r.status, 0) << r.output;
  return {r.output, dir.path().string()};
}

// Each case prints one "name status" line; outputs of the copies in between.
constexpr const char* kScenario = R"SH(
B="$(find /run /var/log "$T" -mindepth 1)"
"$D" --version; echo "version-alone $?"
A="$(find /run /var/log "$T" -mindepth 1)"
[ "$B" = "$A" ] && echo "files-after-version unchanged"

rm -f /run/wendral-ipc
"$D" --ipc >"$T/first.out" 2>&1 &
P=$!
wait_socket
"$D" --ipc; echo "second-copy $?"
"$D" -v; echo "version-while-running $?"
kill -HUP $P; wait $P; echo "sighup $?"
[ -e /run/wendral-ipc ] && echo "ipc socket left" || echo "ipc socket removed"

for v in 65536 "" -1 " 5000" 5x; do
  WENDRAL_LISTEN_PORT="$v" "$D" --ipc; echo "port[$v] $?"
done
WENDRAL_USE_DNS_OVER_HTTPS=True "$D" --ipc; echo "doh-capital $?"
rm -f /run/wendral-ipc
WENDRAL_USE_DNS_OVER_HTTPS=True "$D" --ipc --use-dns-over-https false &
P=$!; wait_socket; sleep 0.5; kill -TERM $P; wait $P; echo "doh-on-command-line $?"

# runs one copy with the given environment until it saved its configuration
port_run() {
  rm -f "$T/keys/config.json" /run/wendral-ipc
  env "$@" "$D" --ipc &
  P=$!; wait_socket
  i=0; while [ ! -f "$T/keys/config.json" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
  kill -TERM $P; wait $P; echo "port-run[$*] $?"
  tr -d ' \n' <"$T/keys/config.json"; echo
}
port_run WENDRAL_LISTEN_PORT=+5000
port_run WENDRAL_LISTEN_PORT=5000 WENDRAL_AUTO_LISTEN_PORT=true

WENDRAL_SERVER= "$D"; echo "plain-empty-server $?"
for c in WENDRAL_USERNAME= WENDRAL_AUTH_TOKEN=12ab WENDRAL_MTU=50 'WENDRAL_OVERRIDE_HOSTNAME=bad_name!' \
         WENDRAL_SERVER=http://192.0.2.1:8080; do
  env "$c" "$D" 2>&1; echo "invalid[$c] $?"
done

# the service refuses: the cause once on stderr over two failed starts, though
# each attempt took its own time ("... after 17 ms")
failed() { grep -c 'Failed to start session' /var/log/quillfern-wendral.log 2>/dev/null || true; }
n=$(failed)
"$D" 2>"$T/unreachable.err" &
P=$!
i=0; while [ "$(failed)" -lt $((n + 2)) ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
kill -TERM $P; wait $P; echo "unreachable $?"
cat "$T/unreachable.err"; echo "unreachable-end"

# the same in IPC mode with no front end: the cause once, then, after the
# third automatic start, that it waits for a front end
rm -f /run/wendral-ipc
"$D" --ipc 2>"$T/ipc-unreachable.err" &
P=$!
i=0
while ! grep -q 'No more automatic starts' "$T/ipc-unreachable.err" && [ $i -lt 1200 ]; do
  sleep 0.1; i=$((i+1))
done
kill -TERM $P; wait $P; echo "ipc-unreachable $?"
cat "$T/ipc-unreachable.err"; echo "ipc-unreachable-end"

# IPC mode without a user name: it says that it waits for a front end and why
rm -f /run/wendral-ipc
WENDRAL_USERNAME= "$D" --ipc 2>"$T/ipc-incomplete.err" &
P=$!; wait_socket; kill -TERM $P; wait $P; echo "ipc-incomplete $?"
cat "$T/ipc-incomplete.err"; echo "ipc-incomplete-end"
)SH";

// Settings that would fail every VPN start (each after a login) end start-up
// instead, with their cause on standard error. Each copy is bounded: one that
// keeps running ends by the time-out (status 124).
constexpr const char* kBadSettingsScenario = R"SH(
for p in abcdefghijklmnop a/b; do
  timeout 20 "$D" -i "$p" 2>&1; echo "prefix[$p] $?"
done
WENDRAL_INTERFACE_PREFIX='bad name' timeout 20 "$D" 2>&1; echo "prefix-variable $?"

# IPC mode waits for a front end's configuration instead, and says why
rm -f /run/wendral-ipc
timeout 20 "$D" --ipc -i a/b 2>"$T/ipc-prefix.err" &
P=$!; wait_socket; kill -TERM $P; wait $P; echo "ipc-prefix $?"
cat "$T/ipc-prefix.err"; echo "ipc-prefix-end"

printf 'not a certificate\n' >"$T/text.pem"
for c in WENDRAL_MAX_CONNECTION_ATTEMPTS=abc WENDRAL_INJECTION_PORT=abc WENDRAL_RESOLVE=garbage \
         "WENDRAL_EXTRA_CA_FILE=$T/missing.pem" "WENDRAL_EXTRA_CA_FILE=$T/text.pem"; do
  env "$c" timeout 20 "$D" 2>&1; echo "variable[$c] $?"
  env "$c" timeout 20 "$D" --ipc 2>&1; echo "variable-ipc[$c] $?"
done
# none of them started the VPN: no start was logged as failed
n=$(grep -c 'Failed to start' /var/log/quillfern-wendral.log 2>/dev/null || true)
echo "failed-starts ${n:-0}"
)SH";

// Covers settings that are refused before any VPN start. Most checks search for the cause, the
// exception and the status line as one unbroken string, which also fixes their order and ties each
// message to its own case.
TEST(DaemonEntry, RefusesSettingsThatWouldFailEveryStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const ScenarioRun run = run_scenario(kBadSettingsScenario);
  const std::string& out = run.output;
  // Shared tail of the three interface name messages; only the quoted name before it differs.
  const std::string prefix_why =
      " is not 1 to 15 letters, digits, '_', '.' and '-' (nor \".\" or \"..\")";
  const std::string incomplete =
      "Error: Exception { exception_type: ConfigurationIncomplete, message: \"Configuration is "
      "invalid\" }\n";
  // The first name has 16 letters, one more than the limit of 15; the second is short enough but
  // contains a slash. The list has to match the script's loop.
  for (const std::string p : {"abcdefghijklmnop", "a/b"}) {
    // Status 1 shows that the program ended by itself; a copy still running after 20 seconds would
    // give 124 from timeout.
    EXPECT_NE(out.find("Configuration is invalid:\n  interface_name (--interface-prefix, "
                       "WENDRAL_INTERFACE_PREFIX): \"" + p + "\"" + prefix_why + "\n" +
                       incomplete + "prefix[" + p + "] 1\n"),
              std::string::npos)
        << p << "\n" << out;
  }
  // The same rule reached through the environment variable instead of -i; the space is the refused
  // character.
  EXPECT_NE(out.find("  interface_name (--interface-prefix, WENDRAL_INTERFACE_PREFIX): \"bad "
                     "name\"" + prefix_why + "\n" + incomplete + "prefix-variable 1\n"),
            std::string::npos)
      << out;
  // The script prints the status before it shows the saved stderr, hence "ipc-prefix 0" comes
  // first. With the end marker directly after the message, the match also proves that nothing else
  // was written to stderr. Status 0 is the normal end after SIGTERM.
  EXPECT_NE(out.find("ipc-prefix 0\nWaiting for a front end on /var/run/wendral-ipc to send a "
                     "configuration; these fields are missing or invalid:\n  interface_name "
                     "(--interface-prefix, WENDRAL_INTERFACE_PREFIX): \"a/b\"" + prefix_why +
                     "\nipc-prefix-end\n"),
            std::string::npos)
      << out;

  // The script expands $T inside the setting and the program repeats that path in its message, so
  // both expected texts need the real folder name.
  const std::string& d = run.folder;
  const struct {
    // Exactly the text the script passes to env, since it is echoed back between the brackets of
    // the status line.
    std::string setting;
    // The message as the exception's debug form prints it: a quote inside it appears with a
    // backslash, which is why the WENDRAL_RESOLVE text has doubly escaped quotes.
    std::string message;
  } variables[] = {
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS=abc",
       "Invalid WENDRAL_MAX_CONNECTION_ATTEMPTS value abc: not a number from 0 to 4294967295"},
      {"WENDRAL_INJECTION_PORT=abc",
       "Invalid WENDRAL_INJECTION_PORT value abc: not a number from 0 to 65535"},
      {"WENDRAL_RESOLVE=garbage",
       "Invalid WENDRAL_RESOLVE value garbage: \\\"garbage\\\" is not name:address"},
      {"WENDRAL_EXTRA_CA_FILE=" + d + "/missing.pem",
       "Invalid WENDRAL_EXTRA_CA_FILE value " + d + "/missing.pem: cannot read extra CA file " +
           d + "/missing.pem: No such file or directory"},
      {"WENDRAL_EXTRA_CA_FILE=" + d + "/text.pem",
       "Invalid WENDRAL_EXTRA_CA_FILE value " + d + "/text.pem: extra CA file " + d +
           "/text.pem holds no PEM certificate"},
  };
  // Unlike a bad interface name, which IPC mode waits out, these five values end the program in
  // both modes, giving ten matches.
  for (const auto& v : variables) {
    for (const std::string mode : {"variable", "variable-ipc"}) {
      EXPECT_NE(out.find("Error: Exception { exception_type: InvalidValue, message: \"" +
                         v.message + "\" }\n" + mode + "[" + v.setting + "] 1\n"),
                std::string::npos)
          << mode << " " << v.setting << "\n" << out;
    }
  }
  // The leading newline makes this match a whole line. The script prints 0 both when the log has
  // no such entry and when there is no log file, where the empty count falls back to 0.
  EXPECT_NE(out.find("\nfailed-starts 0\n"), std::string::npos) << out;
}

// Walks through one long script whose cases run in order in the same namespaces, so log entries
// carry over from case to case, while the socket file and saved configuration are removed where a
// case waits for new ones.
TEST(DaemonEntry, RunsAsAUserWouldInPrivateNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string out = run_scenario(kScenario).output;
  // Matched in full, so the version, build and compile time here must be changed together with
  // those the program prints.
  const std::string banner =
      "Quillfern Wendral for armhf version 3.9.2, build 56v5er7, compiled 2026-03-13T11:36:03\n";
  EXPECT_NE(out.find(banner + "version-alone 0\n"), std::string::npos) << out;
  // --version takes no lock and writes no file.
  EXPECT_NE(out.find("files-after-version unchanged\n"), std::string::npos) << out;
  // The first copy writes to first.out, so this message can only come from the second one, refused
  // while the first still runs.
  EXPECT_NE(out.find("Error: Exception { exception_type: AlreadyRunning, message: \"Quillfern "
                     "Wendral Client is already running.\" }\nsecond-copy 1\n"),
            std::string::npos)
      << out;
  // Asking for the version must work even while another copy holds the lock that stops a second
  // daemon.
  EXPECT_NE(out.find(banner + "version-while-running 0\n"), std::string::npos) << out;
  // A process killed by an unhandled SIGHUP would show 129 (128 + 1), so 0 means that the daemon
  // caught the signal and shut down, removing its socket.
  EXPECT_NE(out.find("sighup 0\nipc socket removed\n"), std::string::npos) << out;
  // 65536 is one above the largest port, an empty value is an error and not the same as unset, and
  // blanks or trailing letters are not skipped.
  for (const std::string v : {"65536", "", "-1", " 5000", "5x"}) {
    // For the empty value the message ends in "value " with the closing quote right after the
    // blank.
    EXPECT_NE(out.find("message: \"Invalid WENDRAL_LISTEN_PORT value " + v + "\" }\nport[" + v +
                       "] 1\n"),
              std::string::npos)
        << v << "\n" << out;
  }
  // Only the capital letter is wrong here: the script uses lower-case true and false elsewhere.
  EXPECT_NE(out.find("Invalid WENDRAL_USE_DNS_OVER_HTTPS value True\" }\ndoh-capital 1\n"),
            std::string::npos)
      << out;
  // The variable still holds the refused "True", yet the run ends with 0: the option on the
  // command line takes its place before the value can fail.
  EXPECT_NE(out.find("doh-on-command-line 0\n"), std::string::npos) << out;
  // A leading plus sign is accepted, unlike the minus sign above; the next check shows it saved as
  // plain 5000.
  EXPECT_NE(out.find("port-run[WENDRAL_LISTEN_PORT=+5000] 0\n"), std::string::npos) << out;
  // The script strips blanks and newlines from config.json, so this compact form matches whatever
  // the indentation, but the two keys must stay next to each other in this order.
  EXPECT_NE(out.find("\"local_listen_port\":5000,\"auto_listen_port\":false"), std::string::npos)
      << out;
  // The script joins the arguments with one blank inside the brackets.
  EXPECT_NE(out.find("port-run[WENDRAL_LISTEN_PORT=5000 WENDRAL_AUTO_LISTEN_PORT=true] 0\n"),
            std::string::npos)
      << out;
  // Turning on automatic choice does not discard the given port; both are saved.
  EXPECT_NE(out.find("\"local_listen_port\":5000,\"auto_listen_port\":true"), std::string::npos)
      << out;
  // Without --ipc there is no front end to wait for, so an empty server ends the program.
  EXPECT_NE(out.find("ConfigurationIncomplete, message: \"Configuration is invalid\" }\n"
                     "plain-empty-server 1\n"),
            std::string::npos)
      << out;
  // Each invalid field on standard error with why, before the failure line.
  const struct {
    std::string setting;
    std::string line;
  } invalid[] = {
      {"WENDRAL_USERNAME=", "username (--username, WENDRAL_USERNAME): missing; it must be name@domain"},
      {"WENDRAL_AUTH_TOKEN=12ab",
       "auth_token (--auth-token, WENDRAL_AUTH_TOKEN): not 40 hexadecimal digits (it is 4 bytes "
       "long)"},
      {"WENDRAL_MTU=50", "mtu (--mtu, WENDRAL_MTU): 50 is below 68"},
      {"WENDRAL_OVERRIDE_HOSTNAME=bad_name!",
       "hostname (--hostname, WENDRAL_OVERRIDE_HOSTNAME): \"bad_name!\" is not 1 to 63 letters, "
       "digits and '-' (no '-' first, last or twice in a row)"},
      {"WENDRAL_SERVER=http://192.0.2.1:8080",
       "server (--server, WENDRAL_SERVER): \"http://192.0.2.1:8080\" is plain http to another "
       "machine, which would carry the token in clear; use https:// (http:// only to localhost "
       "or 127.0.0.1)"},
  };
  // The header, one field line and the error must follow each other directly, so a second field
  // reported as invalid would fail the case.
  for (const auto& c : invalid) {
    EXPECT_NE(out.find("Configuration is invalid:\n  " + c.line +
                       "\nError: Exception { exception_type: ConfigurationIncomplete, message: "
                       "\"Configuration is invalid\" }\ninvalid[" +
                       c.setting + "] 1\n"),
              std::string::npos)
        << c.setting << "\n" << out;
  }
  // The names of the later IPC case contain these same texts. The search finds the right ones
  // because the plain case prints first, so the two cases must keep their order in the script.
  const size_t from = out.find("unreachable 0\n");
  const size_t to = out.find("unreachable-end\n");
  // These must stop the test: substr throws when its start is past the end of the text.
  ASSERT_NE(from, std::string::npos) << out;
  ASSERT_NE(to, std::string::npos) << out;
  const std::string err = out.substr(from, to - from);
  // Counts the occurrences in this slice only, as the IPC case prints the same messages again
  // further on.
  const auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = err.find(part); at != std::string::npos; at = err.find(part, at + 1)) ++n;
    return n;
  };
  // The script waits for two more failed starts in the log, so a count of 1 shows that the repeat
  // was kept off the terminal. The text stops before the cause because that part contains a time
  // that differs between attempts.
  EXPECT_EQ(count("Could not connect to server https://127.0.0.1:9, trying 1 time per start (a "
                  "failed start is retried): Server connection error: "),
            1u)
      << err;
  EXPECT_EQ(count("Failed to start session: "), 1u) << err;

  // IPC mode tells the terminal the same, and that it waits for a front end.
  const size_t ipc_from = out.find("ipc-unreachable 0\n");
  // Both names carry the ipc- prefix, so neither can match the plain case above.
  const size_t ipc_to = out.find("ipc-unreachable-end\n");
  ASSERT_NE(ipc_from, std::string::npos) << out;
  ASSERT_NE(ipc_to, std::string::npos) << out;
  const std::string ipc_err = out.substr(ipc_from, ipc_to - ipc_from);
  // Each text begins with a newline to match only at the start of a line; for the first one on
  // stderr, that newline is the end of "ipc-unreachable 0".
  for (const std::string line :
       {"\nCould not connect to server https://127.0.0.1:9, trying 1 time per start (a failed "
        "start is retried): Server connection error: ",
        "\nFailed to start session: ",
        "\nNo more automatic starts after 3 failed ones; waiting for a front end on "
        "/var/run/wendral-ipc to start the VPN\n"}) {
    size_t n = 0;
    for (size_t at = ipc_err.find(line); at != std::string::npos; at = ipc_err.find(line, at + 1)) {
      ++n;
    }
    // Three starts failed, but each line may appear once: 0 means that the terminal was not told,
    // 2 or more that a repeat got through.
    EXPECT_EQ(n, 1u) << line << "\n" << ipc_err;
  }
  // The empty user name overrides the one from the prelude. As the end marker follows directly,
  // this is the whole of stderr and the user name is the only field reported.
  EXPECT_NE(out.find("ipc-incomplete 0\nWaiting for a front end on /var/run/wendral-ipc to send a "
                     "configuration; these fields are missing or invalid:\n  username "
                     "(--username, WENDRAL_USERNAME): missing; it must be name@domain\n"
                     "ipc-incomplete-end\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace wendral
