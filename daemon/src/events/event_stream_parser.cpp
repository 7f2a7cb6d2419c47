/*
 * Turns body chunks of any size into events. feed() cuts the chunk at line ends, keeps an
 * unfinished line in pending_ for the next call, and hands each whole line to line(), which
 * collects fields until a blank line emits the event. Passing a limit sets failure_ and drops the
 * partial state; later calls return nothing.
 */
#include "daemon/src/events/event_stream_parser.h"

#include <cstring>

#include <fmt/format.h>

namespace wendral::events {

void EventStreamParser::fail(std::string_view what, size_t limit) {
  failure_ = fmt::format("event stream {} longer than {} bytes", what, limit);
  pending_.clear();
  pending_.shrink_to_fit();
  type_.clear();
  data_.clear();
}

namespace {

// Where the line ends: the first CR or LF, npos without one. Two memchr
// scans: find_first_of looks each byte up in the set, a call per byte.
size_t line_end(std::string_view text) {
  const auto offset = [&](const void* at) {
    return size_t(static_cast<const char*>(at) - text.data());
  };
  const void* lf = std::memchr(text.data(), '\n', text.size());
  const size_t before_lf = lf == nullptr ? text.size() : offset(lf);
  // CR is sought only before the first LF, so the earlier one wins: in "ab\r\ncd" the LF is at 3,
  // the CR at 2, and 2 is returned.
  if (const void* cr = std::memchr(text.data(), '\r', before_lf)) return offset(cr);
  return lf == nullptr ? std::string_view::npos : before_lf;
}

}  // namespace

std::vector<StreamEvent> EventStreamParser::feed(std::string_view chunk) {
  std::vector<StreamEvent> out;
  if (!failure_.empty()) return out;
  if (after_cr_ && !chunk.empty() && chunk.front() == '\n') chunk.remove_prefix(1);
  after_cr_ = false;
  while (!chunk.empty() && failure_.empty()) {
    const size_t end = line_end(chunk);
    const std::string_view piece = chunk.substr(0, end);
    // Compared by subtraction, which cannot wrap: pending_ never exceeds kMaxStreamLine, because
    // every append follows this check.
    if (piece.size() > kMaxStreamLine - pending_.size()) {
      fail("line", kMaxStreamLine);
      break;
    }
    if (end == std::string_view::npos) {
      pending_.append(chunk);
      break;
    }
    pending_.append(piece);
    const bool cr = chunk[end] == '\r';
    chunk.remove_prefix(end + 1);
    if (cr) {
      if (chunk.empty()) {
        after_cr_ = true;
      } else if (chunk.front() == '\n') {
        chunk.remove_prefix(1);
      }
    }
    // Moved out first, so a fail() inside line() can clear pending_ without touching the text
    // being parsed.
    std::string text = std::move(pending_);
    pending_.clear();
    line(text, out);
  }
  return out;
}

void EventStreamParser::line(std::string_view text, std::vector<StreamEvent>& out) {
  if (first_line_) {
    first_line_ = false;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  if (text.empty()) {
    // has_data_ decides rather than data_, so a bare "data" line still yields an event with empty
    // data, while a type alone is dropped.
    if (has_data_) out.push_back({type_.empty() ? "message" : type_, std::move(data_)});
    type_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (text.front() == ':') return;  // a comment
  const size_t colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    type_ = value;
  } else if (field == "data") {
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  }
  if (type_.size() + data_.size() > kMaxStreamEvent) fail("event", kMaxStreamEvent);
  // "id", "retry" and unknown fields are ignored.
}

}  // namespace wendral::events
