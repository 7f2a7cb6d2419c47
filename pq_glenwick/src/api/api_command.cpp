#include "pq_glenwick/src/api/api_command.h"

#include <fmt/format.h>

#include <iterator>
#include <string>

#include "common/debug_text.h"
#include "common/log.h"
#include "pq_glenwick/src/api/api_get.h"
#include "pq_glenwick/src/api/api_set.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device::api {
namespace {

// Peers removed by one command beyond which their memory is handed back.
constexpr uint64_t kReleaseAfterRemovals = 64;

void write_text(ApiStream& stream, const std::string& text) {
  // Nothing else to tell a client that stopped reading.
  (void)stream.write_all(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

Served serve_command(ApiStream& stream, common::RwLock<Device>& device, ApiHost& host) {
  LineReader reader(stream);
  std::string command;
  int32_t code = kUnknownCommand;
  std::string reply;
  switch (reader.next(command)) {
    case LineReader::Status::Line:
      break;
    case LineReader::Status::End:
    case LineReader::Status::Error:
      return Served::Silent;
    case LineReader::Status::TooLong:
      write_text(stream, fmt::format("errno={}\n\n", kInvalid));
      return Served::Replied;
  }
  if (command == "shutdown=1") return Served::Shutdown;
  if (command == "get=1") {
    {
      auto d = device.read();
      api_get(*d, reply);
    }
    code = kOk;
  } else if (command == "set=1") {
    // Read in full first: the connection's deadline covers the client, and a
    // command whose lines all arrived is applied in full, whatever the wait
    // for the device lock.
    LineReader whole = read_command(reader);
    const uint64_t removed_before = device.read()->peers_removed();
    code = run_set_command(whole, device, host);
    if (device.read()->peers_removed() - removed_before >= kReleaseAfterRemovals) {
      host.release_memory();
    }
  } else {
    // A key line sent without its set=1 may carry a private key or password:
    // the log shows its name only.
    const size_t eq = command.find('=');
    const std::string shown =
        eq == std::string::npos ? command : command.substr(0, eq + 1) + "<redacted>";
    common::log::error(kApiTarget, "Unknown command {}", common::debug_quoted(shown));
  }
  fmt::format_to(std::back_inserter(reply), "errno={}\n\n", code);
  write_text(stream, reply);
  return Served::Replied;
}

}  // namespace glenwick::device::api
