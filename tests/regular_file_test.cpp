#include "base/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support.hpp"

namespace fanrun::test {
namespace {

namespace fs = std::filesystem;

std::string read_fd(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Another run may hold the file under the name open: it keeps its file and its content, and the
// name gets a new, empty one.
TEST(CreateNewFile, AFileHeldOpenUnderTheNameKeepsItsContent) {
  TempDir dir;
  const fs::path path = dir.path() / "data";
  write_file(path, "held\n");
  Fd held(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(held);

  auto made = create_new_file(path.string(), O_RDWR | O_APPEND, 0600);
  ASSERT_TRUE(made) << error_text(made.error());
  ASSERT_EQ(::write(made->get(), "new\n", 4), 4);
  ASSERT_EQ(::write(held.get(), "more\n", 5), 5);
  EXPECT_EQ(read_fd(held.get()), "held\nmore\n");
  EXPECT_EQ(read_file(path), "new\n");
}

TEST(CreateNewFile, ANameThatCannotBeReplacedGivesTheError) {
  TempDir dir;
  const fs::path path = dir.path() / "data";
  fs::create_directories(path / "inside");
  auto made = create_new_file(path.string(), O_WRONLY, 0600);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), SysError::from_errno(EISDIR));
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

}  // namespace
}  // namespace fanrun::test
