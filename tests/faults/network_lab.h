// A network of test hosts on one machine: one network namespace per host,
// each with one interface on a private test subnet (10.77.0.0/24) that
// exists only inside these namespaces, joined by a bridge in a namespace of
// its own. A host's link can be cut and restored, and delayed or made lossy
// where the kernel offers netem. Everything is removed when the lab goes.
//
// Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN); `create` says why it
// cannot build a lab instead of failing, so callers can skip. One lab per
// test; not shared between threads.
#ifndef CORVANE_TESTS_FAULTS_NETWORK_LAB_H
#define CORVANE_TESTS_FAULTS_NETWORK_LAB_H

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvane_tests {

class NetworkLab {
 public:
  // Hosts 1..`hosts`, at 10.77.0.1 .. 10.77.0.<hosts>. The error is the
  // reason no lab could be built here.
  [[nodiscard]] static std::expected<NetworkLab, std::string> create(int hosts);

  NetworkLab(NetworkLab&& other) noexcept;
  NetworkLab& operator=(NetworkLab&&) = delete;
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;
  ~NetworkLab();

  // The namespace of host `host` (for `ip netns exec`).
  const std::string& name_of(int host) const {
    return hosts_.at(static_cast<std::size_t>(host - 1));
  }
  static std::string address_of(int host) { return "10.77.0." + std::to_string(host); }

  // Takes host `host`'s link down at the bridge, or brings it back.
  [[nodiscard]] bool cut(int host);
  [[nodiscard]] bool restore(int host);

  // Why delay and loss cannot be added here (no netem in this kernel), or
  // nothing when they can.
  std::optional<std::string> netem_unavailable() const { return netem_unavailable_; }
  // Every packet host `host` sends waits `delay` and is lost with `loss_percent`.
  [[nodiscard]] bool degrade(int host, std::chrono::milliseconds delay, int loss_percent);

  // Moves the calling thread into host `host`'s network: what it connects
  // from then on leaves from that host's address.
  [[nodiscard]] bool enter(int host) const;

  // The path of the `ip` program, and the command line that runs `argv`
  // inside host `host`.
  static const std::string& ip_binary();
  std::vector<std::string> inside(int host, const std::vector<std::string>& argv) const;

 private:
  NetworkLab() = default;
  [[nodiscard]] bool run_in_hub(const std::vector<std::string>& argv);
  void remove();

  std::string hub_;
  std::vector<std::string> hosts_;
  std::optional<std::string> netem_unavailable_;
};

// A small tmpfs mounted on an existing empty directory for the lab's life:
// a file system that fills up. Unmounted (lazily) when it goes.
class SmallFileSystem {
 public:
  [[nodiscard]] static std::expected<SmallFileSystem, std::string> mount(const std::string& at,
                                                                         std::size_t bytes);
  SmallFileSystem(SmallFileSystem&& other) noexcept;
  SmallFileSystem& operator=(SmallFileSystem&&) = delete;
  ~SmallFileSystem();

  // Writes a file at `path` until the file system has no space left; its size.
  static std::size_t fill(const std::string& path);

 private:
  explicit SmallFileSystem(std::string at) : at_(std::move(at)) {}
  std::string at_;
};

}  // namespace corvane_tests

#endif
