/*
 * Starts detached threads through pthreads and counts usable cores. spawn_detached hands name and
 * body over in a heap Start. run takes ownership of it on the new thread, names the thread, then
 * calls the body.
 */
#include "common/thread.h"

#include <pthread.h>
#include <sched.h>

#include <memory>
#include <string>

namespace common {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  // Linux refuses a name of more than 15 bytes plus the terminator, so a longer one is cut first.
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

uint32_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<uint32_t>(count);
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? static_cast<uint32_t>(all) : 1;
}

bool spawn_detached(std::string name, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // The pointer is only lent here: when no thread is made, start still owns the record and frees
  // it.
  const int rc = pthread_create(&thread, &attr, run, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  (void)start.release();  // the thread owns it now
  return true;
}

}  // namespace common
