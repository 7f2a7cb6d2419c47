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
#include <deque>
#include <optional>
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

  // A reader that gives `lines` and then `last`, for a command read in full
  // before it is applied (read_command).
  LineReader(std::deque<std::string> lines, Status last)
      : stream_(nullptr), recorded_(std::move(lines)), spent_(Status::Line), last_(last) {}

  // The next line into `line` (replaced). After anything but Line the reader
  // is spent: every later call repeats that status.
  [[nodiscard]] Status next(std::string& line);

  // A reader of the same lines from here on, for a look at what follows
  // without taking it; none for a reader of a stream.
  [[nodiscard]] std::optional<LineReader> lookahead() const {
    if (stream_ != nullptr) return std::nullopt;
    return *this;
  }

 private:
  ApiStream* stream_;  // null for recorded lines
  std::deque<std::string> recorded_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  bool at_end_ = false;
  Status spent_ = Status::Line;
  Status last_ = Status::End;  // after the recorded lines
};

// The most a set command may hold in all: far above 10,000 peers in one
// command, far below what a small device can spare.
inline constexpr size_t kMaxCommandBytes = 64 * 1024 * 1024;

// Reads the rest of a set command from `reader`: every line up to and
// including the empty line that ends it, or up to the end of the stream, a
// read failure or an overlong line (or a command over kMaxCommandBytes, read
// as an overlong line). The result replays those lines and then that status,
// so that the command is applied after its last byte has arrived and no
// lock waits on the client.
[[nodiscard]] LineReader read_command(LineReader& reader);

}  // namespace glenwick::device
