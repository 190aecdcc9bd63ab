/*
 * Carries out the `keygen` and `init-group` subcommands. `run_init_group` parses its own flags and
 * then runs fixed steps. It reads the description up to MAX_DESCRIPTION_BYTES, parses it into a
 * GroupDescription, makes the output root absolute, derives one Configuration per replica with
 * pair keys drawn from a KeySource, and writes them. `write_group` creates every directory and
 * file through `Written`, checks each written replica with the daemon's own start-up checks, and
 * only then keeps the result. Without that, everything made is removed in reverse order. Exit
 * statuses are 0 written, 1 refused, 2 usage error.
 */
#include "ctl/init_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "cli/path_trust.h"
#include "lib/random_token.h"
#include "lib/startup.h"
#include "os_error.h"
#include "unique_fd.h"

namespace corvane_manager_resident_lab::ctl {

namespace {

namespace json = corvane_manager_ha_lab::json;
namespace net = corvane_manager_network_lab;
using corvane_manager_ha_lab::durable::os_error_text;
using corvane_manager_ha_lab::durable::UniqueFd;

// The largest description read: as large as a configuration file may be.
constexpr std::size_t MAX_DESCRIPTION_BYTES = MAX_CONFIGURATION_BYTES;

constexpr std::string_view KEYGEN_USAGE =
    "usage: corvane-managerctl keygen\n"
    "\n"
    "Prints one fresh pair key, 64 lowercase hexadecimal digits, the form of a\n"
    "peer's \"shared_key_hex\". Write it into both configurations of the pair.\n";

constexpr std::string_view INIT_GROUP_USAGE =
    "usage: corvane-managerctl init-group --input FILE --out DIR [--writer-uid UID]\n"
    "\n"
    "Reads a group description (JSON: \"logical_manager_id\" and \"replicas\", each\n"
    "with \"replica_id\", \"host_id\", \"address\" as a.b.c.d:port or [ipv6]:port, and\n"
    "\"scopes\") and writes DIR/<replica_id>/ for every replica: config.json (0600)\n"
    "and the empty directories state/ and run/ (0700), with a fresh key for every\n"
    "pair of replicas. DIR must be absent or empty. The observation writer is UID,\n"
    "else the caller's user. Nothing is written unless every configuration passes\n"
    "the daemon's own checks. Exits 0 when written, 1 when refused, 2 on a usage\n"
    "error.\n";

std::string text_of(std::string_view v) { return std::string(v); }

[[nodiscard]] std::expected<std::string, std::string> read_description_file(
    const std::string& path) {
  // The read asks for one byte beyond the limit, so an oversized file is caught without reading
  // all of it. With limit N, a count of N+1 is refused and a count of N is accepted.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path + ": " + os_error_text(errno));
  std::string bytes;
  bytes.resize(MAX_DESCRIPTION_BYTES + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Only `bad` counts as an error: a short read sets eof and fail, which is normal for a file
  // smaller than the buffer.
  if (in.bad()) return std::unexpected("cannot read " + path);
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > MAX_DESCRIPTION_BYTES) {
    return std::unexpected(path + " exceeds " + std::to_string(MAX_DESCRIPTION_BYTES) + " bytes");
  }
  return bytes;
}

// Parsing into a 32-bit unsigned integer refuses signs, spaces, trailing characters and values
// above 4294967295. "-1", "+5" and "7x" all give nothing.
[[nodiscard]] std::optional<std::uint32_t> parse_uid(std::string_view text) {
  std::uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

// The output directory as an absolute path, without trailing separators.
[[nodiscard]] std::expected<std::string, std::string> absolute_root(std::string root) {
  // A relative root is joined to the working directory. At "/" no separator is added, so "out"
  // becomes "/out", not "//out".
  if (root.empty()) return std::unexpected(std::string("--out needs a directory"));
  if (!root.starts_with('/')) {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
      return std::unexpected("getcwd: " + os_error_text(errno));
    }
    root = std::string(buffer) + (std::string_view(buffer) == "/" ? "" : "/") + root;
  }
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  // The finished path must pass `cli::lexical`, the same check applied below to every replica's
  // paths.
  if (auto ok = cli::lexical(root); !ok) return std::unexpected(root + ": " + ok.error());
  return root;
}

struct ReplicaPaths {
  std::string home, config, state, run;
};

// For root "/g" and replica "r1", home is "/g/r1", and the other three are CONFIG_FILE, STATE_DIR
// and RUN_DIR joined under it.
ReplicaPaths paths_of(const std::string& root, const std::string& replica_id) {
  const std::string home = root + "/" + replica_id;
  return {home, home + "/" + text_of(CONFIG_FILE), home + "/" + text_of(STATE_DIR),
          home + "/" + text_of(RUN_DIR)};
}

// What the description must satisfy that no single configuration shows:
// the daemon checks each file alone, and one address for two replicas
// would have them take each other's pushes.
[[nodiscard]] std::expected<void, std::string> check_addresses(const GroupDescription& group) {
  // Addresses are compared by their text form, and the first repeat found is reported.
  std::set<std::string> seen;
  for (const GroupMember& member : group.replicas) {
    if (!seen.insert(member.address.text()).second) {
      return std::unexpected("two replicas share the address " + member.address.text());
    }
  }
  return {};
}

// The files written so far, removed again in reverse order when a later
// step fails, so that a refused run leaves nothing behind.
class Written {
 public:
  Written() = default;
  // Copies are refused, since two copies would each remove the same paths.
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;
  // Walking backwards removes each file before its directory and each child directory before its
  // parent.
  ~Written() {
    if (kept_) return;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      if (it->second) {
        ::rmdir(it->first.c_str());
      } else {
        ::unlink(it->first.c_str());
      }
    }
  }

  [[nodiscard]] std::expected<void, std::string> directory(const std::string& path) {
    // A path is recorded only after mkdir succeeds, so a directory that was already there is never
    // removed. It is recorded before chmod, so a failed chmod still rolls it back.
    if (::mkdir(path.c_str(), 0700) != 0) return failure("mkdir", path);
    paths_.emplace_back(path, true);
    // The umask may have taken bits away; never added any, so 0700 holds.
    if (::chmod(path.c_str(), 0700) != 0) return failure("chmod", path);
    return {};
  }

  [[nodiscard]] std::expected<void, std::string> file(const std::string& path,
                                                      std::string_view bytes) {
    const UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return failure("open", path);
    paths_.emplace_back(path, false);
    if (::fchmod(fd.get(), 0600) != 0) return failure("chmod", path);
    // Short writes resume where they stopped and EINTR retries. A write of zero bytes is treated
    // as failure, so the loop cannot spin.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failure("write", path);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The bytes are flushed to storage before the file counts as written.
    if (::fsync(fd.get()) != 0) return failure("fsync", path);
    return {};
  }

  // Call only after every check has passed; otherwise the destructor removes everything recorded.
  void keep() { kept_ = true; }

 private:
  // Reads errno, so it must be called right after the failing system call.
  static std::unexpected<std::string> failure(std::string_view step, const std::string& path) {
    return std::unexpected(std::string(step) + " " + path + ": " + os_error_text(errno));
  }

  std::vector<std::pair<std::string, bool>> paths_;  // path, is a directory
  bool kept_ = false;
};

// The output directory may be absent, when its parent must exist, or an
// empty directory; either way the chain above it must be one the daemon
// trusts, or the daemon would refuse every path below it.
[[nodiscard]] std::expected<bool, std::string> check_root(const std::string& root) {
  // lstat does not follow a symbolic link, so a link at the root is not a directory and is
  // refused.
  struct stat status {};
  if (::lstat(root.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) return std::unexpected(root + " is not a directory");
    std::error_code ec;
    // A directory that cannot be listed counts as not empty.
    if (!std::filesystem::is_empty(root, ec) || ec) {
      return std::unexpected(root + " is not empty");
    }
    if (auto ok = cli::ancestors(root); !ok) return std::unexpected(root + ": " + ok.error());
    // True means the root exists and is used as it is; false means the caller must create it.
    return true;
  }
  // Any lstat failure other than absence is a refusal.
  if (errno != ENOENT) return std::unexpected(root + ": " + os_error_text(errno));
  auto parent = cli::parent_directory(root);
  if (!parent) return std::unexpected(root + ": " + parent.error());
  // When the parent is "/", the ancestor check is skipped.
  if (*parent != "/") {
    if (auto ok = cli::ancestors(*parent); !ok) {
      return std::unexpected(*parent + ": " + ok.error());
    }
  }
  return false;
}

// The daemon's own start-up checks on one written replica, in the order of
// its `--validate-config`, short of the network mode, which belongs to the
// environment the daemon will run in and not to the files.
[[nodiscard]] std::expected<void, std::string> check_written(const ReplicaPaths& paths) {
  // Each step's own error is returned unchanged, so the message is the daemon's.
  if (auto ok = cli::trusted_file(paths.config, false); !ok) return ok;
  auto bytes = read_configuration_bytes(paths.config);
  if (!bytes) return std::unexpected(bytes.error());
  auto configuration = Configuration::read(*bytes);
  if (!configuration) return std::unexpected(configuration.error());
  // The declared paths come from the file as read back, so the paths checked are the ones written.
  const cli::DeclaredPaths declared{configuration->network.database_path,
                                    configuration->control_socket};
  if (auto ok = cli::validate_paths(declared, paths.state, paths.run); !ok) return ok;
  return Configuration::validate(*configuration);
}

[[nodiscard]] std::expected<std::vector<std::string>, std::string> write_group(
    const std::string& root, const std::vector<Configuration>& configurations) {
  // The root is checked before anything is created.
  auto exists = check_root(root);
  if (!exists) return std::unexpected(exists.error());
  Written written;
  if (!*exists) {
    // The root is created and recorded only when absent, so a rollback removes it as well, while a
    // root that already existed stays.
    if (auto ok = written.directory(root); !ok) return std::unexpected(ok.error());
  }
  std::vector<std::string> files;
  for (const Configuration& configuration : configurations) {
    const ReplicaPaths paths = paths_of(root, configuration.network.replica_id);
    // Home is made first because state and run lie inside it.
    for (const std::string* directory : {&paths.home, &paths.state, &paths.run}) {
      if (auto ok = written.directory(*directory); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = written.file(paths.config, json::to_json(configuration) + "\n"); !ok) {
      return std::unexpected(ok.error());
    }
    files.push_back(paths.config);
  }
  // Checking starts only after every replica is written. A refusal returns here, and `written`'s
  // destructor then removes every replica's files, plus the root if it was made here.
  for (const Configuration& configuration : configurations) {
    const std::string& id = configuration.network.replica_id;
    if (auto ok = check_written(paths_of(root, id)); !ok) {
      return std::unexpected("the daemon would refuse " + id + "'s files: " + ok.error());
    }
  }
  // Reached only when every replica passed.
  written.keep();
  return files;
}

}  // namespace

std::expected<std::string, std::string> fresh_pair_key() { return random_token(); }

std::expected<GroupDescription, std::string> read_group_description(std::string_view text) {
  auto parsed = json::from_json<GroupDescription>(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

std::expected<std::vector<Configuration>, std::string> group_configurations(
    const GroupDescription& group, const std::string& root, std::uint32_t writer_uid,
    const KeySource& keys) {
  if (auto ok = check_addresses(group); !ok) return std::unexpected(ok.error());
  // One manager declaration, copied into every configuration, lists the replicas and their grants
  // in description order, with one grant per scope per replica.
  corvane_manager_ha_lab::durable::Configuration manager{group.logical_manager_id, {}, {}};
  for (const GroupMember& member : group.replicas) {
    manager.replicas.push_back({member.replica_id, member.host_id});
    for (const std::string& scope : member.scopes) {
      manager.grants.push_back({scope, member.replica_id});
    }
  }

  // One key per pair, indexed by the pair's positions (lower first); never
  // the same key for two pairs.
  std::map<std::pair<std::size_t, std::size_t>, std::string> pair_keys;
  // `drawn` holds every key handed out, and a repeat is drawn again. Every pair thus gets its own
  // key: three replicas give the pairs (0,1), (0,2) and (1,2), so three distinct keys. A KeySource
  // error stops at once.
  std::set<std::string> drawn;
  const std::size_t count = group.replicas.size();
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = i + 1; j < count; ++j) {
      std::expected<std::string, std::string> key;
      do {
        key = keys();
        if (!key) return std::unexpected(key.error());
      } while (!drawn.insert(*key).second);
      pair_keys[{i, j}] = *key;
    }
  }

  // Without replicas there is no configuration to check: the declaration's
  // own check names what is missing.
  if (count == 0) {
    // The topology check is run only to obtain its error text for an empty group.
    if (auto topology = manager.topology(); !topology) return std::unexpected(topology.error());
  }
  std::vector<Configuration> configurations;
  for (std::size_t i = 0; i < count; ++i) {
    const GroupMember& self = group.replicas[i];
    const ReplicaPaths paths = paths_of(root, self.replica_id);
    Configuration configuration;
    configuration.network.replica_id = self.replica_id;
    configuration.network.database_path = paths.state + "/" + text_of(DATABASE_FILE);
    configuration.network.manager = manager;
    configuration.network.bind = self.address;
    for (std::size_t j = 0; j < count; ++j) {
      if (j == i) continue;
      const GroupMember& peer = group.replicas[j];
      // Keys are looked up by the ordered pair, so both sides find the same key: replica 2 looking
      // at 0 and replica 0 looking at 2 both use {0,2}.
      configuration.network.peers.push_back(
          net::Peer{peer.replica_id, peer.address, pair_keys[{std::min(i, j), std::max(i, j)}]});
    }
    configuration.control_socket = paths.run + "/" + text_of(CONTROL_SOCKET_FILE);
    configuration.observation_writer_uid = writer_uid;
    // Timing and worker counts are fixed values shared by every replica of a group.
    configuration.interval_ms = GROUP_INTERVAL_MS;
    configuration.max_backoff_ms = GROUP_MAX_BACKOFF_MS;
    configuration.incoming_workers = GROUP_INCOMING_WORKERS;
    configuration.keepalive_ms = DEFAULT_KEEPALIVE_MS;

    const std::string& id = self.replica_id;
    // Settings are checked first, then each path the replica will use.
    if (auto ok = Configuration::validate_settings(configuration); !ok) {
      return std::unexpected(id + ": " + ok.error());
    }
    // The identity names a directory: it must make a path the daemon
    // accepts ("." and ".." are identities, but not path segments).
    for (const std::string& path :
         {paths.config, configuration.network.database_path, configuration.control_socket}) {
      if (auto ok = cli::lexical(path); !ok) return std::unexpected(id + ": " + ok.error());
    }
    configurations.push_back(std::move(configuration));
  }
  return configurations;
}

// A lone "--help" or "-h" prints the usage to `out` and exits 0. Any other argument prints the
// fault and the usage to `err` and exits 2. A failed key draw exits 1.
int run_keygen(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    const bool help = args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
    (help ? out : err) << (help ? "" : "corvane-managerctl: keygen takes no arguments\n\n")
                       << KEYGEN_USAGE;
    return help ? 0 : 2;
  }
  auto key = fresh_pair_key();
  if (!key) {
    err << "corvane-managerctl: " << key.error() << '\n';
    return 1;
  }
  // The flush makes sure the key is written before the status is returned.
  out << *key << '\n' << std::flush;
  return 0;
}

int run_init_group(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  auto usage = [&](const std::string& problem) {
    err << "corvane-managerctl: " << problem << "\n\n" << INIT_GROUP_USAGE;
    return 2;
  };
  std::map<std::string_view, std::string> values;
  // Each known flag takes the next word as its value, even one beginning with "--": "--out
  // --input" sets --out to "--input". Help returns 0 when it is reached, but a fault met earlier
  // in the list returns 2 first.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      out << INIT_GROUP_USAGE;
      return 0;
    }
    if (a != "--input" && a != "--out" && a != "--writer-uid") {
      return usage("init-group does not take " + json::quote(a));
    }
    if (i + 1 == args.size()) return usage(std::string(a) + " needs a value");
    if (!values.emplace(a, std::string(args[++i])).second) {
      return usage(std::string(a) + " given twice");
    }
  }
  if (!values.contains("--input")) return usage("--input required");
  if (!values.contains("--out")) return usage("--out required");
  // Without --writer-uid the observation writer is the effective user.
  std::uint32_t writer_uid = ::geteuid();
  if (const auto given = values.find("--writer-uid"); given != values.end()) {
    const auto uid = parse_uid(given->second);
    if (!uid) return usage("--writer-uid must be a user ID from 0 to 4294967295");
    writer_uid = *uid;
  }

  auto refused = [&](const std::string& why) {
    err << "corvane-managerctl: init-group refused: " << why << '\n';
    return 1;
  };
  // Both keys are present, checked above, so indexing the map adds nothing.
  auto bytes = read_description_file(values["--input"]);
  if (!bytes) return refused(bytes.error());
  auto group = read_group_description(*bytes);
  if (!group) return refused(group.error());
  auto root = absolute_root(values["--out"]);
  if (!root) return refused(root.error());
  // `fresh_pair_key` is passed as the KeySource, and `group_configurations` draws keys only
  // through that parameter.
  auto configurations = group_configurations(*group, *root, writer_uid, fresh_pair_key);
  if (!configurations) return refused(configurations.error());
  auto files = write_group(*root, *configurations);
  if (!files) return refused(files.error());
  // Each written config path is printed on its own line, in the description's replica order.
  for (const std::string& file : *files) out << file << '\n';
  out << std::flush;
  return 0;
}

}  // namespace corvane_manager_resident_lab::ctl
