// dnsdata-tool: converts records between presentation text and wire form.
//
//   dnsdata-tool rdata CLASS TYPE TEXT     -> hex of the uncompressed wire form
//   dnsdata-tool wire CLASS TYPE HEX       -> presentation text
//   dnsdata-tool multiline CLASS TYPE TEXT -> the multi-line form
//   dnsdata-tool msgtext HEX               -> the message as text
//   dnsdata-tool msgrender HEX             -> parsed and rendered again (compressed), hex
#include <dns/compress.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <qel/mem.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dnsdata-tool rdata|multiline CLASS TYPE TEXT\n"
               "       dnsdata-tool wire CLASS TYPE HEX\n");
  return 2;
}

bool classtype(const char *c, const char *t, dns_rdataclass_t *cls, dns_rdatatype_t *type) {
  qel_textregion_t cr = {(char *)c, (unsigned int)std::strlen(c)};
  qel_textregion_t tr = {(char *)t, (unsigned int)std::strlen(t)};
  return dns_rdataclass_fromtext(cls, &cr) == QEL_R_SUCCESS &&
         dns_rdatatype_fromtext(type, &tr) == QEL_R_SUCCESS;
}

std::vector<unsigned char> unhex(const char *s) {
  std::vector<unsigned char> v;
  size_t n = std::strlen(s);
  for (size_t i = 0; i + 1 < n; i += 2) {
    unsigned int x;
    std::sscanf(s + i, "%2x", &x);
    v.push_back((unsigned char)x);
  }
  return v;
}

}  // namespace

int message(const std::string &cmd, const char *hexmsg) {
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 1;
  std::vector<unsigned char> w = unhex(hexmsg);
  qel_buffer_t src;
  qel_buffer_init(&src, w.data(), (unsigned int)w.size());
  qel_buffer_add(&src, (unsigned int)w.size());
  dns_message_t *msg = nullptr;
  if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) != QEL_R_SUCCESS) return 1;
  qel_result_t r = dns_message_parse(msg, &src, 0);
  int status = 0;
  if (r != QEL_R_SUCCESS) {
    std::fprintf(stderr, "parse: %s\n", dns_result_totext(r));
    status = 1;
  } else if (cmd == "msgtext") {
    static char text[300000];
    qel_buffer_t t;
    qel_buffer_init(&t, text, sizeof text);
    r = dns_message_totext(msg, &dns_master_style_debug, 0, &t);
    if (r != QEL_R_SUCCESS) {
      std::fprintf(stderr, "totext: %s\n", dns_result_totext(r));
      status = 1;
    } else {
      std::fwrite(text, 1, t.used, stdout);
    }
  } else {
    // Render the parsed message again: same header, same sections.
    msg->from_to_wire = DNS_MESSAGE_INTENTRENDER;
    static unsigned char out[65535];
    qel_buffer_t b;
    qel_buffer_init(&b, out, sizeof out);
    dns_compress_t cctx;
    (void)dns_compress_init(&cctx, -1, mctx);
    r = dns_message_renderbegin(msg, &cctx, &b);
    for (int s = 0; r == QEL_R_SUCCESS && s < DNS_SECTION_MAX; s++)
      r = dns_message_rendersection(msg, s, 0);
    if (r == QEL_R_SUCCESS) r = dns_message_renderend(msg);
    dns_compress_invalidate(&cctx);
    if (r != QEL_R_SUCCESS) {
      std::fprintf(stderr, "render: %s\n", dns_result_totext(r));
      status = 1;
    } else {
      for (unsigned int i = 0; i < b.used; i++) std::printf("%02x", out[i]);
      std::printf("\n");
    }
  }
  dns_message_destroy(&msg);
  qel_mem_destroy(&mctx);
  return status;
}

int main(int argc, char **argv) {
  dns_result_register();
  if (argc == 3 && (std::string(argv[1]) == "msgtext" || std::string(argv[1]) == "msgrender"))
    return message(argv[1], argv[2]);
  if (argc != 5) return usage();
  dns_rdataclass_t cls;
  dns_rdatatype_t type;
  if (!classtype(argv[2], argv[3], &cls, &type)) {
    std::fprintf(stderr, "bad class or type\n");
    return 1;
  }
  static unsigned char buf[70000];
  static char text[300000];
  qel_buffer_t b, t;
  qel_buffer_init(&b, buf, sizeof buf);
  qel_buffer_init(&t, text, sizeof text);
  dns_rdata_t rd = DNS_RDATA_INIT;
  std::string cmd = argv[1];
  qel_result_t r;
  if (cmd == "rdata" || cmd == "multiline") {
    r = dns_rdata_fromstring(&rd, cls, type, argv[4], dns_rootname, 0, nullptr, &b);
    if (r != QEL_R_SUCCESS) {
      std::fprintf(stderr, "invalid rdata format: %s\n", dns_result_totext(r));
      return 1;
    }
    if (cmd == "rdata") {
      for (unsigned int i = 0; i < rd.length; i++) std::printf("%02x", rd.data[i]);
      std::printf("\n");
      return 0;
    }
    r = dns_rdata_tofmttext(&rd, nullptr,
                            DNS_STYLEFLAG_MULTILINE | DNS_STYLEFLAG_SOACOMMENT |
                                DNS_STYLEFLAG_TTLUNITS | DNS_STYLEFLAG_KEYCOMMENT,
                            0, 44, "\n\t\t", &t);
  } else if (cmd == "wire") {
    std::vector<unsigned char> w = unhex(argv[4]);
    qel_buffer_t src;
    qel_buffer_init(&src, w.data(), (unsigned int)w.size());
    qel_buffer_add(&src, (unsigned int)w.size());
    qel_buffer_setactive(&src, (unsigned int)w.size());
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
    r = dns_rdata_fromwire(&rd, cls, type, &src, &dctx, 0, &b);
    if (r != QEL_R_SUCCESS) {
      std::fprintf(stderr, "bad wire data: %s\n", dns_result_totext(r));
      return 1;
    }
    r = dns_rdata_totext(&rd, nullptr, &t);
  } else {
    return usage();
  }
  if (r != QEL_R_SUCCESS) {
    std::fprintf(stderr, "totext: %s\n", dns_result_totext(r));
    return 1;
  }
  std::fwrite(text, 1, t.used, stdout);
  std::printf("\n");
  return 0;
}
