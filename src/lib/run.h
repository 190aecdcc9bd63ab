// The resident mode: claim the store with the lock file, bind the peer
// listener and the control socket, start the replication worker, serve the
// accept loop on the calling thread until a control shutdown, then stop and
// join every thread.
//
// Called once per process, from the main thread.
#ifndef CORVANE_MANAGERD_RUN_H
#define CORVANE_MANAGERD_RUN_H

#include <chrono>
#include <expected>
#include <string>

#include "lib/configuration.h"

namespace corvane_manager_resident_lab {

// The accept loop waits for a connection on either listener; it wakes at
// least this often to reap finished workers and see whether it must stop.
inline constexpr std::chrono::milliseconds ACCEPT_POLL_TIMEOUT{100};
// Listen backlog of the peer listener.
inline constexpr int PEER_LISTEN_BACKLOG = 128;

// Success after a control shutdown, or the one error that ended the daemon.
[[nodiscard]] std::expected<void, std::string> run(Configuration configuration);

}  // namespace corvane_manager_resident_lab

#endif
