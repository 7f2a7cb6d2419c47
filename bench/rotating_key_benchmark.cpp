// What the key renewal and login paths cost per call: making a rotating key
// pair from a policy beside libsodium's own X25519 key pair, reading the
// control service's RFC 3339 activation times beside strptime + timegm, and
// reading the browser's callback head. The summary prints the ratios.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <ctime>
#include <string>

#include "bench/ratio_reporter.h"
#include "common/clock.h"
#include "common/utc_time.h"
#include "daemon/src/control/callback_call.h"
#include "daemon/src/keys/keypair_data.h"

namespace {

// The policy and the clock are made once outside the loop, so the timed part is only
// generate_rotating_keypair and the destruction of its result.
void rotating_keypair(benchmark::State& st) {
  const common::FakeClock clock;
  const wendral::key::KeyPolicy policy = wendral::key::make_key_policy("Curve25519");
  for (auto _ : st) {
    auto pair = wendral::key::generate_rotating_keypair(policy, nullptr, clock);
    benchmark::DoNotOptimize(pair);
  }
}

// Both buffers are reused, so each pass overwrites the last pair and no allocation by this
// function enters the reference time.
void sodium_box_keypair(benchmark::State& st) {
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  for (auto _ : st) {
    crypto_box_keypair(pk, sk);
    benchmark::DoNotOptimize(pk);
  }
}

constexpr const char* kStamp = "2025-01-01T00:30:00.250000Z";

void parse_rfc3339(benchmark::State& st) {
  for (auto _ : st) {
    auto t = common::parse_rfc3339(kStamp);
    benchmark::DoNotOptimize(t);
  }
}

void strptime_timegm(benchmark::State& st) {
  for (auto _ : st) {
    // Zeroed on each pass because strptime sets only the fields its format names, while timegm
    // reads others too, such as tm_isdst.
    std::tm tm{};
    // The format ends at the seconds, so rest points at ".250000Z" and the reference does no work
    // for the fraction or the zone.
    const char* rest = strptime(kStamp, "%Y-%m-%dT%H:%M:%S", &tm);
    benchmark::DoNotOptimize(rest);
    // timegm takes the fields as UTC whatever the local zone; kStamp gives 1735691400.
    const auto t = timegm(&tm);
    benchmark::DoNotOptimize(t);
  }
}

void parse_callback_call(benchmark::State& st) {
  const std::string call =
      "GET /?csrftoken=0123456789abcdef0123456789abcdef&sessionid=fedcba9876543210fedcba98765"
      "43210 HTTP/1.1\nHost: 127.0.0.1:40123\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\n"
      "Accept: text/html\nAccept-Language: en\nConnection: keep-alive\n\n";
  for (auto _ : st) {
    auto result = wendral::auth_o365::parse_call(call);
    benchmark::DoNotOptimize(result);
  }
}

// Each function name becomes the benchmark's name, which main passes as a string to print_ratio,
// so a rename must change both places. parse_callback_call has no reference and enters no ratio.
BENCHMARK(rotating_keypair);
BENCHMARK(sodium_box_keypair);
BENCHMARK(parse_rfc3339);
BENCHMARK(strptime_timegm);
BENCHMARK(parse_callback_call);

}  // namespace

int main(int argc, char** argv) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result ends
  // the program, before any key is made.
  if (sodium_init() < 0) return 1;
  return bench::run_and_print_ratios(
      argc, argv, "ours / reference (same run):", [](const bench::RatioReporter& r) {
        r.print_ratio("rotating key pair / crypto_box_keypair", "rotating_keypair",
                      "sodium_box_keypair");
        r.print_ratio("parse_rfc3339 / strptime+timegm", "parse_rfc3339", "strptime_timegm");
      });
}
