// PendingFile: a file written beside its target and renamed over it on commit.
#include "container/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "container_test_util.h"
#include "util/error.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string text_of(const std::string& path) {
  const auto b = testing_support::read_file(path);
  return std::string(b.begin(), b.end());
}
void put_text(const std::string& path, const std::string& s) {
  testing_support::write_file(path, std::vector<uint8_t>(s.begin(), s.end()));
}
// A dangling link has to count as an entry, but exists() follows links and reports false for one,
// so is_symlink() is asked as well.
size_t entries(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_symlink() || e.exists();
  return n;
}

// Where the written bytes land for each kind of target, and what stays.
TEST(PendingFile, CommitPutsTheBytesWhereAPlainCreateWould) {
  // The umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // modes of new files derive from it: a mask of 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* name;
    const char* target;  // opened name
    const char* lands;   // the file that holds the bytes after commit
    unsigned mode;       // its mode afterwards
  };
  const Case cases[] = {
      {"new file", "new", "new", 0666u & ~static_cast<unsigned>(mask)},
      {"existing file keeps its mode", "old", "old", 0640u},
      {"link: the named file is replaced", "link", "old", 0640u},
      {"dangling link: its target is created", "dangling", "made", 0666u & ~static_cast<unsigned>(mask)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    put_text(dir.file("old"), "OLD");
    ASSERT_EQ(::chmod(dir.file("old").c_str(), 0640), 0);
    // Link targets are relative and resolve against the link's own directory. "made" does not
    // exist yet, so the directory starts with three entries: old, link and dangling.
    fs::create_symlink("old", dir.file("link"));
    fs::create_symlink("made", dir.file("dangling"));
    const size_t before = entries(dir.path());
    PendingFile f;
    ASSERT_EQ(f.open(dir.file(c.target)), 0) << c.name;
    ASSERT_FALSE(f.direct()) << c.name;
    ASSERT_GE(f.fd(), 0) << c.name;
    ASSERT_EQ(::write(f.fd(), "NEW", 3), 3);
    EXPECT_EQ(text_of(dir.file("old")), "OLD") << c.name << ": changed before commit";
    // The bytes wait in one extra file in the same directory, even when the target already exists.
    EXPECT_EQ(entries(dir.path()), before + 1) << c.name;
    ASSERT_EQ(f.commit(), 0) << c.name;
    EXPECT_EQ(text_of(dir.file(c.lands)), "NEW") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(c.lands).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_TRUE(fs::is_symlink(dir.file("link")) && fs::is_symlink(dir.file("dangling"))) << c.name;
    // Only the "new" and "dangling" cases add a name, so they end at four entries and the others
    // at three. The std::string makes each comparison go by content and not by pointer.
    EXPECT_EQ(entries(dir.path()), before + (c.lands == std::string("made") || c.target == std::string("new")))
        << c.name << ": a temporary file was left";
  }
}

TEST(PendingFile, DiscardLeavesTheTargetAndNoTrace) {
  TempDir dir;
  put_text(dir.file("old"), "OLD");
  {
    PendingFile f;
    ASSERT_EQ(f.open(dir.file("old")), 0);
    ASSERT_EQ(::write(f.fd(), "NEW", 3), 3);
    EXPECT_TRUE(f.pending());
  }  // destroyed without commit
  {
    PendingFile f;
    ASSERT_EQ(f.open(dir.file("new")), 0);
    f.discard();
    EXPECT_FALSE(f.pending());
    EXPECT_EQ(f.commit(), 0);  // nothing left to commit
  }
  EXPECT_EQ(text_of(dir.file("old")), "OLD");
  // Only "old" remains: neither the destructor nor discard() leaves a temporary, and "new" was
  // never created.
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(PendingFile, DevicesAreDirectAndBadNamesFail) {
  TempDir dir;
  // One object serves all three opens with no discard() between them, so a direct or failed open
  // must not block the next.
  PendingFile f;
  if (fs::exists("/dev/null")) {
    ASSERT_EQ(f.open("/dev/null"), 0);
    EXPECT_TRUE(f.direct());
    // A direct target gets no temporary and so no descriptor; callers must check direct() before
    // using fd().
    EXPECT_EQ(f.fd(), -1);
  }
  EXPECT_EQ(f.open(dir.path()), err_from_errno(EISDIR));
  // Missing parent directories are reported and not created.
  EXPECT_EQ(f.open(dir.file("no/such/out")), err_from_errno(ENOENT));
  EXPECT_EQ(entries(dir.path()), 0u);
}

}  // namespace
}  // namespace zarvo
