// plugin-host: a host for plug-in files, in two forms (--help describes both).
//
// Reading meters (HostRunner.h): one instance and one channel per source, rows on standard output,
// logs on standard error, until SIGINT/SIGTERM or --seconds:
//
//   plugin-host PLUGIN --source ID=CHANNEL --config ID=FILE [--source ... --config ...]
//               [--seconds N] [--rows jsonl|csv] [--stats N]
//               [--publish mqtt://HOST[:PORT]/TOPIC] [--spool DIR] [--spool-mb N]
//
// Inspecting a plug-in: creates an instance, prints its module information, runs commands through
// the binary interface, pumps messages and prints the collected log.
//
//   plugin-host <plugin.so> [--cmd NAME[=VALUE]]... [--in KEY=VALUE]... [--load KEY=VALUE]...
//               [--interface-params] [--pump-ms N] [--language CODE]
//
// --cmd runs a command after "LOAD"; VALUE becomes "PARAM" (GET-/SET-MODULE-PARAMETER),
// "EVENT-TYPE" (EVENT) or "ITEMS" (SET-ITEMS), else "VALUE". --in adds a named input to the next
// --cmd. --load adds a named input to "LOAD" (e.g. REGISTRY-PATH, INI-FILE, INI-SECTION-PREFIX),
// which always carries LANGUAGE, HANDLE (this program), APPLICATION-NAME and MSG-PROC-HANDLE.
// Without --cmd the host runs "ITEMS" and reads the module parameter "Description".
// Exit codes: 0 done, 1 bad usage, 2 the plug-in file cannot be loaded, 3 no instance.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/Messages.h"
#include "platform/Tick.h"
#include "tools/plugin-host/HostArgs.h"
#include "tools/plugin-host/HostRunner.h"
#include "tools/plugin-host/PluginHost.h"

namespace {

struct CmdSpec {
  std::string Name;
  host::NamedValues Inputs;
};

struct Options {
  std::string Plugin;
  std::vector<CmdSpec> Cmds;
  host::NamedValues LoadInputs;
  host::ParamsMode Mode = host::ParamsMode::Native;
  uint32_t PumpMs = 100;
  std::string Language = "EN";
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "plugin-host: %s\n"
               "usage: plugin-host <plugin.so> [--cmd NAME[=VALUE]]... [--in KEY=VALUE]... [--load KEY=VALUE]...\n"
               "                   [--interface-params] [--pump-ms N] [--language CODE]\n"
               "       plugin-host PLUGIN --source ID=CHANNEL --config ID=FILE [--source ... --config ...]\n"
               "                   [--seconds N] [--rows jsonl|csv] [--stats N]\n"
               "                   [--publish mqtt://HOST[:PORT]/TOPIC] [--spool DIR] [--spool-mb N]\n"
               "       plugin-host --help\n",
               why);
  return 1;
}

bool gStop = false;

// The meter-reading form: rows on standard output, everything else on standard error.
int RunMeters(const std::vector<std::string>& args) {
  host::RunArgs ra;
  std::string err;
  if (!host::ParseRunArgs(args, ra, err)) {
    const int usage = Usage(err.c_str());
    return host::RunArgsErrorStatus(err) == 2 ? 2 : usage;
  }
  // SIGINT and SIGTERM are blocked in every thread and taken synchronously by the loop (it looks at
  // least every 50 ms): with --publish the process has a second thread, and a signal handler run
  // asynchronously beside it has been seen to leave the main thread with the other thread's
  // identity under qemu-i386.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a closed peer or output shows as a write error instead
  host::HostRunner runner(std::move(ra), host::RunnerOptions{}, stdout,
                          [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  const int started = runner.Start();
  if (started != 0) return started;
  const timespec now{};
  while (!runner.StopRequested() && !gStop) {
    runner.Step(host::RunnerOptions{}.MaxPollMs);
    if (sigtimedwait(&stopSignals, nullptr, &now) > 0) gStop = true;
  }
  runner.Stop();
  return 0;
}

const char* ValueKeyFor(const std::string& cmd) {
  if (cmd == "GET-MODULE-PARAMETER" || cmd == "SET-MODULE-PARAMETER") return "PARAM";
  if (cmd == "EVENT") return "EVENT-TYPE";
  if (cmd == "SET-ITEMS") return "ITEMS";
  return "VALUE";
}

bool ParseArgs(int argc, char** argv, Options& o, std::string& err) {
  host::NamedValues pending;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) {
        err = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--cmd") {
      if (!next(v)) return false;
      CmdSpec c;
      const size_t eq = v.find('=');
      c.Name = v.substr(0, eq);
      if (c.Name.empty()) {
        err = "empty command name";
        return false;
      }
      c.Inputs = std::move(pending);
      pending.clear();
      if (eq != std::string::npos) c.Inputs.emplace_back(ValueKeyFor(c.Name), plat::Variant(v.substr(eq + 1)));
      o.Cmds.push_back(std::move(c));
    } else if (a == "--in" || a == "--load") {
      if (!next(v)) return false;
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        err = a + " needs KEY=VALUE";
        return false;
      }
      (a == "--in" ? pending : o.LoadInputs).emplace_back(v.substr(0, eq), plat::Variant(v.substr(eq + 1)));
    } else if (a == "--interface-params") {
      o.Mode = host::ParamsMode::Interface;
    } else if (a == "--pump-ms") {
      if (!next(v)) return false;
      char* end = nullptr;
      const unsigned long ms = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end || ms > 600000) {
        err = "--pump-ms needs a number of milliseconds up to 600000";
        return false;
      }
      o.PumpMs = static_cast<uint32_t>(ms);
    } else if (a == "--language") {
      if (!next(o.Language)) return false;
    } else if (!a.empty() && a[0] == '-') {
      err = "unknown option " + a;
      return false;
    } else if (o.Plugin.empty()) {
      o.Plugin = a;
    } else {
      err = "more than one plug-in file given";
      return false;
    }
  }
  if (o.Plugin.empty()) {
    err = "no plug-in file given";
    return false;
  }
  if (!pending.empty()) {
    err = "--in must come before the --cmd it belongs to";
    return false;
  }
  if (o.Cmds.empty()) {
    o.Cmds.push_back({"ITEMS", {}});
    o.Cmds.push_back({"GET-MODULE-PARAMETER", {{"PARAM", plat::Variant("Description")}}});
  }
  return true;
}

// Prints a text value; every line of a multi-line text is indented.
void PrintValue(const char* label, const plat::Variant& v) {
  if (v.IsEmpty()) {
    std::printf("  %s: (empty)\n", label);
    return;
  }
  if (v.IsNull()) {
    std::printf("  %s: (null)\n", label);
    return;
  }
  std::string text;
  try {
    text = v.AsString();
  } catch (const std::exception&) {
    text = "(" + plat::Variant::TypeName(v.Type()) + ")";
  }
  if (text.find_first_of("\r\n") == std::string::npos) {
    std::printf("  %s: \"%s\"\n", label, text.c_str());
    return;
  }
  std::printf("  %s:\n", label);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::printf("    %s\n", text.substr(pos, end - pos).c_str());
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
}

void PrintLog(host::PluginHost& h) {
  const auto lines = h.CollectLog();
  std::printf("log (%zu line%s):\n", lines.size(), lines.size() == 1 ? "" : "s");
  for (const auto& l : lines) std::printf("  [%d] %s\n", l.Level, l.Text.c_str());
}

void PumpFor(host::PluginHost& h, uint32_t ms) {
  const uint64_t until = plat::GetTickCount64() + ms;
  size_t n = h.Pump();
  for (uint64_t now = plat::GetTickCount64(); now < until; now = plat::GetTickCount64()) {
    plat::WaitMessage(static_cast<uint32_t>(until - now));
    n += h.Pump();
  }
  std::printf("pumped %zu message%s in %u ms\n", n, n == 1 ? "" : "s", ms);
}

int Run(const Options& o) {
  host::PluginHost h(o.Plugin);
  const int32_t created = h.CreateInstance();
  if (created != 0) {
    std::fprintf(stderr, "plugin-host: CreatePluginInstance failed (%d)\n", created);
    return 3;
  }
  std::printf("plug-in: %s\ninstance: 0x%08X (params as %s)\n", o.Plugin.c_str(), h.Instance(),
              host::ModeName(o.Mode));
  if (auto mi = h.GetModuleInfo()) {
    std::printf("module information:\n  name: \"%s\"\n  capabilities: 0x%08X\n  interface version: %u.%u\n"
                "  module version: %.1f\n  info flag: %u\n",
                mi->Name.c_str(), mi->Capabilities, mi->InterfaceVersion & 0xFFFF, mi->InterfaceVersion >> 16,
                static_cast<double>(mi->ModuleVersion), mi->InfoFlag);
    PrintValue("commands", plat::Variant(mi->Commands));
  } else {
    std::printf("module information: not available\n");
  }
  std::printf("LOAD -> %d\n", h.Load(o.Mode, o.Language, o.LoadInputs).Code);
  for (const auto& c : o.Cmds) {
    const host::CommandOutcome r = h.Command(c.Name, c.Inputs, o.Mode);
    std::printf("%s -> %d\n", c.Name.c_str(), r.Code);
    PrintValue("RESULT", r.Result);
  }
  PumpFor(h, o.PumpMs);
  PrintLog(h);
  std::printf("UNLOAD -> %d\n", h.Command("UNLOAD", {}, o.Mode).Code);
  PrintLog(h);
  std::printf("FreePluginInstance -> %d\n", h.FreeInstance());
  std::printf("unload notice -> %d\n", h.SendUnloadNotice());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(host::HelpText(), stdout);
      return 0;
    }
  if (host::IsRunForm(args)) {
    try {
      return RunMeters(args);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error host: %s\n", e.what());
      return 2;
    }
  }
  Options o;
  std::string err;
  if (!ParseArgs(argc, argv, o, err)) return Usage(err.c_str());
  try {
    return Run(o);
  } catch (const host::HostError& e) {
    std::fprintf(stderr, "plugin-host: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plugin-host: %s\n", e.what());
    return 2;
  }
}
