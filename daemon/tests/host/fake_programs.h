#pragma once
// Fake host programs for tests: shell scripts in a temporary directory that is
// put first in PATH for the life of the object.

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/testing/testing.h"

namespace wendral::testing {

class FakePrograms {
 public:
  FakePrograms() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string path = dir_.path().string() + ":" + old_path_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakePrograms() { ::setenv("PATH", old_path_.c_str(), 1); }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Adds an executable `name` running `body` under /bin/sh.
  void add(const std::string& name, const std::string& body) {
    const auto file = dir_ / name;
    common::testing::write_text(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }
  // A scratch directory next to the programs, for their traces.
  std::string scratch(const std::string& name) const { return (dir_ / name).string(); }

 private:
  common::testing::TempDir dir_;
  std::string old_path_;
};

}  // namespace wendral::testing
