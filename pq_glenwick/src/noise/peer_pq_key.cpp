#include "pq_glenwick/src/noise/peer_pq_key.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <optional>

#include "pq_glenwick/src/noise/pq_handshake.h"

namespace glenwick::noise {

namespace {

// The stamp of what is at `path` now, the link itself for a link (the key
// file is never read through one); none when nothing is there.
std::optional<PqKeyFileStamp> stamp_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return PqKeyFileStamp::of(st);
}

}  // namespace

PqKeyFileStamp PqKeyFileStamp::of(const struct stat& st) {
  PqKeyFileStamp out;
  out.device = uint64_t(st.st_dev);
  out.inode = uint64_t(st.st_ino);
  out.size = int64_t(st.st_size);
  out.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
  out.changed_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + int64_t(st.st_ctim.tv_nsec);
  return out;
}

std::shared_ptr<const std::vector<uint8_t>> PqKeyCache::find(const std::string& path,
                                                             const PqKeyFileStamp& stamp) {
  auto state = state_.lock();
  std::list<Entry>& entries = state->entries;
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.path == path; });
  if (it == entries.end() || !(it->stamp == stamp)) return nullptr;
  entries.splice(entries.begin(), entries, it);
  return it->key;
}

void PqKeyCache::put(const std::string& path, const PqKeyFileStamp& stamp,
                     std::shared_ptr<const std::vector<uint8_t>> key) {
  auto state = state_.lock();
  if (!state->records.contains(path)) return;
  std::list<Entry>& entries = state->entries;
  entries.remove_if([&](const Entry& e) { return e.path == path; });
  entries.push_front(Entry{path, stamp, std::move(key)});
  while (entries.size() > capacity_) entries.pop_back();
}

void PqKeyCache::attach(const std::string& path) { ++state_.lock()->records[path]; }

void PqKeyCache::detach(const std::string& path) {
  auto state = state_.lock();
  const auto it = state->records.find(path);
  if (it == state->records.end() || --it->second > 0) return;
  state->records.erase(it);
  state->entries.remove_if([&](const Entry& e) { return e.path == path; });
}

std::shared_ptr<const std::vector<uint8_t>> PeerPqKey::get(common::MonoTime now,
                                                           bool* repeated) {
  static const auto kNone = std::make_shared<const std::vector<uint8_t>>();
  const std::optional<FileStamp> at_path = stamp_at(path_);
  {
    auto s = state_.lock();
    if (s->failed && s->failed_stamp == at_path && now - s->failed_at < kFailureRetry &&
        now >= s->failed_at) {
      if (repeated != nullptr) *repeated = true;
      return kNone;
    }
  }
  if (at_path) {
    if (auto kept = cache_->find(path_, *at_path)) return kept;
  }
  FileStamp read_stamp;
  auto key = std::make_shared<const std::vector<uint8_t>>(
      handshake::read_pq_key_file(path_, &read_stamp));
  // File times advance in ticks of the kernel's coarse clock: a file written
  // again within the tick of its last change keeps its stamp. A key read
  // that recently is used once and read again next time.
  timespec wall{};
  (void)::clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t now_ns = int64_t(wall.tv_sec) * 1000000000 + int64_t(wall.tv_nsec);
  const bool settled =
      now_ns - std::max(read_stamp.modified_ns, read_stamp.changed_ns) > settle_.count();
  {
    auto s = state_.lock();
    ++s->reads;
    // A failure is kept only for a path with nothing at it or a file whose
    // times have settled (the same rule as for a key).
    s->failed = key->empty() && (!at_path || settled);
    if (s->failed) {
      s->failed_stamp = at_path;
      s->failed_at = now;
    }
  }
  if (!key->empty() && settled) cache_->put(path_, read_stamp, key);
  return key;
}

}  // namespace glenwick::noise
