/*
 * Pins the exact texts an Exception yields: the name looked up from a type's number, the one-line
 * debug form and the multi-line pretty form. Whole strings are compared, so a change in numbering,
 * spacing or escaping fails here.
 */
#include <gtest/gtest.h>

#include "daemon/src/exception.h"

namespace wendral {
namespace {

TEST(ExceptionType, TextFormsFollowTheFixedNumbering) {
  struct Case {
    int value;
    const char* text;
  };
  // Numbers without a name, such as 19 between 18 and 20, give the same fallback text as 0.
  const Case cases[] = {
      {0, "Unknown exception"},  {1, "AlreadyRunning"},         {18, "ExternalIPUnavailable"},
      {19, "Unknown exception"}, {20, "InvalidBase64String"},   {36, "PQKeyError"},
      {37, "ReadError"},         {38, "Unknown exception"},     {39, "RegistrationFailure"},
      {40, "RegistrationStatusPending"}, {41, "Unknown exception"}, {42, "ServerConnectionError"},
      {43, "Unknown exception"}, {44, "ServerResponse404"},     {60, "WriteError"},
      {61, "Unknown exception"}, {255, "Unknown exception"},
  };
  for (const auto& c : cases) {
    // The number is streamed because several rows expect the same text, which alone would not tell
    // which row failed.
    EXPECT_EQ(exception_type_text(ExceptionType(c.value)), c.text) << c.value;
  }
}

TEST(Exception, DebugFormStaysOnOneLineWithEscapes) {
  EXPECT_EQ(Exception(ExceptionType::AlreadyRunning, "Quillfern Wendral Client is already running.")
                .debug(),
            "Exception { exception_type: AlreadyRunning, message: \"Quillfern Wendral Client is "
            "already running.\" }");
  // SystemError has no text of its own and prints as the fallback.
  EXPECT_EQ(Exception(ExceptionType::SystemError, "open failed").debug(),
            "Exception { exception_type: Unknown exception, message: \"open failed\" }");
  EXPECT_EQ(Exception(ExceptionType::ReadError, "a \"b\"\nc\\d\te\x01").debug(),
            "Exception { exception_type: ReadError, message: \"a \\\"b\\\"\\nc\\\\d\\te\\u{1}\" }");
  // C2 85 is the control character U+0085 and is escaped by code point, while the letter C3 A4
  // passes unchanged. The literal is split because "\x85b" would take the b as another hex digit.
  EXPECT_EQ(Exception(ExceptionType::ReadError, "a\xC2\x85" "b \xC3\xA4").debug(),
            "Exception { exception_type: ReadError, message: \"a\\u{85}b \xC3\xA4\" }");
  EXPECT_EQ(Exception(ExceptionType::WriteError, "").debug(),
            "Exception { exception_type: WriteError, message: \"\" }");
}

TEST(Exception, PrettyFormPutsOneFieldPerLine) {
  EXPECT_EQ(Exception(ExceptionType::LockedOut, "x").pretty(),
            "Exception {\n    exception_type: LockedOut,\n    message: \"x\",\n}");
}

}  // namespace
}  // namespace wendral
