/*
 * Walks the key directory and its direct subdirectories and unlinks what is_key_material_name
 * recognises. delete_key_files resolves the directory, lets is_protected_dir veto it, then hands
 * an open descriptor to for_each_entry, whose callback sends directories to visit_subdir and
 * regular files and links to visit_file. Entries are examined and removed relative to the
 * descriptor of the directory being listed, so the joined path strings serve the log alone. One
 * Outcome::Stop, from either level, unwinds the loops and ends the reset.
 */
#include "daemon/src/keys/key_reset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "daemon/src/host/dirpath.h"
#include "daemon/src/keys/key_dir.h"

namespace wendral::mainloop {
namespace {

constexpr std::string_view kTarget = "quillfern_libwendral::mainloop";

// ".hs_certkey.pub" needs its own entry: it has an underscore before "certkey", so the suffix
// ".certkey.pub" does not cover it.
constexpr std::string_view kPeerCacheSuffixes[] = {".pqkey.pub", ".hs_certkey.pub", ".certkey.pub",
                                                   ".lastkeyupdate"};

bool is_kept_name(std::string_view name) {
  return name == "config.json" || name.starts_with("quillfern-wendral.log");
}

// realpath resolves links and relative parts but needs an existing path; a failure gives nullopt.
// An empty path counts as the current directory, the same reading delete_key_files uses when it
// opens one.
std::optional<std::string> canonical(std::string_view path) {
  char buf[PATH_MAX];
  const std::string p = path.empty() ? "." : std::string(path);
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

enum class Outcome { Continue, Stop };

// Lists the directory opened as fd (which the DIR then owns) and calls visit
// for each entry other than "." and "..".
template <class Visit>
Outcome for_each_entry(int fd, const std::string& dir, Visit&& visit) {
  // On success the DIR owns fd and DirCloser closes both; on failure fd is still ours, so it is
  // closed by hand, after errno has been saved from being overwritten by close.
  DirPtr listing(::fdopendir(fd));
  if (!listing) {
    const int err = errno;
    ::close(fd);
    common::log::error(kTarget, "Failed to open directory {} for reading: {}", dir,
                       dirpath::system_error_text(err));
    return Outcome::Stop;
  }
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it has
    // to be zero before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) {
        common::log::error(kTarget, "Unable to read content of {}: {}", dir,
                           dirpath::system_error_text(errno));
        return Outcome::Stop;
      }
      return Outcome::Continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (visit(::dirfd(listing.get()), std::string(name)) == Outcome::Stop) return Outcome::Stop;
  }
}

Outcome remove_entry(int dir_fd, const std::string& path, const std::string& name, int flags) {
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0) {
    common::log::error(kTarget, "Unable to remove {}, error {}", path,
                       dirpath::system_error_text(errno));
    return Outcome::Stop;
  }
  return Outcome::Continue;
}

// A file or link of key material is removed; a link is never followed.
Outcome visit_file(int dir_fd, const std::string& path, const std::string& name) {
  if (is_kept_name(name) || !is_key_material_name(name)) return Outcome::Continue;
  return remove_entry(dir_fd, path, name, 0);
}

// A peer key cache: its key files go, then the directory when nothing else is left.
Outcome visit_subdir(int dir_fd, const std::string& path, const std::string& name) {
  // The entry was a directory when the caller examined it; O_NOFOLLOW and O_DIRECTORY make the
  // open fail if a link or a file has taken its place since then.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    common::log::error(kTarget, "Unable to remove {}, error {}", path,
                       dirpath::system_error_text(errno));
    return Outcome::Stop;
  }
  const Outcome inner = for_each_entry(fd, path, [&](int sub_fd, const std::string& entry) {
    struct stat st {};
    const std::string entry_path = dirpath::join(path, entry);
    if (::fstatat(sub_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      common::log::error(kTarget, "Unable to read content of {}: {}", path,
                         dirpath::system_error_text(errno));
      return Outcome::Stop;
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return visit_file(sub_fd, entry_path, entry);
    // A nested directory is neither entered nor removed. It keeps its parent non-empty, so the
    // removal below then takes the "Keeping" branch.
    return Outcome::Continue;
  });
  if (inner == Outcome::Stop) return Outcome::Stop;
  // for_each_entry has closed its listing by now. The kernel decides whether the directory is
  // empty, and both errno values for a non-empty one count as a normal result, so the reset goes
  // on with the next entry.
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) {
      common::log::info(kTarget, "Keeping {}: it holds files that are not key material", path);
      return Outcome::Continue;
    }
    common::log::error(kTarget, "Unable to remove {}, error {}", path,
                       dirpath::system_error_text(errno));
    return Outcome::Stop;
  }
  return Outcome::Continue;
}

}  // namespace

bool is_key_material_name(std::string_view name) {
  if (is_kept_name(name)) return false;
  // A temporary file of the key store's writer: "{name}.tmp.XXXXXX".
  if (auto at = name.rfind(".tmp."); at != std::string_view::npos && name.size() - at == 11) {
    // ".tmp." plus six characters makes 11. "peer.pqkey.pub.tmp.Ab12Cd" has 25 characters with the
    // marker at 14, so it is cut to "peer.pqkey.pub" and judged by that name.
    name = name.substr(0, at);
  }
  if (name.starts_with("zoltnet_")) return true;
  for (auto suffix : kPeerCacheSuffixes) {
    // Something must stand before the suffix: a file named just ".certkey.pub" is not key
    // material.
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  return false;
}

bool is_protected_dir(std::string_view dir, const key::Host& host) {
  const auto resolved = canonical(dir);
  if (!resolved) return false;  // cannot be listed either
  if (*resolved == "/") return true;
  std::vector<std::string> homes;
  // $HOME and the user database can disagree, so both are collected and a match with either
  // protects the directory.
  if (auto home = host.env("HOME"); home && !home->empty()) homes.push_back(*home);
  if (host.effective_user) {
    if (auto entry = host.effective_user(); entry && !entry->home.empty()) {
      homes.push_back(entry->home);
    }
  }
  for (const auto& home : homes) {
    // A home that cannot be resolved gives nullopt, which never equals the resolved directory, so
    // it protects nothing.
    if (canonical(home) == resolved) return true;
  }
  return false;
}

void delete_key_files(const key::Host& host) {
  auto dir = utils_unix::key_dir(host.env);
  if (!dir) {
    common::log::error(kTarget, "{}", dir.error().message);
    return;
  }
  common::log::info(kTarget, "Deleting key files in {}", *dir);
  if (is_protected_dir(*dir, host)) {
    common::log::error(kTarget,
                       "Refusing to delete key files in {}: it is the root or the home directory",
                       *dir);
    return;
  }
  const std::string listed = dir->empty() ? "." : *dir;
  // Without O_NOFOLLOW a key directory that is itself a link is opened through it, in line with
  // is_protected_dir, which judged the link's destination.
  const int fd = ::open(listed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    common::log::error(kTarget, "Failed to open directory {} for reading: {}", *dir,
                       dirpath::system_error_text(errno));
    return;
  }
  for_each_entry(fd, *dir, [&](int dir_fd, const std::string& name) {
    struct stat st {};
    const std::string path = dirpath::join(*dir, name);
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      common::log::error(kTarget, "Unable to read content of {}: {}", *dir,
                         dirpath::system_error_text(errno));
      return Outcome::Stop;
    }
    if (S_ISDIR(st.st_mode)) return visit_subdir(dir_fd, path, name);
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return visit_file(dir_fd, path, name);
    return Outcome::Continue;  // sockets, devices and the like
  });
}

}  // namespace wendral::mainloop
