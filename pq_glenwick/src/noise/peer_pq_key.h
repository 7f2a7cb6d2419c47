#pragma once
// A peer's Classic McEliece public key, read from its key file and decoded
// once. Every post-quantum handshake needs the key (the initiator and the
// responder each encapsulate to it); reading and decoding the 698,880-character
// file each time cost as much as the KEM work itself.
//
// Decoded keys live in a PqKeyCache that the peers of one device share: keyed
// by file, bounded in number (a key is 524,160 bytes, and a device may have
// thousands of peers; a small device cannot keep one per peer), the least
// recently used going first, and only while a peer's record names the file:
// the key of a file no record names any more goes with the last one (peers
// that came and went must not leave megabytes behind). A key is taken from it
// while its file is unchanged: the same file (device and inode), the same
// size and the same modification and change times as when it was read, and
// those times at least `settle` old when it was read (a file changed twice
// within one tick of the file-time clock keeps its times). A file that
// changed, was replaced, was evicted or could not be read is read again at
// the next use; a peer whose key file path changes is a new peer with a new
// record.
//
// Threads: a PeerPqKey is shared by the tunnels of one peer (a rotated or
// re-created tunnel takes its predecessor's), a PqKeyCache by the device's
// tunnels; get() runs under a tunnel's handshake lock. Each takes its own
// mutex, a leaf lock, only around a look-up or a store (the record's first,
// released before the cache's is taken) and the cache's around a record's
// coming and going: the file is read with no lock of theirs held.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sync.h"

struct stat;

namespace glenwick::noise {

// What identifies one version of a key file.
struct PqKeyFileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const PqKeyFileStamp&) const = default;

  [[nodiscard]] static PqKeyFileStamp of(const struct stat& st);
};

class PqKeyCache {
 public:
  // 8.4 MB of keys.
  static constexpr size_t kDefaultCapacity = 16;

  explicit PqKeyCache(size_t capacity = kDefaultCapacity)
      : capacity_(capacity == 0 ? 1 : capacity) {}
  PqKeyCache(const PqKeyCache&) = delete;
  PqKeyCache& operator=(const PqKeyCache&) = delete;

  // The key of this version of the file; null when not kept.
  [[nodiscard]] std::shared_ptr<const std::vector<uint8_t>> find(const std::string& path,
                                                                 const PqKeyFileStamp& stamp);
  // Keeps `key` for the file (replacing its older version), dropping the
  // least recently used key beyond the capacity; nothing for a file that no
  // record names.
  void put(const std::string& path, const PqKeyFileStamp& stamp,
           std::shared_ptr<const std::vector<uint8_t>> key);
  [[nodiscard]] size_t size() const { return state_.lock()->entries.size(); }

  // A record names the file from its construction to its destruction
  // (PeerPqKey); when the last one goes, so does the file's key.
  void attach(const std::string& path);
  void detach(const std::string& path);

 private:
  struct Entry {
    std::string path;
    PqKeyFileStamp stamp;
    std::shared_ptr<const std::vector<uint8_t>> key;
  };
  struct State {
    std::list<Entry> entries;  // most recently used first
    std::map<std::string, uint32_t, std::less<>> records;  // records per file
  };
  const size_t capacity_;
  mutable common::Mutex<State> state_;
};

class PeerPqKey {
 public:
  using FileStamp = PqKeyFileStamp;

  // Files changed within `settle` before they are read are read again at the
  // next use.
  static constexpr common::Nanos kSettle = common::Seconds(1);
  // A file that gave no key is not read again (nor its failure logged again)
  // for this long while nothing changes at its path.
  static constexpr common::Nanos kFailureRetry = common::Seconds(60);

  PeerPqKey(std::string path, std::shared_ptr<PqKeyCache> cache, common::Nanos settle = kSettle)
      : path_(std::move(path)), cache_(std::move(cache)), settle_(settle) {
    cache_->attach(path_);
  }
  ~PeerPqKey() { cache_->detach(path_); }
  PeerPqKey(const PeerPqKey&) = delete;
  PeerPqKey& operator=(const PeerPqKey&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // The decoded key, or an empty one when the file gives none (with the lines
  // of handshake::read_pq_key_file). The length check is the caller's. `now`
  // (the tunnel's clock) paces a failure's repeats: while the path holds what
  // it held when the read failed, within kFailureRetry, the result is empty
  // at once and `repeated` (when given) is set, so that the caller does not
  // report the failure again. A peer whose key file is missing costs one
  // read and one line per minute, not one per handshake attempt.
  [[nodiscard]] std::shared_ptr<const std::vector<uint8_t>> get(common::MonoTime now,
                                                                bool* repeated = nullptr);

  // How often this record read the file: for tests and benchmarks.
  [[nodiscard]] uint64_t file_reads() const { return state_.lock()->reads; }

 private:
  struct State {
    uint64_t reads = 0;
    // The last failed read: what was at the path (none: nothing) and when.
    bool failed = false;
    std::optional<FileStamp> failed_stamp;
    common::MonoTime failed_at{};
  };
  const std::string path_;
  const std::shared_ptr<PqKeyCache> cache_;
  const common::Nanos settle_;
  mutable common::Mutex<State> state_;
};

}  // namespace glenwick::noise
