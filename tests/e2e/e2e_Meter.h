// Helpers of the end-to-end tests that read simulated meters with plugin-host: the simulator's channel,
// configuration files, the rows of one data source and their fields, the plug-in's log lines of one source.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/e2e/e2e_Child.h"

namespace e2e {

// Waits for the simulator's one READY line; its channel ("tcp:HOST:PORT" or "pty:PATH"), empty on failure.
inline std::string ChannelOf(Child& sim) {
  const bool ready = sim.WaitFor([&] { return sim.StdOut.find('\n') != std::string::npos; }, 30000);
  if (!ready || sim.StdOut.rfind("READY ", 0) != 0) return {};
  return sim.StdOut.substr(6, sim.StdOut.find('\n') - 6);
}

// A file in the temporary folder, named after this process, holding text; its path.
inline std::string TempFile(const std::string& name, const std::string& text) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("dlms_e2e_" + std::to_string(::getpid()) + "_" + name)).string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

// The lines of text, without their line ends.
inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  return lines;
}

// The JSON rows of one data source.
inline std::vector<std::string> RowsOf(const std::string& out, const std::string& source) {
  std::vector<std::string> rows;
  for (const std::string& line : LinesOf(out))
    if (line.find("\"DATA_SOURCE_NAME\":\"" + source + "\"") != std::string::npos) rows.push_back(line);
  return rows;
}

// The value of key in a JSON row as written (strings with their quotes); "<missing>" when absent.
inline std::string FieldOf(const std::string& row, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const size_t at = row.find(k);
  if (at == std::string::npos) return "<missing>";
  size_t i = at + k.size(), end = i;
  if (i < row.size() && row[i] == '"') {
    end = row.find('"', i + 1);
    return end == std::string::npos ? row.substr(i) : row.substr(i, end + 1 - i);
  }
  while (end < row.size() && row[end] != ',' && row[end] != '}') ++end;
  return row.substr(i, end - i);
}

// The plug-in's log lines of one source on plugin-host's standard error ("LEVEL ID: text").
inline std::vector<std::string> LogOf(const std::string& err, const std::string& source) {
  std::vector<std::string> lines;
  for (const std::string& line : LinesOf(err)) {
    const size_t blank = line.find(' ');
    if (blank != std::string::npos && line.compare(blank + 1, source.size() + 2, source + ": ") == 0)
      lines.push_back(line);
  }
  return lines;
}

// A data folder of its own for the plug-ins that children of this test load (object-list caches and
// invocation counters start empty and are removed afterwards).
class TDataFolder {
 public:
  explicit TDataFolder(const std::string& name)
      : FPath((std::filesystem::temp_directory_path() / ("dlms_e2e_" + std::to_string(::getpid()) + "_" + name)).string()) {
    std::filesystem::create_directories(FPath);
    ::setenv("DLMS_COMMON_APPDATA", FPath.c_str(), 1);
  }
  ~TDataFolder() {
    ::unsetenv("DLMS_COMMON_APPDATA");
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TDataFolder(const TDataFolder&) = delete;
  TDataFolder& operator=(const TDataFolder&) = delete;

 private:
  std::string FPath;
};

}  // namespace e2e
