/*
 * Checks the platform file helpers against real files in a scratch directory that the fixture
 * builds before each test and removes after it. Two files with equal contents, a hard link and a
 * symbolic link to the first let the tests tell identity from contents and from spelling. The same
 * links, joined by a directory and a FIFO, are then names that the report opener has to refuse
 * without touching what is behind them.
 */
#include "util/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("zarvo-platform-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "sub");
    std::ofstream(p("a")) << "aaa";
    std::ofstream(p("b")) << "aaa";
    fs::create_hard_link(p("a"), p("hard"));
    fs::create_symlink(p("a"), p("soft"));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string p(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(Platform, SameFileByPathOrIdentity) {
  EXPECT_TRUE(platform_same_file(p("a"), p("a")));
  EXPECT_TRUE(platform_same_file(p("a"), p("hard")));
  EXPECT_TRUE(platform_same_file(p("a"), p("soft")));
  EXPECT_TRUE(platform_same_file(p("a"), (dir_ / "sub" / ".." / "a").string()));
  EXPECT_FALSE(platform_same_file(p("a"), p("b")));  // same contents, other file
  EXPECT_FALSE(platform_same_file(p("a"), p("missing")));
  EXPECT_TRUE(platform_same_file(p("missing"), p("missing")));  // same text: one file once created
}

TEST_F(Platform, TempFileHasNoNameAndWorks) {
  std::FILE* f = platform_temp_file();
  ASSERT_NE(f, nullptr);
  struct stat st {};
  ASSERT_EQ(::fstat(::fileno(f), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);  // already removed: nothing left behind on any exit
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_GE(std::fputs("spool", f), 0);
  // C requires a reposition or flush between writing and reading the same stream.
  std::rewind(f);
  char buf[8] = {0};
  EXPECT_EQ(std::fread(buf, 1, 5, f), 5u);
  EXPECT_STREQ(buf, "spool");
  std::fclose(f);
}

TEST_F(Platform, ReportFileCreatesTruncatesAndRefusesOtherNames) {
  std::string why;
  std::FILE* f = platform_open_report_file(p("new.log"), &why);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct stat st {};
  ASSERT_EQ(::stat(p("new.log").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 027 the expected mode is 0640.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(mask));

  f = platform_open_report_file(p("b"), &why);  // an existing regular file is rewritten
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(fs::file_size(p("b")), 0u);

  // A FIFO must neither block the open (no reader) nor be written (a reader).
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0644), 0);
  const struct {
    const char* name;
    const char* why;
  } refused[] = {{"soft", "is a symbolic link"},
                 {"hard", "has more than one name (hard link)"},
                 {"sub", "not a regular file"},
                 {"fifo", "not a regular file"}};
  for (const auto& r : refused) {
    // Cleared so that the reason left by the previous name cannot satisfy this one.
    why.clear();
    EXPECT_EQ(platform_open_report_file(p(r.name), &why), nullptr) << r.name;
    EXPECT_EQ(why, r.why) << r.name;
  }
  // With O_NONBLOCK the read end opens without waiting for a writer. Now that a reader exists, a
  // write open could succeed, so the refusal has to come from the file type.
  const int reader = ::open(p("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(platform_open_report_file(p("fifo"), &why), nullptr);
  EXPECT_EQ(why, "not a regular file");
  ::close(reader);
  // Both links lead to this file; its three bytes show that the refused opens did not truncate it.
  EXPECT_EQ(fs::file_size(p("a")), 3u);
}

}  // namespace
}  // namespace zarvo
