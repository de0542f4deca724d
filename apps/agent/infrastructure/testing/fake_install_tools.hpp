#pragma once

// Stand-ins for the CUPS tools of a printer install, written as small scripts in a scratch
// folder.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ovra/infrastructure/printer/install.hpp"
#include "printer_peers.hpp"

namespace ovra::infrastructure::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fake lpstat's body for `lpstat -r -v NAME`: the scheduler's line, in the words of the C
// locale only (the install must ask for that locale to read it), then `body`.
inline std::string lpstat_says(const std::string& body) {
  return "[ \"$LC_ALL\" = C ] || { echo 'o agendador está rodando'; exit 1; }\n"
         "echo 'scheduler is running'\n" +
         body;
}
// lpstat of a scheduler without that queue.
inline std::string lpstat_no_queue() {
  return lpstat_says("echo 'lpstat: Invalid destination name in list \"x\".' >&2; exit 1");
}

// Three fake tools in a scratch folder. Each appends its arguments, one a line, and a "--" line
// to <tool>.args, then runs the case's body.
class FakeInstallTools {
 public:
  FakeInstallTools(const std::string& lpstat, const std::string& lpinfo,
                   const std::string& lpadmin) {
    write("lpstat", lpstat);
    write("lpinfo", lpinfo);
    write("lpadmin", lpadmin);
  }
  printer::InstallTools tools(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return printer::InstallTools{dir_.path() / "lpstat", dir_.path() / "lpinfo",
                                 dir_.path() / "lpadmin", limit};
  }
  // The calls of one tool, each its argument list.
  std::vector<std::vector<std::string>> calls(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(slurp(dir_.path() / (tool + ".args")));
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void write(const std::string& tool, const std::string& body) {
    const std::filesystem::path path = dir_.path() / tool;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" -- >> '"
                        << (dir_.path() / (tool + ".args")).string() << "'\n"
                        << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  TempDir dir_;
};

}  // namespace ovra::infrastructure::testing
