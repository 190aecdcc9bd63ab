// What the write-ahead log's index ("-shm") says about the log, read so that
// a log cut short is told apart from a log that simply holds fewer commits.
//
// The index is SQLite's shared memory: every connection of every process
// that has the store open maps it and holds POSIX locks on it, and a
// process loses all its locks on a file when it closes any descriptor of
// it. So the index is never opened by this process: a child process reads
// its header and hands the bytes over a pipe.
//
// Plain functions; safe from any thread.
#ifndef CORVANE_MANAGER_HA_DURABLE_LOG_INDEX_H
#define CORVANE_MANAGER_HA_DURABLE_LOG_INDEX_H

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "durable/error.h"

namespace corvane_manager_ha_lab::durable {

// The bytes of the index header and its checkpoint counters.
inline constexpr std::size_t LOG_INDEX_HEADER_BYTES = 100;

// The first LOG_INDEX_HEADER_BYTES of "<database>-shm" (fewer when the file
// is shorter), read by a child process; nothing when there is no regular
// file there.
[[nodiscard]] std::expected<std::optional<std::string>, DurableError> read_log_index_header(
    const std::filesystem::path& database_path);

// Whether `log` (the "-wal" file's bytes, empty when there is none) lacks
// commits that the index header says were made and not yet copied into the
// database: the index is whole (both copies agree, its checksum holds),
// describes this log (the same salts, or a log too short to have a header)
// and counts more frames than the log holds. An index that is missing,
// partial, torn or of another log proves nothing: false.
bool log_lost_commits(std::string_view index_header, std::string_view log);

}  // namespace corvane_manager_ha_lab::durable

#endif
