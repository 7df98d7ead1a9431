// Loading a large configuration: the parser, the checker and the printer
// against the core lexer tokenising the same file.
#include <benchmark/benchmark.h>
#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <qel/lex.h>
#include <tarn9/check.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// 100,000 zones; 1,000 of them refer to one of ten named acls.
std::map<int, std::string> files;
// Runs at process exit and deletes each file that conffile recorded in the map.
void removefiles() {
  for (auto &f : files) unlink(f.second.c_str());
}
// Returns the path of a configuration with that many zones, writing it on the first request and
// reusing it afterwards. The reference stays valid as more sizes are added, because std::map does
// not move its elements.
const std::string &conffile(int zones) {
  auto it = files.find(zones);
  if (it != files.end()) return it->second;
  // The map is empty only before the first file, so the cleanup is registered once.
  if (files.empty()) atexit(removefiles);
  char tmpl[] = "/tmp/bench_cfg.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) abort();
  close(fd);
  std::string &path = files[zones];
  path = tmpl;
  std::ofstream out(path);
  out << "options {\n\tdirectory \"/tmp\";\n\trecursion no;\n\tallow-query { any; };\n};\n";
  for (int i = 0; i < 10; i++) out << "acl \"a" << i << "\" { 10." << i << ".0.0/16; !192.0.2.1; key \"k\"; };\n";
  for (int i = 0; i < zones; i++) {
    out << "zone \"zone" << i << ".example\" {\n\ttype master;\n\tfile \"db.zone" << i << "\";\n";
    // The step is zones / 1000: every 100th zone for 100,000, every 10th for 10,000. Below 1,000
    // it would be 0, so 1 is used to avoid a modulo by zero.
    if (i % (zones / 1000 > 0 ? zones / 1000 : 1) == 0) out << "\tallow-transfer { a" << (i % 10) << "; };\n";
    out << "};\n";
  }
  // The stream is closed, and so flushed, as the function returns; callers find the complete file.
  return path;
}

// One memory context, made on first use and shared by all the benchmarks.
qel_mem_t *mctx() {
  static qel_mem_t *m = nullptr;
  if (m == nullptr && qel_mem_create(0, 0, &m) != QEL_R_SUCCESS) abort();
  return m;
}

// Creating the lexer, opening the file and destroying the lexer are all inside the timed loop;
// writing the file is not.
void BM_Lexer(benchmark::State &state) {
  const std::string &file = conffile((int)state.range(0));
  for (auto _ : state) {
    qel_lex_t *lex = nullptr;
    if (qel_lex_create(mctx(), 1024, &lex) != QEL_R_SUCCESS) abort();
    qel_lex_setcomments(lex, QEL_LEXCOMMENT_C | QEL_LEXCOMMENT_CPLUSPLUS | QEL_LEXCOMMENT_SHELL);
    qel_lexspecials_t specials = {};
    // Each of these characters becomes a token of its own instead of part of a word.
    for (char c : {'{', '}', ';', '!', '"', '/'}) specials[(unsigned char)c] = 1;
    qel_lex_setspecials(lex, specials);
    if (qel_lex_openfile(lex, file.c_str()) != QEL_R_SUCCESS) abort();
    qel_token_t tok;
    size_t n = 0;
    while (qel_lex_gettoken(lex, QEL_LEXOPT_QSTRING | QEL_LEXOPT_NUMBER | QEL_LEXOPT_EOF, &tok) == QEL_R_SUCCESS &&
           tok.type != qel_tokentype_eof)
      n++;
    // Keeps the compiler from dropping the count as unused.
    benchmark::DoNotOptimize(n);
    qel_lex_destroy(&lex);
  }
}

// One parser serves all iterations, while each builds a new tree.
void BM_Parse(benchmark::State &state) {
  const std::string &file = conffile((int)state.range(0));
  cfg_parser_t *parser = nullptr;
  if (cfg_parser_create(mctx(), nullptr, &parser) != QEL_R_SUCCESS) abort();
  for (auto _ : state) {
    cfg_obj_t *config = nullptr;
    if (cfg_parse_file(parser, file.c_str(), &cfg_type_tarnsrvconf, &config) != QEL_R_SUCCESS) abort();
    // Freeing the tree is left out of the time, but must happen in each iteration or the trees
    // would pile up.
    state.PauseTiming();
    cfg_obj_destroy(parser, &config);
    state.ResumeTiming();
  }
  cfg_parser_destroy(&parser);
}

// Parses once before the loop, then checks the same tree each time, so parsing is not in the
// figure.
void BM_Check(benchmark::State &state) {
  const std::string &file = conffile((int)state.range(0));
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *config = nullptr;
  if (cfg_parser_create(mctx(), nullptr, &parser) != QEL_R_SUCCESS ||
      cfg_parse_file(parser, file.c_str(), &cfg_type_tarnsrvconf, &config) != QEL_R_SUCCESS)
    abort();
  for (auto _ : state)
    if (tarn9_check_tarnsrvconf(config, nullptr, mctx()) != QEL_R_SUCCESS) abort();
  cfg_obj_destroy(parser, &config);
  cfg_parser_destroy(&parser);
}

void BM_Print(benchmark::State &state) {
  const std::string &file = conffile((int)state.range(0));
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *config = nullptr;
  if (cfg_parser_create(mctx(), nullptr, &parser) != QEL_R_SUCCESS ||
      cfg_parse_file(parser, file.c_str(), &cfg_type_tarnsrvconf, &config) != QEL_R_SUCCESS)
    abort();
  for (auto _ : state) {
    size_t bytes = 0;
    // The callback only adds up lengths, so no output cost is measured. It captures nothing, as a
    // plain function pointer requires, and reaches the counter through its void pointer.
    cfg_print(config, [](void *c, const char *, int len) { *static_cast<size_t *>(c) += (size_t)len; }, &bytes);
    benchmark::DoNotOptimize(bytes);
  }
  cfg_obj_destroy(parser, &config);
  cfg_parser_destroy(&parser);
}

// Two sizes show that each step grows linearly with the file.
BENCHMARK(BM_Lexer)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Print)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
