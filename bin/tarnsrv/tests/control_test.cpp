// The control channel's command words: which entry a command text runs.

#include <tarnsrv/control.h>
#include <tarnsrv/servercmd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char *word(const char *text) { return ns_control_commandword(text); }

TEST(ControlDispatch, EveryWordFindsItsEntry) {
  const char *words[] = {"reload",  "reconfig",  "refresh",   "retransfer", "halt",      "stop",     "stats",
                         "querylog", "dumpdb",   "secroots",  "trace",      "notrace",   "flush",    "flushname",
                         "flushtree", "status",  "tsig-list", "tsig-delete", "freeze",   "unfreeze", "thaw",
                         "sync",    "recursing", "timerpoke", "null",       "notify",    "validation", "sign",
                         "loadkeys", "addzone",  "delzone",   "signing"};
  EXPECT_EQ(sizeof(words) / sizeof(words[0]), 32u);
  for (const char *w : words) {
    EXPECT_STREQ(word(w), w);
    EXPECT_STREQ(word((std::string(w) + " arg").c_str()), w);
    EXPECT_STREQ(word((std::string(w) + "\targ").c_str()), w);
  }
}

TEST(ControlDispatch, WordBoundariesAndCase) {
  struct {
    const char *text;
    const char *word;
  } cases[] = {
      {"flush", "flush"},         {"flush view1", "flush"},  {"flushname a.example", "flushname"},
      {"flushtree a", "flushtree"}, {"sign z", "sign"},      {"signing -list z", "signing"},
      {"STATUS", "status"},       {"StAtUs", "status"},      {"statusx", nullptr},
      {"status\x01", nullptr},    {"", nullptr},             {" status", nullptr},
      {"restart", nullptr},       {"tsig-deletex", nullptr}, {"unfreeze z", "unfreeze"},
      {"thaw", "thaw"},           {"\xff\xfe", nullptr},     {"reconfigure", nullptr},
  };
  for (const auto &c : cases) {
    const char *got = word(c.text);
    if (c.word == nullptr)
      EXPECT_EQ(got, nullptr) << c.text;
    else
      EXPECT_STREQ(got, c.word) << c.text;
  }
}

TEST(ControlArgs, NextTokenSkipsEmptyTokens) {
  char text[] = "  trace \t 7  ";
  char *input = text;
  EXPECT_STREQ(next_token(&input, " \t"), "trace");
  EXPECT_STREQ(next_token(&input, " \t"), "7");
  EXPECT_EQ(next_token(&input, " \t"), nullptr);
  EXPECT_EQ(next_token(&input, " \t"), nullptr);
}

}  // namespace
