// Round trip of every KEM and signature the algorithm layer offers, with the
// sizes and the time each step took. Exits non-zero on any failure.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "oqs/big_stack.h"
#include "oqs/oqs.h"

namespace {

using Clock = std::chrono::steady_clock;
// A steady clock never runs backwards, so changing the system time during a step cannot distort
// its duration.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool check_kem(const char* name) {
  OQS_KEM* kem = OQS_KEM_new(name);
  if (kem == nullptr) {
    std::printf("%-24s missing\n", name);
    return false;
  }
  auto t0 = Clock::now();
  // Key generation goes through this helper instead of OQS_KEM_keypair. It yields either both keys
  // or an error whose text is printed, and the record must be freed on that path too.
  auto pair = oqs::kem_keypair_on_big_stack(*kem);
  double t_key = ms_since(t0);
  if (!pair) {
    std::printf("%-24s key pair failed: %s\n", name, std::string(pair.error().text()).c_str());
    OQS_KEM_free(kem);
    return false;
  }
  std::vector<uint8_t> ct(kem->length_ciphertext), ss1(kem->length_shared_secret),
      ss2(kem->length_shared_secret);
  t0 = Clock::now();
  bool ok = OQS_KEM_encaps(kem, ct.data(), ss1.data(), pair->public_key.data()) == OQS_SUCCESS;
  double t_enc = ms_since(t0);
  t0 = Clock::now();
  // The && chain skips decapsulation once encapsulation has failed. The time printed for a skipped
  // step is then close to zero and means nothing.
  ok = ok && OQS_KEM_decaps(kem, ss2.data(), ct.data(), pair->secret_key.data()) == OQS_SUCCESS;
  double t_dec = ms_since(t0);
  ok = ok && ss1 == ss2;
  std::printf("%-24s pk %7zu sk %6zu ct %5zu ss %2zu | keypair %9.2f ms encaps %7.3f ms "
              "decaps %7.3f ms | %s\n",
              name, kem->length_public_key, kem->length_secret_key, kem->length_ciphertext,
              kem->length_shared_secret, t_key, t_enc, t_dec, ok ? "ok" : "FAILED");
  OQS_KEM_free(kem);
  return ok;
}

bool check_sig(const char* name) {
  OQS_SIG* sig = OQS_SIG_new(name);
  if (sig == nullptr) {
    std::printf("%-24s missing\n", name);
    return false;
  }
  std::vector<uint8_t> pk(sig->length_public_key), sk(sig->length_secret_key),
      s(sig->length_signature), msg(64, 0x5A);
  // The buffer s has the maximum length, while signing reports the length it used here.
  // Verification gets s_len, not s.size(), because Falcon signatures vary in length.
  size_t s_len = 0;
  auto t0 = Clock::now();
  bool ok = OQS_SIG_keypair(sig, pk.data(), sk.data()) == OQS_SUCCESS;
  double t_key = ms_since(t0);
  t0 = Clock::now();
  ok = ok && OQS_SIG_sign(sig, s.data(), &s_len, msg.data(), msg.size(), sk.data()) == OQS_SUCCESS;
  double t_sign = ms_since(t0);
  t0 = Clock::now();
  ok = ok && OQS_SIG_verify(sig, msg.data(), msg.size(), s.data(), s_len, pk.data()) == OQS_SUCCESS;
  double t_ver = ms_since(t0);
  // Flipping one bit turns the first byte from 0x5A into 0x5B, so the same signature must now be
  // refused. Without this step a verifier that accepts everything would pass.
  msg[0] ^= 1;
  ok = ok && OQS_SIG_verify(sig, msg.data(), msg.size(), s.data(), s_len, pk.data()) != OQS_SUCCESS;
  std::printf("%-24s pk %7zu sk %6zu sig %4zu/%4zu | keypair %8.2f ms sign %7.3f ms "
              "verify %7.3f ms | %s\n",
              name, sig->length_public_key, sig->length_secret_key, s_len,
              sig->length_signature, t_key, t_sign, t_ver, ok ? "ok" : "FAILED");
  OQS_SIG_free(sig);
  return ok;
}

}  // namespace

int main() {
  OQS_init();
  bool ok = true;
  // Because &= does not short-circuit, every algorithm is run and printed even after one has
  // failed, and a false result sticks until the exit code.
  for (const char* k : {"Classic-McEliece-460896", "Kyber768", "Varlow-KEM"}) ok &= check_kem(k);
  for (const char* s : {"Dilithium2", "Dilithium3", "Dilithium5", "Falcon-512", "Falcon-1024"}) {
    ok &= check_sig(s);
  }
  std::printf("self-check: %s\n", ok ? "all algorithms ok" : "FAILURES");
  return ok ? 0 : 1;
}
