// The event stream on libcurl's multi interface: the transfer advances in
// curl_multi_perform and waits in curl_multi_poll, which curl_multi_wakeup
// interrupts, so an abort from another thread takes effect at once rather than
// at the next byte from the server.
#include "daemon/src/events/event_stream_reader.h"

#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "daemon/src/control/curl_slist.h"
#include "daemon/src/control/plain_http_guard.h"
#include "daemon/src/dns/root_store.h"

namespace wendral::events {
using network::append;
using Slist = network::CurlSlist;

// State shared between run() and the libcurl callbacks, which receive a pointer to it. It must
// stay at one address while the easy handle lives, since libcurl also keeps a pointer to errbuf;
// open() therefore allocates it on the heap and only moves the owning pointer.
struct EventStreamReader::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slist headers;
  Slist resolve;
  std::optional<network::RootStore> roots;
  char errbuf[CURL_ERROR_SIZE] = {};

  // What the callbacks see during run().
  long status = 0;
  bool head_checked = false;
  std::string refusal;  // why the head was refused
  std::string content_type;
  EventStreamParser parser;
  // Filled inside curl_multi_perform and emptied by run() after it returns, so on_event never runs
  // within a libcurl callback.
  std::vector<StreamEvent> ready;
  network::PlainHttpGuard guard;

  // The easy handle leaves the multi handle before either is freed, as libcurl requires. The
  // header and resolve lists, being members, are released only after this body, when no handle
  // refers to them.
  ~Impl() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Called for each header line, the status line and the closing blank line included. Returning
  // anything but n makes libcurl abort the transfer; refusal then tells run() why.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line opens a new head, so a content type from an interim one is forgotten.
    if (line.starts_with("HTTP/")) {
      self->content_type.clear();
      return n;
    }
    if (line.empty()) {
      long status = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status < 200) return n;  // an interim head
      self->status = status;
      self->head_checked = true;
      // Redirects are not followed, so a 302 ends here too, as "invalid status code 302".
      if (status != 200) {
        self->refusal = fmt::format("invalid status code {}", status);
        return 0;
      }
      const std::string type = network::ascii_lower(self->content_type);
      // A prefix match lets parameters through, as in "text/event-stream; charset=utf-8".
      if (!type.starts_with("text/event-stream")) {
        self->refusal = fmt::format("invalid content type \"{}\"", self->content_type);
        return 0;
      }
      return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        network::ascii_iequals(line.substr(0, colon), "content-type")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      self->content_type = std::string(value);
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Events completed ahead of a parser failure are kept, and run() still delivers them before it
    // reports the error.
    for (auto& e : self->parser.feed(std::string_view(data, size * count))) {
      self->ready.push_back(std::move(e));
    }
    if (!self->parser.failure().empty()) {
      self->refusal = self->parser.failure();
      return 0;  // short of the chunk: libcurl aborts the transfer
    }
    return size * count;
  }
};

void Waker::wake() {
  auto m = multi_.lock();
  // Called under the lock, which the reader's destructor also takes to null the pointer, so the
  // handle cannot be freed during the call.
  if (*m != nullptr) (void)curl_multi_wakeup(static_cast<CURLM*>(*m));
}

common::Result<std::unique_ptr<EventStreamReader>> EventStreamReader::open(
    const EventStreamRequest& request) {
  auto roots = network::RootStore::open(request.extra_ca_file);
  if (!roots) return common::fail(roots.error().message);
  network::curl_global_setup();
  auto impl = std::make_unique<Impl>();
  impl->multi = curl_multi_init();
  impl->easy = curl_easy_init();
  if (impl->multi == nullptr || impl->easy == nullptr) {
    return common::fail(std::string("cannot create an HTTP handle"));
  }
  bool listed = append(impl->headers, "Accept: text/event-stream");
  for (const auto& [name, value] : request.headers.entries()) {
    // The reader's own Accept wins over the caller's.
    if (name == "accept") continue;
    listed = listed && append(impl->headers, fmt::format("{}: {}", name, value));
  }
  // For a matching host and port the connection goes to the given address, while the URL's host
  // still serves for the Host header and the certificate check.
  for (const auto& o : request.overrides) {
    listed = listed && append(impl->resolve, fmt::format("{}:{}:{}", o.host, o.port,
                                                         o.address.to_string()));
  }
  if (!listed) return common::fail(std::string("out of memory"));
  CURL* c = impl->easy;
  // Braced initialisers run in order, so the guard is installed before it is started; every option
  // is set before the first failure is looked at.
  const CURLcode setup[] = {
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)),
      curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()),
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L),
      curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, long(request.keepalive_idle.count())),
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L),  // no overall time-out
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, impl->headers.get()),
      curl_easy_setopt(c, CURLOPT_RESOLVE, impl->resolve.get()),
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->errbuf),
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header),
      curl_easy_setopt(c, CURLOPT_HEADERDATA, impl.get()),
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body),
      curl_easy_setopt(c, CURLOPT_WRITEDATA, impl.get()),
      network::install_plain_http_guard(c, &impl->guard),
      impl->guard.start(c, request.url),
  };
  for (CURLcode code : setup) {
    if (code != CURLE_OK) return common::fail(std::string(curl_easy_strerror(code)));
  }
  if (impl->guard.refused) return common::fail(impl->guard.refusal());
  if (auto st = roots->apply(c); !st) return common::fail(st.error().message);
  impl->roots = std::move(*roots);
  if (curl_multi_add_handle(impl->multi, c) != CURLM_OK) {
    return common::fail(std::string("cannot start the request"));
  }
  return std::unique_ptr<EventStreamReader>(new EventStreamReader(std::move(impl)));
}

EventStreamReader::EventStreamReader(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), waker_(std::make_shared<Waker>()) {
  *waker_->multi_.lock() = impl_->multi;
}

// Runs before the members are destroyed, so a later wake() finds null rather than a freed handle.
EventStreamReader::~EventStreamReader() { *waker_->multi_.lock() = nullptr; }

EventStreamReader::Outcome EventStreamReader::run(
    const std::function<bool(StreamEvent)>& on_event, const std::function<bool()>& keep_going) {
  Impl& x = *impl_;
  while (true) {
    // A wake() landing between this check and the poll is not lost: curl_multi_wakeup makes the
    // next curl_multi_poll return at once.
    if (!keep_going()) return {End::kStopped, {}};
    int running = 0;
    const CURLMcode performed = curl_multi_perform(x.multi, &running);
    // Delivered before the transfer's result is examined, so events that arrived together with the
    // end of the stream still reach on_event.
    std::vector<StreamEvent> events = std::move(x.ready);
    x.ready.clear();
    for (auto& e : events) {
      if (!on_event(std::move(e))) return {End::kStopped, {}};
    }
    if (performed != CURLM_OK) return {End::kError, curl_multi_strerror(performed)};
    if (running == 0) {
      int left = 0;
      CURLcode result = CURLE_OK;
      while (CURLMsg* m = curl_multi_info_read(x.multi, &left)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      // The refusal comes first because a callback that returned short leaves libcurl with only a
      // generic write error.
      if (!x.refusal.empty()) return {End::kError, x.refusal};
      if (x.guard.refused) return {End::kError, x.guard.refusal()};
      if (result != CURLE_OK) {
        return {End::kError, x.errbuf[0] != '\0' ? std::string(x.errbuf)
                                                 : std::string(curl_easy_strerror(result))};
      }
      // A server closing the stream cleanly also counts as an error; kStopped is left for
      // keep_going and on_event answering false.
      return {End::kError, "end of stream"};
    }
    // Long waits are fine: the waker and the socket both end them.
    (void)curl_multi_poll(x.multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace wendral::events
