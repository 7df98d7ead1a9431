// Throughput of base64 and of the lexer over a large master file and a large
// configuration text.
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/lex.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The fixed seed yields the same bytes in every run, so timings are taken on equal data. The cast
// keeps the low 8 bits of each 32-bit draw.
std::vector<unsigned char> random_bytes(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<unsigned char> v(n);
  for (auto &b : v) b = (unsigned char)rng();
  return v;
}

void BM_base64_encode(benchmark::State &state) {
  auto data = random_bytes((std::size_t)state.range(0));
  // Base64 turns 3 bytes into 4 characters, and a newline is added after every 64. For 256 bytes
  // that is 344 characters and 5 newlines, well within the 528 allotted here.
  std::vector<char> out(data.size() * 2 + 16);
  for (auto _ : state) {
    qel_buffer_t b;
    qel_buffer_init(&b, out.data(), (unsigned int)out.size());
    qel_region_t r{data.data(), (unsigned int)data.size()};
    qel_result_t res = qel_base64_totext(&r, 64, "\n", &b);
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_base64_encode)->Arg(256)->Arg(64 << 10);

void BM_base64_decode(benchmark::State &state) {
  auto data = random_bytes((std::size_t)state.range(0));
  std::vector<char> text(data.size() * 2 + 16);
  qel_buffer_t tb;
  // One byte is held back for the NUL written below, which the decoder needs because it takes a C
  // string.
  qel_buffer_init(&tb, text.data(), (unsigned int)text.size() - 1);
  qel_region_t r{data.data(), (unsigned int)data.size()};
  // An error set before the loop makes the loop run zero times.
  if (qel_base64_totext(&r, 64, "\n", &tb) != QEL_R_SUCCESS) state.SkipWithError("encode failed");
  text[qel_buffer_usedlength(&tb)] = '\0';
  std::vector<unsigned char> out(data.size());
  for (auto _ : state) {
    qel_buffer_t b;
    qel_buffer_init(&b, out.data(), (unsigned int)out.size());
    qel_result_t res = qel_base64_decodestring(text.data(), &b);
    benchmark::DoNotOptimize(res);
  }
  // Counts the encoded text, newlines included, while the encode benchmark counts raw bytes. The
  // two rates therefore have different bases.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)qel_buffer_usedlength(&tb));
}
BENCHMARK(BM_base64_decode)->Arg(256)->Arg(64 << 10);

// Each step adds three records, A, TXT and DNSKEY, so 10000 yields 30001 with the SOA. Between
// them they carry comments, a line with leading white space, quoted strings with escaped quotes,
// and parentheses that span lines, matching the lexer options used below.
std::string master_file(int records) {
  std::string s = "$ORIGIN example.\n$TTL 3600\n@ IN SOA ns1 hostmaster ( 2026122101 7200 3600 1209600 300 )\n";
  for (int i = 0; i < records; i++) {
    std::string n = "host" + std::to_string(i);
    s += n + " 300 IN A 192.0.2." + std::to_string(i % 250) + " ; web\n";
    s += "\tIN TXT \"v=spf1 include:" + n + ".example \\\"quoted\\\" -all\"\n";
    s += n + " IN DNSKEY 257 3 13 ( mdsswUyr3DPW132mOi8V9xESWE8jTo0d\n xQjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ== )\n";
  }
  return s;
}

// Mixes the three comment styles that the config benchmark switches on.
std::string config_text(int zones) {
  std::string s = "options {\n\tdirectory \"/var/tarn\"; // working directory\n\tlisten-on port 53 { any; };\n};\n";
  for (int i = 0; i < zones; i++)
    s += "zone \"z" + std::to_string(i) + ".example\" { type primary; file \"db.z" + std::to_string(i) +
         "\"; /* comment */ allow-transfer { 10.0.0.1; !10.0.0.2; }; }; # end\n";
  return s;
}

void run_lexer(benchmark::State &state, const std::string &text, unsigned int comments, const char *specials,
               unsigned int options) {
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) {
    state.SkipWithError("no memory context");
    return;
  }
  qel_lexspecials_t sp = {};
  // The table is indexed by character value; the cast keeps a char above 127 from becoming a
  // negative index.
  for (const char *p = specials; *p; p++) sp[(unsigned char)*p] = 1;
  // The buffer takes a non-const pointer, so the lexer works on a private copy of the text.
  std::string input = text;
  std::size_t tokens = 0;
  for (auto _ : state) {
    qel_lex_t *lex = nullptr;
    if (qel_lex_create(mctx, 1024, &lex) != QEL_R_SUCCESS) break;
    qel_lex_setcomments(lex, comments);
    qel_lex_setspecials(lex, sp);
    qel_buffer_t b;
    qel_buffer_init(&b, input.data(), (unsigned int)input.size());
    // Initialising a buffer only sets its room. This call marks all of the input as present;
    // without it there would be nothing to read.
    qel_buffer_add(&b, (unsigned int)input.size());
    if (qel_lex_openbuffer(lex, &b) != QEL_R_SUCCESS) break;
    qel_token_t t;
    while (qel_lex_gettoken(lex, options, &t) == QEL_R_SUCCESS && t.type != qel_tokentype_eof) tokens++;
    qel_lex_destroy(&lex);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)input.size());
  // tokens adds up over all iterations, without the end-of-file tokens, and kIsRate divides the
  // sum by the elapsed time.
  state.counters["tokens/s"] = benchmark::Counter((double)tokens, benchmark::Counter::kIsRate);
  qel_mem_destroy(&mctx);
}

void BM_lex_masterfile(benchmark::State &state) {
  static const std::string text = master_file(10000);
  run_lexer(state, text, QEL_LEXCOMMENT_DNSMASTERFILE, "()\"",
            QEL_LEXOPT_EOL | QEL_LEXOPT_EOF | QEL_LEXOPT_DNSMULTILINE | QEL_LEXOPT_ESCAPE | QEL_LEXOPT_QSTRING |
                QEL_LEXOPT_INITIALWS);
}
BENCHMARK(BM_lex_masterfile)->Unit(benchmark::kMillisecond);

void BM_lex_config(benchmark::State &state) {
  static const std::string text = config_text(10000);
  // The EOF option makes the end of input arrive as a token, which is what ends the reading loop.
  run_lexer(state, text, QEL_LEXCOMMENT_C | QEL_LEXCOMMENT_CPLUSPLUS | QEL_LEXCOMMENT_SHELL, "{};!\"/",
            QEL_LEXOPT_EOF | QEL_LEXOPT_QSTRING | QEL_LEXOPT_NUMBER);
}
BENCHMARK(BM_lex_config)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
