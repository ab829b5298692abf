// Records cut by a real short write (a file-size limit): the rest goes on from where the write
// stopped, no byte twice, but only into the file the record was cut in.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arguments/disk_buffer.hpp"
#include "disk_buffer_support.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

class DiskBufferCut : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir.path() / "data";

  DiskBufferWriter make_writer() {
    auto writer = DiskBuffer{path.string()}.write();
    if (!writer) throw std::runtime_error("DiskBuffer::write failed");
    return std::move(*writer);
  }

  std::uintmax_t size() { return fs::file_size(path); }
};

TEST_F(DiskBufferCut, AShortAppendKeepsOnlyTheBytesThatDidNotReachTheFile) {
  DiskBufferWriter writer = make_writer();
  FileSizeLimit limit(10000);
  if (!limit.ok()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
  ASSERT_TRUE(writer.write(std::string(8192, 'a')));
  ASSERT_TRUE(writer.write_byte('x'));  // appends the 8192 bytes, holds the x
  ASSERT_TRUE(writer.write(std::string(8191, 'b')));
  // The full buffer goes out, but only 1808 of its bytes fit below the limit.
  auto failed = writer.write_byte('y');
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SysError::from_errno(EFBIG));
  EXPECT_EQ(size(), 10000u);

  // The retry continues where the short write stopped: no byte twice, none lost.
  limit.lift();
  auto flushed = writer.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, 8192u - 1808u);
  const std::string content = read_file(path);
  EXPECT_EQ(content.size(), 8192u + 1u + 8191u);
  EXPECT_TRUE(content == std::string(8192, 'a') + "x" + std::string(8191, 'b'));
}

TEST_F(DiskBufferCut, AShortWriteCutsOneRecordAndItGoesOnFromWhereItStopped) {
  DiskBufferWriter writer = make_writer();
  FileSizeLimit limit(5050);
  if (!limit.ok()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
  // Records of 100 bytes, so the limit falls inside one; those refused are not in the file.
  std::string accepted;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%05d", i);
    const std::string line = std::string(85, 'a' + static_cast<char>(i % 26)) + "\n";
    if (write_record(writer, id, line)) {
      accepted += std::string(id) + ": input: " + line;
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(size(), 5050u);
  EXPECT_GT(refused, 0);
  limit.lift();
  ASSERT_TRUE(writer.flush());
  const std::string content = read_file(path);
  EXPECT_EQ(content[5049], accepted[5049]);
  EXPECT_NE(content[5049], '\n') << "the limit must cut a record for this test to show anything";
  EXPECT_TRUE(content == accepted) << content.size() << " bytes instead of " << accepted.size();
}

TEST_F(DiskBufferCut, ARecordLongerThanTheBufferCutByAShortWriteGoesOnBeforeLaterRecords) {
  DiskBufferWriter writer = make_writer();
  FileSizeLimit limit(10000);
  if (!limit.ok()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
  std::string line;
  for (int i = 0; i < 10000; ++i) line += std::to_string(i % 10) + "abcdefghi"[i % 9];
  line += "\n";
  auto cut = write_record(writer, "7", line);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), SysError::from_errno(EFBIG));
  EXPECT_EQ(size(), 10000u);
  // A record that fits waits behind the rest; one that needs an append while the file cannot
  // grow is refused, whole.
  const std::string later(8190, 'z');
  ASSERT_TRUE(writer.write(later));
  auto refused = writer.write("refused\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SysError::from_errno(EFBIG));
  EXPECT_EQ(size(), 10000u);

  limit.lift();
  ASSERT_TRUE(writer.write_byte('!'));
  auto flushed = writer.flush();
  ASSERT_TRUE(flushed);
  const std::string record = "7: input: " + line;
  EXPECT_EQ(*flushed, record.size() - 10000 + later.size() + 1);
  const std::string content = read_file(path);
  EXPECT_TRUE(content == record + later + "!") << content.size() << " bytes";
}

// Records of 100 bytes offered until `refusals` of them were refused; gives the bytes taken.
std::string offer_records(DiskBufferWriter& writer, int refusals) {
  std::string taken;
  for (int i = 0; refusals > 0; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%05d", i);
    const std::string line = std::string(85, static_cast<char>('a' + i % 26)) + "\n";
    if (write_record(writer, id, line)) {
      taken += std::string(id) + ": input: " + line;
    } else {
      --refusals;
    }
  }
  return taken;
}

// A short write under the limit, and where the record it stops inside ends among the bytes
// taken (the limit itself when it stops at a record's end).
struct Cut {
  const char* name;
  rlim_t limit;
  std::function<std::string(DiskBufferWriter&)> write;  // gives every byte taken
  std::size_t cut_end;
};

// What becomes of the name before the next append.
struct NameChange {
  const char* name;
  std::function<void(const fs::path&)> make;  // empty: the name keeps the file
  std::string other;                          // what a new file under the name starts with
};

TEST_F(DiskBufferCut, TheRestOfACutRecordGoesOnlyIntoTheFileItWasCutIn) {
  std::string long_record;
  for (int i = 0; i < 10000; ++i) long_record += static_cast<char>('0' + i % 10);
  long_record += "\n";
  const std::vector<Cut> cuts = {
      // The second refusal is an append that writes nothing: the cut still waits.
      {"inside a buffered record", 5050, [](DiskBufferWriter& w) { return offer_records(w, 2); },
       5100},
      {"at the end of a buffered record", 5000,
       [](DiskBufferWriter& w) { return offer_records(w, 2); }, 5000},
      {"inside a record longer than the buffer", 10000,
       [&](DiskBufferWriter& w) {
         EXPECT_FALSE(w.write(long_record));
         return long_record + offer_records(w, 1);
       },
       long_record.size()},
  };
  const std::vector<NameChange> changes = {
      {"the name keeps the file", {}, ""},
      {"the file removed, so the append makes it again", [](const fs::path& p) { fs::remove(p); },
       ""},
      {"another run's new file under the name",
       [](const fs::path& p) {
         fs::remove(p);
         write_file(p, "other\n");
       },
       "other\n"},
  };
  const std::string later = "later: input: line\n";
  for (const Cut& cut : cuts) {
    for (const NameChange& change : changes) {
      SCOPED_TRACE(std::string(cut.name) + ", " + change.name);
      TempDir here;
      path = here.path() / "data";
      const fs::path cut_file = here.path() / "cut";
      DiskBufferWriter writer = make_writer();
      std::string taken;
      {
        FileSizeLimit limit(cut.limit);
        if (!limit.ok()) GTEST_SKIP() << "the file-size limit cannot be lowered here";
        taken = cut.write(writer);
      }
      ASSERT_EQ(size(), cut.limit);
      fs::create_hard_link(path, cut_file);
      if (change.make) change.make(path);
      ASSERT_TRUE(writer.write(later));
      auto flushed = writer.flush();
      ASSERT_TRUE(flushed) << error_text(flushed.error());

      if (!change.make) {
        EXPECT_TRUE(same_text(read_file(path), taken + later));
        continue;
      }
      EXPECT_TRUE(same_text(read_file(cut_file), taken.substr(0, cut.limit)));
      EXPECT_TRUE(same_text(read_file(path), change.other + taken.substr(cut.cut_end) + later));
    }
  }
}

}  // namespace
}  // namespace fanrun::test
