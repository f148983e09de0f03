/*
 * Turns the meter-reading command line into a RunArgs value without opening files or resolving
 * names. ParseRunArgs walks the arguments twice: first only to look for --help, then option by
 * option. In the second pass it hands channel texts to ParseChannel, the broker URL to
 * ParsePublishUrl and ID=VALUE pairs to SplitIdValue, whose checks rest on ParseUnsigned, ValidId
 * and IsValidUtf8Text. ParseChannel, ParsePublishUrl and ParseRunArgs build their result in a
 * local and assign the output only on success, so on failure the caller's object keeps its
 * contents and only the error string is written. IsRunForm decides beforehand whether this form
 * applies, and HelpText holds the usage text of both forms.
 */
#include "tools/plugin-host/HostArgs.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

namespace host {

namespace {

// The line speeds IsSupportedBaud accepts, in ascending order; the baud error in ParseChannel and
// the help text spell out the same eleven values.
constexpr uint32_t kBauds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Decimal digits only, no sign, no blanks; false on overflow of the limit.
bool ParseUnsigned(const std::string& s, uint64_t limit, uint64_t& out) {
  // Twenty characters is the digit count of the largest 64-bit value, so longer input is refused
  // before parsing; this also refuses a value padded with many leading zeros even when it would
  // fit.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  // from_chars takes no '+', no '-' for an unsigned type and skips no blanks; a value too large
  // for 64 bits comes back as result_out_of_range.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be consumed, so "12a" fails; the limit test makes the caller's later
  // narrowing cast exact, e.g. limit 65535 before a cast to uint16_t.
  if (ec != std::errc() || end != s.data() + s.size() || v > limit) return false;
  // out is written only on success, so callers may pass a variable they still use.
  out = v;
  return true;
}

// Ids are 1 to kMaxSourceIdLength (40) ASCII characters from a fixed set; the plain char range
// tests make any byte of a multi-byte character fail.
bool ValidId(const std::string& id) {
  if (id.empty() || id.size() > kMaxSourceIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// "ID=VALUE" split at the first '='.
bool SplitIdValue(const std::string& opt, const std::string& text, std::string& id, std::string& value,
                  std::string& error) {
  // Only the first '=' splits, so a value may itself hold '=': "m1=a=b.xml" gives id "m1" and
  // value "a=b.xml".
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    error = opt + " needs ID=" + (opt == "--source" ? "CHANNEL" : "FILE") + ", got \"" + text + "\"";
    return false;
  }
  // id and value are written before they are checked, so after a false return they may hold the
  // parts of the rejected text.
  id = text.substr(0, eq);
  value = text.substr(eq + 1);
  if (!ValidId(id)) {
    error = opt + ": the id \"" + id + "\" must be 1 to " + std::to_string(kMaxSourceIdLength) +
            " letters, digits, '_', '-' or '.'";
    return false;
  }
  if (value.empty()) {
    error = opt + " " + id + "= has nothing after the '='";
    return false;
  }
  return true;
}

// Valid UTF-8 without control characters.
bool IsValidUtf8Text(const std::string& s) {
  // Each step consumes one encoded character; i advances by the sequence length found from the
  // lead byte.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Only lead bytes are tested for controls: continuation bytes are 0x80 or above, so C0
    // controls and DEL can only appear as single-byte characters.
    if (b < 0x20 || b == 0x7F) return false;
    // The top bits give the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a stray
    // continuation byte 10xxxxxx or 0xF8..0xFF gives 0. Example: "é" is C3 A9, and 0xC3 & 0xE0 is
    // 0xC0, so len is 2.
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // 0xC0 and 0xC1 can only start overlong two-byte forms and are refused; the size test rejects
    // a sequence cut off by the end of the string.
    if (len == 0 || (len == 2 && b < 0xC2) || i + len > s.size()) return false;
    // Every following byte of the sequence must be 10xxxxxx; in the example, 0xA9 & 0xC0 is 0x80.
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Linear search over the eleven table entries.
bool IsSupportedBaud(uint32_t baud) { return std::find(std::begin(kBauds), std::end(kBauds), baud) != std::end(kBauds); }

std::string ChannelAddress::Text() const {
  if (Type == Kind::Serial) return "serial:" + Device + ":" + std::to_string(Baud);
  // Any colon in the host is taken as an IPv6 address, which ParseChannel stores without brackets;
  // they are put back so the port stays separable: Host "::1", Port 4059 gives "tcp:[::1]:4059".
  const bool v6 = Host.find(':') != std::string::npos;
  return "tcp:" + (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

bool ParseChannel(const std::string& text, ChannelAddress& out, std::string& error) {
  // Built in a local and moved into out only at the end, so out keeps its old value on any error.
  ChannelAddress c;
  // rfind with position 0 is a prefix test: it only matches starting at index 0.
  if (text.rfind("tcp:", 0) == 0) {
    const std::string rest = text.substr(4);
    std::string hostPart, portPart;
    // Bracketed form: the ']' must be followed directly by ':'. For "tcp:[::1]:4059", rest is
    // "[::1]:4059", close is 4, the host is "::1" and the port text "4059"; "tcp:[::1]" and
    // "tcp:[::1]4059" fail here.
    if (!rest.empty() && rest[0] == '[') {
      const size_t close = rest.find(']');
      if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
        error = "channel \"" + text + "\": an IPv6 address is written tcp:[ADDRESS]:PORT";
        return false;
      }
      hostPart = rest.substr(1, close - 1);
      portPart = rest.substr(close + 2);
    } else {
      // The last colon separates the port, so "tcp:meter.local:4059" gives host "meter.local"; a
      // host still holding a colon would be an unbracketed IPv6 address and is refused below.
      const size_t colon = rest.rfind(':');
      if (colon == std::string::npos) {
        error = "channel \"" + text + "\" has no port: write tcp:HOST:PORT";
        return false;
      }
      hostPart = rest.substr(0, colon);
      portPart = rest.substr(colon + 1);
      if (hostPart.find(':') != std::string::npos) {
        error = "channel \"" + text + "\": write an IPv6 address in brackets, tcp:[ADDRESS]:PORT";
        return false;
      }
    }
    uint64_t port = 0;
    // Host text must be 1 to 253 characters; "tcp::4059" leaves an empty host and fails here.
    if (hostPart.empty() || hostPart.size() > 253) {
      error = "channel \"" + text + "\" has no host";
      return false;
    }
    // The 65535 limit keeps the uint16_t cast exact, and 0 is refused separately: "0" and "65536"
    // fail, "4059" passes.
    if (!ParseUnsigned(portPart, 65535, port) || port == 0) {
      error = "channel \"" + text + "\": the port must be a number from 1 to 65535";
      return false;
    }
    c.Type = ChannelAddress::Kind::Tcp;
    c.Host = hostPart;
    c.Port = static_cast<uint16_t>(port);
  } else if (text.rfind("serial:", 0) == 0) {
    // dev starts as everything after "serial:", with the baud at 9600 until a suffix says
    // otherwise.
    std::string dev = text.substr(7);
    c.Type = ChannelAddress::Kind::Serial;
    c.Baud = ChannelAddress::kDefaultBaud;
    // A trailing ":digits" is the baud; device paths themselves never end that way in practice.
    const size_t colon = dev.rfind(':');
    // Any colon makes the text after the last one a baud that must be supported:
    // "serial:/dev/ttyUSB0:300" gives device "/dev/ttyUSB0" at 300, while
    // "serial:/dev/ttyUSB0:123" or "serial:a:b" is refused.
    if (colon != std::string::npos) {
      const std::string baud = dev.substr(colon + 1);
      uint64_t b = 0;
      // The UINT32_MAX limit keeps the cast exact before the table lookup.
      if (!ParseUnsigned(baud, UINT32_MAX, b) || !IsSupportedBaud(static_cast<uint32_t>(b))) {
        error = "channel \"" + text + "\": unsupported baud \"" + baud +
                "\" (300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400)";
        return false;
      }
      c.Baud = static_cast<uint32_t>(b);
      dev.resize(colon);
    }
    // Checked after the baud is stripped, so "serial::9600" ends with an empty device and fails.
    if (dev.empty()) {
      error = "channel \"" + text + "\" has no device: write serial:DEVICE[:BAUD]";
      return false;
    }
    if (dev.size() > 4095) {
      // Only the first 40 characters of the text go into this message.
      error = "channel \"" + text.substr(0, 40) + "...\": the device path is too long";
      return false;
    }
    c.Device = dev;
  } else {
    error = "channel \"" + text + "\" must start with tcp: or serial:";
    return false;
  }
  out = std::move(c);
  return true;
}

bool ParsePublishUrl(const std::string& text, PublishTarget& out, std::string& error) {
  // Quoted form of the URL for error messages, cut to 120 characters with "..." appended when
  // longer.
  const std::string shown = "\"" + text.substr(0, 120) + (text.size() > 120 ? "..." : "") + "\"";
  // Every error here begins with "--publish", which RunArgsErrorStatus turns into exit status 2.
  if (text.rfind("mqtt://", 0) != 0) {
    error = "--publish " + shown + " must be mqtt://HOST[:PORT]/TOPIC";
    return false;
  }
  const std::string rest = text.substr(7);
  // When rest starts with '[', the topic slash is searched from the ']' on; without a ']' (npos)
  // or without a bracket the search starts at 0.
  const size_t close = !rest.empty() && rest[0] == '[' ? rest.find(']') : 0;
  const size_t slash = rest.find('/', close == std::string::npos ? 0 : close);
  if (slash == std::string::npos || slash + 1 >= rest.size()) {
    error = "--publish " + shown + " has no topic: write mqtt://HOST[:PORT]/TOPIC";
    return false;
  }
  const std::string authority = rest.substr(0, slash);
  if (authority.find('@') != std::string::npos) {
    error = "--publish " + shown + ": user names and passwords are not taken in the URL";
    return false;
  }
  std::string topic = rest.substr(slash + 1);
  PublishTarget t;
  // The port stays 1883 unless one is written.
  t.Port = PublishTarget::kDefaultPort;
  std::string portPart;
  bool havePort = false;
  // Bracketed host: after the ']' there must be nothing or ':PORT'. "[::1]:1884" gives host "::1"
  // and port 1884; "[::1]" keeps 1883.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
      error = "--publish " + shown + ": an IPv6 address is written mqtt://[ADDRESS]:PORT/TOPIC";
      return false;
    }
    t.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      havePort = true;
      portPart = authority.substr(close + 2);
    }
  } else {
    // Here the first colon splits, so "h:1:2" leaves port text "1:2", which ParseUnsigned refuses;
    // "h:" gives an empty port text that fails the same way.
    const size_t colon = authority.find(':');
    t.Host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      havePort = true;
      portPart = authority.substr(colon + 1);
    }
  }
  if (t.Host.empty() || t.Host.size() > 253) {
    error = "--publish " + shown + " has no broker host";
    return false;
  }
  if (havePort) {
    uint64_t port = 0;
    if (!ParseUnsigned(portPart, 65535, port) || port == 0) {
      error = "--publish " + shown + ": the port must be a number from 1 to 65535";
      return false;
    }
    t.Port = static_cast<uint16_t>(port);
  }
  // Each row goes to TOPIC/<source ID>, so the MQTT wildcard characters are refused anywhere in
  // the prefix.
  if (topic.find_first_of("+#") != std::string::npos) {
    error = "--publish " + shown + ": the topic must not hold the wildcards '+' or '#'";
    return false;
  }
  if (topic.find('\0') != std::string::npos || !IsValidUtf8Text(topic)) {
    error = "--publish " + shown + ": the topic must be UTF-8 text";
    return false;
  }
  // A leading or trailing '/' would give an empty topic level: "meters/site1" passes, "/meters"
  // and "meters/" do not; the 200-byte limit is on the prefix alone.
  if (topic.front() == '/' || topic.back() == '/' || topic.size() > 200) {
    error = "--publish " + shown + ": the topic must start and end with a name and hold at most 200 bytes";
    return false;
  }
  t.Topic = std::move(topic);
  out = std::move(t);
  return true;
}

// Only these six exact names count, and any element may match, an option value included; --spool,
// --spool-mb or --fail-sends alone do not select this form.
bool IsRunForm(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--source" || a == "--config" || a == "--seconds" || a == "--rows" || a == "--publish" ||
           a == "--stats";
  });
}

bool ParseRunArgs(const std::vector<std::string>& args, RunArgs& out, std::string& error) {
  // Results collect in r and reach out only when every check passes; configs are held apart
  // because a --config may come before the --source it names.
  RunArgs r;
  std::vector<std::pair<std::string, std::string>> configs;  // id, file
  bool haveSeconds = false, haveRows = false, haveFailSends = false, haveStats = false, haveSpool = false,
       haveSpoolMb = false;
  // First pass: --help or -h anywhere, even where an option value belongs, returns a default
  // RunArgs with only Help set, so no other argument is checked.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out = RunArgs{};
      out.Help = true;
      return true;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // value takes the next argument and advances i past it, so a value beginning with '-' is not
    // read as an option; at the end of the list the option fails with "needs a value".
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      v = args[++i];
      return true;
    };
    std::string v, id, rest;
    if (a == "--source") {
      // Ids must be unique among sources; a channel error gets the id in front, e.g. "--source m1:
      // channel ...".
      if (!value(v) || !SplitIdValue(a, v, id, rest, error)) return false;
      for (const SourceArg& s : r.Sources)
        if (s.Id == id) {
          error = "--source " + id + " is given twice";
          return false;
        }
      SourceArg s;
      s.Id = id;
      if (!ParseChannel(rest, s.Channel, error)) {
        error = "--source " + id + ": " + error;
        return false;
      }
      // A serial line has one end on this side: two sources cannot share it.
      for (const SourceArg& o : r.Sources)
        if (s.Channel.Type == ChannelAddress::Kind::Serial && o.Channel.Type == ChannelAddress::Kind::Serial &&
            o.Channel.Device == s.Channel.Device) {
          error = "--source " + id + ": " + s.Channel.Device + " is already the channel of " + o.Id;
          return false;
        }
      r.Sources.push_back(std::move(s));
    } else if (a == "--config") {
      if (!value(v) || !SplitIdValue(a, v, id, rest, error)) return false;
      for (const auto& c : configs)
        if (c.first == id) {
          error = "--config " + id + " is given twice";
          return false;
        }
      configs.emplace_back(id, rest);
    } else if (a == "--seconds") {
      if (!value(v)) return false;
      uint64_t n = 0;
      // A repeated --seconds is reported as given twice before its new value is looked at.
      if (haveSeconds) {
        error = "--seconds is given twice";
        return false;
      }
      // kMaxSeconds is 31622400 (366 days); 0 is refused because Seconds 0 means running until a
      // signal.
      if (!ParseUnsigned(v, kMaxSeconds, n) || n == 0) {
        error = "--seconds needs a whole number from 1 to " + std::to_string(kMaxSeconds) + ", got \"" + v + "\"";
        return false;
      }
      haveSeconds = true;
      r.Seconds = static_cast<uint32_t>(n);
    } else if (a == "--rows") {
      if (!value(v)) return false;
      if (haveRows) {
        error = "--rows is given twice";
        return false;
      }
      // Exactly "jsonl" or "csv", case sensitive; RowsGiven records that the option was present,
      // as distinct from the JsonLines default.
      if (v == "jsonl") r.Rows = RowFormat::JsonLines;
      else if (v == "csv") r.Rows = RowFormat::Csv;
      else {
        error = "--rows must be jsonl or csv, got \"" + v + "\"";
        return false;
      }
      haveRows = true;
      r.RowsGiven = true;
    } else if (a == "--stats") {
      if (!value(v)) return false;
      uint64_t n = 0;
      if (haveStats) {
        error = "--stats is given twice";
        return false;
      }
      // 86400 seconds is one day.
      if (!ParseUnsigned(v, 86400, n) || n == 0) {
        error = "--stats needs a whole number of seconds from 1 to 86400, got \"" + v + "\"";
        return false;
      }
      haveStats = true;
      r.StatsSeconds = static_cast<uint32_t>(n);
    } else if (a == "--publish") {
      if (!value(v)) return false;
      // r.Publish doubles as the repeat flag; ParsePublishUrl's own errors pass through
      // unprefixed, so they keep their "--publish" start.
      if (r.Publish) {
        error = "--publish is given twice";
        return false;
      }
      if (!ParsePublishUrl(v, r.Broker, error)) return false;
      r.Publish = true;
    } else if (a == "--spool") {
      if (!value(v)) return false;
      // An empty value or one over 4000 characters gets the "needs a folder" message; the path is
      // not otherwise checked here.
      if (haveSpool || v.empty() || v.size() > 4000) {
        error = haveSpool ? "--spool is given twice" : "--spool needs a folder";
        return false;
      }
      haveSpool = true;
      r.SpoolDir = v;
    } else if (a == "--spool-mb") {
      if (!value(v)) return false;
      uint64_t n = 0;
      if (haveSpoolMb) {
        error = "--spool-mb is given twice";
        return false;
      }
      if (!ParseUnsigned(v, kMaxSpoolMb, n) || n == 0) {
        error = "--spool-mb needs a whole number from 1 to " + std::to_string(kMaxSpoolMb) + ", got \"" + v + "\"";
        return false;
      }
      haveSpoolMb = true;
      // MiB to bytes: n is at most kMaxSpoolMb (2^20), so the shift gives at most 2^40 and fits;
      // 64 gives 67108864.
      r.SpoolBytes = n << 20;
    } else if (a == "--fail-sends") {
      if (!value(v)) return false;
      if (haveFailSends) {
        error = "--fail-sends is given twice";
        return false;
      }
      size_t used = 0;
      double rate = -1;
      try {
        // stod throws on text that is not a number or is out of range; used is then 0, which fails
        // the whole-text test below.
        rate = std::stod(v, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // The whole text must be the number, so "0.5x" (3 of 4 characters used) fails; the negated
      // range test also refuses NaN, for which both comparisons are false.
      if (used != v.size() || v.empty() || !(rate >= 0 && rate <= 1)) {
        error = "--fail-sends needs a rate from 0 to 1, got \"" + v + "\"";
        return false;
      }
      haveFailSends = true;
      r.FailSends = rate;
    } else if (!a.empty() && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else if (r.Plugin.empty()) {
      r.Plugin = a;
    } else {
      error = "more than one plug-in file given (\"" + r.Plugin + "\" and \"" + a + "\")";
      return false;
    }
  }
  if (r.Plugin.empty()) {
    error = "no plug-in file given";
    return false;
  }
  if (r.Sources.empty()) {
    error = "no --source given";
    return false;
  }
  // Each --config is attached to the source with its id; a config whose id has no --source is an
  // error.
  for (const auto& [cid, file] : configs) {
    auto it = std::find_if(r.Sources.begin(), r.Sources.end(), [&](const SourceArg& s) { return s.Id == cid; });
    if (it == r.Sources.end()) {
      error = "--config " + cid + " names no --source";
      return false;
    }
    it->ConfigFile = file;
  }
  // Then every source must have received a config file.
  for (const SourceArg& s : r.Sources)
    if (s.ConfigFile.empty()) {
      error = "--source " + s.Id + " has no --config " + s.Id + "=FILE";
      return false;
    }
  // Spool options are refused without --publish; when both are given, the message names --spool.
  if (!r.Publish && (haveSpool || haveSpoolMb)) {
    error = std::string(haveSpool ? "--spool" : "--spool-mb") + " needs --publish";
    return false;
  }
  out = std::move(r);
  return true;
}

// Returns a pointer to a string literal that lives for the whole program; the caller must not free
// it.
const char* HelpText() {
  return R"(plugin-host: loads a plug-in file and drives it as its host.

Reading meters:

  plugin-host PLUGIN --source ID=CHANNEL --config ID=FILE [--source ... --config ...]
              [--seconds N] [--rows jsonl|csv]

  CHANNEL:  tcp:HOST:PORT   or   serial:DEVICE[:BAUD]

  --source ID=CHANNEL  one data source of the host and the channel it reads through. ID is 1 to 40
                       letters, digits, '_', '-' or '.'; it is the data source's name (the plug-in's
                       "PORTSTR" of port events). A numeric ID is also the data source id of the call
                       record; other ids are numbered 1, 2, ... in order, skipping numeric ids in use.
                       tcp:HOST:PORT connects to HOST (name, IPv4, or IPv6 in brackets: tcp:[::1]:4059).
                       serial:DEVICE[:BAUD] opens a serial line, raw 8N1 without flow control, at BAUD
                       (300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400; 9600
                       when not given; use 300 for an optical probe that starts with the IEC opening).
                       A serial device serves one source and is opened for this host alone.
  --config ID=FILE     the configuration text of data source ID (an XML text read by the plug-in),
                       at most 1 MiB. Every --source needs one.
  --seconds N          stop after N seconds (1 to 31622400); without it, run until SIGINT or SIGTERM.
  --rows jsonl|csv     how parsed rows are written to standard output (default jsonl; with
                       --publish, rows go to standard output only when --rows is given).
  --stats N            every N seconds (1 to 86400), one line per source on standard error:
                       info host: stats ID: polls P, rows R, failures F (KIND n, ...)
                       counted since the start: a poll is a log line of the plug-in that ends
                       with Request ended (STATUS); a STATUS other than success is a failure of
                       that kind; rows are the rows the plug-in delivered.
  --publish mqtt://HOST[:PORT]/TOPIC
                       publish each row, as its JSON text (the line of --rows jsonl without the
                       line end), to the MQTT broker HOST (port 1883 when not given; IPv6 as
                       [ADDRESS]) on the topic TOPIC/<source ID>, QoS 1. Every row first goes to
                       the spool and leaves it only once the broker has acknowledged it, so rows
                       are published in order, while the broker cannot be reached (reconnects after
                       1 s, 2 s, ... up to 5 s) and after a restart of plugin-host. A bad URL, a
                       topic with '+' or '#', a broker name that does not resolve or a broker that
                       refuses the connection (CONNACK) ends the start with exit status 2; a broker
                       that cannot be reached at the start only delays publishing.
  --spool DIR          the spool folder (created when missing; one plugin-host at a time, held with
                       a lock file). Default: "spool-<ID>" (ID of the first source) in the module's
                       data folder, $DLMS_COMMON_APPDATA (else $XDG_DATA_HOME, else
                       ~/.local/share) followed by the plug-in file's stem.
  --spool-mb N         the spool's size limit in MiB (default 64); when it is full, the oldest rows
                       are dropped with a warning that says how many.
  --fail-sends RATE    test option: refuse this share (0 to 1) of the plug-in's sends at random
                       (fixed seed), answering -1 and -12 in turn without writing the bytes; each
                       refusal is logged as an info line of the host, "ID refused a send" and the
                       code. For soak tests of the plug-in's handling of failing sends.

  Each source gets its own plug-in instance: the host writes the configuration text into a private
  settings file ("Parser config" of section "{ID}.Common"), loads the instance with it ("LOAD"),
  announces the data source ("SET-STATE" with the line "<data source id>;ID;CHANNEL", states 0 and 1)
  and then:
  - connects the channel; a failed connect or a dropped channel is tried again after 1 s, then 2, 4,
    ... up to 60 s (the delay starts again at 1 s once a connection has stayed up for 60 s); a TCP
    connect that has not completed after 10 s counts as failed;
  - raises the host event "PORT-OPEN" when the channel opens and "PORT-CLOSE" when it drops;
  - passes every block of received bytes to the plug-in's ProcessData (client id 0);
  - queues what the plug-in sends for the channel (at most 1 MiB waiting per channel); while the
    channel is not open the send is answered -12, and with a full queue -1;
  - on a serial line, a send of exactly "<<PORT=N>>" is not written: the line changes to N baud
    (8N1) once the message sent after it has left the line, as the IEC 62056-21 baud change
    requires; a message starting with the sign-on "/?" goes out at the channel's own baud with 7E1,
    the format of the IEC opening (8N1 on a line that refuses 7E1, such as a pseudo-terminal). On
    TCP the port command is ignored;
  - pumps the plug-in's messages and timers on the same thread that polls the channels.
  On SIGINT or SIGTERM, or after --seconds, every instance is unloaded ("UNLOAD") and freed, what the
  plug-in still sends is written out for up to 1 s, and the channels are closed. Exit status 0.

  Standard output carries parsed rows only. Each row the plug-in delivers (the items between
  "$NEW_ROW$" separators) is written:
  - jsonl: one JSON object per line; keys are the item names exactly as the plug-in gives them (in
    order; a repeated name is written again); values are numbers (integers, reals, currency and
    decimals; Booleans as 1 or 0), strings (bytes that are not UTF-8 as \u00XX; date-times as
    ISO 8601 local time, YYYY-MM-DDTHH:MM:SS with .mmm when the milliseconds are not zero; byte
    arrays as hex text) or null (empty, null, errors, reals that are not finite);
  - csv: RFC 4180 fields separated by ',' and lines ended by LF; a header line of item names comes
    before the first row and again before every row whose names (in order) differ from the last
    header; null is an empty field; fields with ',', '"', CR, LF or blanks at either end are quoted.
  Standard error carries the plug-in's log, collected through GetLogEx, one line per entry as
  "LEVEL ID: text" with LEVEL error (0), warning (1) or info (2), and the host's own messages as
  "LEVEL host: text" (connects, drops, retries).

  Exit status: 0 stopped normally, 1 bad arguments or unreadable configuration file, 2 the plug-in
  file cannot be loaded, or --publish cannot start (see above), 3 the plug-in refused an instance, its "LOAD" or its "SET-STATE".

Inspecting a plug-in:

  plugin-host PLUGIN [--cmd NAME[=VALUE]]... [--in KEY=VALUE]... [--load KEY=VALUE]...
              [--interface-params] [--pump-ms N] [--language CODE]

  Prints the module information, runs "LOAD", each --cmd, pumps messages for --pump-ms (100 ms),
  prints the log, and unloads. --cmd VALUE becomes "PARAM" (GET-/SET-MODULE-PARAMETER),
  "EVENT-TYPE" (EVENT), "ITEMS" (SET-ITEMS), else "VALUE"; --in adds an input to the next --cmd;
  --load adds an input to "LOAD". Without --cmd it runs "ITEMS" and reads "Description".

  --help               this text.
)";
}

}  // namespace host
