// Records cut by a real short write (a file-size limit): the rest goes on from where the write
// stopped, no byte twice.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace fanrun::test
