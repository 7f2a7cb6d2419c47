#pragma once
// Helpers for tests only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace common::testing {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Directory shared by all tests of one build for expensive fixtures
// ($WENDRAL_TEST_CACHE, set by ctest; else a folder under $TMPDIR).
std::filesystem::path cache_dir();

// Returns the bytes cached under `name`, making them with `make` the first time.
// Safe when several test processes race: the file appears by an atomic rename.
std::vector<uint8_t> cached_fixture(const std::string& name,
                                    const std::function<std::vector<uint8_t>()>& make);

std::vector<uint8_t> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);

}  // namespace common::testing
