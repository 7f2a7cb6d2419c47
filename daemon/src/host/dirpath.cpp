/*
 * Takes path texts apart, joins them, and creates directories with their parents. The text
 * functions work on the characters alone, so ".." is kept as an ordinary component and links are
 * not resolved. Creation runs from the shortest prefix to the full path, and ensure_dir wraps its
 * error text in an Exception.
 */
#include "daemon/src/host/dirpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/log.h"

namespace wendral::dirpath {
namespace {

constexpr std::string_view kTarget = "quillfern_libwendral::dirpath";

// Half-open byte range [begin, end) into the path it was cut from: "/a/b/" gives the root 0-1,
// then 1-2 and 3-4.
struct Component {
  size_t begin;
  size_t end;
  bool root;
};

// The path's components in order: the root, a leading ".", then every other
// non-empty segment except ".".
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({0, 1, true});
    while (i < path.size() && path[i] == '/') ++i;
  }
  bool first = out.empty();
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    // A "." counts only as the first segment of a relative path: "./a" keeps it, while "a/./b" and
    // "/./a" drop it.
    if (seg == "." ? first : !seg.empty()) out.push_back({i, j, false});
    first = false;
    i = j;
    while (i < path.size() && path[i] == '/') ++i;
  }
  return out;
}

bool is_directory(const std::string& path) {
  // stat follows links, so a link to a directory counts as one.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string join(std::string_view base, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parent(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().root) return "/";
  comps.pop_back();
  if (comps.empty()) return "";
  // Cutting at the previous component's end drops the separators after it but keeps the earlier
  // spelling: "/a//b/c" gives "/a//b".
  return std::string(path.substr(0, comps.back().end));
}

common::Status create_dir_all(std::string_view path, mode_t mode) {
  // Each prefix that ends before a "/" (and the whole path) must be a directory.
  std::vector<std::string> prefixes;
  for (size_t i = 1; i < path.size(); ++i) {
    // Only the first "/" of a run ends a prefix: "/a//b" yields "/a", then the whole path.
    if (path[i] == '/' && path[i - 1] != '/') prefixes.emplace_back(path.substr(0, i));
  }
  if (!path.empty()) prefixes.emplace_back(path);
  for (const auto& p : prefixes) {
    if (is_directory(p)) continue;
    if (::mkdir(p.c_str(), mode) != 0) {
      // Saved first, because the stat inside is_directory may overwrite errno.
      const int err = errno;
      // Someone else may have made it meanwhile.
      if (err == EEXIST && is_directory(p)) continue;
      return common::fail(system_error_text(err == EEXIST ? ENOTDIR : err));
    }
  }
  return common::ok();
}

ExResult<void> ensure_dir(std::string_view path, mode_t mode) {
  common::log::trace(kTarget, "Ensuring dir {} exists", path);
  auto made = create_dir_all(path, mode);
  if (!made) {
    return ex(ExceptionType::SystemError,
              fmt::format("Failed to create create directory {}: {}", path, made.error().message));
  }
  return {};
}

bool is_plain_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name != "." && name != "..";
}

std::string system_error_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::system_category()).message(), err);
}

}  // namespace wendral::dirpath
