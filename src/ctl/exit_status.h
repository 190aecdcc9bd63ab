// The exit statuses of corvane-managerctl, which scripts branch on: whether
// the daemon answered, refused, or could not be heard at all.
//
// Constants only; safe from any thread.
#ifndef CORVANE_MANAGERD_CTL_EXIT_STATUS_H
#define CORVANE_MANAGERD_CTL_EXIT_STATUS_H

namespace corvane_manager_resident_lab::ctl {

enum ExitStatus : int {
  // A whole answer that is not an error document.
  ANSWERED = 0,
  // The answer came but could not be written out (standard output closed,
  // or its disk full): what was written may be cut short, so a script must
  // not use it.
  OUTPUT_FAILED = 1,
  // The command line was refused; nothing was sent.
  USAGE = 2,
  // No whole answer: the socket could not be reached, the daemon closed
  // without answering or in the middle of an answer, or the time ran out.
  // Also an answer that is not the document the command reads.
  NO_ANSWER = 3,
  // The daemon answered with an error document, {"error":...}.
  ERROR_ANSWER = 4,
};

}  // namespace corvane_manager_resident_lab::ctl

#endif
