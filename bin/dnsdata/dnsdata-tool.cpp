// dnsdata-tool: converts records between presentation text and wire form.
//
//   dnsdata-tool rdata CLASS TYPE TEXT     -> hex of the uncompressed wire form
//   dnsdata-tool wire CLASS TYPE HEX       -> presentation text
//   dnsdata-tool multiline CLASS TYPE TEXT -> the multi-line form
//   dnsdata-tool msgtext HEX               -> the message as text
//   dnsdata-tool msgrender HEX             -> parsed and rendered again (compressed), hex
//   dnsdata-tool zone ORIGIN FILE [STYLE]  -> loaded and dumped (default, full, explicitttl,
//                                             multiline)
//   dnsdata-tool zone2raw ORIGIN FILE OUT 0|1[:SERIAL] -> the raw form, version 0 or 1
//   dnsdata-tool raw2zone ORIGIN FILE      -> a raw file as text
#include <dns/compress.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <qel/mem.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Picks one conversion from the command word and the number of arguments, runs it and writes the
// result to standard output, or to a file for zone2raw. Single records go through main itself:
// text or hex is parsed into an rdata, which is then printed in the opposite form or as multi-line
// text. Whole messages go through message, which parses the hex and then prints or renders it.
// Zones go through zone, where the loader hands each set to dump_add and a dumper collects the
// output until the load has ended. Errors go to standard error with exit status 1, and bad usage
// gives 2.
int usage() {
  std::fprintf(stderr,
               "usage: dnsdata-tool rdata|multiline CLASS TYPE TEXT\n"
               "       dnsdata-tool wire CLASS TYPE HEX\n");
  return 2;
}

// Wraps both words as text regions, which carry a length instead of relying on a NUL. The type is
// looked up only when the class was recognised, so on false the outputs must not be used.
bool classtype(const char *c, const char *t, dns_rdataclass_t *cls, dns_rdatatype_t *type) {
  qel_textregion_t cr = {(char *)c, (unsigned int)std::strlen(c)};
  qel_textregion_t tr = {(char *)t, (unsigned int)std::strlen(t)};
  return dns_rdataclass_fromtext(cls, &cr) == QEL_R_SUCCESS &&
         dns_rdatatype_fromtext(type, &tr) == QEL_R_SUCCESS;
}

// Takes two digits at a time, so c0000201 gives the four bytes c0 00 02 01. A single digit left at
// the end is dropped: 0a1 gives just 0a.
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

// Both commands share the parse; the command word then decides between text and a new rendering. A
// failure on either path is recorded in status instead of returning, so that the message and the
// memory context are still released.
int message(const std::string &cmd, const char *hexmsg) {
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 1;
  std::vector<unsigned char> w = unhex(hexmsg);
  qel_buffer_t src;
  qel_buffer_init(&src, w.data(), (unsigned int)w.size());
  // Initialising the buffer only gives it capacity. The bytes already in the vector must be marked
  // as used before the parser can read them.
  qel_buffer_add(&src, (unsigned int)w.size());
  dns_message_t *msg = nullptr;
  if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) != QEL_R_SUCCESS) return 1;
  qel_result_t r = dns_message_parse(msg, &src, 0);
  int status = 0;
  if (r != QEL_R_SUCCESS) {
    std::fprintf(stderr, "parse: %s\n", dns_result_totext(r));
    status = 1;
  } else if (cmd == "msgtext") {
    // Static because a buffer of this size would weigh heavily on the stack.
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
    // 65535 is the largest size a DNS message can have, as its length over TCP is a 16-bit number.
    static unsigned char out[65535];
    qel_buffer_t b;
    qel_buffer_init(&b, out, sizeof out);
    dns_compress_t cctx;
    (void)dns_compress_init(&cctx, -1, mctx);
    r = dns_message_renderbegin(msg, &cctx, &b);
    // The sections are rendered in numerical order, and the first failure ends the loop with its
    // result kept in r for the checks below.
    for (int s = 0; r == QEL_R_SUCCESS && s < DNS_SECTION_MAX; s++)
      r = dns_message_rendersection(msg, s, 0);
    if (r == QEL_R_SUCCESS) r = dns_message_renderend(msg);
    // Runs after a failed rendering too, so the compression state is released on both outcomes.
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

// State shared by the dump_add calls of one load. The dump state lives here, not in the callback,
// so that it carries over from one set to the next; rawmode decides whether out or raw is filled.
struct dumper {
  dns_master_dumpstate_t st;
  std::string out;
  std::vector<unsigned char> raw;
  bool rawmode = false;
};

// Loader callback, with arg pointing to the dumper. Each set is formatted into a scratch buffer
// and then copied to the end of the collected output, so the order of the load is the order of the
// dump. A set that does not fit in the 1 MiB buffer gives an error, which goes back to the loader.
qel_result_t dump_add(void *arg, const dns_name_t *name, dns_rdataset_t *set) {
  auto *d = static_cast<dumper *>(arg);
  // One buffer serves every call, so calls must not overlap.
  static unsigned char buf[1 << 20];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof buf);
  qel_result_t r = d->rawmode ? dns_master_rawrdataset(name, set, &b)
                              : dns_master_dumpstate_rdataset(&d->st, name, set, &b);
  if (r != QEL_R_SUCCESS) return r;
  if (d->rawmode)
    d->raw.insert(d->raw.end(), buf, buf + b.used);
  else
    d->out.append((const char *)buf, b.used);
  return QEL_R_SUCCESS;
}

// Expects main to have checked the argument count: argv[2] and argv[3] are read at once, and
// argv[4] without a test for zone2raw. Output is held in the dumper until the load has succeeded,
// so a failed load prints no partial zone and creates no output file.
int zone(int argc, char **argv) {
  std::string cmd = argv[1];
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 1;
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  if (dns_name_fromstring(origin, argv[2], 0, nullptr) != QEL_R_SUCCESS) return 1;
  // A local copy of the default style with more flags. The style pointer below may refer to it, so
  // it has to stay in scope until the load is over.
  dns_master_style_t multi = dns_master_style_default;
  multi.flags |= DNS_STYLEFLAG_MULTILINE | DNS_STYLEFLAG_SOACOMMENT | DNS_STYLEFLAG_TTLUNITS |
                 DNS_STYLEFLAG_KEYCOMMENT | DNS_STYLEFLAG_RRCOMMENT;
  const dns_master_style_t *style = &dns_master_style_default;
  // Only the zone command takes a style; an unknown style word falls back to the default.
  if (cmd == "zone" && argc > 4) {
    std::string s = argv[4];
    style = s == "full" ? &dns_master_style_full
            : s == "explicitttl" ? &dns_master_style_explicitttl
            : s == "multiline" ? &multi
                               : &dns_master_style_default;
  }
  dumper d;
  d.rawmode = cmd == "zone2raw";
  dns_master_dumpstate_init(&d.st, style, origin);
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init_stdio(&cb);
  cb.add = dump_add;
  cb.add_private = &d;
  qel_result_t r = dns_master_loadfile2(argv[3], origin, origin, 1, 0, &cb, mctx,
                                        cmd == "raw2zone" ? dns_masterformat_raw
                                                          : dns_masterformat_text);
  int status = 0;
  // A file that used an include directive reports its own result code, which counts as success
  // here.
  if (r != QEL_R_SUCCESS && r != DNS_R_SEENINCLUDE) {
    std::fprintf(stderr, "load: %s\n", dns_result_totext(r));
    status = 1;
  } else if (d.rawmode) {
    dns_masterrawheader_t h;
    dns_master_initrawheader(&h);
    // The version argument defaults to 1. With 0 the compatible header is chosen and a serial
    // after it is ignored; 1:2024 skips the two characters 1: and stores 2024 as the source
    // serial.
    std::string v = argc > 5 ? argv[5] : "1";
    if (v[0] == '0')
      h.flags = DNS_MASTERRAW_COMPAT;
    else if (v.size() > 2) {
      h.flags = DNS_MASTERRAW_SOURCESERIALSET;
      h.sourceserial = (std::uint32_t)std::strtoul(v.c_str() + 2, nullptr, 10);
    }
    unsigned char hb[64];
    qel_buffer_t b;
    qel_buffer_init(&b, hb, sizeof hb);
    (void)dns_master_rawheadertowire(&h, &b);
    // The header is written first and the collected sets after it; a short write of either one
    // sets status to 1.
    std::FILE *f = std::fopen(argv[4], "wb");
    if (f == nullptr || std::fwrite(hb, 1, b.used, f) != b.used ||
        std::fwrite(d.raw.data(), 1, d.raw.size(), f) != d.raw.size())
      status = 1;
    if (f != nullptr) std::fclose(f);
  } else {
    std::fwrite(d.out.data(), 1, d.out.size(), stdout);
  }
  qel_mem_destroy(&mctx);
  return status;
}

int main(int argc, char **argv) {
  dns_result_register();
  // The zone commands are tested first because their argument count varies, while the record
  // commands below need exactly five. The argc test comes before argv[1] is read.
  if (argc >= 4 && (std::string(argv[1]) == "zone" || std::string(argv[1]) == "raw2zone" ||
                    (std::string(argv[1]) == "zone2raw" && argc >= 5)))
    return zone(argc, argv);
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
    // The root is the origin, so a name in the data without a final dot is taken as absolute.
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
    // The active part is set to the whole input, so every decoded byte belongs to the record being
    // read.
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
    // Reached with the right number of arguments but an unknown command word, after the class and
    // type were accepted.
    return usage();
  }
  if (r != QEL_R_SUCCESS) {
    std::fprintf(stderr, "totext: %s\n", dns_result_totext(r));
    return 1;
  }
  // Written by its used length, since the text is not treated as a NUL-terminated string.
  std::fwrite(text, 1, t.used, stdout);
  std::printf("\n");
  return 0;
}
