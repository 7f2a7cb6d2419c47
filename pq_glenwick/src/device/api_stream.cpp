/*
 * Cuts a byte stream into lines: next copies from the buffer up to a newline, refills the buffer
 * when it runs dry and checks the finished line.
 */
#include "pq_glenwick/src/device/api_stream.h"

#include <algorithm>

#include "common/unicode.h"

namespace glenwick::device {

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  if (spent_ != Status::Line) return spent_;
  bool any = false;
  while (true) {
    if (begin_ < end_) {
      any = true;
      const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
      const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
      const auto newline = std::find(first, last, uint8_t{'\n'});
      line.append(first, newline);
      begin_ = static_cast<size_t>(newline - buffer_.begin());
      // Checked after each chunk, so an endless line grows to at most kMaxLine plus one buffer.
      if (line.size() > kMaxLine) return spent_ = Status::TooLong;
      if (newline != last) {
        ++begin_;
        break;
      }
    }
    if (at_end_) {
      if (!any) return spent_ = Status::End;
      break;
    }
    auto got = stream_->read(buffer_);
    if (!got) return spent_ = Status::Error;
    begin_ = 0;
    end_ = *got;
    at_end_ = *got == 0;
  }
  // Needs the whole line, since a character may straddle two reads.
  if (!common::is_valid_utf8(line)) return spent_ = Status::Error;
  return Status::Line;
}

}  // namespace glenwick::device
