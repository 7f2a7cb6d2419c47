// Feeds every file of the corpus folders named on the command line (and a few
// edge inputs) to the fuzz target once. Any crash or sanitizer report fails the
// run; the exit code is 0 otherwise. Where libFuzzer's driver is linked in
// (the sanitizer build's smoke runs), a first argument that is an option
// ("-runs=100") hands the command line to libFuzzer instead (its own child
// runs, as -minimize_crash makes, start the same way).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#ifdef WENDRAL_FUZZ_DRIVER
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*test_one_input)(const uint8_t* data, size_t size));
#endif

int main(int argc, char** argv) {
#ifdef WENDRAL_FUZZ_DRIVER
  if (argc > 1 && std::string_view(argv[1]).starts_with('-')) {
    return LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
  }
#endif
  namespace fs = std::filesystem;
  size_t count = 0;
  const std::vector<std::vector<uint8_t>> edges = {
      {}, {0}, {0xff}, std::vector<uint8_t>(4096, 0), std::vector<uint8_t>(4096, 0xff)};
  for (const auto& e : edges) {
    LLVMFuzzerTestOneInput(e.data(), e.size());
    ++count;
  }
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!fs::is_directory(argv[i], ec)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(argv[i], ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
