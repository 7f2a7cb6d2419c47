#pragma once
// A peer's Classic McEliece public key, read from its key file and decoded
// once. Every post-quantum handshake needs the key (the initiator and the
// responder each encapsulate to it); reading and decoding the 698,880-character
// file each time cost as much as the KEM work itself. The key stays in memory
// while the file is unchanged: the same file (device and inode), the same size
// and the same modification and change times as when it was read, and those
// times at least a second old when it was read (a file changed twice within
// one tick of the file-time clock keeps its times). A file that changed, was
// replaced or could not be read is read again at the next use;
// a peer whose key file path changes is a new peer with a new record.
//
// Threads: shared by the tunnels of one peer (a rotated or re-created tunnel
// takes its predecessor's record); get() runs under a tunnel's handshake lock
// and takes the record's own mutex, a leaf lock, only around the look-up and
// the store: the file is read with no lock of its own held.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sync.h"

struct stat;

namespace glenwick::noise {

class PeerPqKey {
 public:
  // Files changed within `settle` before they are read are read again at the
  // next use.
  static constexpr common::Nanos kSettle = common::Seconds(1);
  explicit PeerPqKey(std::string path, common::Nanos settle = kSettle)
      : path_(std::move(path)), settle_(settle) {}
  PeerPqKey(const PeerPqKey&) = delete;
  PeerPqKey& operator=(const PeerPqKey&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // The decoded key, or an empty one when the file gives none (with the lines
  // of handshake::read_pq_key_file). The length check is the caller's.
  [[nodiscard]] std::shared_ptr<const std::vector<uint8_t>> get();

  // How often the file was read: for tests and benchmarks.
  [[nodiscard]] uint64_t file_reads() const { return state_.lock()->reads; }

  // What identifies one version of the file.
  struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  [[nodiscard]] static FileStamp stamp_of(const struct stat& st);

 private:
  struct State {
    FileStamp stamp;
    std::shared_ptr<const std::vector<uint8_t>> key;  // null until read successfully
    uint64_t reads = 0;
  };
  const std::string path_;
  const common::Nanos settle_;
  mutable common::Mutex<State> state_;
};

}  // namespace glenwick::noise
