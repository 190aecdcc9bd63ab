// Carries out one parsed command line of corvane-managerctl: asks the daemon,
// prints what the command prints, and says how the process exits.
//
// Single-threaded; each request uses a connection of its own.
#ifndef CORVANE_MANAGERD_CTL_RUN_COMMAND_H
#define CORVANE_MANAGERD_CTL_RUN_COMMAND_H

#include <ostream>

#include "ctl/command_line.h"
#include "ctl/exit_status.h"

namespace corvane_manager_resident_lab::ctl {

// What the command prints goes to `out`, why it failed to `err`; nothing
// reaches `out` unless it is whole.
ExitStatus run_command(const Invocation& invocation, std::ostream& out, std::ostream& err);

}  // namespace corvane_manager_resident_lab::ctl

#endif
