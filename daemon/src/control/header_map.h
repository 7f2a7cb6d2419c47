#pragma once
// The headers of one HTTP request or response. Names compare without regard to
// ASCII case and are kept (and sent) in lower case; values are kept byte for byte.
// A request's map holds one value per name (`set` replaces); a response's may
// hold several (`append`, e.g. repeated Set-Cookie), in the order received.
//
// Not shared between threads: a map belongs to the request being built or the
// response being read.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendral::network {

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;  // lower-case name, value

  // Replaces every earlier value of the name; the entry keeps the position of
  // the first one.
  void set(std::string_view name, std::string value);
  // Adds one more value for the name.
  void append(std::string_view name, std::string value);
  // Removes every value of the name.
  void erase(std::string_view name);

  [[nodiscard]] bool contains(std::string_view name) const;
  // The first value of the name.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // Every value of the name, in order.
  [[nodiscard]] std::vector<std::string> get_all(std::string_view name) const;

  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

  bool operator==(const HeaderMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// ASCII lower case; other bytes unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace wendral::network
