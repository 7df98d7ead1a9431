// The configuration text made from a resolver record, exactly as the daemon
// parses it, and the candidate order of the lightweight resolver's search.

#include <tarnsrv/globals.h>
#include <tarnsrv/slimd.h>

#include <arpa/inet.h>

#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <qel/mem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns hand-filled resolver records into configuration text with ns_zavade_conftext() and
// compares the result byte for byte, then feeds one such text to the real parser. The small
// builders v4(), v6() and empty_conf() make the records, and conftext() supplies the output
// buffer, whose size the failure cases vary. The second half walks the search cursor from first to
// last through candidates(), which lists the names in the order they would be tried. Search names
// are held in the records as bare pointers, so the character arrays behind them must outlive the
// conversion.
slimr_addr_t v4(const char *text) {
  slimr_addr_t a{};
  a.family = SLIMR_ADDRTYPE_V4;
  a.length = 4;
  EXPECT_EQ(inet_pton(AF_INET, text, a.address), 1) << text;
  return a;
}

slimr_addr_t v6(const char *text) {
  slimr_addr_t a{};
  a.family = SLIMR_ADDRTYPE_V6;
  a.length = 16;
  EXPECT_EQ(inet_pton(AF_INET6, text, a.address), 1) << text;
  return a;
}

// An ndots of 1 is the value for which no ndots line is written: the "empty" case has none, while
// a record with 2 gets "ndots 2;".
slimr_conf_t empty_conf() {
  slimr_conf_t c{};
  c.ndots = 1;
  return c;
}

qel_result_t conftext(const slimr_conf_t &c, std::string *out, unsigned int size = 4096) {
  std::vector<char> mem(size);
  qel_buffer_t b;
  qel_buffer_init(&b, mem.data(), size);
  qel_result_t result = ns_zavade_conftext(&c, &b);
  // The text is cut at b.used because the buffer has no terminator. It is copied after a failure
  // too, so out then holds whatever was written before it.
  out->assign(mem.data(), b.used);
  return result;
}

TEST(ZavadeConfText, Table) {
  // The port is a global shared with the rest of the program. The checks below are EXPECT, so a
  // mismatch still reaches the line that restores it.
  std::uint16_t saved_port = ns_g_port;
  ns_g_port = 5300;  // -p: still no port in the forwarders' text
  struct Case {
    const char *what;
    slimr_conf_t conf;
    const char *text;
  };
  slimr_conf_t servers = empty_conf();
  servers.nameservers[0] = v4("192.0.2.1");
  servers.nameservers[1] = v6("2001:db8::53");
  servers.nscount = 2;
  servers.slimrservers[0] = v4("127.0.0.2");
  servers.slimrcount = 1;
  slimr_conf_t sort = empty_conf();
  sort.sortlist[0] = {v4("10.0.0.0"), v4("255.0.0.0")};
  sort.sortlist[1] = {v4("192.0.2.0"), v4("255.255.255.0")};
  sort.sortlistcount = 2;
  slimr_conf_t search = empty_conf();
  // The quote and semicolon in s2 would end the quoted string and start a new statement. That name
  // is left out, while its neighbours are kept in order.
  char s1[] = "example.com", s2[] = "bad\";controls{};", s3[] = "lab.example.net";
  search.search[0] = s1;
  search.search[1] = s2;
  search.search[2] = s3;
  search.searchcount = 3;
  search.ndots = 2;
  const Case cases[] = {
      {"empty", empty_conf(), "options {\n};\n\nslimr {\n};\n"},
      {"name servers and slimr servers", servers,
       "options {\n\tforwarders {\n\t\t192.0.2.1;\n\t\t2001:db8::53;\n\t};\n};\n\n"
       "slimr {\n\tlisten-on {\n\t\t127.0.0.2;\n\t};\n};\n"},
      {"sortlist", sort,
       "options {\n\tsortlist {\n\t\t{\n\t\t\tany;\n\t\t\t{\n\t\t\t\t10.0.0.0/8;\n\t\t\t\t192.0.2.0/24;\n"
       "\t\t\t};\n\t\t};\n\t};\n};\n\nslimr {\n};\n"},
      {"search names (an unsafe one dropped) and ndots", search,
       "options {\n};\n\nslimr {\n\tsearch {\n\t\t\"example.com\";\n\t\t\"lab.example.net\";\n\t};\n"
       "\tndots 2;\n};\n"},
  };
  for (const auto &c : cases) {
    std::string text;
    EXPECT_EQ(conftext(c.conf, &text), QEL_R_SUCCESS) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
  ns_g_port = saved_port;
}

TEST(ZavadeConfText, Failures) {
  std::string text;
  slimr_conf_t mask = empty_conf();
  mask.sortlist[0] = {v4("10.0.0.0"), v4("255.0.255.0")};
  mask.sortlistcount = 1;
  EXPECT_NE(conftext(mask, &text), QEL_R_SUCCESS);

  slimr_conf_t family = empty_conf();
  family.nameservers[0] = v4("192.0.2.1");
  family.nameservers[0].family = 7;
  family.nscount = 1;
  EXPECT_EQ(conftext(family, &text), QEL_R_FAMILYNOSUPPORT);

  // The empty text is 25 bytes: a piece never takes the buffer's last free byte.
  slimr_conf_t empty = empty_conf();
  // The pieces add up as 10 for "options {" with its newline, 3 for "};", 1 blank line, 8 for
  // "slimr {" and 3 more, 25 in all. A buffer of 25 would be filled exactly and is refused; 26
  // leaves the one byte spare.
  EXPECT_EQ(conftext(empty, &text, 25), QEL_R_NOSPACE);
  EXPECT_EQ(conftext(empty, &text, 26), QEL_R_SUCCESS);
  std::string name(250, 'a');
  // Dots at 50, 100, 150 and 200 keep the labels at 50 characters or fewer, below the limit of 63.
  // The dot at 0 is then replaced, since a name cannot begin with an empty label.
  for (int i = 0; i < 250; i += 50) name[i] = '.';
  name[0] = 'x';
  slimr_conf_t big = empty_conf();
  // A search line adds two tabs, two quotes, a semicolon and a newline to the 250 characters.
  // Eight lines of 256 come to 2048 before any surrounding text, too much for the smaller buffer.
  for (int i = 0; i < 8; i++) big.search[i] = name.data();
  big.searchcount = 8;
  EXPECT_EQ(conftext(big, &text, 2048), QEL_R_NOSPACE);
  EXPECT_EQ(conftext(big, &text, 4096), QEL_R_SUCCESS);
}

TEST(ZavadeConfText, TextParsesWithTheDaemonGrammar) {
  slimr_conf_t c = empty_conf();
  c.nameservers[0] = v4("192.0.2.1");
  c.nscount = 1;
  c.sortlist[0] = {v4("10.0.0.0"), v4("255.0.0.0")};
  c.sortlistcount = 1;
  char s[] = "example.com";
  c.search[0] = s;
  c.searchcount = 1;
  c.ndots = 3;
  c.slimrservers[0] = v4("127.0.0.1");
  c.slimrcount = 1;
  std::string text;
  ASSERT_EQ(conftext(c, &text), QEL_R_SUCCESS);
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  cfg_parser_t *parser = nullptr;
  ASSERT_EQ(cfg_parser_create(mctx, nullptr, &parser), QEL_R_SUCCESS);
  qel_buffer_t b;
  qel_buffer_init(&b, text.data(), (unsigned int)text.size());
  // Initialising only sets the capacity; this marks the bytes as filled, so that the parser has
  // something to read.
  qel_buffer_add(&b, (unsigned int)text.size());
  cfg_obj_t *config = nullptr;
  ASSERT_EQ(cfg_parse_buffer(parser, &b, &cfg_type_tarnsrvconf, &config), QEL_R_SUCCESS) << text;
  const cfg_obj_t *slimrs = nullptr;
  ASSERT_EQ(cfg_map_get(config, "slimr", &slimrs), QEL_R_SUCCESS);
  const cfg_obj_t *ndots = nullptr;
  // "slimr" comes back as a list of statements, so the option is looked up in the first element's
  // value.
  ASSERT_EQ(cfg_map_get(cfg_listelt_value(cfg_list_first(slimrs)), "ndots", &ndots), QEL_R_SUCCESS);
  EXPECT_EQ(cfg_obj_asuint32(ndots), 3u);
  cfg_obj_destroy(parser, &config);
  cfg_parser_destroy(&parser);
  qel_mem_destroy(&mctx);
}

// ---- search order ----

dns_name_t *fromtext(dns_fixedname_t *fn, const char *text) {
  // The name lives in the caller's fn, which must stay in scope as long as the returned pointer is
  // used.
  dns_name_t *name = dns_fixedname_initname(fn);
  qel_buffer_t b;
  qel_buffer_init(&b, (void *)text, (unsigned int)std::strlen(text));
  qel_buffer_add(&b, (unsigned int)std::strlen(text));
  // No origin is given, so "alpha" stays relative while "alpha." is absolute, the difference the
  // search order depends on.
  EXPECT_EQ(dns_name_fromtext(name, &b, nullptr, 0, nullptr), QEL_R_SUCCESS) << text;
  return name;
}

std::vector<std::string> candidates(ns_slimsearchlist_t *list, const char *name, unsigned int ndots) {
  dns_fixedname_t fn;
  dns_name_t *qname = fromtext(&fn, name);
  ns_slimsearchctx_t sctx;
  ns_slimsearchctx_init(&sctx, list, qname, ndots);
  ns_slimsearchctx_first(&sctx);
  std::vector<std::string> out;
  do {
    dns_fixedname_t cfn;
    dns_name_t *c = dns_fixedname_initname(&cfn);
    if (ns_slimsearchctx_current(&sctx, c) != QEL_R_SUCCESS) {
      out.push_back("(too long)");
      // In a do loop continue jumps to the condition, so the cursor still advances past a name
      // that could not be formed.
      continue;
    }
    char text[1024];
    qel_buffer_t b;
    qel_buffer_init(&b, text, sizeof(text));
    EXPECT_EQ(dns_name_totext(c, false, &b), QEL_R_SUCCESS);
    out.emplace_back(text, b.used);
  } while (ns_slimsearchctx_next(&sctx) == QEL_R_SUCCESS && out.size() < 10);
  return out;
}

TEST(SlimSearch, CandidateOrder) {
  qel_mem_t *mctx = nullptr;
  ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
  ns_slimsearchlist_t *list = nullptr, *empty = nullptr;
  ASSERT_EQ(ns_slimsearchlist_create(mctx, &list), QEL_R_SUCCESS);
  ASSERT_EQ(ns_slimsearchlist_create(mctx, &empty), QEL_R_SUCCESS);
  for (const char *entry : {"example.com.", "example.net."}) {
    dns_fixedname_t fn;
    ASSERT_EQ(ns_slimsearchlist_append(list, fromtext(&fn, entry)), QEL_R_SUCCESS);
  }
  using V = std::vector<std::string>;
  // "alpha" has no dot, fewer than ndots 1, so the list is tried first and the plain name last.
  // "alpha.lab" has one dot: enough for ndots 1, where it goes first, but not for ndots 2. A name
  // with a final dot is tried only as it stands.
  EXPECT_EQ(candidates(list, "alpha", 1), (V{"alpha.example.com.", "alpha.example.net.", "alpha."}));
  EXPECT_EQ(candidates(list, "alpha.lab", 1), (V{"alpha.lab.", "alpha.lab.example.com.", "alpha.lab.example.net."}));
  EXPECT_EQ(candidates(list, "alpha.lab", 2), (V{"alpha.lab.example.com.", "alpha.lab.example.net.", "alpha.lab."}));
  EXPECT_EQ(candidates(list, "alpha.", 1), (V{"alpha."}));
  EXPECT_EQ(candidates(empty, "alpha", 1), (V{"alpha."}));
  EXPECT_EQ(candidates(nullptr, "alpha", 1), (V{"alpha."}));
  // A joined name past 255 bytes cannot be formed; the cursor still moves on.
  std::string longname;
  // Four labels of 60 take 4 * 61 + 1 = 245 bytes. Joining example.com adds 8 + 4, which gives
  // 257. Without its final dot the name is relative, and its three dots put the plain form first.
  for (int i = 0; i < 4; i++) longname += std::string(60, 'a' + i) + ".";
  longname.pop_back();
  V order = candidates(list, longname.c_str(), 1);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], longname + ".");
  EXPECT_EQ(order[1], "(too long)");

  ns_slimsearchlist_t *second = nullptr;
  // The second reference must keep the list and its entries usable after the first one is
  // detached.
  ns_slimsearchlist_attach(list, &second);
  ns_slimsearchlist_detach(&list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(candidates(second, "alpha", 1).size(), 3u);
  ns_slimsearchlist_detach(&second);
  ns_slimsearchlist_detach(&empty);
  qel_mem_destroy(&mctx);
}

}  // namespace
