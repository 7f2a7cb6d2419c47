// The command line: the input is split into arguments at NUL bytes. Any
// argument list is parsed or refused with an exit status; never anything else.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/src/cli/args.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"quillfern-wendral"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  std::ostringstream out;
  std::ostringstream err;
  const auto args = wendral::parse_args(static_cast<int>(words.size()), argv.data(), out, err);
  if (!args) {
    const int status = args.error().status;
    if (status != 0 && status != 2) fuzz::fail("exit status other than 0 and 2");
    if (status == 2 && err.str().empty()) fuzz::fail("refusal without a message");
  }
  return 0;
}
