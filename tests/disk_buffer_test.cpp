/*
 * Checks when DiskBufferWriter holds bytes back and when it appends them, what it keeps after a
 * failed append, and which kinds of path it refuses. The fixture puts a writer on a temporary
 * path, and its tests judge the writer by the file's content and by the appends inotify saw. Many
 * sizes sit around a capacity of 8192 bytes, where one byte decides whether a write reaches the
 * disk. Failure tests keep one order: buffer, block the path, see the error, unblock, flush.
 */
#include "arguments/disk_buffer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "child_support.hpp"
#include "disk_buffer_support.hpp"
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
  // Non-blocking, so that read in appends() fails once the queue is drained instead of waiting for
  // another event.
  Fd watch{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};

  // The watch is added after write() has made the file, so that first open is not counted. It
  // follows the inode, not the name: appends to a file made again after a removal go unseen by
  // appends().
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
        // Events vary in length: len bytes of name follow the fixed part.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::uintmax_t size() { return fs::file_size(path); }

  // A directory in the file's place makes every append fail; a new, empty file ends that.
  void block() {
    // Whatever was already appended goes with the file, so the content after unblock() shows just
    // what the writer still held.
    fs::remove(path);
    fs::create_directory(path);
  }
  void unblock() {
    fs::remove(path);
    write_file(path, "");
  }
};

// 8190 + 2 = 8192 fills the buffer to its last byte, and a full buffer alone is no reason to
// append.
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

// 8190 + 3 = 8193 is one byte too many. The 8190 bytes go out and the chunk is then buffered
// whole; it is not split to fill the last two places.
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
  // With the file gone, an open that creates would bring it back, so its absence after the flush
  // shows there was none.
  fs::remove(path);
  auto flushed = writer.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, 0u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(DiskBufferFile, AnAppendToARemovedFileMakesItAgain) {
  DiskBufferWriter writer = make_writer();
  ASSERT_TRUE(writer.write(std::string(100, 'k')));
  fs::remove(path);
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test. 0666 less 027 gives the 0640 expected below.
  mode_t old_mask = ::umask(027);
  auto written = writer.write(std::string(8100, 'n'));  // needs room: appends the 100 first
  ::umask(old_mask);
  ASSERT_TRUE(written) << error_text(written.error());
  EXPECT_EQ(read_file(path), std::string(100, 'k'));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // Removed again so that the flush has to create the file too, which then holds the 8100 bytes
  // alone.
  fs::remove(path);
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(read_file(path), std::string(8100, 'n'));
}

TEST_F(DiskBufferFile, AnAppendThatFailsKeepsTheBufferedBytes) {
  DiskBufferWriter writer = make_writer();
  ASSERT_TRUE(writer.write(std::string(100, 'k')));
  block();

  auto failed = writer.write(std::string(8100, 'n'));  // needs room: appends the 100 first
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SysError::from_errno(EISDIR));
  auto flush_failed = writer.flush();
  ASSERT_FALSE(flush_failed);
  EXPECT_EQ(flush_failed.error(), SysError::from_errno(EISDIR));

  // Once the file is back the kept bytes reach it; the refused chunk never does.
  unblock();
  auto flushed = writer.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, 100u);
  EXPECT_EQ(read_file(path), std::string(100, 'k'));
}

TEST_F(DiskBufferFile, AByteRefusedByAFailedAppendIsNotTaken) {
  DiskBufferWriter writer = make_writer();
  // Exactly 8192 bytes still stay in the buffer. Had they gone straight to the file, block() would
  // have deleted them and the last check would fail.
  ASSERT_TRUE(writer.write(std::string(8192, 'f')));
  block();
  auto failed = writer.write_byte('x');
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SysError::from_errno(EISDIR));
  unblock();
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

// The pieces before the line take 2 + 2 + 5 + 2 = 11 bytes, and 8000 + 11 fits in 8192. With the
// 301-byte line the record would end at 8312; the 9001-byte line exceeds the buffer by itself. A
// writer that took piece after piece would leave "12: input: " behind the kept bytes.
TEST_F(DiskBufferFile, ARecordThatDoesNotFitWhileTheAppendFailsIsNotTakenAtAll) {
  const std::string short_line = std::string(300, 's') + "\n";
  const std::string long_line = std::string(9000, 'l') + "\n";
  for (const std::string* line : {&short_line, &long_line}) {
    SCOPED_TRACE(line->size());
    DiskBufferWriter writer = make_writer();
    const std::string kept(8000, 'k');
    ASSERT_TRUE(writer.write(kept));
    block();
    // The first pieces would still fit in the buffer; the record as a whole does not.
    auto failed = write_record(writer, "12", *line);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), SysError::from_errno(EISDIR));
    unblock();
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(read_file(path), kept);
  }
}

// What a job may put in the place of a data file. None of it is written through or waited on.
struct Replacement {
  const char* name;
  // Called when nothing has the name path; target is an existing regular file for a link to point
  // at.
  std::function<void(const fs::path& path, const fs::path& target)> make;
  SysError error;
};

// The errors are those open gives: ELOOP for a link it was told not to follow, ENXIO for a
// non-blocking, write-only open of a fifo without a reader, EISDIR for a directory opened for
// writing.
const std::vector<Replacement>& replacements() {
  static const std::vector<Replacement> cases = {
      {"symbolic link to a file",
       [](const fs::path& path, const fs::path& target) { fs::create_symlink(target, path); },
       SysError::from_errno(ELOOP)},
      {"dangling symbolic link",
       [](const fs::path& path, const fs::path& target) {
         fs::create_symlink(target.string() + "-missing", path);
       },
       SysError::from_errno(ELOOP)},
      {"fifo nobody reads",
       [](const fs::path& path, const fs::path&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       SysError::from_errno(ENXIO)},
      {"directory", [](const fs::path& path, const fs::path&) { fs::create_directory(path); },
       SysError::from_errno(EISDIR)},
  };
  return cases;
}

TEST(DiskBufferRefusal, ADataFileThatIsNotARegularFileIsRefusedWhenMadeAndWhenAppended) {
  for (const Replacement& c : replacements()) {
    // With false the replacement is there before the writer is made. With true it takes the file's
    // place behind a writer that already holds a record, so the refusal has to come from flush().
    for (bool at_append : {false, true}) {
      TempDir dir;
      fs::path path = dir.path() / "data";
      fs::path target = dir.path() / "target";
      write_file(target, "kept\n");
      std::optional<DiskBufferWriter> writer;
      if (at_append) {
        auto made = DiskBuffer{path.string()}.write();
        ASSERT_TRUE(made) << c.name;
        writer.emplace(std::move(*made));
        ASSERT_TRUE(writer->write("record\n"));
        fs::remove(path);
      }
      c.make(path, target);
      auto result = within(20, [&]() -> std::expected<void, SysError> {
        if (at_append) {
          // flush() yields a byte count and write() a writer; both become an empty success so that
          // one result type serves both cases.
          if (auto flushed = writer->flush(); !flushed) return std::unexpected(flushed.error());
          return {};
        }
        auto made = DiskBuffer{path.string()}.write();
        if (!made) return std::unexpected(made.error());
        return {};
      });
      ASSERT_FALSE(result) << c.name << " at_append=" << at_append;
      EXPECT_EQ(result.error(), c.error) << c.name << ": " << error_text(result.error());
      EXPECT_EQ(read_file(target), "kept\n") << c.name;
    }
  }
}

// A reader lets a non-blocking open succeed, so ENXIO cannot do the refusing here: it rests on the
// file's type and has a message of its own.
TEST(DiskBufferRefusal, AFifoWithAReaderIsRefusedAsNotARegularFile) {
  TempDir dir;
  fs::path path = dir.path() / "data";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Fd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto made = within(20, [&] { return DiskBuffer{path.string()}.write_emptied(); });
  ASSERT_FALSE(made);
  EXPECT_EQ(error_text(made.error()), "not a regular file");
  char byte;
  // 0 is end of file: no byte is waiting and no write end is open. Data would give 1, a write end
  // left open -1 with EAGAIN.
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "nothing may be written into the fifo";
}

TEST_F(DiskBufferFile, AnEmptiedWriterStartsFromAnEmptyFile) {
  write_file(path, "an earlier run's records\n");
  auto writer = DiskBuffer{path.string()}.write_emptied();
  ASSERT_TRUE(writer);
  // The file is emptied by write_emptied() itself, before the first write or flush.
  EXPECT_EQ(size(), 0u);
  ASSERT_TRUE(writer->write("this run\n"));
  ASSERT_TRUE(writer->flush());
  EXPECT_EQ(read_file(path), "this run\n");
}

// Creating a file does not create its parent directory, so the error comes from write() and the
// caller gets no writer to put data in.
TEST(DiskBufferOpen, APathThatCannotBeOpenedIsReportedBeforeAnythingIsBuffered) {
  TempDir dir;
  auto writer = DiskBuffer{(dir.path() / "missing" / "data").string()}.write();
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), SysError::from_errno(ENOENT));
}

}  // namespace
}  // namespace fanrun::test
