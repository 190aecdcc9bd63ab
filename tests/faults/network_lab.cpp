/*
 * Builds a disposable network of Linux namespaces. A hub namespace holds a bridge br0, and each
 * host K gets a namespace whose eth0, at address_of(K)/24, is the far end of a veth vK enslaved to
 * that bridge. cut and restore toggle vK on the hub side; degrade puts netem on a host's eth0;
 * enter moves the calling thread into a host; inside builds `ip netns exec` argv. SmallFileSystem
 * mounts a size-limited tmpfs and fills it. Both types clean up in their destructors, and their
 * move constructors empty the source so only one object does.
 */
#include "network_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "process.h"

namespace corvane_tests {

namespace {

// Combined with the pid, this makes namespace names unique across labs in one process and across
// concurrent test processes.
std::atomic<int> next_lab{1};

// Runs `ip` with `argv`; the error is what it said.
std::expected<void, std::string> ip(const std::vector<std::string>& argv) {
  const Outcome outcome = run_binary(NetworkLab::ip_binary(), argv);
  if (outcome.status == 0) return {};
  std::string command = "ip";
  for (const std::string& a : argv) command += " " + a;
  // The error carries the whole command line and what ip wrote to stderr.
  return std::unexpected(command + ": " + outcome.err);
}

}  // namespace

const std::string& NetworkLab::ip_binary() {
  // Searched once per process. The result is empty when no candidate is executable, and create
  // reports that case.
  static const std::string found = [] {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return found;
}

std::expected<NetworkLab, std::string> NetworkLab::create(int hosts) {
  if (ip_binary().empty()) return std::unexpected("no `ip` program (iproute2) on this machine");
  if (::geteuid() != 0) return std::unexpected("network namespaces need root");
  NetworkLab lab;
  const std::string prefix =
      "corvane-lab-" + std::to_string(::getpid()) + "-" + std::to_string(next_lab++);
  lab.hub_ = prefix + "-hub";
  if (auto made = ip({"netns", "add", lab.hub_}); !made) {
    // Cleared so that remove, run when `lab` is destroyed on this return, does not delete a
    // namespace this lab never made.
    lab.hub_.clear();
    return std::unexpected("cannot create a network namespace: " + made.error());
  }
  const std::vector<std::vector<std::string>> hub_setup = {
      {"link", "set", "lo", "up"},
      {"link", "add", "br0", "type", "bridge"},
      {"link", "set", "br0", "up"},
  };
  for (const auto& step : hub_setup) {
    if (!lab.run_in_hub(step)) return std::unexpected("cannot build the lab's bridge");
  }
  for (int host = 1; host <= hosts; ++host) {
    const std::string ns = prefix + "-h" + std::to_string(host);
    if (auto made = ip({"netns", "add", ns}); !made) return std::unexpected(made.error());
    // Recorded right after each add, so an early return still lets the destructor delete every
    // namespace made so far.
    lab.hosts_.push_back(ns);
    // cut and restore rely on this vK naming. The peer end is created straight inside the host's
    // namespace as eth0.
    const std::string veth = "v" + std::to_string(host);
    const std::vector<std::vector<std::string>> steps = {
        {"-n", ns, "link", "set", "lo", "up"},
        {"-n", lab.hub_, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns},
        {"-n", lab.hub_, "link", "set", veth, "master", "br0"},
        {"-n", lab.hub_, "link", "set", veth, "up"},
        {"-n", ns, "addr", "add", address_of(host) + "/24", "dev", "eth0"},
        {"-n", ns, "link", "set", "eth0", "up"},
    };
    for (const auto& step : steps) {
      if (auto done = ip(step); !done) return std::unexpected(done.error());
    }
  }
  // Probe netem once on the first host: a kernel without it says so here.
  const Outcome probe =
      run_binary(ip_binary(), {"netns", "exec", lab.hosts_.front(), "tc", "qdisc", "add", "dev",
                               "eth0", "root", "netem", "delay", "1ms"});
  // A missing netem does not fail create. It is only remembered, so that degrade alone refuses.
  if (probe.status != 0) {
    lab.netem_unavailable_ = "tc netem is not available in this kernel: " + probe.err;
  } else {
    (void)run_binary(ip_binary(), {"netns", "exec", lab.hosts_.front(), "tc", "qdisc", "del", "dev",
                                   "eth0", "root"});
  }
  // The move constructor empties the source, so destroying the local removes nothing.
  return lab;
}

NetworkLab::NetworkLab(NetworkLab&& other) noexcept
    : hub_(std::exchange(other.hub_, {})),
      hosts_(std::exchange(other.hosts_, {})),
      netem_unavailable_(std::move(other.netem_unavailable_)) {}

NetworkLab::~NetworkLab() { remove(); }

// Clearing both members makes a second call, or a call on a moved-from lab, do nothing.
void NetworkLab::remove() {
  // Deleting a namespace takes its interfaces, and the veth peers with them.
  for (const std::string& ns : hosts_) (void)ip({"netns", "del", ns});
  if (!hub_.empty()) (void)ip({"netns", "del", hub_});
  hosts_.clear();
  hub_.clear();
}

bool NetworkLab::run_in_hub(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"-n", hub_};
  full.insert(full.end(), argv.begin(), argv.end());
  return ip(full).has_value();
}

bool NetworkLab::cut(int host) {
  // Only the hub-side end goes down. The host keeps its address and its daemon keeps running, but
  // no frame crosses the bridge until restore.
  return run_in_hub({"link", "set", "v" + std::to_string(host), "down"});
}

bool NetworkLab::restore(int host) {
  return run_in_hub({"link", "set", "v" + std::to_string(host), "up"});
}

bool NetworkLab::degrade(int host, std::chrono::milliseconds delay, int loss_percent) {
  if (netem_unavailable_) return false;
  const Outcome outcome = run_binary(
      ip_binary(),
      {"netns", "exec", name_of(host), "tc", "qdisc", "replace", "dev", "eth0", "root", "netem",
       "delay", std::to_string(delay.count()) + "ms", "loss", std::to_string(loss_percent) + "%"});
  return outcome.status == 0;
}

bool NetworkLab::enter(int host) const {
  // `ip netns add` keeps each namespace as a file under /run/netns. setns applies to the calling
  // thread only, and on failure the thread stays where it was.
  const std::string path = "/run/netns/" + name_of(host);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

std::vector<std::string> NetworkLab::inside(int host, const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"netns", "exec", name_of(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::expected<SmallFileSystem, std::string> SmallFileSystem::mount(const std::string& at,
                                                                   std::size_t bytes) {
  // The tmpfs caps the state directory at `bytes`, so writes there hit ENOSPC.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("corvane-small", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return std::unexpected("cannot mount a tmpfs at " + at + ": " + std::strerror(errno));
  }
  return SmallFileSystem(at);
}

SmallFileSystem::SmallFileSystem(SmallFileSystem&& other) noexcept
    : at_(std::exchange(other.at_, {})) {}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH lets the unmount succeed even while a daemon still has files open on it. A
  // moved-from object has an empty path and unmounts nothing.
  if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
}

// Appends in shrinking chunks of 64 KiB, then 4 KiB, then 1 byte, until each write size fails.
// This uses up even the space left after the large chunks. Returns the bytes written, or 0 when
// the file cannot be opened.
std::size_t SmallFileSystem::fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::size_t written = 0;
  for (std::size_t chunk : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}}) {
    const std::string bytes(chunk, 'x');
    while (true) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  ::fsync(fd);
  ::close(fd);
  return written;
}

}  // namespace corvane_tests
