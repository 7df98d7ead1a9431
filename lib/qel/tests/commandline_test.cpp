// Option parsing: a table of argument vectors and what they give.
#include <qel/commandline.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the parser over argv and renders every step: "a", "o=val", "?x", then "|rest".
std::string run(std::vector<std::string> args, const char *opts, bool print = false) {
  // The pointers lead into the strings of args, which is taken by value: a.data() is then writable
  // and stays valid until the function returns.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = (int)args.size();
  // The parser keeps its state in globals, so the switches and the index are set before the loop;
  // index 1 skips the program name.
  qel_commandline_errprint = print;
  qel_commandline_reset = true;
  qel_commandline_index = 1;
  std::string out;
  int ch;
  while ((ch = qel_commandline_parse(argc, argv.data(), opts)) != -1) {
    if (!out.empty()) out += " ";
    // Here ch holds just the error kind; the offending letter is in qel_commandline_option, so
    // "-x" against "a" renders as "?x".
    if (ch == '?' || ch == ':')
      out += std::string(1, (char)ch) + (char)qel_commandline_option;
    else
      out += std::string(1, (char)ch) + (qel_commandline_argument ? "=" + std::string(qel_commandline_argument) : "");
  }
  // The bar is added even when no option was found, hence the leading space in " | op -a".
  out += " |";
  for (int i = qel_commandline_index; i < argc; i++) out += " " + args[i];
  qel_commandline_errprint = true;
  return out;
}

}  // namespace

TEST(Commandline, Table) {
  struct row {
    std::vector<std::string> args;
    const char *opts, *want;
  };
  // A leading colon in opts turns the result for a missing argument from '?' into ':'. The "R::"
  // row shows that a double colon still takes the next word as the argument.
  const row rows[] = {
      {{"p", "-a", "-b"}, "ab", "a b |"},
      {{"p", "-ab", "x"}, "ab", "a b | x"},
      {{"p", "-ofile", "-o", "f2", "op"}, "o:", "o=file o=f2 | op"},
      {{"p", "-ao", "v"}, "ao:", "a o=v |"},
      {{"p", "-x", "-a"}, "a", "?x a |"},
      {{"p", "-o"}, "o:", "?o |"},
      {{"p", "-o"}, ":o:", ":o |"},
      {{"p", "-?"}, "a", "?? |"},
      {{"p", "-a", "--", "-b"}, "ab", "a | -b"},
      {{"p", "-a", "-", "-b"}, "ab", "a | - -b"},
      {{"p", "op", "-a"}, "a", " | op -a"},
      {{"p", "-R", "x", "-Ry"}, "dR::t:", "R=x R=y |"},
      {{"p", "-:"}, "a:", "?: |"},
      {{"p"}, "a", " |"},
  };
  for (const auto &r : rows) EXPECT_EQ(run(r.args, r.opts), r.want) << r.args.size() << " " << r.opts;
}

TEST(Commandline, SecondPassAfterReset) {
  std::vector<std::string> args{"p", "-m", "record", "-v", "zone"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  qel_commandline_errprint = false;
  qel_commandline_reset = true;
  qel_commandline_index = 1;
  int first = 0, second = 0, ch;
  while ((ch = qel_commandline_parse(5, argv.data(), "m:v")) != -1) first++;
  // Half-way through a grouped word, then reset.
  qel_commandline_reset = true;
  qel_commandline_index = 1;
  while ((ch = qel_commandline_parse(5, argv.data(), "m:v")) != -1) second++;
  // The two options are -m, which takes "record", and -v. Parsing stops at "zone", index 4.
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(qel_commandline_index, 4);
  qel_commandline_errprint = true;
}

TEST(Commandline, PrintsItsOwnDiagnostics) {
  testing::internal::CaptureStderr();
  // The messages start with the last path component of argv[0], so "/usr/bin/tool" is printed as
  // "tool".
  EXPECT_EQ(run({"/usr/bin/tool", "-z", "-o"}, "o:", true), "?z ?o |");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tool: illegal option -- z\ntool: option requires an argument -- o\n");
  testing::internal::CaptureStderr();
  run({"tool", "-z"}, "o:", false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
