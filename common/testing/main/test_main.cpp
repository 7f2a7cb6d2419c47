// The main() of every test binary: GoogleTest's, plus what the daemon's own
// start-up does for the process (a peer that goes away must not kill it).
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
