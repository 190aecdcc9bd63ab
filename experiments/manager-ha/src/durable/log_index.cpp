/*
 * Tells whether SQLite's write-ahead log lacks commits that its index ("-shm") header records.
 * read_log_index_header forks a child running copy_header_to, which opens the index and streams at
 * most LOG_INDEX_HEADER_BYTES back over a pipe; the parent drains the pipe and then reaps the
 * child. log_lost_commits accepts a header only when both copies agree, the version, byte 12 and
 * the checksum hold, and the salts match the log. Only then does it compare the committed frame
 * count with the whole frames the log holds, returning false on any failed check.
 */
#include "durable/log_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "unique_fd.h"

namespace corvane_manager_ha_lab::durable {

namespace {

// The index header as SQLite lays it out, in the machine's own byte order:
// two identical copies of 48 bytes, then the checkpoint counters.
constexpr std::size_t COPY_BYTES = 48;
// The checksum covers bytes 0 to 39 of a copy and is stored as two words at offsets 40 and 44.
constexpr std::size_t CHECKSUMMED_BYTES = 40;
constexpr std::uint32_t INDEX_VERSION = 3007000;
constexpr std::size_t LOG_HEADER_BYTES = 32;
constexpr std::size_t FRAME_HEADER_BYTES = 24;

std::uint32_t native_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::uint16_t native_u16(std::string_view bytes, std::size_t at) {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// SQLite's checksum of the header's first 40 bytes, taken as native words.
bool checksum_holds(std::string_view copy) {
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  for (std::size_t at = 0; at < CHECKSUMMED_BYTES; at += 8) {
    // Each 8-byte step folds two native words into running sums that feed each other, five steps
    // over 40 bytes; unsigned overflow wraps modulo 2^32.
    s1 += native_u32(copy, at) + s2;
    s2 += native_u32(copy, at + 4) + s1;
  }
  return s1 == native_u32(copy, 40) && s2 == native_u32(copy, 44);
}

// The child's whole work: only calls that are safe after a fork.
[[noreturn]] void copy_header_to(const char* path, int out) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from blocking on a FIFO.
  // Anything that is not a regular file exits with status 2, which the parent turns into nullopt.
  const int in = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat status {};
  if (in < 0 || ::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) ::_exit(2);
  std::array<char, LOG_INDEX_HEADER_BYTES> buffer{};
  std::size_t have = 0;
  while (have < buffer.size()) {
    const ssize_t n = ::read(in, buffer.data() + have, buffer.size() - have);
    if (n < 0 && errno == EINTR) continue;
    // End of file stops the loop early, so a short index sends fewer bytes than the buffer holds.
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  std::size_t sent = 0;
  while (sent < have) {
    const ssize_t n = ::write(out, buffer.data() + sent, have - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);
    sent += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

}  // namespace

std::expected<std::optional<std::string>, DurableError> read_log_index_header(
    const std::filesystem::path& database_path) {
  std::filesystem::path path = database_path;
  path += "-shm";
  const std::string name = path.native();
  int ends[2];
  // O_CLOEXEC keeps both pipe ends out of any program this process later executes.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(io_error(errno));
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(io_error(errno));
  if (child == 0) copy_header_to(name.c_str(), writer.get());
  // The parent must drop its write end, or the read loop would never see end of file after the
  // child exits.
  writer.reset();
  std::string bytes;
  std::array<char, LOG_INDEX_HEADER_BYTES> buffer{};
  while (true) {
    const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(io_error(errno));
  }
  // Any nonzero exit or signal discards what was read, so a missing index and a failed write alike
  // yield nullopt.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return bytes;
}

bool log_lost_commits(std::string_view index_header, std::string_view log) {
  if (index_header.size() < LOG_INDEX_HEADER_BYTES) return false;
  const std::string_view first = index_header.substr(0, COPY_BYTES);
  // A torn header write leaves the two copies different, and such a header proves nothing.
  if (first != index_header.substr(COPY_BYTES, COPY_BYTES)) return false;
  if (native_u32(first, 0) != INDEX_VERSION || first[12] != 1 || !checksum_holds(first)) {
    return false;
  }
  const std::uint32_t committed_frames = native_u32(first, 16);
  // The count of frames already copied into the database follows both copies, at offset 96.
  const std::uint32_t copied_frames = native_u32(index_header, 2 * COPY_BYTES);
  // When every committed frame was already copied, the database holds them whatever the log has
  // lost.
  if (committed_frames <= copied_frames) return false;
  // The salts are copied byte for byte from the log's header.
  if (log.size() >= LOG_HEADER_BYTES && log.substr(16, 8) != first.substr(32, 8)) return false;
  const std::uint16_t stored_size = native_u16(first, 14);
  // The low bit stands for 65536. For example, 0x1000 gives 4096 + 0, while a stored 1 gives 0 +
  // 65536.
  const std::size_t page_size = (stored_size & 0xfe00U) + ((stored_size & 0x0001U) << 16);
  if (page_size == 0) return false;
  // A log too short for a header, or absent, with a valid index whose committed frames are not yet
  // all copied, has lost them.
  if (log.size() < LOG_HEADER_BYTES) return true;
  // Only whole frames count. With 4096-byte pages and 10 frames, a log of 32 + 10 * 4120 = 41232
  // bytes cut by 10 bytes gives 9 frames, which is fewer than 10, so commits were lost.
  const std::size_t frames = (log.size() - LOG_HEADER_BYTES) / (page_size + FRAME_HEADER_BYTES);
  return frames < committed_frames;
}

}  // namespace corvane_manager_ha_lab::durable
