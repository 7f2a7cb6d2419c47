#pragma once
// The server-sent-event reader's parser (the HTML living standard's event
// stream): bytes in, whole events out. Lines end in CR, LF or CRLF, also when
// a CR and its LF arrive in separate chunks; a line starting with ":" is a
// comment; "event" names the type, "data" lines are joined with "\n"; "id"
// and "retry" are read and ignored; a blank line dispatches the event, unless
// it has no data line at all. An event without a type is a "message". One
// leading blank after the colon belongs to the syntax, not the value.
//
// Bounded: a line longer than kMaxStreamLine bytes, or an event whose type and
// data together pass kMaxStreamEvent bytes, fails the parser (the events the
// daemon uses are a few dozen bytes); from then on it reads nothing and the
// reader ends the stream, to be opened again like any broken stream.
//
// One thread: the stream's reader.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wendral::events {

struct StreamEvent {
  std::string type;  // as received (not yet lower-cased)
  std::string data;
  bool operator==(const StreamEvent&) const = default;
};

inline constexpr size_t kMaxStreamLine = 64 * 1024;
inline constexpr size_t kMaxStreamEvent = 64 * 1024;

class EventStreamParser {
 public:
  // Parses one chunk of the body and returns the events it completed (those
  // completed before a limit was passed, then none).
  [[nodiscard]] std::vector<StreamEvent> feed(std::string_view chunk);

  // Why the parser stopped: "event stream line longer than 65536 bytes" or
  // "event stream event longer than 65536 bytes"; empty while it reads.
  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  void line(std::string_view text, std::vector<StreamEvent>& out);
  void fail(std::string_view what, size_t limit);

  std::string failure_;

  std::string pending_;         // a line not yet ended
  bool after_cr_ = false;       // the last chunk ended in CR: a leading LF belongs to it
  bool first_line_ = true;      // a UTF-8 byte order mark may open the stream
  std::string type_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace wendral::events
