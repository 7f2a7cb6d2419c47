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
std::optional<PeerPqKey::FileStamp> stamp_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return PeerPqKey::stamp_of(st);
}

}  // namespace

PeerPqKey::FileStamp PeerPqKey::stamp_of(const struct stat& st) {
  FileStamp out;
  out.device = uint64_t(st.st_dev);
  out.inode = uint64_t(st.st_ino);
  out.size = int64_t(st.st_size);
  out.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
  out.changed_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + int64_t(st.st_ctim.tv_nsec);
  return out;
}

std::shared_ptr<const std::vector<uint8_t>> PeerPqKey::get() {
  const std::optional<FileStamp> now = stamp_at(path_);
  {
    auto s = state_.lock();
    if (now && s->key && s->stamp == *now) return s->key;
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
  const bool settled = now_ns - std::max(read_stamp.modified_ns, read_stamp.changed_ns) > settle_.count();
  auto s = state_.lock();
  ++s->reads;
  if (key->empty() || !settled) {
    s->key.reset();
  } else {
    s->key = key;
    s->stamp = read_stamp;
  }
  return key;
}

}  // namespace glenwick::noise
