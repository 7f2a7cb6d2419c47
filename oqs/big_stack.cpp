#include "oqs/big_stack.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace oqs {
namespace {

[[noreturn]] void die(const char* what, int err) {
  std::fprintf(stderr, "%s%s\n", what, err ? std::strerror(err) : "");
  std::abort();
}

// Owned by the key-pair thread while it runs; handed back at the join.
struct Job {
  OQS_STATUS (*keypair)(uint8_t*, uint8_t*);
  std::vector<uint8_t> public_key;
  common::SecretBytes secret_key;
  OQS_STATUS status = OQS_ERROR;
};

void* kem_keypair_thread_body(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->status = job->keypair(job->public_key.data(), job->secret_key.data());
  return nullptr;
}

}  // namespace

std::string_view OqsError::text() const {
  switch (kind) {
    case OqsErrorKind::AlgorithmDisabled: return "OQS Error: Algorithm has been disabled";
    case OqsErrorKind::Generic: return "OQS Error!";
    case OqsErrorKind::ExternalLibrary: return "OQS error: OpenSSL call failed";
  }
  return "OQS Error!";
}

common::Result<KemKeyPair, OqsError> kem_keypair_on_big_stack(const OQS_KEM& kem) {
  if (kem.keypair == nullptr) die("KEM record without a keypair function", 0);
  Job job{kem.keypair, std::vector<uint8_t>(kem.length_public_key),
          common::SecretBytes(kem.length_secret_key)};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kBigStackBytes);
  if (rc != 0) die("failed to set thread stack size: ", rc);
  pthread_t thread;
  rc = pthread_create(&thread, &attr, kem_keypair_thread_body, &job);
  pthread_attr_destroy(&attr);
  // No thread (no memory for its stack, no threads left): this key pair
  // fails, as a failed generation does; the callers go on without it.
  if (rc != 0) return common::fail(OqsError{OqsErrorKind::Generic});
  rc = pthread_join(thread, nullptr);
  if (rc != 0) die("failed to join thread: ", rc);

  switch (job.status) {
    case OQS_SUCCESS:
      return KemKeyPair{std::move(job.public_key), std::move(job.secret_key)};
    case OQS_ERROR:
      return common::fail(OqsError{OqsErrorKind::Generic});
    default:
      return common::fail(OqsError{OqsErrorKind::ExternalLibrary});
  }
}

}  // namespace oqs
