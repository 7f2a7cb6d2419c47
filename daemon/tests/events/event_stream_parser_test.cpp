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

}  // namespace
}  // namespace wendral::events
