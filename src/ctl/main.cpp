// corvane-managerctl: sends requests to a replica's control socket and
// prints the daemon's answers, for operators, scripts and monitoring; and
// the commands that work on files instead of a daemon (keygen, init-group,
// report).
//
// The commands, their flags and the help texts are in ctl/command_line.h;
// what each command does, in ctl/run_command.h; the exit statuses, in
// ctl/exit_status.h; the file commands in ctl/init_group.h and ctl/report.h.
//
// Single-threaded; one connection per request.
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ctl/command_line.h"
#include "ctl/exit_status.h"
#include "ctl/init_group.h"
#include "ctl/report.h"
#include "ctl/run_command.h"

namespace ctl = corvane_manager_resident_lab::ctl;

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Commands that work on files, not on a daemon: named first, before any flag.
  if (!arguments.empty()) {
    const std::vector<std::string_view> rest(arguments.begin() + 1, arguments.end());
    if (arguments[0] == "keygen") return ctl::run_keygen(rest, std::cout, std::cerr);
    if (arguments[0] == "init-group") return ctl::run_init_group(rest, std::cout, std::cerr);
    if (arguments[0] == "report") return ctl::run_report(rest, std::cin, std::cout, std::cerr);
  }
  auto parsed = ctl::parse(arguments);
  if (!parsed) {
    std::cerr << "corvane-managerctl: " << parsed.error() << "\n\n" << ctl::usage();
    return ctl::USAGE;
  }
  if (const auto* help = std::get_if<ctl::HelpWanted>(&*parsed)) {
    std::cout << (help->command ? ctl::usage(*help->command) : ctl::usage());
    return ctl::ANSWERED;
  }
  return ctl::run_command(std::get<ctl::Invocation>(*parsed), std::cout, std::cerr);
}
