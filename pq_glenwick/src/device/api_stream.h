#pragma once
// The byte stream of one text API connection and the line reader over it.
// The command logic (api_command.h) reads and writes only through these, so
// tests drive it with in-memory streams and the host side with its connected
// Unix socket.
//
// A line is the bytes up to the next "\n" (the "\n" removed, nothing else), or
// up to the end of the stream when no "\n" follows (then kept whole: a final
// "listen_port=51820" without "\n" still means 51820). It must be valid UTF-8.
// A line longer than kMaxLine is refused: the longest legitimate one, the
// hexadecimal post-quantum private key, has 27,136 digits.
//
// Not thread-safe: one connection is served by one thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace glenwick::device {

class ApiStream {
 public:
  virtual ~ApiStream() = default;
  // Up to buffer.size() bytes; 0 at the end of the stream. Failures (a time-out
  // included) give the error number.
  [[nodiscard]] virtual common::Result<uint32_t, int32_t> read(std::span<uint8_t> buffer) = 0;
  // All of `bytes`, or false.
  [[nodiscard]] virtual bool write_all(std::span<const uint8_t> bytes) = 0;
};

class LineReader {
 public:
  static constexpr size_t kBufferSize = 8192;
  static constexpr size_t kMaxLine = 64 * 1024;

  enum class Status : uint8_t {
    Line,     // `line` holds the next line
    End,      // the stream ended before any byte of a line
    Error,    // a read failed or the line is not UTF-8
    TooLong,  // the line exceeds kMaxLine
  };

  explicit LineReader(ApiStream& stream) : stream_(&stream), buffer_(kBufferSize) {}

  // The next line into `line` (replaced). After anything but Line the reader
  // is spent: every later call repeats that status.
  [[nodiscard]] Status next(std::string& line);

 private:
  ApiStream* stream_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  bool at_end_ = false;
  Status spent_ = Status::Line;
};

}  // namespace glenwick::device
