/*
 * Turns Set-Cookie values into bare cookies and folds them into the header list that later
 * requests draw on. A value is first written in quoted form and then unquoted, so the escapes the
 * second step knows decide what survives. Empty text stands for a refused cookie and is skipped
 * when merging. The code keeps no state of its own: the stored "Cookie" text is split, updated by
 * name and joined again on each merge.
 */
#include "daemon/src/control/cookies.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/unicode.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::network {
namespace {

bool plain_byte(unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }

// The header library's quoted form of a value.
std::string quoted_form(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"') {
      out += "\\\"";
    } else if (plain_byte(c)) {
      out.push_back(ch);  // a backslash too, as it is
    } else {
      // unquote knows no \x escape, so one such byte refuses the whole value: 0xE9 becomes \xe9
      // and the cookie comes out empty.
      out += fmt::format("\\x{:x}", c);
    }
  }
  out.push_back('"');
  return out;
}

// Expects a code point that unicode_escape has accepted, so four bytes are enough. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// "\u{hex}" at text[i] (i at the 'u'); advances i past the closing brace.
std::optional<char32_t> unicode_escape(std::string_view text, size_t& i) {
  if (i + 1 >= text.size() || text[i + 1] != '{') return std::nullopt;
  const size_t close = text.find('}', i + 2);
  // One to six digits are allowed, so the value fits in 24 bits and the shift below cannot
  // overflow.
  if (close == std::string_view::npos || close == i + 2 || close - (i + 2) > 6) {
    return std::nullopt;
  }
  char32_t cp = 0;
  for (size_t k = i + 2; k < close; ++k) {
    const char h = text[k];
    const int v = h >= '0' && h <= '9'   ? h - '0'
                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                         : -1;
    if (v < 0) return std::nullopt;
    cp = cp << 4 | char32_t(v);
  }
  // Surrogates and values past the Unicode range have no valid UTF-8 form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i = close;
  return cp;
}

// Shell-like unquoting; none when an escape is not one of the known ones.
std::optional<std::string> unquote(std::string_view text) {
  // The text starts with a quote, but the plain mode is reached again when a backslash precedes a
  // quote in the cookie. The value a\"b is written as "a\\"b": the two backslashes give one, the
  // next quote closes, b is plain and the last quote opens again, leaving a\b.
  enum class Mode { kPlain, kSingle, kDouble } mode = Mode::kPlain;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (mode) {
      case Mode::kPlain:
        if (c == '\'') {
          mode = Mode::kSingle;
        } else if (c == '"') {
          mode = Mode::kDouble;
        } else {
          out.push_back(c);
        }
        break;
      case Mode::kSingle:
        if (c == '\'') {
          mode = Mode::kPlain;
        } else {
          out.push_back(c);
        }
        break;
      case Mode::kDouble: {
        if (c == '"') {
          mode = Mode::kPlain;
          break;
        }
        if (c != '\\') {
          out.push_back(c);
          break;
        }
        if (++i == text.size()) return std::nullopt;
        const char e = text[i];
        switch (e) {
          case '\\': case '"': case '\'': case '$': case '`': case ' ': out.push_back(e); break;
          case 'a': out.push_back('\a'); break;
          case 'b': out.push_back('\b'); break;
          case 'e': case 'E': out.push_back('\x1b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'v': out.push_back('\v'); break;
          case 'u': {
            auto cp = unicode_escape(text, i);
            if (!cp) return std::nullopt;
            append_utf8(out, *cp);
            break;
          }
          default: return std::nullopt;
        }
        break;
      }
    }
  }
  return out;  // a quote still open at the end is no error
}

}  // namespace

std::string cookie_from_set_cookie(std::string_view set_cookie) {
  auto text = unquote(quoted_form(set_cookie));
  if (!text) return {};
  std::string cookie = text->substr(0, text->find(';'));
  // Checked last because unquoting can create control characters, such as a line feed from \n.
  return header_value_allowed(cookie) ? cookie : std::string();
}

// The result is a view into the argument, which must outlive it.
std::string_view cookie_name(std::string_view cookie) {
  return cookie.substr(0, cookie.find('='));
}

void merge_cookies(HeaderList& session_headers, const std::vector<std::string>& cookies) {
  // Returning here, also for an empty list, avoids adding a blank "Cookie" entry.
  if (std::all_of(cookies.begin(), cookies.end(), [](const auto& c) { return c.empty(); })) {
    return;
  }
  auto entry = std::find_if(session_headers.begin(), session_headers.end(),
                            [](const auto& h) { return h.first == "Cookie"; });
  if (entry == session_headers.end()) {
    session_headers.emplace_back("Cookie", std::string());
    // Appending may move the list's storage, so the iterator is taken anew.
    entry = std::prev(session_headers.end());
  }
  std::vector<std::string> items;
  std::string_view rest = entry->second;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    const auto item = common::trim_white_space(rest.substr(0, semi));
    // Items are copies, since the entry they come from is overwritten at the end. A stored "a=1;
    // b=2" is rejoined as "a=1;b=2".
    if (!item.empty()) items.emplace_back(item);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  }
  size_t dropped = 0;
  for (const auto& cookie : cookies) {
    if (cookie.empty()) continue;
    // Tested before the name lookup, so an oversized cookie does not displace the stored one of
    // the same name. Exactly kMaxCookieBytes still fits.
    if (cookie.size() > kMaxCookieBytes) {
      ++dropped;
      continue;
    }
    const auto name = cookie_name(cookie);
    // Cookies added earlier in this loop are found too, so the later of "a=1" and "a=2" wins.
    // Replacing keeps the position and works even when the jar is full.
    auto same = std::find_if(items.begin(), items.end(),
                             [&](const auto& p) { return cookie_name(p) == name; });
    if (same != items.end()) {
      *same = cookie;
    } else if (items.size() < kMaxCookies) {
      items.push_back(cookie);
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    common::log::warn(kNetworkTarget,
                      "Dropped {} cookie(s) from the control service: at most {} cookies of at "
                      "most {} bytes are kept",
                      dropped, kMaxCookies, kMaxCookieBytes);
  }
  entry->second = fmt::format("{}", fmt::join(items, ";"));
}

}  // namespace wendral::network
