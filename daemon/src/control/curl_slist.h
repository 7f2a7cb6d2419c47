#pragma once
// libcurl's string lists (request headers, address overrides) as an owning
// pointer, and the append that keeps the list whole when memory runs out.

#include <memory>
#include <string>

#include <curl/curl.h>

namespace wendral::network {

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// False when out of memory (the list is unchanged then).
inline bool append(CurlSlist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // the same list, or its new head when it was empty
  list.reset(grown);
  return true;
}

}  // namespace wendral::network
