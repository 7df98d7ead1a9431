// The control channel's command words: which entry a command text runs.

#include <tarnsrv/control.h>
#include <tarnsrv/servercmd.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <qel/mem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks how a command text is matched to its word, how arguments are split off, and how keys in a
// TSIG key ring are listed and deleted. The matching tests go through this helper, which returns
// the entry's own spelling, or null when no entry fits. The key test builds a ring of two
// generated keys and one static key, then lists, deletes and lists again, so its later counts
// depend on the earlier steps.
const char *word(const char *text) { return ns_control_commandword(text); }

TEST(ControlDispatch, EveryWordFindsItsEntry) {
  const char *words[] = {"reload",  "reconfig",  "refresh",   "retransfer", "halt",      "stop",     "stats",
                         "querylog", "dumpdb",   "secroots",  "trace",      "notrace",   "flush",    "flushname",
                         "flushtree", "status",  "tsig-list", "tsig-delete", "freeze",   "unfreeze", "thaw",
                         "sync",    "recursing", "timerpoke", "null",       "notify",    "validation", "sign",
                         "loadkeys", "addzone",  "delzone",   "signing"};
  // A word added to or dropped from the list above must change this number too.
  EXPECT_EQ(sizeof(words) / sizeof(words[0]), 32u);
  for (const char *w : words) {
    EXPECT_STREQ(word(w), w);
    // A space or a tab ends the word, and what follows does not affect the match.
    EXPECT_STREQ(word((std::string(w) + " arg").c_str()), w);
    EXPECT_STREQ(word((std::string(w) + "\targ").c_str()), w);
  }
}

TEST(ControlDispatch, WordBoundariesAndCase) {
  // The whole word must match, not just its start: flushname is not taken for flush, and statusx
  // fits nothing. A control byte such as \x01 does not end a word, and a leading space is not
  // skipped, so both give null. Case is ignored, but the result is in lower case as the entry has
  // it.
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
  // Two separators in a row enclose an empty token, which is passed over. The leading spaces are
  // skipped to reach trace, the mixed run after it leads to 7, and the trailing spaces give null.
  char text[] = "  trace \t 7  ";
  char *input = text;
  EXPECT_STREQ(next_token(&input, " \t"), "trace");
  EXPECT_STREQ(next_token(&input, " \t"), "7");
  EXPECT_EQ(next_token(&input, " \t"), nullptr);
  // Asking again after the end is allowed and gives null once more.
  EXPECT_EQ(next_token(&input, " \t"), nullptr);
}

// Generated keys are listed with their creator and deleted by name; a
// static key of the name given stays.
TEST(ControlTsig, ListAndDeleteGeneratedKeys) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  // The crypto library must be up before keys are made, and is shut down below only after the ring
  // has let go of them.
  ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), QEL_R_SUCCESS);
  dns_tsigkeyring_t *ring = nullptr;
  ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), QEL_R_SUCCESS);
  // Only a generated key gets a creator; a static one passes null. The local reference is dropped
  // at once, and the key lives on because the ring holds it, as the listing below shows.
  auto add = [&](const char *text, bool generated) {
    dns_fixedname_t fn, fc;
    dns_name_t *name = dns_fixedname_initname(&fn), *creator = dns_fixedname_initname(&fc);
    ASSERT_EQ(dns_name_fromstring(name, text, 0, nullptr), QEL_R_SUCCESS);
    ASSERT_EQ(dns_name_fromstring(creator, "admin.example.", 0, nullptr), QEL_R_SUCCESS);
    const unsigned char secret[16] = {1, 2, 3};
    dns_tsigkey_t *key = nullptr;
    ASSERT_EQ(dns_tsigkey_create(name, dns_tsig_hmacmd5_name, secret, sizeof(secret), generated,
                                 generated ? creator : nullptr, 0, 0x7fffffff, mctx, ring, &key),
              QEL_R_SUCCESS);
    if (key != nullptr) dns_tsigkey_detach(&key);
  };
  add("gen1.example.", true);
  add("gen2.example.", true);
  add("static.example.", false);

  char buf[1024];
  qel_buffer_t text;
  qel_buffer_init(&text, buf, sizeof(buf));
  unsigned int count = 0;
  ASSERT_EQ(list_keynames(nullptr, ring, &text, &count), QEL_R_SUCCESS);
  EXPECT_EQ(count, 3u);
  // The string is built with the used length because the listing is not relied on to end in a null
  // byte.
  std::string listed(buf, text.used);
  EXPECT_NE(listed.find("view \"(global)\"; type \"dynamic\"; key \"gen1.example\"; creator \"admin.example\";\n"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("view \"(global)\"; type \"static\"; key \"static.example\";\n"), std::string::npos);

  // A reply too small for the listing says so.
  char small[40];
  qel_buffer_t stext;
  qel_buffer_init(&stext, small, sizeof(small));
  count = 0;
  // Even the shortest line cannot fit in 40 bytes: its view and type parts take 31 before the key
  // name starts.
  EXPECT_EQ(list_keynames(nullptr, ring, &stext, &count), QEL_R_NOSPACE);

  count = 0;
  // Success does not mean that a key was removed. A static key is passed over with a count of 0,
  // so callers must look at the count.
  EXPECT_EQ(delete_keynames(ring, "static.example", &count), QEL_R_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(delete_keynames(ring, "gen1.example", &count), QEL_R_SUCCESS);
  EXPECT_EQ(count, 1u);
  // The second delete finds nothing, yet the count remains 1: the call adds to it and never resets
  // it, so the caller must set it to zero first.
  EXPECT_EQ(delete_keynames(ring, "gen1.example", &count), QEL_R_SUCCESS);
  EXPECT_EQ(count, 1u);
  // Starting the buffer afresh drops the first listing, which still names gen1 and would defeat
  // the search below.
  qel_buffer_init(&text, buf, sizeof(buf));
  count = 0;
  ASSERT_EQ(list_keynames(nullptr, ring, &text, &count), QEL_R_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(buf, text.used).find("gen1"), std::string::npos);

  dns_tsigkeyring_detach(&ring);
  dst_lib_destroy();
  qel_mem_destroy(&mctx);
}

}  // namespace
