# cmake -DINPUT=<bundle.pem> -DOUTPUT=<file.cpp> -P embed_roots.cmake
# Writes the bundle's certificates as a byte array (see daemon/src/dns/builtin_roots.h).
file(READ "${INPUT}" text)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${text}")
list(LENGTH certs count)
if(count LESS 50)
  message(FATAL_ERROR "${INPUT} holds only ${count} certificates; expected the public root list")
endif()
# Only the certificate blocks, one after another (comments and blank lines dropped).
string(REPLACE ";" "\n" pem "${certs}")
string(APPEND pem "\n")
string(HEX "${pem}" hex)
string(LENGTH "${pem}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 24 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT}; do not edit.
#include \"daemon/src/dns/builtin_roots.h\"

namespace wendral::network {
namespace {
const uint8_t kPem[${size}] = {
${bytes}
};
}  // namespace

std::span<const uint8_t> builtin_roots_pem() { return kPem; }
uint32_t builtin_root_count() { return ${count}; }

}  // namespace wendral::network
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
