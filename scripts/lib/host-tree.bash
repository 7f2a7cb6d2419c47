# The host sanitizer tree, sourced by scripts/test and scripts/stress (run
# from the top of the checkout): clang 14 with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/sanitize, and the environment its tests
# run with.

host_tree=build/sanitize

# Benchmarks are measured by hand in an optimised build (see the README); the
# main job (scripts/run) compiles them.
build_host_tree() {
  cmake -S . -B "${host_tree}" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DWENDRAL_BUILD_BENCHMARKS=OFF >/dev/null
  ninja -C "${host_tree}"
}

# Reports with function names, files and lines; undefined behaviour with the
# stack that led to it.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-14/bin/llvm-symbolizer}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:${UBSAN_OPTIONS}}"
