// The operating-system layer: files made for the daemon and the process-id
// line of the stop command.

#include <tarnsrv/os.h>

#include <qel/buffer.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string tempdir() {
  char templ[] = "/tmp/tarnsrv-os-XXXXXX";
  EXPECT_NE(mkdtemp(templ), nullptr);
  return templ;
}

TEST(Os, OpenFileMakesDirectoriesAndNeverFollowsALink) {
  std::string dir = tempdir();
  std::string path = dir + "/a/./b//c/file";
  std::FILE *fp = ns_os_openfile(path.c_str(), 0600, false);
  ASSERT_NE(fp, nullptr);
  std::fputs("x", fp);
  std::fclose(fp);
  struct stat sb;
  ASSERT_EQ(stat((dir + "/a/b/c").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A link planted at the path is replaced, its target left alone.
  std::string target = dir + "/target";
  std::FILE *t = std::fopen(target.c_str(), "w");
  std::fputs("keep", t);
  std::fclose(t);
  std::string link = dir + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  fp = ns_os_openfile(link.c_str(), 0644, false);
  ASSERT_NE(fp, nullptr);
  std::fclose(fp);
  ASSERT_EQ(lstat(link.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  ASSERT_EQ(stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 4);

  // A directory or a device is refused.
  EXPECT_EQ(ns_os_openfile((dir + "/a").c_str(), 0644, false), nullptr);
  EXPECT_EQ(ns_os_openfile("/dev/null", 0644, false), nullptr);
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(Os, PidFileFormatAndRemoval) {
  std::string dir = tempdir();
  std::string path = dir + "/run/x.pid";
  ns_os_writepidfile(path.c_str(), false);
  ASSERT_STREQ(ns_os_pidfilename(), path.c_str());
  std::FILE *fp = std::fopen(path.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char buf[64] = {};
  ASSERT_NE(std::fgets(buf, sizeof(buf), fp), nullptr);
  std::fclose(fp);
  EXPECT_EQ(std::string(buf), std::to_string(getpid()) + "\n");
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  ns_os_writepidfile(nullptr, false);  // pid-file none
  EXPECT_NE(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(ns_os_pidfilename(), nullptr);
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// A pid file held by a running process is neither overwritten nor removed
// by another, which stops when it starts on it; a stale one is taken over.
TEST(Os, PidFileLockedWhileRunning) {
  std::string dir = tempdir();
  std::string path = dir + "/x.pid";
  // Read by another process: closing any descriptor of the file here would
  // drop this process's lock.
  auto content = [&] {
    std::FILE *fp = popen(("cat " + path + " 2>/dev/null").c_str(), "r");
    char buf[64] = {};
    (void)std::fgets(buf, sizeof(buf), fp);
    pclose(fp);
    return std::string(buf);
  };
  std::FILE *stale = std::fopen(path.c_str(), "w");
  std::fputs("99999999\n", stale);
  std::fclose(stale);
  ns_os_writepidfile(path.c_str(), false);
  const std::string mine = std::to_string(getpid()) + "\n";
  ASSERT_EQ(content(), mine);
  ns_os_writepidfile(path.c_str(), false);  // a reload on the same file keeps it
  ASSERT_EQ(content(), mine);
  ASSERT_EQ(unlink(path.c_str()), 0);       // and makes it again when it was removed
  ns_os_writepidfile(path.c_str(), false);
  ASSERT_EQ(content(), mine);

  pid_t child = fork();
  if (child == 0) {
    ns_os_writepidfile(path.c_str(), false);  // refused: not ours
    ns_os_writepidfile(nullptr, false);       // removes nothing it did not write
    if (content() != mine) _exit(2);
    ns_os_checkpidfile(path.c_str(), "tarnsrv");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(content(), mine);
  ns_os_writepidfile(nullptr, false);
  struct stat sb;
  EXPECT_NE(stat(path.c_str(), &sb), 0);
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(Os, ShutdownMessage) {
  const std::string pid = "pid: " + std::to_string(getpid());
  const struct {
    const char *command;
    unsigned int room;
    std::string expect;
  } cases[] = {
      {"stop -p", 64, pid},       {"halt \t -p", 64, pid}, {"stop", 64, ""},
      {"stop -x", 64, ""},        {"stop -p", 5, ""},      {"stop -p extra", 64, pid},
  };
  for (const auto &c : cases) {
    char text[64] = {};
    qel_buffer_t b;
    qel_buffer_init(&b, text, c.room);
    char command[64];
    std::strcpy(command, c.command);
    ns_os_shutdownmsg(command, &b);
    EXPECT_EQ(std::string(text, qel_buffer_usedlength(&b)), c.expect) << c.command;
  }
}

}  // namespace
