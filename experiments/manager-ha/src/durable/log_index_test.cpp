// The log's index against the log: a log cut short is told apart from one
// that holds fewer commits, and an index that is torn, of another log or
// already copied into the database proves nothing. The index is read by a
// child process, so the reader keeps this process's locks.
#include "durable/log_index.h"

#include <gtest/gtest.h>

#include <cstring>

#include "durable/read_only_snapshot.h"
#include "durable/test_support.h"

namespace corvane_manager_ha_lab::durable {
namespace {

using testing_support::RawDb;
using testing_support::read_file;
using testing_support::TempDir;

// A store in write-ahead-log mode with ten commits in its log and none
// copied into the database, held open (as a daemon killed at that moment
// leaves it: log and index on disk).
class LogIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_.must("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v TEXT);");
    for (int i = 0; i < 10; ++i) writer_.must("INSERT INTO t VALUES (hex(randomblob(100)))");
    auto header = read_log_index_header(path_);
    ASSERT_TRUE(header.has_value()) << header.error().text();
    ASSERT_TRUE(header->has_value());
    header_ = **header;
    log_ = read_file(log_path());
  }

  std::filesystem::path log_path() const { return path_.string() + "-wal"; }

  TempDir dir_;
  const std::filesystem::path path_ = dir_ / "store.sqlite";
  RawDb writer_{path_};
  std::string header_;
  std::string log_;
};

TEST_F(LogIndexTest, ALogCutShortLacksCommitsAndAWholeOneDoesNot) {
  ASSERT_EQ(header_.size(), LOG_INDEX_HEADER_BYTES);
  const std::size_t frame = 4096 + 24;
  const struct {
    const char* name;
    std::string log;
    bool lost;
  } cases[] = {
      {"whole", log_, false},
      {"grown by a partial frame", log_ + std::string(100, 'x'), false},
      {"one frame short", log_.substr(0, log_.size() - frame), true},
      {"cut mid-frame", log_.substr(0, log_.size() - 10), true},
      {"header only", log_.substr(0, 32), true},
      {"emptied", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_lost_commits(header_, c.log), c.lost);
  }
}

TEST_F(LogIndexTest, AnIndexThatProvesNothingFindsNothing) {
  const std::string cut = log_.substr(0, 32);
  auto flipped = [&](std::size_t at) {
    std::string bytes = header_;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  std::string other_log = cut;
  other_log[16] = static_cast<char>(other_log[16] ^ 0x01);  // another log's salt
  std::string copied = header_;
  std::memcpy(copied.data() + 96, header_.data() + 16, 4);  // every frame copied
  const struct {
    const char* name;
    std::string header;
    std::string log;
  } cases[] = {
      {"torn between its copies", flipped(20), cut},
      {"both copies wrong alike", flipped(20).substr(0, 48) + flipped(68).substr(48), cut},
      {"short", header_.substr(0, 60), cut},
      {"of another log", header_, other_log},
      {"copied into the database", copied, cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(log_lost_commits(c.header, c.log));
  }
}

TEST_F(LogIndexTest, ReadingTheIndexLeavesTheWriterWorking) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(read_log_index_header(path_).has_value());
    writer_.must("INSERT INTO t VALUES ('after')");
  }
  EXPECT_EQ(writer_.rows("SELECT count(*) FROM t"), std::vector<std::string>{"15"});
  TempDir other;
  auto absent = read_log_index_header(other / "none.sqlite");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);
}

// A capture of a store whose log was cut short is refused as corruption,
// not copied as the older state it would read as.
TEST_F(LogIndexTest, ACaptureOfACutLogIsRefusedAsCorrupt) {
  ASSERT_TRUE(ReadOnlySnapshot::capture(path_).has_value());
  std::filesystem::resize_file(log_path(), log_.size() / 2);
  auto refused = ReadOnlySnapshot::capture(path_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            DurableError::corrupt("write-ahead log lacks commits its index counts"));
}

}  // namespace
}  // namespace corvane_manager_ha_lab::durable
