/*
 * Turns handshake states and peer ephemeral keys into log text in two stages. Builder functions
 * first copy the printable parts into a tree of nodes, then one recursive renderer writes that
 * tree in compact or indented form. Secrets are replaced by a fixed text while the tree is built,
 * so the renderer never receives them.
 */
#include "pq_glenwick/src/noise/handshake_state.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace glenwick::noise {

namespace {

constexpr std::string_view kSecret = "(Secret key)";

// A value in debug form: a leaf text, a record (name and named fields) or a
// one-field tuple variant (name and one item).
struct NodeField;

struct Node {
  enum class Kind { Leaf, Record, Tuple } kind = Kind::Leaf;
  std::string text;               // leaf text, or the type/variant name
  std::vector<NodeField> fields;  // Tuple: one unnamed field
};

// A named field (a vector of pairs would need Node complete before its end).
struct NodeField {
  std::string first;
  Node second;
};

Node leaf(std::string text) { return Node{Node::Kind::Leaf, std::move(text), {}}; }

std::string indent(int depth) { return std::string(static_cast<size_t>(depth) * 4, ' '); }

// Appends n to out. depth is the level of the line the node starts on: children get depth + 1 and
// the closing bracket returns to depth. In pretty form an InitSent state puts
// HandshakeInitSentState after 4 spaces, its local_index after 8 and its closing brace after 4
// again.
void render(const Node& n, bool pretty, int depth, std::string& out) {
  switch (n.kind) {
    case Node::Kind::Leaf: out += n.text; return;
    case Node::Kind::Tuple:
      out += n.text;
      out += '(';
      if (pretty) out += '\n' + indent(depth + 1);
      // front() needs a field to exist, so a Tuple node must never be built with an empty list.
      render(n.fields.front().second, pretty, depth + 1, out);
      if (pretty) out += ",\n" + indent(depth);
      out += ')';
      return;
    case Node::Kind::Record:
      out += n.text;
      out += pretty ? " {\n" : " { ";
      for (size_t i = 0; i < n.fields.size(); ++i) {
        if (pretty) out += indent(depth + 1);
        out += n.fields[i].first;
        out += ": ";
        render(n.fields[i].second, pretty, depth + 1, out);
        // Pretty form ends each field with a comma, the last included; compact form puts commas
        // only between fields, as in "a: 1, b: 2".
        if (pretty) {
          out += ",\n";
        } else if (i + 1 < n.fields.size()) {
          out += ", ";
        }
      }
      out += pretty ? indent(depth) + "}" : " }";
      return;
  }
}

// Bytes print as decimal numbers: 1 and 255 give "[1, 255]", no bytes give "[]".
std::string byte_list(const std::vector<uint8_t>& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

Node kem_node(const KemPublicKey& key) {
  if (const auto* x = std::get_if<handshakecert::PublicKey>(&key)) {
    return Node{Node::Kind::Tuple, "X25519", {{"", leaf(x->fmt())}}};
  }
  // KemPublicKey has just two alternatives, so this get cannot throw; a third would need its own
  // branch above.
  const auto& v = std::get<VarlowPublicKey>(key);
  Node bytes{Node::Kind::Record, "PublicKey", {{"bytes", leaf(byte_list(v.content))}}};
  Node record{Node::Kind::Record, "VarlowPublicKey", {{"content", std::move(bytes)}}};
  return Node{Node::Kind::Tuple, "Varlow", {{"", std::move(record)}}};
}

Node state_node(const HandshakeState& state) {
  if (std::holds_alternative<HandshakeNone>(state)) return leaf("None");
  if (std::holds_alternative<HandshakeExpired>(state)) return leaf("Expired");
  if (const auto* s = std::get_if<HandshakeInitSentState>(&state)) {
    // Only local_index and time_sent are read from the state; a new field with key material needs
    // kSecret here as well.
    Node record{Node::Kind::Record,
                "HandshakeInitSentState",
                {{"local_index", leaf(std::to_string(s->local_index))},
                 {"hash", leaf(std::string(kSecret))},
                 {"chaining_key", leaf(std::string(kSecret))},
                 {"ephemeral_private", leaf(std::string(kSecret))},
                 {"time_sent", leaf(fmt::format("{}ns", s->time_sent.count()))}}};
    return Node{Node::Kind::Tuple, "InitSent", {{"", std::move(record)}}};
  }
  // The last of the four alternatives, so get cannot throw. It is a Record itself, not a Tuple
  // around one, so its pretty fields sit at 4 spaces where those of InitSent sit at 8.
  const auto& r = std::get<HandshakeInitReceivedState>(state);
  return Node{Node::Kind::Record,
              "InitReceived",
              {{"hash", leaf(std::string(kSecret))},
               {"chaining_key", leaf(std::string(kSecret))},
               {"peer_ephemeral_public", kem_node(r.peer_ephemeral_public)},
               {"peer_index", leaf(std::to_string(r.peer_index))}}};
}

}  // namespace

std::string debug_string(const KemPublicKey& key) {
  std::string out;
  render(kem_node(key), false, 0, out);
  return out;
}

std::string debug_string(const HandshakeState& state, bool pretty) {
  std::string out;
  render(state_node(state), pretty, 0, out);
  return out;
}

}  // namespace glenwick::noise
