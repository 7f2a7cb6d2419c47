/*
 * Turns the command line into an Args record or an exit status. augment_args binds options to
 * fields by reference, and parse_args feeds the words to CLI11 and turns its exceptions into
 * printed text and a status. Numbers and booleans go through the same parse function twice, first
 * to validate and then to store. hide_auth_token destroys the token in argv itself, so it has to
 * follow parsing.
 */
#include "daemon/src/cli/args.h"

#include "common/unicode.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <ostream>
#include <vector>

#include "daemon/src/host/strings.h"

namespace wendral {
namespace {

using strings::parse_u16;

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

const CLI::Validator& utf8_text() {
  // By CLI11's convention an empty string accepts the text, and a non-empty one is the error
  // message.
  static const CLI::Validator v(
      [](std::string& s) {
        return common::is_valid_utf8(s) ? std::string() : std::string("invalid UTF-8");
      },
      "", "UTF-8");
  return v;
}

const CLI::Validator& u16_number() {
  static const CLI::Validator v(
      [](std::string& s) {
        return parse_u16(s) ? std::string() : "'" + s + "' is not a number from 0 to 65535";
      },
      "", "u16");
  return v;
}

const CLI::Validator& boolean() {
  static const CLI::Validator v(
      [](std::string& s) {
        return parse_bool(s) ? std::string() : "'" + s + "' is not true or false";
      },
      "", "bool");
  return v;
}

CLI::Option* text_option(CLI::App& app, const std::string& names, const char* value_name,
                         std::optional<std::string>& field) {
  return app.add_option_function<std::string>(names, [&field](const std::string& v) { field = v; })
      ->type_name(value_name)
      ->check(utf8_text());
}

CLI::Option* u16_option(CLI::App& app, const std::string& names, const char* value_name,
                        std::optional<uint16_t>& field) {
  // The validator runs before the callback, so parse_u16 has already succeeded on v. Without the
  // check a bad number would leave the field absent, as if the option had not been given.
  return app
      .add_option_function<std::string>(names,
                                        [&field](const std::string& v) { field = parse_u16(v); })
      ->type_name(value_name)
      ->check(u16_number());
}

CLI::Option* bool_option(CLI::App& app, const std::string& names, std::optional<bool>& field) {
  return app
      .add_option_function<std::string>(names,
                                        [&field](const std::string& v) { field = parse_bool(v); })
      ->type_name("BOOLEAN")
      ->check(boolean());
}

std::string usage_line() { return fmt::format("Usage: {} [OPTIONS]", kProgramName); }

}  // namespace

void Args::augment_args(CLI::App& app) {
  text_option(app, "-a,--auth-token", "TOKEN", auth_token);
  u16_option(app, "-l,--local-listen-port", "NUMBER", local_listen_port);
  bool_option(app, "--auto-listen-port", auto_listen_port);
  bool_option(app, "--apply-dns-search-suffix", apply_dns_search_suffix);
  bool_option(app, "--use-dns-over-https", use_dns_over_https);
  text_option(app, "-L,--logging-level", "NUMBER", logging_level);
  text_option(app, "-H,--hostname", "HOSTNAME", hostname);
  text_option(app, "-i,--interface-prefix", "NAME", interface_prefix);
  app.add_flag("--ipc", ipc_mode);
  u16_option(app, "-m,--mtu", "NUMBER", mtu);
  bool_option(app, "-t,--telemetry-enabled", telemetry_enabled);
  text_option(app, "-s,--server", "URL", server);
  text_option(app, "-u,--username", "EMAIL ADDRESS", username);
  app.add_flag("-v,--version", show_version);
}

common::Result<Args, ArgsExit> parse_args(int argc, const char* const* argv, std::ostream& out,
                                          std::ostream& err) {
  Args args;
  CLI::App app("", std::string(kProgramName));
  app.get_formatter()->column_width(36);
  args.augment_args(app);
  // CLI11 reports through exceptions; they stop here and become exit statuses.
  // "--name=" is an empty value; CLI11 would take the next argument instead.
  std::vector<std::string> words;
  // CLI11 takes this vector back to front, so argv is walked from its last word to its first, and
  // an empty value is pushed ahead of its option's name.
  for (int i = argc - 1; i >= 1; --i) {
    std::string_view w = argv[i];
    // "--hostname=" is split into "--hostname" and "". The first = must be the last character, so
    // "--server=a=" passes through whole, as does "--=", which has no name.
    if (w.starts_with("--") && w.size() > 3 && w.find('=') == w.size() - 1) {
      words.emplace_back();
      words.emplace_back(w.substr(0, w.size() - 1));
    } else {
      words.emplace_back(w);
    }
  }
  try {
    app.parse(std::move(words));
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must come first, or help would be
    // reported as an error with status 2.
    out << app.help();
    return common::fail(ArgsExit{0});
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\n"
        << usage_line() << "\n\nFor more information try --help\n";
    return common::fail(ArgsExit{2});
  }
  return args;
}

void hide_auth_token(int argc, char** argv) {
  const auto wipe = [](char* text) {
    for (; *text != '\0'; ++text) *text = 'x';
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return;  // the rest are not options
    if (word == "--auth-token" || word == "-a") {
      // The step to the next word keeps the value from being read as an option itself. When the
      // option is the last word there is nothing to wipe.
      if (i + 1 < argc) wipe(argv[++i]);
    } else if (word.starts_with("--auth-token=")) {
      wipe(argv[i] + std::string_view("--auth-token=").size());
    } else if (word.starts_with("-a") && word.size() > 2) {
      // The value starts right after the two characters of the option and keeps its length:
      // "-aabc" becomes "-axxx".
      wipe(argv[i] + 2);
    }
  }
}

}  // namespace wendral
