// Files, directories and stdio wrappers, in a scratch directory.
#include <qel/dir.h>
#include <qel/file.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/stdio.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test an empty directory of its own and small helpers to fill and read it without the
// library under test. Results of the library calls are thus checked against plain stdio and stat.
// SetUp fills dir, on which path, write and TearDown depend.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the six X characters in place.
    char t[] = "/tmp/qelfileXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  // TearDown runs even after a failed SetUp; dir is then empty and the command has nothing to
  // remove.
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string path(const char *name) const { return dir + "/" + name; }
  void write(const char *name, const char *text) const {
    FILE *f = fopen(path(name).c_str(), "w");
    fputs(text, f);
    fclose(f);
  }
  static std::string read(const std::string &p) {
    char buf[256] = {};
    FILE *f = fopen(p.c_str(), "r");
    if (f == nullptr) return "<none>";
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    return std::string(buf, n);
  }
  std::string dir;
};

}  // namespace

TEST_F(FileTest, KindsOfFile) {
  write("plain", "x");
  EXPECT_EQ(qel_file_isplainfile(path("plain").c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(qel_file_isplainfile(path("missing").c_str()), QEL_R_FILENOTFOUND);
  EXPECT_EQ(qel_file_isplainfile(dir.c_str()), QEL_R_INVALIDFILE);
  // A device exists but is neither a regular file nor a directory, so it gets the same answer as
  // the directory above.
  EXPECT_EQ(qel_file_isplainfile("/dev/null"), QEL_R_INVALIDFILE);
  EXPECT_EQ(qel_file_isdirectory(dir.c_str()), QEL_R_SUCCESS);
  EXPECT_NE(qel_file_isdirectory(path("plain").c_str()), QEL_R_SUCCESS);
  EXPECT_TRUE(qel_file_exists(path("plain").c_str()));
  EXPECT_FALSE(qel_file_exists(path("missing").c_str()));
  EXPECT_EQ(qel_file_remove(path("plain").c_str()), QEL_R_SUCCESS);
  // The second removal shows that the first took effect and that a missing file has its own
  // result.
  EXPECT_EQ(qel_file_remove(path("plain").c_str()), QEL_R_FILENOTFOUND);
}

TEST_F(FileTest, TemporaryFileThenRename) {
  std::string target = path("db.example");
  write("db.example", "old");
  char tmp[1024];
  // The template replaces the last path component, so the temporary file lies in the target's
  // directory. That keeps the later rename within one file system.
  ASSERT_EQ(qel_file_mktemplate(target.c_str(), tmp, sizeof(tmp)), QEL_R_SUCCESS);
  EXPECT_EQ(std::string(tmp), dir + "/tmp-XXXXXXXXXX");
  // Eight bytes can't hold even the directory's name, so this must fail and not cut the template
  // short.
  char small[8];
  EXPECT_EQ(qel_file_mktemplate(target.c_str(), small, sizeof(small)), QEL_R_NOSPACE);
  FILE *fp = nullptr;
  // Opening rewrites tmp in place with the name really used; the rename below needs that name.
  ASSERT_EQ(qel_file_openunique(tmp, &fp), QEL_R_SUCCESS);
  EXPECT_NE(std::string(tmp), dir + "/tmp-XXXXXXXXXX");
  EXPECT_TRUE(qel_file_exists(tmp));
  ASSERT_EQ(qel_stdio_write("new", 1, 3, fp, nullptr), QEL_R_SUCCESS);
  // Closing flushes the three bytes, so it has to succeed before the file replaces the target.
  ASSERT_EQ(qel_stdio_close(fp), QEL_R_SUCCESS);
  EXPECT_EQ(read(target), "old");  // untouched until the rename
  ASSERT_EQ(qel_file_rename(tmp, target.c_str()), QEL_R_SUCCESS);
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(qel_file_exists(tmp));
}

TEST_F(FileTest, SafeCreateIsPrivateAndRefusesLinks) {
  std::string key = path("tarn.key");
  FILE *fp = nullptr;
  ASSERT_EQ(qel_file_safecreate(key.c_str(), &fp), QEL_R_SUCCESS);
  fputs("secret-1", fp);
  fclose(fp);
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be exactly owner read
  // and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  chmod(key.c_str(), 0644);  // an existing file is truncated and made private again
  fp = nullptr;
  ASSERT_EQ(qel_file_safecreate(key.c_str(), &fp), QEL_R_SUCCESS);
  fputs("2", fp);
  fclose(fp);
  // The first text was longer: without truncation the file would now read "2ecret-1".
  EXPECT_EQ(read(key), "2");
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write("victim", "keep");
  std::string link = path("link.key");
  ASSERT_EQ(symlink(path("victim").c_str(), link.c_str()), 0);
  fp = nullptr;
  EXPECT_EQ(qel_file_safecreate(link.c_str(), &fp), QEL_R_INVALIDFILE);
  // A refusal must leave the caller's pointer null, so there is nothing to close.
  EXPECT_EQ(fp, nullptr);
  EXPECT_EQ(read(path("victim")), "keep");
  std::string dangling = path("dangling.key");
  // Creating through a link whose target is missing would make the target, hence the check on
  // "nothere" afterwards.
  ASSERT_EQ(symlink(path("nothere").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(qel_file_safecreate(dangling.c_str(), &fp), QEL_R_INVALIDFILE);
  EXPECT_FALSE(qel_file_exists(path("nothere").c_str()));
  EXPECT_EQ(qel_file_safecreate(dir.c_str(), &fp), QEL_R_INVALIDFILE);
}

TEST_F(FileTest, SafeAppendAddsAndRefusesLinksAndOtherKinds) {
  std::string stats = path("tarnsrv.stats");
  for (const char *text : {"one\n", "two\n"}) {
    FILE *fp = nullptr;
    // The first round creates the file and the second opens it again, so both the create and the
    // append path run.
    ASSERT_EQ(qel_file_safeappend(stats.c_str(), &fp), QEL_R_SUCCESS);
    fputs(text, fp);
    ASSERT_EQ(qel_stdio_close(fp), QEL_R_SUCCESS);
  }
  EXPECT_EQ(read(stats), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(stat(stats.c_str(), &st), 0);
  // 0137 covers owner execute, group write and execute, and all rights of others. The umask may
  // take further bits away, so the test sets an upper bound, not an exact mode.
  EXPECT_EQ(st.st_mode & 0137, 0u);  // at most 0640

  write("victim", "keep");
  std::string link = path("link.stats");
  ASSERT_EQ(symlink(path("victim").c_str(), link.c_str()), 0);
  std::string fifo = path("fifo.stats");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a fifo for writing normally blocks until a reader comes, so the refusal must also
  // arrive without waiting for one.
  for (const std::string &bad : {link, fifo, dir}) {
    FILE *fp = nullptr;
    EXPECT_EQ(qel_file_safeappend(bad.c_str(), &fp), QEL_R_INVALIDFILE) << bad;
    EXPECT_EQ(fp, nullptr);
  }
  EXPECT_EQ(read(path("victim")), "keep");
}

TEST(File, NamesAndSplitPath) {
  char buf[256];
  EXPECT_EQ(qel_file_progname("/usr/sbin/tarnsrv", buf, sizeof(buf)), QEL_R_SUCCESS);
  EXPECT_STREQ(buf, "tarnsrv");
  // "tarnsrv" has 7 characters and needs 8 bytes with its terminator, so a size of 7 is one short.
  EXPECT_EQ(qel_file_progname("/x/tarnsrv", buf, 7), QEL_R_NOSPACE);
  EXPECT_STREQ(qel_file_basename("a/b/c"), "c");
  EXPECT_STREQ(qel_file_basename("c"), "c");
  ASSERT_EQ(qel_file_absolutepath("/etc/x.conf", buf, sizeof(buf)), QEL_R_SUCCESS);
  EXPECT_STREQ(buf, "/etc/x.conf");
  // A relative name depends on the working directory, so only the leading slash and the ending are
  // checked.
  ASSERT_EQ(qel_file_absolutepath("x.conf", buf, sizeof(buf)), QEL_R_SUCCESS);
  EXPECT_EQ(buf[0], '/');
  EXPECT_NE(std::strstr(buf, "/x.conf"), nullptr);

  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  struct row {
    const char *path, *dir, *base;
  };
  // A bare name belongs to ".", and a file directly under the root keeps "/" as its directory
  // instead of an empty string.
  const row rows[] = {{"Kexample.+008+12345", ".", "Kexample.+008+12345"},
                      {"keys/Kx", "keys", "Kx"},
                      {"/a/b/Kx", "/a/b", "Kx"},
                      {"/Kx", "/", "Kx"}};
  for (const auto &r : rows) {
    char *d = nullptr;
    const char *b = nullptr;
    ASSERT_EQ(qel_file_splitpath(mctx, r.path, &d, &b), QEL_R_SUCCESS) << r.path;
    EXPECT_STREQ(d, r.dir);
    EXPECT_STREQ(b, r.base);
    // The directory part is allocated from mctx and is the caller's to free; the base is not
    // freed.
    qel_mem_free(mctx, d);
  }
  char *d = nullptr;
  const char *b = nullptr;
  // Neither a path that ends in a slash nor an empty one names a file.
  EXPECT_EQ(qel_file_splitpath(mctx, "keys/", &d, &b), QEL_R_INVALIDFILE);
  EXPECT_EQ(qel_file_splitpath(mctx, "", &d, &b), QEL_R_INVALIDFILE);
  qel_mem_destroy(&mctx);
}

TEST_F(FileTest, DirectoryAndStdio) {
  write("a", "");
  write("b", "");
  qel_dir_t d;
  qel_dir_init(&d);
  ASSERT_EQ(qel_dir_open(&d, dir.c_str()), QEL_R_SUCCESS);
  // Directory order is unspecified, so the names are compared as a set.
  std::set<std::string> names;
  while (qel_dir_read(&d) == QEL_R_SUCCESS) names.insert(d.entry.name);
  qel_dir_close(&d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
  qel_dir_init(&d);
  EXPECT_EQ(qel_dir_open(&d, path("none").c_str()), QEL_R_FILENOTFOUND);

  FILE *fp = nullptr;
  EXPECT_EQ(qel_stdio_open(path("none/x").c_str(), "r", &fp), QEL_R_FILENOTFOUND);
  ASSERT_EQ(qel_stdio_open(path("log").c_str(), "a", &fp), QEL_R_SUCCESS);  // append creates
  // Starts at -1 so that the 0 below must come from the call.
  off_t pos = -1;
  ASSERT_EQ(qel_stdio_tell(fp, &pos), QEL_R_SUCCESS);
  EXPECT_EQ(pos, 0);
  ASSERT_EQ(qel_stdio_write("abc", 1, 3, fp, nullptr), QEL_R_SUCCESS);
  ASSERT_EQ(qel_stdio_flush(fp), QEL_R_SUCCESS);
  ASSERT_EQ(qel_stdio_tell(fp, &pos), QEL_R_SUCCESS);
  EXPECT_EQ(pos, 3);
  ASSERT_EQ(qel_stdio_close(fp), QEL_R_SUCCESS);
  ASSERT_EQ(qel_stdio_open(path("log").c_str(), "r", &fp), QEL_R_SUCCESS);
  char buf[8];
  size_t n = 0;
  // Asking for 8 bytes of a 3-byte file reports the end of file, yet the count still tells how
  // many bytes arrived.
  EXPECT_EQ(qel_stdio_read(buf, 1, sizeof(buf), fp, &n), QEL_R_EOF);
  EXPECT_EQ(n, 3u);
  qel_stdio_close(fp);

  EXPECT_EQ(qel_dir_create(path("sub").c_str(), 0755), QEL_R_SUCCESS);
  // Creating a directory that already exists counts as success.
  EXPECT_EQ(qel_dir_create(path("sub").c_str(), 0755), QEL_R_SUCCESS);
  EXPECT_EQ(qel_dir_chdir(path("nowhere").c_str()), QEL_R_FILENOTFOUND);
}
