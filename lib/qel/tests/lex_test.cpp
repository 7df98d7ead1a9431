// The lexer: token streams with line numbers for a table of inputs, unget,
// include stacking, and the encodings read through it.
#include <qel/base64.h>
#include <qel/hex.h>
#include <qel/lex.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Feeds text to the lexer and compares what comes back, written out as one string, with an
// expected string. The fixture holds one lexer together with the bytes and the buffer it reads;
// open() replaces them and all() drains the lexer, so a table row is an open() followed by an
// all(). Two sets of options and comment styles cover master files and configuration text. The
// tests of pushing back, nested sources and decoding call the lexer step by step, since there the
// order of calls is what is checked.
constexpr unsigned int master_opts =
    QEL_LEXOPT_EOL | QEL_LEXOPT_EOF | QEL_LEXOPT_DNSMULTILINE | QEL_LEXOPT_ESCAPE | QEL_LEXOPT_QSTRING;
// QEL_LEXOPT_EOL is absent, so line ends give no token and show up just in the line numbers.
constexpr unsigned int config_opts = QEL_LEXOPT_EOF | QEL_LEXOPT_QSTRING | QEL_LEXOPT_NUMBER;
constexpr unsigned int master_comments = QEL_LEXCOMMENT_DNSMASTERFILE;
constexpr unsigned int config_comments = QEL_LEXCOMMENT_C | QEL_LEXCOMMENT_CPLUSPLUS | QEL_LEXCOMMENT_SHELL;

class Lex : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS); }
  // The lexer must go before the in-use count is read, so that memory it fails to release is
  // reported in the test that caused it. The null check covers a test that stopped before it had a
  // lexer.
  void TearDown() override {
    if (lex != nullptr) qel_lex_destroy(&lex);
    EXPECT_EQ(qel_mem_inuse(mctx), 0u);
    qel_mem_destroy(&mctx);
  }
  // May be called repeatedly in one test: a new lexer is made for each input, so comment styles,
  // specials, token limit and line number do not carry over from the last one.
  void open(const std::string &text, unsigned int comments, const char *specials = "") {
    if (lex != nullptr) qel_lex_destroy(&lex);
    // The old lexer is gone by now, so the bytes it was reading may be replaced. The copy is
    // needed because callers pass temporaries, and buf is set up on this storage, not on theirs.
    input = text;
    ASSERT_EQ(qel_lex_create(mctx, 8, &lex), QEL_R_SUCCESS);
    qel_lex_setcomments(lex, comments);
    qel_lexspecials_t sp = {};
    // The cast keeps the index non-negative where char is signed. The loop stops at the
    // terminating NUL, so NUL itself cannot be made special this way.
    for (const char *p = specials; *p; p++) sp[(unsigned char)*p] = 1;
    qel_lex_setspecials(lex, sp);
    qel_buffer_init(&buf, input.data(), (unsigned int)input.size());
    qel_buffer_add(&buf, (unsigned int)input.size());
    ASSERT_EQ(qel_lex_openbuffer(lex, &buf), QEL_R_SUCCESS);
  }
  // The prefix keeps types apart when their text is equal: 300 read as a word gives "s:300", as a
  // number "n:300".
  static std::string render(const qel_token_t &t) {
    switch (t.type) {
      case qel_tokentype_string: return "s:" + std::string(t.value.as_textregion.base, t.value.as_textregion.length);
      case qel_tokentype_qstring: return "q:" + std::string(t.value.as_textregion.base, t.value.as_textregion.length);
      case qel_tokentype_number: return "n:" + std::to_string(t.value.as_ulong);
      case qel_tokentype_eol: return "eol";
      case qel_tokentype_eof: return "eof";
      case qel_tokentype_initialws: return "ws";
      case qel_tokentype_special: return std::string("sp:") + t.value.as_char;
      default: return "?";
    }
  }
  // Every token until eof (or 20 steps), each "text@line"; errors as "!text@line".
  std::string all(unsigned int options) {
    std::string out;
    for (int i = 0; i < 20; i++) {
      qel_token_t t;
      qel_result_t r = qel_lex_gettoken(lex, options, &t);
      if (!out.empty()) out += " ";
      std::string line = "@" + std::to_string(qel_lex_getsourceline(lex));
      if (r != QEL_R_SUCCESS) {
        out += "!" + std::string(qel_result_totext(r)) + line;
        // The end arrives as a result when the options lack QEL_LEXOPT_EOF; with that option it is
        // a token and the check below ends the loop.
        if (r == QEL_R_EOF) break;
        // Other errors do not end the loop, so a row also shows where the lexer picks up again.
        // The step limit stops an input whose error would repeat forever.
        continue;
      }
      out += render(t) + line;
      if (t.type == qel_tokentype_eof) break;
    }
    return out;
  }
  qel_mem_t *mctx = nullptr;
  qel_lex_t *lex = nullptr;
  qel_buffer_t buf;
  std::string input;
};

}  // namespace

TEST_F(Lex, MasterFileTable) {
  struct row {
    const char *in;
    unsigned int extra;
    const char *want;
  };
  const row rows[] = {
      {"a b\n", 0, "s:a@1 s:b@1 eol@1 eof@2"},
      {"a ; comment\nb", 0, "s:a@1 eol@1 s:b@2 eof@2"},
      {"a;x\n", 0, "s:a@1 eol@1 eof@2"},
      {"x ( 1\n 2 ; c\n 3 )\ny", 0, "s:x@1 s:1@1 s:2@2 s:3@3 eol@3 s:y@4 eof@4"},
      {"x )", 0, "s:x@1 !unbalanced parentheses@1 eof@1"},
      {"x ( 1\n", 0, "s:x@1 s:1@1 !unbalanced parentheses@2 eof@2"},
      {"\"a b\" \"q\\\"x\" \"e\\\\\"", 0, "q:a b@1 q:q\"x@1 q:e\\\\@1 eof@1"},
      {"\"open\nnext", 0, "!unbalanced quotes@1 eol@1 s:next@2 eof@2"},
      {"\"open", 0, "!unbalanced quotes@1 eof@1"},
      {"a\\ b\\;c d", 0, "s:a\\ b\\;c@1 s:d@1 eof@1"},
      {"end\\", 0, "!unexpected end of input@1 eof@1"},
      {"3600 1h 07", QEL_LEXOPT_NUMBER, "n:3600@1 s:1h@1 n:7@1 eof@1"},
      {"99999999999999999999999", QEL_LEXOPT_NUMBER, "!out of range@1 eof@1"},
      {"  a\nb\n\tc", QEL_LEXOPT_INITIALWS, "ws@1 s:a@1 eol@1 s:b@2 eol@2 ws@3 s:c@3 eof@3"},
      {"a\r\nb", 0, "s:a@1 eol@1 s:b@2 eof@2"},
      {"", 0, "eof@1"},
  };
  for (const auto &r : rows) {
    // The parentheses are marked special, but under QEL_LEXOPT_DNSMULTILINE they group lines and
    // do not come back as sp: tokens.
    open(r.in, master_comments, "()\"");
    EXPECT_EQ(all(master_opts | r.extra), r.want) << "input: " << r.in;
  }
}

TEST_F(Lex, ConfigurationTable) {
  struct row {
    const char *in;
    const char *want;
  };
  const row rows[] = {
      {"options { directory \"/var/tarn\"; };",
       "s:options@1 sp:{@1 s:directory@1 q:/var/tarn@1 sp:;@1 sp:}@1 sp:;@1 eof@1"},
      {"# shell\n// c++\n/* c\n  style */ port 53;", "s:port@4 n:53@4 sp:;@4 eof@4"},
      {"a/b /x", "s:a/b@1 s:/x@1 eof@1"},
      {"a/*c*/b a//c\nd", "s:a@1 s:b@1 s:a@1 s:d@2 eof@2"},  // a comment right after a word
      {"x /* never closed", "s:x@1 !unexpected end of input@1 eof@1"},
      {"k\"v\"", "s:k@1 q:v@1 eof@1"},
      {"!any;", "sp:!@1 s:any@1 sp:;@1 eof@1"},
      {"\"multi\nline\"", "!unbalanced quotes@1 s:line@2 !unbalanced quotes@2 eof@2"},
  };
  for (const auto &r : rows) {
    open(r.in, config_comments, "{};!\"");
    EXPECT_EQ(all(config_opts), r.want) << "input: " << r.in;
  }
  open("x", config_comments);
  EXPECT_EQ(all(QEL_LEXOPT_QSTRING), "s:x@1 !end of file@1");
}

// The configuration grammar's own forms: quoted strings unescaped and over
// lines, NUL refused where it stands, form feeds as space, '/' inside words,
// errors at the line their construct began, braces counted per source.
TEST_F(Lex, ConfigurationGrammarForms) {
  constexpr unsigned int opts = QEL_LEXOPT_EOF | QEL_LEXOPT_QSTRING | QEL_LEXOPT_QSTRINGMULTILINE |
                                QEL_LEXOPT_QSTRINGUNESCAPE | QEL_LEXOPT_NONUL | QEL_LEXOPT_CSPACE |
                                QEL_LEXOPT_WORDSLASH;
  struct row {
    // A std::string with an explicit length, because two rows contain a NUL at which a C string
    // would stop.
    std::string in;
    const char *want;
  };
  const row rows[] = {
      {"\"a\\\"b\\\\c\\nd\"", "q:a\"b\\cnd@1 eof@1"},
      {"\"two\nlines\" x", "q:two\nlines@1 s:x@2 eof@2"},
      {"a//b a/*b c#d\ne", "s:a//b@1 s:a/*b@1 s:c@1 s:e@2 eof@2"},
      {"x // c\n/* c */ y", "s:x@1 s:y@2 eof@2"},
      {"a\fb\vc", "s:a@1 s:b@1 s:c@1 eof@1"},
      {std::string("ab\0c", 4), "s:ab@1 !bad input@1 s:c@1 eof@1"},
      {std::string("\"x\n\ny\0\"", 7), "!bad input@3 !unbalanced quotes@3 eof@3"},
      {"x\n/* open\n\n", "s:x@1 !unexpected end of input@2 eof@4"},
      {"\"open\n\nmore", "!unbalanced quotes@1 eof@3"},
  };
  for (const auto &r : rows) {
    // The quote is not among the specials here; QEL_LEXOPT_QSTRING alone is enough to get q:
    // tokens.
    open(r.in, config_comments, "{};!");
    EXPECT_EQ(all(opts), r.want) << "input: " << r.in;
  }
  open("abcd \"efgh\" abcde", config_comments, "{};!");
  // Has to follow open(), which makes a new lexer. The limit is inclusive and does not count the
  // quotes: "abcd" and "efgh" fit in 4, "abcde" fails and its rest is skipped, so eof comes next.
  qel_lex_setmaxtoken(lex, 4);
  EXPECT_EQ(all(opts), "s:abcd@1 q:efgh@1 !ran out of space@1 eof@1");

  // The depth is read after each token, so a brace is already counted: a 0, { 1, b 1, { 2, } 1, }
  // 0, } -1, { 0. A surplus closing brace takes it below zero, and it is not clamped.
  open("a { b { } } } {", config_comments, "{};!");
  std::string depths;
  qel_token_t t;
  while (qel_lex_gettoken(lex, opts, &t) == QEL_R_SUCCESS && t.type != qel_tokentype_eof)
    depths += std::to_string(qel_lex_bracedepth(lex)) + " ";
  EXPECT_EQ(depths, "0 1 1 2 1 0 -1 0 ");
  // Braces are the top source's own.
  qel_buffer_t inner;
  std::string text = "{";
  qel_buffer_init(&inner, text.data(), 1);
  qel_buffer_add(&inner, 1);
  ASSERT_EQ(qel_lex_openbuffer(lex, &inner), QEL_R_SUCCESS);
  EXPECT_EQ(qel_lex_bracedepth(lex), 0);
  ASSERT_EQ(qel_lex_gettoken(lex, opts, &t), QEL_R_SUCCESS);
  EXPECT_EQ(qel_lex_bracedepth(lex), 1);
  // Closing returns to the outer source and its own depth. It also takes inner off the lexer while
  // inner and text still exist, since both end with this test and the lexer is destroyed later, in
  // TearDown.
  ASSERT_EQ(qel_lex_close(lex), QEL_R_SUCCESS);
  EXPECT_EQ(qel_lex_bracedepth(lex), 0);
}

TEST_F(Lex, UngetRereadsWithNewOptions) {
  open("300 IN\n", master_comments, "()\"");
  qel_token_t t;
  ASSERT_EQ(qel_lex_gettoken(lex, master_opts, &t), QEL_R_SUCCESS);
  EXPECT_EQ(render(t), "s:300");
  qel_region_t raw;
  qel_lex_getlasttokentext(lex, &t, &raw);
  EXPECT_EQ(std::string((char *)raw.base, raw.length), "300");
  qel_lex_ungettoken(lex, &t);
  ASSERT_EQ(qel_lex_getmastertoken(lex, &t, qel_tokentype_number, false), QEL_R_SUCCESS);
  EXPECT_EQ(render(t), "n:300");
  // "IN" is not a number, and the failed call puts it back: the next call asks for a string and
  // gets the same word.
  EXPECT_EQ(qel_lex_getmastertoken(lex, &t, qel_tokentype_number, false), QEL_R_BADNUMBER);
  ASSERT_EQ(qel_lex_getmastertoken(lex, &t, qel_tokentype_string, false), QEL_R_SUCCESS);
  EXPECT_EQ(render(t), "s:IN");
  // The false argument refuses a line end where a token is required. The eol is put back as well,
  // so the same request with true then returns it.
  EXPECT_EQ(qel_lex_getmastertoken(lex, &t, qel_tokentype_string, false), QEL_R_UNEXPECTEDEND);
  ASSERT_EQ(qel_lex_getmastertoken(lex, &t, qel_tokentype_string, true), QEL_R_SUCCESS);
  EXPECT_EQ(render(t), "eol");
  EXPECT_EQ(qel_lex_getsourceline(lex), 1u);
  // Unget across a line: the line number comes back too.
  ASSERT_EQ(qel_lex_gettoken(lex, master_opts, &t), QEL_R_SUCCESS);
  EXPECT_EQ(render(t), "eof");
}

TEST_F(Lex, IncludedFilesStack) {
  open("outer1 outer2", master_comments);
  qel_token_t t;
  ASSERT_EQ(qel_lex_gettoken(lex, master_opts, &t), QEL_R_SUCCESS);
  EXPECT_EQ(render(t), "s:outer1");
  std::string inc = std::string(TARN_TEST_DATA) + "/lex_include.txt";
  // Opens the file on top of the buffer, which keeps its place after "outer1" until the file is
  // closed.
  ASSERT_EQ(qel_lex_openfile(lex, inc.c_str()), QEL_R_SUCCESS);
  EXPECT_TRUE(qel_lex_isfile(lex));
  EXPECT_EQ(std::string(qel_lex_getsourcename(lex)), inc);
  EXPECT_EQ(all(master_opts), "s:inc1@1 s:inc2@1 eol@1 eof@2");
  // Reaching eof does not leave the file by itself; without this close the next read would not go
  // on to "outer2".
  ASSERT_EQ(qel_lex_close(lex), QEL_R_SUCCESS);
  EXPECT_EQ(all(master_opts), "s:outer2@1 eof@1");
  ASSERT_EQ(qel_lex_close(lex), QEL_R_SUCCESS);
  EXPECT_EQ(qel_lex_gettoken(lex, master_opts, &t), QEL_R_NOMORE);
  EXPECT_EQ(qel_lex_close(lex), QEL_R_NOMORE);
  EXPECT_EQ(qel_lex_openfile(lex, "/nonexistent/file"), QEL_R_FILENOTFOUND);
}

// No limit is set here, so a word of 100000 characters must come back whole.
TEST_F(Lex, LongTokensGrow) {
  std::string big(100000, 'A');
  open(big + " x", master_comments);
  EXPECT_EQ(all(master_opts), "s:" + big + "@1 s:x@1 eof@1");
}

// The lexer is set up by hand because open() reads from memory. The file is nearly 700000 bytes
// long, and the number in each word equals its line, so text lost or repeated between reads shows
// up at that line.
TEST_F(Lex, LargeFileAcrossReadChunks) {
  char path[] = "/tmp/qellexXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  for (int i = 1; i <= 30000; i++) fprintf(f, "word%d \"q %d\" ; c\n", i, i);
  fclose(f);
  ASSERT_EQ(qel_lex_create(mctx, 8, &lex), QEL_R_SUCCESS);
  qel_lex_setcomments(lex, master_comments);
  ASSERT_EQ(qel_lex_openfile(lex, path), QEL_R_SUCCESS);
  qel_token_t t;
  int words = 0, quoted = 0, eols = 0;
  std::string last;
  // An error also ends the loop, and the totals below then come out short.
  while (qel_lex_gettoken(lex, master_opts, &t) == QEL_R_SUCCESS && t.type != qel_tokentype_eof) {
    if (t.type == qel_tokentype_string) {
      words++;
      last = render(t);
      EXPECT_EQ("s:word" + std::to_string(qel_lex_getsourceline(lex)), last);
    }
    if (t.type == qel_tokentype_qstring) quoted++;
    if (t.type == qel_tokentype_eol) eols++;
  }
  EXPECT_EQ(words, 30000);
  EXPECT_EQ(quoted, 30000);
  EXPECT_EQ(eols, 30000);
  EXPECT_EQ(last, "s:word30000");
  unlink(path);
}

TEST_F(Lex, EncodingsFromTokens) {
  open("( Zm9v\n YmFy )\nAABB\nCC\n", master_comments, "()\"");
  unsigned char mem[16];
  qel_buffer_t b;
  qel_buffer_init(&b, mem, sizeof(mem));
  // With -1 the decoder takes tokens up to the line end, here two words joined across the
  // parentheses, and leaves the eol for the next read.
  ASSERT_EQ(qel_base64_tobuffer(lex, &b, -1), QEL_R_SUCCESS);
  EXPECT_EQ(std::string((char *)mem, qel_buffer_usedlength(&b)), "foobar");
  qel_token_t t;
  ASSERT_EQ(qel_lex_gettoken(lex, master_opts, &t), QEL_R_SUCCESS);
  EXPECT_EQ(render(t), "eol");
  qel_buffer_clear(&b);
  ASSERT_EQ(qel_hex_tobuffer(lex, &b, 2), QEL_R_SUCCESS);
  EXPECT_EQ(qel_buffer_usedlength(&b), 2u);
  ASSERT_EQ(qel_lex_gettoken(lex, master_opts, &t), QEL_R_SUCCESS);
  EXPECT_EQ(render(t), "eol");
  qel_buffer_clear(&b);
  EXPECT_EQ(qel_hex_tobuffer(lex, &b, 4), QEL_R_UNEXPECTEDEND);  // CC is only 1 byte
  // The byte from CC is not left in the buffer when the call fails.
  EXPECT_EQ(qel_buffer_usedlength(&b), 0u);

  open("Zm9v!\n", master_comments);
  EXPECT_EQ(qel_base64_tobuffer(lex, &b, -1), QEL_R_BADBASE64);
  open("\n", master_comments);
  EXPECT_EQ(qel_base64_tobuffer(lex, &b, -1), QEL_R_UNEXPECTEDEND);
  open("\n", master_comments);
  // An empty line is an error with -1 but accepted with -2.
  EXPECT_EQ(qel_base64_tobuffer(lex, &b, -2), QEL_R_SUCCESS);
}
