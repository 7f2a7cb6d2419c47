#include "daemon/src/events/event_stream_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendral::events {
namespace {

struct ParserCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<StreamEvent> events;
};

class EventStreamParserCases : public ::testing::TestWithParam<ParserCase> {};

TEST_P(EventStreamParserCases, GivesTheEventsOfTheStream) {
  EventStreamParser parser;
  std::vector<StreamEvent> got;
  for (const auto& chunk : GetParam().chunks) {
    for (auto& e : parser.feed(chunk)) got.push_back(std::move(e));
  }
  EXPECT_EQ(got, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, EventStreamParserCases,
    ::testing::Values(
        ParserCase{"Lf", {"event: hello\ndata: x\n\n"}, {{"hello", "x"}}},
        ParserCase{"Cr", {"event: hello\rdata: x\r\r"}, {{"hello", "x"}}},
        ParserCase{"CrLf", {"event: hello\r\ndata: x\r\n\r\n"}, {{"hello", "x"}}},
        // A CR at the end of one chunk and its LF at the start of the next
        // are one line end, not two (which would dispatch early).
        ParserCase{"CrLfAcrossChunks",
                   {"event: a\r", "\ndata: 1\r", "\n\r", "\n"},
                   {{"a", "1"}}},
        ParserCase{"MultiLineData", {"data: one\ndata: two\ndata:\n\n"}, {{"message", "one\ntwo\n"}}},
        ParserCase{"NoTypeIsMessage", {"data: {\"a\":1}\n\n"}, {{"message", "{\"a\":1}"}}},
        ParserCase{"CommentsIdRetryIgnored",
                   {": keep-alive\nid: 7\nretry: 10\nevent: approved\ndata: \n\n"},
                   {{"approved", ""}}},
        // Only the one blank after the colon is syntax; the type keeps its case.
        ParserCase{"BlanksAndCase", {"event:  hello\ndata:x\n\nevent:HELLO\ndata: y\n\n"},
                   {{" hello", "x"}, {"HELLO", "y"}}},
        ParserCase{"NoDataNoEvent", {"event: hello\n\n", "event: a\ndata: 2\n\n"}, {{"a", "2"}}},
        ParserCase{"SplitInsideAField", {"eve", "nt: upd", "ate_config\nda", "ta: z\n", "\n"},
                   {{"update_config", "z"}}},
        ParserCase{"TypeResetsAfterDispatch", {"event: a\ndata: 1\n\ndata: 2\n\n"},
                   {{"a", "1"}, {"message", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The probes: an endless line, and endless data lines without a blank line.
// Events before the overflow still come out; the parser then reads nothing.
TEST(EventStreamParser, LinesAndEventsAreBounded) {
  struct Case {
    const char* name;
    std::string unit;  // repeated until the limit is passed
    const char* failure;
  };
  const Case cases[] = {
      {"EndlessLine", std::string(4096, 'x'), "event stream line longer than 65536 bytes"},
      {"EndlessEvent", "data: " + std::string(100, 'y') + "\n",
       "event stream event longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    EventStreamParser parser;
    EXPECT_EQ(parser.feed("event: hello\ndata: x\n\ndata: "),
              (std::vector<StreamEvent>{{"hello", "x"}}));
    size_t fed = 0;
    while (parser.failure().empty() && fed < 4 * kMaxStreamEvent) {
      EXPECT_TRUE(parser.feed(c.unit).empty()) << c.name;
      fed += c.unit.size();
    }
    EXPECT_EQ(parser.failure(), c.failure) << c.name;
    EXPECT_LE(fed, kMaxStreamEvent + kMaxStreamEvent / 8) << c.name;  // stopped near the limit
    EXPECT_TRUE(parser.feed("\n\nevent: a\ndata: 1\n\n").empty()) << c.name;
  }
  // At the limit exactly: still read.
  EventStreamParser parser;
  const std::string data(kMaxStreamLine - 6, 'z');
  EXPECT_EQ(parser.feed("data: " + data + "\n\n"), (std::vector<StreamEvent>{{"message", data}}));
  EXPECT_TRUE(parser.failure().empty());
}

}  // namespace
}  // namespace wendral::events
