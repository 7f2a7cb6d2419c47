/*
 * Gives tests scratch directories, whole-file reads and writes, and a fixture cache shared between
 * processes. The text helpers go through the byte ones, and scratch and cache directories share
 * one temporary root unless the cache has its own variable set. A missing fixture is made under a
 * file lock, written beside its final name and then renamed.
 */
#include "common/testing/testing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace common::testing {
namespace fs = std::filesystem;

namespace {
fs::path tmp_root() {
  const char* t = std::getenv("TMPDIR");
  // An empty variable counts as unset, since an empty path would put the directories under the
  // working directory.
  return fs::path(t && *t ? t : "/tmp");
}
}  // namespace

TempDir::TempDir() {
  std::string templ = (tmp_root() / "wendral-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so templ holds the real name afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload is used because an exception leaving a destructor would end the test
  // process.
  fs::remove_all(path_, ec);
}

fs::path cache_dir() {
  const char* c = std::getenv("WENDRAL_TEST_CACHE");
  fs::path dir = (c && *c) ? fs::path(c) : tmp_root() / "wendral-test-cache";
  fs::create_directories(dir);
  return dir;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void write_text(const fs::path& p, const std::string& text) {
  write_file(p, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string read_text(const fs::path& p) {
  auto b = read_file(p);
  return std::string(b.begin(), b.end());
}

std::vector<uint8_t> cached_fixture(const std::string& name,
                                    const std::function<std::vector<uint8_t>()>& make) {
  fs::path file = cache_dir() / name;
  std::error_code ec;
  if (fs::exists(file, ec)) return read_file(file);
  // One maker at a time: the others wait here, then read what it wrote.
  fs::path lock_path = file;
  lock_path += ".lock";
  int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + lock_path.string());
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing releases the lock
  } unlock{fd};
  ::flock(fd, LOCK_EX);
  if (fs::exists(file, ec)) return read_file(file);
  // If make throws, the lock is released and nothing stands under the final name, so the next
  // caller tries again.
  auto bytes = make();
  fs::path tmp = file;
  tmp += ".tmp." + std::to_string(getpid());
  write_file(tmp, bytes);
  // Renaming within one directory is atomic, so the check made before locking cannot find a file
  // that is still being written.
  fs::rename(tmp, file);
  return bytes;
}

}  // namespace common::testing
