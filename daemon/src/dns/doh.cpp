/*
 * Looks up A records over HTTPS with libcurl and keeps the replies in the caller's cache.
 * doh_query is the centre: it tries the cache, checks the name, runs exchange for the network part
 * and turns its outcome into a reply or an Exception. doh_resolve puts the circuit breaker and the
 * secondary server around it, while doh_lookup_ips adds the pinned hosts but leaves the breaker to
 * its caller. The two encoders at the end build the query value of the URL.
 */
#include "daemon/src/dns/doh.h"

#include "common/debug_text.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/log.h"
#include "daemon/src/dns/root_store.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::dns {
namespace {

constexpr size_t kMaxReplyBytes = 65535;  // a DNS message's largest size
constexpr const char* kMediaType = "application/dns-message";

// What went wrong inside the HTTPS exchange.
struct DohFailure {
  // Decides in doh_query between ServerTimeout and DnsClientError.
  bool timed_out = false;
  std::string debug;  // the error's debug form, as the lookup's message quotes it
};

// The detail text is optional: null or empty leaves just libcurl's general text for the code.
DohFailure curl_failure(CURLcode code, const char* detail) {
  const std::string text = detail != nullptr && *detail != '\0'
                               ? fmt::format("{}: {}", curl_easy_strerror(code), detail)
                               : std::string(curl_easy_strerror(code));
  return {code == CURLE_OPERATION_TIMEDOUT,
          fmt::format("Curl {{ code: {}, message: {} }}", int(code), common::debug_quoted(text))};
}

// For failures found by our own checks rather than by libcurl; these never count as a timeout.
DohFailure proto_failure(std::string_view text) {
  return {false, fmt::format("Proto {{ message: {} }}", common::debug_quoted(text))};
}

// libcurl may deliver the body in several pieces, so the limit applies to the sum: 60000 bytes
// held plus 6000 new ones are refused. Returning a count other than n makes curl_easy_perform fail
// with a write error.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::vector<uint8_t>*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxReplyBytes) return 0;  // aborts the transfer
  body->insert(body->end(), data, data + n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Parameters after ';' do not count: "application/dns-message; x=1" is accepted. A reply without
// the header is refused.
bool media_type_is_dns(const char* content_type) {
  if (content_type == nullptr) return false;
  std::string_view ct(content_type);
  const auto semi = ct.find(';');
  if (semi != std::string_view::npos) ct = ct.substr(0, semi);
  while (!ct.empty() && ct.back() == ' ') ct.remove_suffix(1);
  return dns_names_equal(ct, kMediaType);  // ASCII case-insensitive compare
}

// Result of the exchange: the reply, a failure of the client, or no handle.
struct Exchange {
  // reply is meaningful only with kReply and failure only with kFailure. kNoHandle means that
  // libcurl could not allocate the handle or one of the lists.
  enum class Kind { kReply, kFailure, kNoHandle } kind;
  DnsReply reply;
  DohFailure failure;
};

Exchange fail_with(DohFailure f) { return {Exchange::Kind::kFailure, {}, std::move(f)}; }

// One GET of the query at the server's fixed address (RFC 8484 section 4.1).
Exchange exchange(const DohServer& server, const std::string& name, const ResolverContext& ctx) {
  const auto tls_name = to_dns_name(server.tls_name);
  if (!tls_name) return fail_with(proto_failure("invalid TLS name: " + tls_name.error().message));
  auto roots = network::RootStore::open(ctx.settings.extra_ca_file);
  if (!roots) return fail_with(proto_failure(roots.error().message));

  // libcurl's global initialisation has to come before the first easy handle.
  network::curl_global_setup();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {Exchange::Kind::kNoHandle, {}, {}};

  // Id 0 as RFC 8484 asks for GET; TLS protects the exchange, not the id.
  const auto query = encode_query(name, record_type::kA, 0);
  const std::string url = fmt::format("https://{}:{}/dns-query?dns={}", *tls_name, server.port,
                                      percent_encode(base64url_encode(query)));
  // Connect to the fixed address; TLS still checks the certificate against
  // the TLS name in the URL.
  const std::string pin =
      fmt::format("{}:{}:{}", *tls_name, server.port, server.address.to_string());
  std::unique_ptr<curl_slist, SlistDeleter> resolve(curl_slist_append(nullptr, pin.c_str()));
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Accept: application/dns-message"));
  if (!resolve || !headers) return {Exchange::Kind::kNoHandle, {}, {}};

  // libcurl keeps pointers to body, errbuf and the two lists, not copies, so they must live until
  // the transfer is over.
  std::vector<uint8_t> body;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  // The calls run in the order written, and their results are checked afterwards. The time limit
  // covers the whole transfer, connecting and TLS included. Numbers are passed as long because
  // curl_easy_setopt is variadic and reads them as that type. With redirects off, a 3xx answer
  // ends at the status check below.
  const CURLcode setup[] = {
      curl_easy_setopt(c, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get()),
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()),
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"),
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*"),  // straight to the fixed address
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(ctx.settings.doh_timeout.count())),
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body),
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body),
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf),
  };
  for (CURLcode code : setup) {
    if (code != CURLE_OK) return fail_with(curl_failure(code, nullptr));
  }
  // HTTP/2 when the server offers it in the TLS handshake; a libcurl built
  // without HTTP/2 refuses the option and keeps HTTP/1.1, which RFC 8484 allows.
  (void)curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  if (auto st = roots->apply(c); !st) return fail_with(proto_failure(st.error().message));

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return fail_with(curl_failure(code, errbuf));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail_with(proto_failure(fmt::format("HTTP status {}", status)));
  // The string belongs to the curl handle: it must not be freed, and it stays null when the reply
  // had no such header.
  char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  if (!media_type_is_dns(content_type)) {
    return fail_with(proto_failure(fmt::format(
        "content type {} instead of {}", content_type ? content_type : "(none)", kMediaType)));
  }
  auto reply = parse_dns_message(body);
  if (!reply) return fail_with(proto_failure("malformed DNS reply: " + reply.error().message));
  // The id must be 0 because the query was encoded with 0. The response code is not examined, so a
  // reply of kNxDomain also passes as an answer.
  const bool answers_query = reply->id == 0 && reply->is_response() &&
                             reply->questions.size() == 1 &&
                             dns_names_equal(reply->questions[0].name, name) &&
                             reply->questions[0].record_type == record_type::kA &&
                             reply->questions[0].dns_class == kClassIn;
  if (!answers_query) return fail_with(proto_failure("reply does not answer the query"));
  return {Exchange::Kind::kReply, std::move(*reply), {}};
}

}  // namespace

// The cache is searched by host alone, so an entry answers for whichever server is passed. The
// lookup comes before the name check and uses the host text as given, while the query carries the
// checked name.
ExResult<DnsReply> doh_query(const DohServer& server, std::string_view host, DnsCache& cache,
                             const ResolverContext& ctx) {
  if (auto it = cache.find(host); it != cache.end()) {
    if (it->second.is_fresh(ctx.clock.wall_now())) return it->second.reply;
    // The entry goes before the query is made, so a failed query leaves no old reply to fall back
    // on.
    cache.erase(it);
  }
  const auto name = to_dns_name(host);
  if (!name) {
    return ex(ExceptionType::DnsClientError,
              "DNSClientError: Invalid lookup name: " + name.error().message);
  }

  auto result = exchange(server, *name, ctx);
  if (result.kind == Exchange::Kind::kReply) {
    // Storing must come before the move in the next line, which empties the reply.
    cache_store(cache, host, result.reply, ctx.clock.wall_now());
    return std::move(result.reply);
  }
  // The missing handle is tested first because failure is not filled in for that kind.
  Exception failure =
      result.kind == Exchange::Kind::kNoHandle
          ? Exception(ExceptionType(0), "Cannot create runtime, error was: no HTTP handle")
      : result.failure.timed_out
          ? Exception(ExceptionType::ServerTimeout,
                      "DNS server did not respond to query within timout period")
          : Exception(ExceptionType::DnsClientError,
                      "DNSClientError: Lookup failed: " + result.failure.debug);
  common::log::error(kDnsTarget, "Could not lookup, err={}", failure.debug());
  return common::Unexpected<Exception>(std::move(failure));
}

// The breaker is asked before the cache, so while it is open even a host with a fresh entry is
// refused.
ExResult<DnsReply> doh_resolve(NameResolutionState& state, std::string_view host,
                               const ResolverContext& ctx) {
  if (state.doh_circuit_breaker.is_open(ctx.clock.wall_now())) {
    return ex(ExceptionType::DnsClientError, "DoH circuit breaker is open, skipping DoH lookup");
  }
  auto reply = doh_query(ctx.settings.primary_doh, host, state.dns_cache, ctx);
  if (!reply) {
    common::log::warn(kDnsTarget,
                      "Primary DoH server failed for '{}', trying secondary (Cloudflare)", host);
    reply = doh_query(ctx.settings.secondary_doh, host, state.dns_cache, ctx);
    if (!reply) {
      // One failure stands for both servers, so it takes three failed lookups, not three failed
      // queries, to trip the breaker. The error returned quotes the secondary server's failure;
      // doh_query has logged the primary's.
      state.doh_circuit_breaker.record_failure(ctx.clock.wall_now());
      return ex(ExceptionType::DnsClientError,
                "DNSClientError: Invalid lookup: " + reply.error().debug());
    }
  }
  state.doh_circuit_breaker.reset();
  return reply;
}

// An empty list can mean a failed query or a reply without IPv4 addresses; callers cannot tell the
// two apart.
std::vector<Ipv4> doh_lookup_ips(const DohServer& server, std::string_view host,
                                 const AddressPins& pins, DnsCache& cache,
                                 const ResolverContext& ctx) {
  if (auto pinned = pin_lookup(host, pins)) return std::move(*pinned);
  auto reply = doh_query(server, host, cache, ctx);
  if (!reply) return {};
  return ipv4_answers(*reply);
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Plain char may be signed; without the cast a byte from 0x80 up could give a negative index
    // into kHex. The byte 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string base64url_encode(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is 4n/3 rounded up, the exact output length without padding: 1 byte gives 2 characters, 2
  // give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes. The top one needs no
    // mask, since v is below 2^24.
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  // A single byte fills two characters, with four zero bits at the end: 0xFF gives the indexes 63
  // and 48, so "_w". Two bytes fill three characters, with two zero bits: 0xFF 0xFF gives "__8".
  if (rest == 1) {
    const uint32_t v = uint32_t(bytes[i]) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace wendral::dns
