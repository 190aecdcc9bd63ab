// Setting up a group: `keygen` prints one fresh pair key, and `init-group`
// turns a small description of a group (its logical manager and, for each
// replica, its identity, host, address and scopes) into one private
// directory per replica holding that replica's daemon configuration and its
// empty state and runtime directories.
//
// Every configuration is checked with the daemon's own validation before
// anything is written, and the written tree with the daemon's own start-up
// checks after, so a group this writes starts without an edit, and input the
// daemon would refuse is refused with the daemon's message.
//
// Stateless; the entry functions write only to the streams and the file
// system they are given. Safe from any thread, though two runs on one output
// directory race as any two writers of one directory do.
#ifndef CORVANE_MANAGERCTL_INIT_GROUP_H
#define CORVANE_MANAGERCTL_INIT_GROUP_H

#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json_record.h"
#include "lib/configuration.h"
#include "lib/socket_address.h"

namespace corvane_manager_resident_lab::ctl {

// One replica as the group description declares it.
struct GroupMember {
  std::string replica_id;
  std::string host_id;
  // Where the replica listens for its peers and where they reach it.
  corvane_manager_network_lab::SocketAddress address;
  std::vector<std::string> scopes;  // the scopes it alone writes in

  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

// The group description `init-group` reads.
struct GroupDescription {
  std::string logical_manager_id;
  std::vector<GroupMember> replicas;

  friend bool operator==(const GroupDescription&, const GroupDescription&) = default;
};

// The timing every written configuration carries: the example group's.
inline constexpr std::uint64_t GROUP_INTERVAL_MS = 1000;
inline constexpr std::uint64_t GROUP_MAX_BACKOFF_MS = 8000;
inline constexpr std::uint64_t GROUP_INCOMING_WORKERS = 4;

// Where each replica's files live below the output directory.
inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view STATE_DIR = "state";
inline constexpr std::string_view RUN_DIR = "run";
inline constexpr std::string_view DATABASE_FILE = "manager.sqlite3";
inline constexpr std::string_view CONTROL_SOCKET_FILE = "control.sock";

// A source of fresh pair keys (64 lowercase hexadecimal digits).
using KeySource = std::function<std::expected<std::string, std::string>()>;

// A fresh pair key from the daemon's own source of randomness.
[[nodiscard]] std::expected<std::string, std::string> fresh_pair_key();

// Reads the description strictly: every member exactly once, no others; the
// error is the reader's message naming the member, line and column.
[[nodiscard]] std::expected<GroupDescription, std::string> read_group_description(
    std::string_view text);

// The configuration of every replica, in declaration order, rooted at the
// absolute directory `root`: `<root>/<replica_id>/...`. Each pair of
// replicas gets its own key from `keys`, the same on both sides. Each is
// checked as the daemon checks a configuration before it reads the file
// system; the first refusal is returned as "<replica_id>: <daemon's text>".
[[nodiscard]] std::expected<std::vector<Configuration>, std::string> group_configurations(
    const GroupDescription& group, const std::string& root, std::uint32_t writer_uid,
    const KeySource& keys);

// `corvane-managerctl keygen`; `args` follow the command. Returns the exit
// status: 0 done, 1 failed, 2 usage.
int run_keygen(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

// `corvane-managerctl init-group --input FILE --out DIR [--writer-uid UID]`.
// Same exit statuses as run_keygen.
int run_init_group(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace corvane_manager_resident_lab::ctl

namespace corvane_manager_ha_lab::json {

template <>
struct Record<corvane_manager_resident_lab::ctl::GroupMember> {
  using M = corvane_manager_resident_lab::ctl::GroupMember;
  static constexpr std::string_view name = "GroupMember";
  static constexpr auto fields =
      std::tuple{field("replica_id", &M::replica_id), field("host_id", &M::host_id),
                 field("address", &M::address), field("scopes", &M::scopes)};
};

template <>
struct Record<corvane_manager_resident_lab::ctl::GroupDescription> {
  using G = corvane_manager_resident_lab::ctl::GroupDescription;
  static constexpr std::string_view name = "GroupDescription";
  static constexpr auto fields = std::tuple{field("logical_manager_id", &G::logical_manager_id),
                                            field("replicas", &G::replicas)};
};

}  // namespace corvane_manager_ha_lab::json

#endif
