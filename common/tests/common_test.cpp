#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <memory>
#include <string>
#include <thread>

#include "common/bounded_queue.h"
#include "common/bytes.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/utc_time.h"

namespace common {
namespace {

TEST(Log, CapturedLineCarriesLevelAndTarget) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink, log::Level::Debug);
  log::warn("glenwick::noise::handshake", "bad mac from {}", "10.0.0.1:51820");
  log::trace("glenwick::noise::handshake", "filtered out");
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "glenwick::noise::handshake");
  EXPECT_EQ(lines[0].message, "bad mac from 10.0.0.1:51820");
}

TEST(Log, LazyArgumentIsComputedOnlyWhenItsLevelIsOn) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink, log::Level::Info);
  int made = 0;
  const auto text = [&] {
    ++made;
    return std::string("whole document");
  };
  log::debug("quillfern_libwendral::vpn", "config {}", log::lazy(text));
  EXPECT_EQ(made, 0);
  log::info("quillfern_libwendral::vpn", "config {:>16}", log::lazy(text));
  EXPECT_EQ(made, 1);
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].message, "config   whole document");
}

// Threads that are never joined (the login's message wait, the deadlock watch)
// may still log while the process runs its exit handlers. The child below
// logs from such a thread; its own exit handler was registered before the
// log's state existed, so it runs after that state's handlers and waits for
// 100 more lines. The sanitizer builds report any use of freed state.
TEST(LogDeathTest, AThreadNeverJoinedLogsSafelyWhileTheProcessExits) {
#if defined(__arm__)
  GTEST_SKIP() << "death tests crash user-mode emulation's fork";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::atomic<uint64_t> written{0};
  struct CountingSink final : log::Sink {
    void write(const log::Record&) override { written.fetch_add(1); }
  };
  EXPECT_EXIT(
      {
        std::atexit([] {
          const uint64_t seen = written.load();
          for (int i = 0; i < 2000 && written.load() < seen + 100; ++i) ::usleep(1000);
          if (written.load() < seen + 100) std::_Exit(3);
        });
        log::set_max_level(log::Level::Info);
        // The log holds the only reference to the sink.
        (void)log::set_sink(std::make_shared<CountingSink>());
        std::thread([] {
          for (uint32_t i = 0; i < 50'000'000; ++i) log::info("common::test", "line {}", i);
        }).detach();
        for (int i = 0; i < 2000 && written.load() == 0; ++i) ::usleep(1000);
        std::exit(written.load() > 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ByteReader, UnderflowFailsAndYieldsZeros) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  ByteReader r(data);
  EXPECT_EQ(r.u32_le(), 0x04030201u);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.u16_be(), 0u);  // only one byte left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0u);  // stays failed
  EXPECT_TRUE(r.view(0).empty());
}

TEST(SpanWriter, StopsAtEndOfBuffer) {
  uint8_t out[6] = {};
  SpanWriter w(out);
  w.u32_be(0x01020304);
  EXPECT_TRUE(w.ok());
  w.u32_be(0x05060708);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), 4u);
  EXPECT_EQ(out[4], 0u);
}

TEST(Encoding, Base64AndHexRoundTripAndStrictness) {
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + n);
    auto text = base64_encode(b);
    EXPECT_EQ(base64_decoded_length(text), int64_t(n));
    EXPECT_EQ(base64_decode(text).value(), b);
    EXPECT_EQ(hex_decode(hex_encode(b)).value(), b);
  }
  EXPECT_EQ(base64_encode(as_bytes("foobar")), "Zm9vYmFy");
  struct Case { const char* text; bool ok; };
  for (auto c : {Case{"Zm8=", true}, Case{"Zm9=", false} /* trailing bits */, Case{"Zm8", false},
                 Case{"Zm8=\n", false}, Case{"Z=8=", false}, Case{"Zm==Zm8=", false},
                 Case{"Zg==", true}, Case{"Zh==", false}}) {
    EXPECT_EQ(base64_decode(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
  EXPECT_EQ(hex_decode("ABff").value(), (std::vector<uint8_t>{0xab, 0xff}));
}

TEST(BoundedQueue, FullQueueDropsOldestOrRefuses) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));
  EXPECT_TRUE(q.push_drop_oldest(4));
  EXPECT_EQ(q.try_pop(), 2);
  EXPECT_EQ(q.pop_for(Millis(0)), 4);
  EXPECT_EQ(q.pop_for(Millis(1)), std::nullopt);
  q.close();
  EXPECT_FALSE(q.try_push(5));
}

TEST(Secret, ComparesByContentAndMovesWipeSource) {
  const uint8_t k[4] = {1, 2, 3, 4};
  SecretArray<4> a{std::span<const uint8_t, 4>(k)};
  auto b = a.clone();
  EXPECT_TRUE(a == b);
  SecretArray<4> c(std::move(b));
  EXPECT_EQ(b[0], 0);
  EXPECT_TRUE(c == a);
  c[3] = 9;
  EXPECT_FALSE(c == a);
  EXPECT_FALSE(ct_equal(std::span<const uint8_t>(k, 3), std::span<const uint8_t>(k, 4)));
}

// 32-bit ARM too: a 32-bit time_t makes every clock read fail after
// 2038-01-19, and timespec/timeval handed to the C library must match.
TEST(Time, IsSixtyFourBitsWideInOurCode) {
  EXPECT_EQ(sizeof(std::time_t), 8u);
  EXPECT_EQ(sizeof(timespec::tv_sec), 8u);
  EXPECT_EQ(sizeof(timeval::tv_sec), 8u);
  // The system clock reads a time after 2023 (not a failed read's zero).
  EXPECT_GT(SystemClock::instance().wall_now(), Seconds(1'700'000'000));
}

TEST(Time, UtcTextOfAnInstantAfter2038) {
  // 2040-02-29T12:34:56Z: 25626 days and 45296 seconds after the epoch.
  const WallTime t = Seconds(25626LL * 86400 + 45296);
  EXPECT_EQ(format_utc(t), "2040-02-29T12:34:56Z");
  EXPECT_EQ(format_utc(t + Nanos(789012345)), "2040-02-29T12:34:56.789012345Z");
  FakeClock clock(Seconds(1000), t);
  clock.advance(Seconds(86400 + 1));
  EXPECT_EQ(format_utc(clock.wall_now()), "2040-03-01T12:34:57Z");
}

TEST(FakeClock, MovesOnlyWhenAdvanced) {
  FakeClock clock;
  auto t0 = clock.now();
  auto w0 = clock.wall_now();
  clock.advance(Millis(1500));
  EXPECT_EQ(clock.now() - t0, Millis(1500));
  EXPECT_EQ(clock.wall_now() - w0, Millis(1500));
}

}  // namespace
}  // namespace common
