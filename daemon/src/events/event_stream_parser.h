#pragma once
// The server-sent-event reader's parser (the HTML living standard's event
// stream): bytes in, whole events out. Lines end in CR, LF or CRLF, also when
// a CR and its LF arrive in separate chunks; a line starting with ":" is a
// comment; "event" names the type, "data" lines are joined with "\n"; "id"
// and "retry" are read and ignored; a blank line dispatches the event, unless
// it has no data line at all. An event without a type is a "message". One
// leading blank after the colon belongs to the syntax, not the value.
//
// One thread: the stream's reader.

#include <string>
#include <string_view>
#include <vector>

namespace wendral::events {

struct StreamEvent {
  std::string type;  // as received (not yet lower-cased)
  std::string data;
  bool operator==(const StreamEvent&) const = default;
};

class EventStreamParser {
 public:
  // Parses one chunk of the body and returns the events it completed.
  [[nodiscard]] std::vector<StreamEvent> feed(std::string_view chunk);

 private:
  void line(std::string_view text, std::vector<StreamEvent>& out);

  std::string pending_;         // a line not yet ended
  bool after_cr_ = false;       // the last chunk ended in CR: a leading LF belongs to it
  bool first_line_ = true;      // a UTF-8 byte order mark may open the stream
  std::string type_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace wendral::events
