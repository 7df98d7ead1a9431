// Secret files: mode, refusal of links and other kinds, nothing partial left.

#include <qel/safefile.h>
#include <qel/result.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Writes files through the qel_safefile calls and checks what is left on disk, in a new temporary
// directory per test that is removed afterwards. Text goes to sf.fp between open and commit or
// abort; then the target is read back and entries() counts the names in the directory, so a
// leftover working file shows as one too many.
struct safefile_test : ::testing::Test {
  std::string dir;
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/safefileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0); }
  std::string read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int entries() {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
};

TEST_F(safefile_test, replaces_with_mode_0600_whatever_the_umask) {
  std::string target = dir + "/key";
  for (mode_t mask : {0000, 0077}) {
    mode_t old = umask(mask);
    qel_safefile_t sf;
    ASSERT_EQ(qel_safefile_open(&sf, target.c_str()), QEL_R_SUCCESS);
    fprintf(sf.fp, "secret %o\n", (unsigned)mask);
    ASSERT_EQ(qel_safefile_commit(&sf), QEL_R_SUCCESS);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // %o prints 0077 as "77", the same text as decimal 77 here.
    EXPECT_EQ(read(target), "secret " + std::to_string(mask == 0 ? 0 : 77) + "\n");
    EXPECT_EQ(entries(), 1);
  }
}

TEST_F(safefile_test, abort_leaves_the_old_file) {
  std::string target = dir + "/key";
  std::ofstream(target) << "old\n";
  qel_safefile_t sf;
  ASSERT_EQ(qel_safefile_open(&sf, target.c_str()), QEL_R_SUCCESS);
  fprintf(sf.fp, "new\n");
  qel_safefile_abort(&sf);
  // The new text was already written to sf.fp, yet the target must not show it.
  EXPECT_EQ(read(target), "old\n");
  EXPECT_EQ(entries(), 1);
}

TEST_F(safefile_test, refuses_links_and_directories) {
  std::string victim = dir + "/victim", link = dir + "/link", sub = dir + "/sub";
  std::ofstream(victim) << "keep\n";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  for (const std::string &t : {link, sub}) {
    qel_safefile_t sf;
    EXPECT_EQ(qel_safefile_open(&sf, t.c_str()), QEL_R_INVALIDFILE) << t;
  }
  EXPECT_EQ(read(victim), "keep\n");
  qel_safefile_t sf;
  EXPECT_NE(qel_safefile_open(&sf, (dir + "/missing/key").c_str()), QEL_R_SUCCESS);
  // The victim, the link and the directory: the refused opens added nothing.
  EXPECT_EQ(entries(), 3);
}

}  // namespace
