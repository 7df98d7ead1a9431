// Helpers of the configuration library's tests.
#pragma once

#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

// A memory context and a parser whose errors are captured from stderr.
class CfgTest : public ::testing::Test {
 protected:
  // Created before the parser, which is built on it, and destroyed after it.
  qel_mem_t *mctx = nullptr;
  cfg_parser_t *parser = nullptr;
  std::filesystem::path dir;
  // The working directory at set-up, so that a test may change into dir and TearDown can still get
  // back.
  std::filesystem::path olddir;

  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx, nullptr, &parser), QEL_R_SUCCESS);
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/cfgtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    olddir = std::filesystem::current_path();
  }
  void TearDown() override {
    // Leave the temporary directory before deleting it, in case the test changed into it.
    std::filesystem::current_path(olddir);
    std::filesystem::remove_all(dir);
    if (parser != nullptr) cfg_parser_destroy(&parser);
    qel_mem_destroy(&mctx);
  }

  void write(const std::string &name, const std::string &text) {
    // Binary mode keeps line endings and odd bytes as given. The stream closes on return, so the
    // file is complete before parsefile opens it.
    std::ofstream out(dir / name, std::ios::binary);
    out << text;
  }
  std::string path(const std::string &name) { return (dir / name).string(); }

  // Parses text; errors are returned in *errors (the parser's stderr lines).
  qel_result_t parse(const std::string &text, const cfg_type_t *type, cfg_obj_t **obj,
                     std::string *errors = nullptr) {
    qel_buffer_t b;
    // The buffer points straight at the string's bytes. Init leaves it empty; the add below marks
    // all of them as present for the parser.
    qel_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
    qel_buffer_add(&b, (unsigned int)text.size());
    // Only one stderr capture can be active at a time, so it must be ended before returning,
    // whatever the result.
    testing::internal::CaptureStderr();
    qel_result_t r = cfg_parse_buffer(parser, &b, type, obj);
    std::string err = testing::internal::GetCapturedStderr();
    if (errors != nullptr) *errors = err;
    return r;
  }
  qel_result_t parsefile(const std::string &file, const cfg_type_t *type, cfg_obj_t **obj,
                         std::string *errors = nullptr) {
    testing::internal::CaptureStderr();
    qel_result_t r = cfg_parse_file(parser, file.c_str(), type, obj);
    std::string err = testing::internal::GetCapturedStderr();
    if (errors != nullptr) *errors = err;
    return r;
  }

  static std::string print(const cfg_obj_t *obj, unsigned int flags = 0) {
    std::string out;
    // The text arrives in pieces with explicit lengths. A lambda used as a plain function pointer
    // cannot capture, so the string travels as the closure argument.
    cfg_printx(
        obj, flags, [](void *c, const char *t, int l) { static_cast<std::string *>(c)->append(t, (size_t)l); }, &out);
    return out;
  }

  // Parse, print, parse the print: the trees must be equal and the second
  // print identical. Returns the first print.
  std::string roundtrip(const std::string &text, const cfg_type_t *type) {
    cfg_obj_t *a = nullptr, *b = nullptr;
    std::string err;
    EXPECT_EQ(parse(text, type, &a, &err), QEL_R_SUCCESS) << err << text;
    // EXPECT lets the function run on after a failure, so a missing tree has to be handled here
    // and for b below.
    if (a == nullptr) return "";
    std::string p1 = print(a);
    EXPECT_EQ(parse(p1, type, &b, &err), QEL_R_SUCCESS) << err << p1;
    std::string p2 = b != nullptr ? print(b) : "";
    EXPECT_TRUE(b != nullptr && cfg_obj_equal(a, b)) << p1;
    EXPECT_EQ(p1, p2);
    cfg_obj_destroy(parser, &a);
    if (b != nullptr) cfg_obj_destroy(parser, &b);
    return p1;
  }
};
