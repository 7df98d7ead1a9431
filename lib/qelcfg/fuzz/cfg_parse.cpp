// Arbitrary bytes into every grammar; whatever parses must print, parse again
// and give an equal tree.
#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <cfg/log.h>
#include <qel/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Feeds fuzzer input to one of seven configuration grammars and checks that printing and parsing
// are inverse to each other. The memory context and log are made once at start-up and shared by
// all runs, while parser and trees last for one run. A broken expectation ends in abort, which the
// fuzzer reports as a crash.
static qel_mem_t *mctx;
static qel_log_t *lctx;

static void append(void *closure, const char *text, int len) {
  static_cast<std::string *>(closure)->append(text, (std::size_t)len);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) abort();
  // Parse errors would flood the output: they go to the null channel.
  qel_logconfig_t *lcfg = nullptr;
  if (qel_log_create(mctx, &lctx, &lcfg) != QEL_R_SUCCESS) abort();
  cfg_log_init(lctx);
  if (qel_log_usechannel(lcfg, "null", nullptr, nullptr) != QEL_R_SUCCESS) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Empty input has no byte to pick a grammar with; the upper bound keeps a single run short.
  if (size == 0 || size > 65536) return 0;
  static const cfg_type_t *const types[] = {&cfg_type_tarnsrvconf, &cfg_type_tarnkeys,  &cfg_type_newzones,
                                            &cfg_type_addzoneconf, &cfg_type_tarnctlkey, &cfg_type_sessionkey,
                                            &cfg_type_tarnctlconf};
  // The first byte picks the grammar.
  const cfg_type_t *type = types[data[0] % 7];
  cfg_parser_t *parser = nullptr;
  if (cfg_parser_create(mctx, lctx, &parser) != QEL_R_SUCCESS) abort();
  qel_buffer_t b;
  qel_buffer_init(&b, (void *)(data + 1), (unsigned int)(size - 1));
  qel_buffer_add(&b, (unsigned int)(size - 1));
  cfg_obj_t *obj = nullptr;
  // Rejected input is a normal outcome, and only the parser is left to release.
  if (cfg_parse_buffer(parser, &b, type, &obj) == QEL_R_SUCCESS) {
    std::string text;
    cfg_print(obj, append, &text);
    qel_buffer_t b2;
    qel_buffer_init(&b2, text.data(), (unsigned int)text.size());
    qel_buffer_add(&b2, (unsigned int)text.size());
    cfg_obj_t *again = nullptr;
    if (cfg_parse_buffer(parser, &b2, type, &again) != QEL_R_SUCCESS) abort();
    if (!cfg_obj_equal(obj, again)) abort();
    std::string text2;
    cfg_print(again, append, &text2);
    // Equal trees must also print to identical text.
    if (text != text2) abort();
    cfg_obj_destroy(parser, &again);
    cfg_obj_destroy(parser, &obj);
  }
  cfg_parser_destroy(&parser);
  return 0;
}
