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

// Each case prints one "name status" line; outputs of the copies in between.
constexpr const char* kScenario = R"SH(
set -u
D="$1"; T="$2"
mount -t tmpfs tmpfs /run || exit 90
mount -t tmpfs tmpfs /var/log || exit 91
ip link set lo up
export HOME="$T" TMPDIR="$T" WENDRAL_KEY_DIR="$T/keys" WENDRAL_ENABLE_TELEMETRY=false
export WENDRAL_MAX_CONNECTION_ATTEMPTS=1 WENDRAL_SERVER=https://127.0.0.1:9 WENDRAL_USERNAME=alice@example.com WENDRAL_OVERRIDE_HOSTNAME=node-a
unset WENDRAL_LISTEN_PORT WENDRAL_AUTO_LISTEN_PORT

# waits (at most 20 s) for the running copy's IPC socket
wait_socket() {
  i=0
  while [ ! -S /run/wendral-ipc ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
}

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
  i=0; while [ ! -f "$T/keys/config.json" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
  kill -TERM $P; wait $P; echo "port-run[$*] $?"
  tr -d ' \n' <"$T/keys/config.json"; echo
}
port_run WENDRAL_LISTEN_PORT=+5000
port_run WENDRAL_LISTEN_PORT=5000 WENDRAL_AUTO_LISTEN_PORT=true

WENDRAL_SERVER= "$D"; echo "plain-empty-server $?"
)SH";

TEST(DaemonEntry, RunsAsAUserWouldInPrivateNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  common::testing::TempDir dir;
  common::testing::write_text(dir / "scenario.sh", kScenario);
  const auto r = run_command(std::string("unshare --net --mount --propagation private sh ") +
                                 (dir / "scenario.sh").string() + " " + WENDRAL_DAEMON_PROGRAM +
                                 " " + dir.path().string(),
                             std::chrono::seconds(240));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string& out = r.output;
  const std::string banner =
      "Quillfern Wendral for armhf version 3.9.2, build 56v5er7, compiled 2026-03-13T11:36:03\n";
  EXPECT_NE(out.find(banner + "version-alone 0\n"), std::string::npos) << out;
  // --version takes no lock and writes no file.
  EXPECT_NE(out.find("files-after-version unchanged\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: Exception { exception_type: AlreadyRunning, message: \"Quillfern "
                     "Wendral Client is already running.\" }\nsecond-copy 1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(banner + "version-while-running 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sighup 0\nipc socket removed\n"), std::string::npos) << out;
  for (const std::string v : {"65536", "", "-1", " 5000", "5x"}) {
    EXPECT_NE(out.find("message: \"Invalid WENDRAL_LISTEN_PORT value " + v + "\" }\nport[" + v +
                       "] 1\n"),
              std::string::npos)
        << v << "\n" << out;
  }
  EXPECT_NE(out.find("Invalid WENDRAL_USE_DNS_OVER_HTTPS value True\" }\ndoh-capital 1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("doh-on-command-line 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("port-run[WENDRAL_LISTEN_PORT=+5000] 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"local_listen_port\":5000,\"auto_listen_port\":false"), std::string::npos)
      << out;
  EXPECT_NE(out.find("port-run[WENDRAL_LISTEN_PORT=5000 WENDRAL_AUTO_LISTEN_PORT=true] 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"local_listen_port\":5000,\"auto_listen_port\":true"), std::string::npos)
      << out;
  EXPECT_NE(out.find("ConfigurationIncomplete, message: \"Configuration is invalid\" }\n"
                     "plain-empty-server 1\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace wendral
