// The signature calls of the algorithm layer behind a line protocol, for tests
// that check them against another implementation. One command per input line,
// one answer line each (byte strings in hex, "-" for the empty one):
//   keypair NAME                  -> PUBLIC SECRET
//   sign NAME SECRET MESSAGE      -> SIGNATURE        (or "error")
//   verify NAME PUBLIC MESSAGE SIGNATURE -> "ok" or "refused"
// A malformed line is answered "error".
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "oqs/oqs.h"

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? "-" : common::hex_encode(bytes);
}

bool unhex(const std::string& text, std::vector<uint8_t>& out) {
  if (text == "-") {
    out.clear();
    return true;
  }
  auto decoded = common::hex_decode(text);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string command, name;
  in >> command >> name;
  OQS_SIG* sig = OQS_SIG_new(name.c_str());
  if (sig == nullptr) return "error";
  std::string answer = "error";
  std::string a, b, c;
  std::vector<uint8_t> pk, sk, msg, s;
  if (command == "keypair") {
    pk.resize(sig->length_public_key);
    sk.resize(sig->length_secret_key);
    if (OQS_SIG_keypair(sig, pk.data(), sk.data()) == OQS_SUCCESS) answer = hex(pk) + " " + hex(sk);
  } else if (command == "sign" && in >> a >> b && unhex(a, sk) && unhex(b, msg) &&
             sk.size() == sig->length_secret_key) {
    s.resize(sig->length_signature);
    size_t len = 0;
    if (OQS_SIG_sign(sig, s.data(), &len, msg.data(), msg.size(), sk.data()) == OQS_SUCCESS) {
      s.resize(len);
      answer = hex(s);
    }
  } else if (command == "verify" && in >> a >> b >> c && unhex(a, pk) && unhex(b, msg) &&
             unhex(c, s) && pk.size() == sig->length_public_key) {
    answer =
        OQS_SIG_verify(sig, msg.data(), msg.size(), s.data(), s.size(), pk.data()) == OQS_SUCCESS
            ? "ok"
            : "refused";
  }
  OQS_SIG_free(sig);
  return answer;
}

}  // namespace

int main() {
  OQS_init();
  std::string line;
  while (std::getline(std::cin, line)) std::cout << run(line) << '\n';
  return 0;
}
