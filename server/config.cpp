/*
 * Turns the command line, and the file that --config names, into one checked Config. Both sources
 * are first collected as name, value and origin without storing anything; then the file's items
 * and after them the flags go through one table of setters, which check each value and write it
 * into the Config. A last pass checks the rules that span several settings and drops repeated
 * blocked IDs. Reading stops at the first error, which travels up as a Result and gains the
 * program name and, for a config file, its file and line.
 */
#include "server/config.h"

#include <charconv>
#include <functional>
#include <map>
#include <set>

#include "base/files.h"
#include "base/text.h"

namespace tazu::idserver {
namespace {

constexpr std::string_view kProgram = "tazu-idserver: ";

// Puts the program name and the place in front of a bare text. An empty origin is left out with
// its colon, so a flag's error reads "tazu-idserver: text" and one from a file "tazu-idserver:
// FILE:3: text".
Error configError(std::string_view origin, std::string_view text) {
  std::string s(kProgram);
  if (!origin.empty()) s.append(origin).append(": ");
  s.append(text);
  return Error(std::move(s));
}

// Both bounds are inclusive. from_chars skips no blanks and takes no "+", and the end pointer must
// reach the end of the text, so "30s" fails although 30 was read. A number too large for int64_t
// sets ec and fails the same way.
Result<int64_t> parseNumber(std::string_view name, std::string_view v, int64_t lo, int64_t hi) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi)
    return fail(Error(std::string(name) + " wants a whole number from " + std::to_string(lo) +
                      " to " + std::to_string(hi) + ", not " + quote(v)));
  return n;
}

// The length is tested first, so id[0] exists. "123456789" passes; "012345678" and "12345678"
// don't.
bool nineDigits(std::string_view id) {
  if (id.size() != 9 || id[0] < '1' || id[0] > '9') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// Writes to the Config only after every check has passed, so a failure leaves host and port as
// they were.
Status parseListen(std::string_view v, Config& c) {
  const Error bad("listen wants HOST:PORT (for example 0.0.0.0:8443 or [::]:8443), not " +
                  quote(v));
  std::string_view host, port;
  if (v.starts_with("[")) {
    // For "[::]:8443" the "]:" is found at 3: the host is the 2 characters from 1, "::", and the
    // port starts at 5, "8443".
    auto close = v.find("]:");
    if (close == std::string_view::npos) return fail(bad);
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else {
    // Splits at the last colon, so "::1:8443" gives the host "::1", whose remaining colons give it
    // away as a bare IPv6 address below.
    auto colon = v.rfind(':');
    if (colon == std::string_view::npos) return fail(bad);
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail(bad);  // IPv6 needs brackets
  }
  if (host.empty() || port.empty()) return fail(bad);
  // The range error is dropped in favour of `bad`, which shows the whole value and an example.
  // Port 0 is accepted on purpose of the range, and 65535 still fits the uint16_t below.
  auto n = parseNumber("listen", port, 0, 65535);
  if (!n) return fail(bad);
  c.listenHost = std::string(host);
  c.listenPort = static_cast<uint16_t>(*n);
  return ok();
}

// Checks the scheme, that something follows it, and that no blank or control character is inside;
// the host and port are not parsed. The scheme must be in lower case, and "stun:" alone is
// refused.
Status checkIceURL(std::string_view name, std::string_view v,
                   std::initializer_list<std::string_view> schemes) {
  for (auto s : schemes)
    if (v.size() > s.size() && v.starts_with(s)) {
      // Compared as unsigned: where char is signed, bytes of 0x80 and above would be negative and
      // pass for control characters.
      for (char ch : v)
        if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f)
          return fail(Error(std::string(name) + " URL has a space or control character: " +
                            quote(v)));
      return ok();
    }
  // Joins the schemes for the message, for example "stun: or stuns:".
  std::string want;
  for (auto s : schemes) want += (want.empty() ? "" : " or ") + std::string(s);
  return fail(Error(std::string(name) + " wants a URL starting with " + want + ", not " +
                    quote(v)));
}

// One setting: how it is stored. Repeatable settings append.
struct Setting {
  bool repeatable = false;
  // Checks and stores one value. Its error is the bare text, without program name or origin; the
  // caller adds those through configError.
  std::function<Status(Config&, std::string_view)> apply;
};

// The one list of known names, without "--", used for flags and file lines alike: a new entry here
// is accepted in both. "config" and "help" are absent because the command line parser handles them
// itself. The table is built on the first call and shared from then on.
const std::map<std::string, Setting, std::less<>>& settings() {
  static const std::map<std::string, Setting, std::less<>> table = {
      {"listen", {false, [](Config& c, std::string_view v) { return parseListen(v, c); }}},
      {"db",
       {false,
        [](Config& c, std::string_view v) -> Status {
          if (v.empty()) return fail(Error("db wants a file name"));
          c.db = std::string(v);
          return ok();
        }}},
      {"store",
       {false,
        [](Config& c, std::string_view v) -> Status {
          // Never quoted back: a connection string may hold a password.
          if (!v.starts_with("postgres://") && !v.starts_with("postgresql://") &&
              v.find('=') == std::string_view::npos)
            return fail(Error(
                "store wants a PostgreSQL URI (postgresql://USER@HOST/DB) or a connection string "
                "(host=HOST dbname=DB ...)"));
          // Only the shape was checked: "dbname=ids" passes as a connection string for its "=",
          // while a plain "ids" is refused.
          c.store = std::string(v);
          return ok();
        }}},
      {"bus",
       {false,
        [](Config& c, std::string_view v) -> Status {
          if (!v.starts_with("redis://") && !v.starts_with("unix:") && !v.starts_with("/"))
            return fail(Error("bus wants redis://HOST:PORT or unix:PATH, not " + quote(v)));
          c.bus = std::string(v);
          return ok();
        }}},
      {"path",
       {false,
        [](Config& c, std::string_view v) -> Status {
          if (!v.starts_with("/") || v.find_first_of(" ?#\t") != std::string_view::npos)
            return fail(Error("path wants an absolute URL path such as /v1/remote/signal, not " +
                              quote(v)));
          c.path = std::string(v);
          return ok();
        }}},
      {"tls-cert", {false, [](Config& c, std::string_view v) -> Status {
                      c.tlsCert = std::string(v);
                      return ok();
                    }}},
      {"tls-key", {false, [](Config& c, std::string_view v) -> Status {
                     c.tlsKey = std::string(v);
                     return ok();
                   }}},
      {"stun",
       {true,
        [](Config& c, std::string_view v) -> Status {
          if (auto s = checkIceURL("stun", v, {"stun:", "stuns:"}); !s) return s;
          c.stun.emplace_back(v);
          return ok();
        }}},
      {"turn",
       {true,
        [](Config& c, std::string_view v) -> Status {
          if (auto s = checkIceURL("turn", v, {"turn:", "turns:"}); !s) return s;
          c.turn.emplace_back(v);
          return ok();
        }}},
      {"turn-secret",
       {false,
        [](Config& c, std::string_view v) -> Status {
          if (v.empty()) return fail(Error("turn-secret is empty"));
          c.turnSecret = std::string(v);
          return ok();
        }}},
      {"turn-secret-file",
       {false,
        [](Config& c, std::string_view v) -> Status {
          auto data = readFile(std::string(v), 4096);
          if (!data) return fail(Error("turn-secret-file: " + data.error().text()));
          // Trimmed so that a line feed at the end of the file doesn't become part of the secret;
          // a file of blanks alone then counts as empty.
          auto secret = trimSpace(*data);
          if (secret.empty()) return fail(Error("turn-secret-file " + quote(v) + " is empty"));
          // The same field as turn-secret sets, so the one applied last wins. A flag of either
          // name therefore beats the other name in the config file, although the file's item is
          // still applied first and must be valid.
          c.turnSecret = std::string(secret);
          return ok();
        }}},
      {"turn-ttl",
       {false,
        [](Config& c, std::string_view v) -> Status {
          // From one minute to seven days (604800 seconds).
          auto n = parseNumber("turn-ttl", v, 60, 7 * 24 * 3600);
          if (!n) return fail(n.error());
          c.turnTTL = std::chrono::seconds(*n);
          return ok();
        }}},
      {"ring-timeout",
       {false,
        [](Config& c, std::string_view v) -> Status {
          auto n = parseNumber("ring-timeout", v, 1, 3600);
          if (!n) return fail(n.error());
          c.ringTimeout = std::chrono::seconds(*n);
          return ok();
        }}},
      {"idle-timeout",
       {false,
        [](Config& c, std::string_view v) -> Status {
          auto n = parseNumber("idle-timeout", v, 1, 3600);
          if (!n) return fail(n.error());
          c.idleTimeout = std::chrono::seconds(*n);
          return ok();
        }}},
      {"max-sessions",
       {false,
        [](Config& c, std::string_view v) -> Status {
          auto n = parseNumber("max-sessions", v, 1, 100000);
          if (!n) return fail(n.error());
          // The upper bound of the check fits an int, so this cast, like those of the other
          // counts, loses nothing.
          c.maxSessions = static_cast<int>(*n);
          return ok();
        }}},
      {"rings-per-minute",
       {false,
        [](Config& c, std::string_view v) -> Status {
          auto n = parseNumber("rings-per-minute", v, 0, 1000000);
          if (!n) return fail(n.error());
          c.ringsPerMinute = static_cast<int>(*n);
          return ok();
        }}},
      {"sign-ins-per-minute",
       {false,
        [](Config& c, std::string_view v) -> Status {
          auto n = parseNumber("sign-ins-per-minute", v, 0, 10000000);
          if (!n) return fail(n.error());
          c.signInsPerMinute = static_cast<int>(*n);
          return ok();
        }}},
      {"messages-per-second",
       {false,
        [](Config& c, std::string_view v) -> Status {
          auto n = parseNumber("messages-per-second", v, 0, 1000000);
          if (!n) return fail(n.error());
          c.messagesPerSecond = static_cast<int>(*n);
          return ok();
        }}},
      {"block",
       {true,
        [](Config& c, std::string_view v) -> Status {
          // The hub looks blocked IDs up as exact text, so an ID written "123 456 789" would never
          // match and is refused here instead.
          if (!nineDigits(v))
            return fail(Error("block wants an ID of 9 digits (the first not 0), not " + quote(v)));
          c.blocked.emplace_back(v);
          return ok();
        }}},
      {"threads",
       {false,
        [](Config& c, std::string_view v) -> Status {
          auto n = parseNumber("threads", v, 0, 256);
          if (!n) return fail(n.error());
          c.threads = static_cast<int>(*n);
          return ok();
        }}},
  };
  return table;
}

// A setting not yet applied. It stays text until the whole command line is known, since a flag may
// still override it; the origin is kept for errors found that late.
struct Item {
  std::string name;
  std::string value;
  std::string origin;  // "file:line" or empty for the command line
};

// Checks names and that each has a value, but not the values themselves: those are checked on
// applying, and one that a flag overrides is never checked.
Result<std::vector<Item>> readConfigFile(const std::filesystem::path& file) {
  auto data = readFile(file, 1u << 20);
  if (!data) return fail(configError("", "config: " + data.error().text()));
  std::vector<Item> items;
  int lineNo = 0;
  std::string_view all = *data;
  size_t pos = 0;
  while (pos < all.size()) {
    // Counted before blank lines and comments are skipped, so the number in an error is the line's
    // place in the file.
    ++lineNo;
    auto nl = all.find('\n', pos);
    // Without a further line feed, nl is npos and serves as the count, which takes the rest of the
    // text: the last line needs no line feed.
    std::string_view line = trimSpace(all.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    // "#" starts a comment only at the start of a line; later in the line it belongs to the value.
    if (line.empty() || line.starts_with("#")) continue;
    std::string origin = file.string() + ":" + std::to_string(lineNo);
    // Only the first blank separates: "store host=db dbname=ids" gives the name "store" and the
    // value "host=db dbname=ids". With no blank the whole line is the name and the value stays
    // empty.
    auto sp = line.find_first_of(" \t");
    std::string name(line.substr(0, sp));
    std::string value(sp == std::string_view::npos ? "" : trimSpace(line.substr(sp)));
    // Tested before the table lookup, which would report "config" as merely unknown.
    if (name == "config") return fail(configError(origin, "a config file can't name another"));
    if (!settings().contains(name))
      return fail(configError(origin, "unknown setting " + quote(name)));
    if (value.empty()) return fail(configError(origin, name + " needs a value"));
    items.push_back({std::move(name), std::move(value), std::move(origin)});
  }
  return items;
}

// Rules between settings, which no single setter can check because the others may come later. Must
// run after both the file and the flags have been applied.
Status finish(Config& c) {
  if (c.listenHost.empty())
    return fail(configError("", "no listen address: give --listen HOST:PORT"));
  if (c.db.empty() && c.store.empty())
    return fail(configError("", "no database: give --db FILE"));
  if (!c.db.empty() && !c.store.empty())
    return fail(configError("", "give either --db FILE or --store, not both"));
  // True when exactly one of the two is given. Config::tls() looks at the certificate alone and
  // relies on this.
  if (c.tlsCert.empty() != c.tlsKey.empty())
    return fail(configError("", "TLS needs both --tls-cert and --tls-key"));
  if (!c.turn.empty() && c.turnSecret.empty())
    return fail(configError("", "--turn needs --turn-secret or --turn-secret-file"));
  std::set<std::string> seen;
  // insert reports false for an ID already seen, which removes it: an ID given by two flags stays
  // in the list once.
  std::erase_if(c.blocked, [&](const std::string& id) { return !seen.insert(id).second; });
  return ok();
}

}  // namespace

// Written by hand: names and defaults here must be kept in step with settings() and with the
// initial values in Config, such as 43200 seconds for its 12 hours.
std::string usage() {
  return R"(tazu-idserver: the ID server of Tazu Remote

Usage:
  tazu-idserver --listen HOST:PORT --db FILE [--config FILE] [settings...]
  tazu-idserver --listen HOST:PORT --store CONNINFO [--config FILE] [settings...]
  tazu-idserver company-keygen [--key FILE]
  tazu-idserver company-sign --key FILE --api URL --tunnel-domain DOMAIN

Settings (each also a line "name value" of the --config file; a flag replaces
the file's value, and a repeated flag the file's whole list):
  --listen HOST:PORT        address to serve on ([::]:PORT for IPv6; port 0 picks one)
  --db FILE                 SQLite file that keeps every ID bound to its device key
  --store CONNINFO          PostgreSQL instead of --db, shared by several nodes: a URI
                            (postgresql://USER@HOST/DB) or a libpq connection string;
                            IDs in its table tazu_blocked are refused like --block ones
  --path PATH               WebSocket path (default /v1/remote/signal)
  --tls-cert FILE           certificate chain (PEM): serve wss:// instead of ws://
  --tls-key FILE            private key of the certificate (PEM)
  --stun URL                STUN server handed to clients (repeatable)
  --turn URL                TURN server handed to clients (repeatable)
  --turn-secret SECRET      shared secret of the TURN servers (TURN REST credentials)
  --turn-secret-file FILE   the same, read from a file (keeps it out of the process list)
  --turn-ttl SECONDS        lifetime of TURN credentials (default 43200)
  --ring-timeout SECONDS    how long a host may take to answer a ring (default 30)
  --idle-timeout SECONDS    close a client that sends nothing this long (default 60)
  --max-sessions N          live sessions per host (default 10)
  --rings-per-minute N      rings per caller per minute (default 20; 0 = no limit)
  --sign-ins-per-minute N   sign-ins per source address per minute (default 60; 0 = no limit)
  --messages-per-second N   messages per connection per second (default 100; 0 = no limit)
  --block ID                refuse this ID (repeatable)
  --bus ADDRESS             Redis (redis://HOST:PORT or unix:PATH) shared by the nodes of a
                            cluster: which node holds each ID, and messages between nodes
  --threads N               network threads (default: one per processor)
  --config FILE             read settings from FILE
  --help                    show this text
)";
}

// Collects all flags before applying any, so flags override the file wherever --config stands
// among them.
Result<Command> parseCommandLine(const std::vector<std::string>& args) {
  Command cmd;
  std::vector<Item> flags;
  std::string configFile;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      // Returns before any file is read or finish() runs, so the config is unchecked defaults:
      // callers must look at `help` first. A bad argument before --help still fails.
      cmd.help = true;
      return cmd;
    }
    if (!a.starts_with("--"))
      return fail(configError("", "unexpected argument " + quote(a) + " (see --help)"));
    std::string name(a.substr(2));
    std::string value;
    bool inlineValue = false;
    // Splits at the first "=", so "--store=host=db" keeps "host=db" as its value. An empty value,
    // as in "--tls-cert=", is passed on to the setter, unlike a file line without one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    if (name != "config" && !settings().contains(name))
      return fail(configError("", "unknown flag --" + name + " (see --help)"));
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail(configError("", "--" + name + " needs a value"));
      // Takes the next argument whatever it looks like, even one that starts with "--".
      value = args[++i];
    }
    if (name == "config") {
      // A repeated --config replaces the earlier one; only the last file is read.
      configFile = value;
      continue;
    }
    flags.push_back({std::move(name), std::move(value), ""});
  }

  Config& c = cmd.config;
  if (!configFile.empty()) {
    auto items = readConfigFile(configFile);
    if (!items) return fail(items.error());
    std::set<std::string> onCommandLine;
    for (const auto& f : flags) onCommandLine.insert(f.name);
    for (const auto& it : *items) {
      // Skips by name, so a single --block on the command line drops all the file's block lines.
      if (onCommandLine.contains(it.name)) continue;
      // The find can't miss: readConfigFile and the flag loop have already refused names that
      // aren't in the table.
      if (auto s = settings().find(it.name)->second.apply(c, it.value); !s)
        return fail(configError(it.origin, s.error().text()));
    }
  }
  // Applied in the order given: for a single setting the last flag wins, and a repeatable one
  // grows by each.
  for (const auto& f : flags)
    if (auto s = settings().find(f.name)->second.apply(c, f.value); !s)
      return fail(configError("", s.error().text()));
  if (auto s = finish(c); !s) return fail(s.error());
  return cmd;
}

}  // namespace tazu::idserver
