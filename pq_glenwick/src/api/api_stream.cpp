/*
 * Cuts a byte stream, or a queue of recorded strings, into lines, and gathers one command into a
 * recorded reader. next() refills its buffer only when that is used up, so bytes behind a newline
 * wait there for the next call. read_command() calls next() until an empty line or a failure and
 * passes that outcome on as the closing status of the replay.
 */
#include "pq_glenwick/src/api/api_stream.h"

#include <algorithm>

#include "common/unicode.h"

namespace glenwick::device {

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  if (spent_ != Status::Line) return spent_;
  if (stream_ == nullptr) {
    if (recorded_.empty()) return spent_ = last_;
    line = std::move(recorded_.front());
    recorded_.pop_front();
    return Status::Line;
  }
  bool any = false;
  while (true) {
    if (begin_ < end_) {
      any = true;
      const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
      const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
      const auto newline = std::find(first, last, uint8_t{'\n'});
      line.append(first, newline);
      begin_ = static_cast<size_t>(newline - buffer_.begin());
      // Checked after each piece, so line outgrows the limit by at most one buffer; exactly 65,536
      // bytes still pass.
      if (line.size() > kMaxLine) return spent_ = Status::TooLong;
      if (newline != last) {
        ++begin_;
        break;
      }
    }
    if (at_end_) {
      // "a\n" gives "a" and then End, not an extra empty line.
      if (!any) return spent_ = Status::End;
      break;
    }
    auto got = stream_->read(buffer_);
    if (!got) return spent_ = Status::Error;
    begin_ = 0;
    end_ = *got;
    at_end_ = *got == 0;
  }
  if (!common::is_valid_utf8(line)) return spent_ = Status::Error;
  return Status::Line;
}

LineReader read_command(LineReader& reader) {
  std::deque<std::string> lines;
  size_t total = 0;
  std::string line;
  while (true) {
    const LineReader::Status status = reader.next(line);
    if (status != LineReader::Status::Line) return LineReader(std::move(lines), status);
    total += line.size() + 1;
    if (total > kMaxCommandBytes) return LineReader(std::move(lines), LineReader::Status::TooLong);
    // Taken before the move below, after which line's content is unspecified.
    const bool last = line.empty();
    lines.push_back(std::move(line));
    if (last) return LineReader(std::move(lines), LineReader::Status::End);
  }
}

}  // namespace glenwick::device
