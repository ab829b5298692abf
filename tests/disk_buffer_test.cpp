#include "arguments/disk_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/fd.hpp"
#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

// A data file in a temporary directory, watched so that a test can count how often the file
// was written: every append is one open and one close after writing. Opens are watched too
// because inotify merges identical events that follow each other unread.
class DiskBufferFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir.path() / "data";
  Fd watch{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};

  DiskBufferWriter make_writer() {
    auto writer = DiskBuffer{path.string()}.write();
    if (!writer) throw std::runtime_error("DiskBuffer::write failed");
    if (::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN | IN_CLOSE_WRITE) < 0) {
      throw std::runtime_error("inotify_add_watch failed");
    }
    return std::move(*writer);
  }

  // Appends seen since the last call.
  int appends() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    while (true) {
      ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
      if (n <= 0) return count;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_CLOSE_WRITE) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::uintmax_t size() { return fs::file_size(path); }
};

TEST_F(DiskBufferFile, FillingTheBufferExactlyTouchesTheFileOnlyOnFlush) {
  DiskBufferWriter writer = make_writer();
  ASSERT_TRUE(writer.write(std::string(8190, 'a')));
  ASSERT_TRUE(writer.write("bc"));
  EXPECT_EQ(appends(), 0);
  EXPECT_EQ(size(), 0u);
  auto flushed = writer.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, 8192u);
  EXPECT_EQ(appends(), 1);
  EXPECT_EQ(read_file(path), std::string(8190, 'a') + "bc");
}

TEST_F(DiskBufferFile, AChunkThatDoesNotFitAppendsWhatWasBufferedFirst) {
  DiskBufferWriter writer = make_writer();
  ASSERT_TRUE(writer.write(std::string(8190, 'a')));
  ASSERT_TRUE(writer.write("xyz"));
  EXPECT_EQ(appends(), 1);
  EXPECT_EQ(read_file(path), std::string(8190, 'a'));
  auto flushed = writer.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, 3u);
  EXPECT_EQ(appends(), 1);
  EXPECT_EQ(read_file(path), std::string(8190, 'a') + "xyz");
}

TEST_F(DiskBufferFile, AByteIntoAFullBufferAppendsAllOfItAndKeepsTheByte) {
  DiskBufferWriter writer = make_writer();
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(writer.write_byte(static_cast<char>('a' + i % 26)));
  EXPECT_EQ(appends(), 0);
  ASSERT_TRUE(writer.write_byte('!'));
  EXPECT_EQ(appends(), 1);
  EXPECT_EQ(size(), 8192u);
  auto flushed = writer.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, 1u);
  std::string content = read_file(path);
  ASSERT_EQ(content.size(), 8193u);
  EXPECT_EQ(content.substr(8190), "ab!");  // 8190 % 26 == 0
}

TEST_F(DiskBufferFile, AChunkLargerThanTheBufferGoesStraightThrough) {
  DiskBufferWriter writer = make_writer();
  std::string head(100, 'h');
  std::string big(10000, 'B');
  big[9999] = 'E';
  ASSERT_TRUE(writer.write(head));
  ASSERT_TRUE(writer.write(big));
  EXPECT_EQ(appends(), 2);  // the 100 buffered bytes, then the chunk
  EXPECT_EQ(read_file(path), head + big);
  auto flushed = writer.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, 0u);  // the buffer was left empty
  EXPECT_EQ(appends(), 0);
  EXPECT_EQ(read_file(path), head + big);
}

TEST_F(DiskBufferFile, EmptyWritesAndFlushOfAnEmptyWriterNeverOpenTheFile) {
  DiskBufferWriter writer = make_writer();
  ASSERT_TRUE(writer.write(""));
  fs::remove(path);
  auto flushed = writer.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, 0u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(DiskBufferFile, AnAppendToARemovedFileFailsAndKeepsTheBufferedBytes) {
  DiskBufferWriter writer = make_writer();
  ASSERT_TRUE(writer.write(std::string(100, 'k')));
  fs::remove(path);

  auto failed = writer.write(std::string(8100, 'n'));  // needs room: appends the 100 first
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SysError::from_errno(ENOENT));
  EXPECT_FALSE(fs::exists(path)) << "an append must not create the file";
  auto flush_failed = writer.flush();
  ASSERT_FALSE(flush_failed);
  EXPECT_EQ(flush_failed.error(), SysError::from_errno(ENOENT));
  EXPECT_FALSE(fs::exists(path));

  // Once the file is back the kept bytes reach it; the refused chunk never does.
  write_file(path, "");
  auto flushed = writer.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, 100u);
  EXPECT_EQ(read_file(path), std::string(100, 'k'));
}

TEST_F(DiskBufferFile, AByteRefusedByAFailedAppendIsNotTaken) {
  DiskBufferWriter writer = make_writer();
  ASSERT_TRUE(writer.write(std::string(8192, 'f')));
  fs::remove(path);
  auto failed = writer.write_byte('x');
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SysError::from_errno(ENOENT));
  write_file(path, "");
  ASSERT_TRUE(writer.write_byte('y'));  // the retry appends the same 8192 bytes
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(read_file(path), std::string(8192, 'f') + "y");
}

TEST_F(DiskBufferFile, AnExistingFileKeepsItsContentAndAppendsGoAfterIt) {
  write_file(path, "earlier\n");
  DiskBufferWriter writer = make_writer();
  EXPECT_EQ(read_file(path), "earlier\n");
  ASSERT_TRUE(writer.write("later"));
  ASSERT_TRUE(writer.write_byte('\n'));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(read_file(path), "earlier\nlater\n");
}

TEST_F(DiskBufferFile, ANewFileHasMode0666LessTheUmask) {
  mode_t old_mask = ::umask(027);
  auto writer = DiskBuffer{path.string()}.write();
  ::umask(old_mask);
  ASSERT_TRUE(writer);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_size, 0);
}

TEST(DiskBufferOpen, APathThatCannotBeOpenedIsReportedBeforeAnythingIsBuffered) {
  TempDir dir;
  auto writer = DiskBuffer{(dir.path() / "missing" / "data").string()}.write();
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), SysError::from_errno(ENOENT));
}

}  // namespace
}  // namespace fanrun::test
