#pragma once
// Key texts from configuration and the device API: 64 hex digits (either
// case), 43 characters of standard base64 without padding, or 44 with one "=".

#include <string_view>

#include "common/result.h"
#include "common/secret.h"

namespace glenwick::serialization {

// The 32 key bytes, or an Error whose message is one of:
//   "Illegal key size"          length other than 43, 44 or 64 bytes;
//   "Illegal character in key"  not hex / not such base64 (bad character,
//                               wrong padding, non-zero leftover bits);
//   "Illegal decoded key len"   base64 that decodes to other than 32 bytes.
// No copy of the key is left behind in temporaries.
[[nodiscard]] common::Result<common::SecretArray<32>> decode_key_32(std::string_view text);

}  // namespace glenwick::serialization
