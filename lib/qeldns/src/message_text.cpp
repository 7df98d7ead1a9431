// Messages as text: sections, and the OPT, TSIG and SIG(0) pseudo-sections.
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/opcode.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <cstdio>
#include <cstring>

namespace {

// Renders a parsed DNS message into a caller's text buffer. dns_message_totext drives the whole:
// it prints the OPT data, then the numbered sections in order, then TSIG and SIG(0), stopping at
// the first failure. Record text comes from the dns_master printers, while the code here adds
// headings, blank lines and the decoding of EDNS options. The three entry points note target->used
// on entry and put it back on failure, so a caller gets a complete rendering or none.
const char *const section_names[] = {"QUESTION", "ANSWER", "AUTHORITY", "ADDITIONAL"};
// Dynamic update reuses the four message sections under other names, so both tables are indexed by
// the same section number and must keep the same order.
const char *const update_names[] = {"ZONE", "PREREQUISITE", "UPDATE", "ADDITIONAL"};

qel_result_t put(qel_buffer_t *t, const char *s) { return qel_buffer_copystr(t, s); }

}  // namespace

qel_result_t dns_message_sectiontotext(dns_message_t *msg, dns_section_t section,
                                       const dns_master_style_t *style,
                                       dns_messagetextflag_t flags, qel_buffer_t *target) {
  // The section number indexes the name tables below, so it has to be in range before anything
  // else happens.
  REQUIRE(DNS_MESSAGE_VALID(msg) && section >= 0 && section < DNS_SECTION_MAX);
  unsigned int start = target->used;
  auto fail = [&](qel_result_t r) {
    target->used = start;
    return r;
  };
  // An empty section leaves no trace, not even a heading.
  if (msg->sections[section].head == nullptr) return QEL_R_SUCCESS;
  // Either flag alone suppresses the heading and the closing blank line.
  bool headers = (flags & (DNS_MESSAGETEXTFLAG_NOHEADERS | DNS_MESSAGETEXTFLAG_NOCOMMENTS)) == 0;
  qel_result_t r;
  if (headers) {
    char line[64];
    std::snprintf(line, sizeof line, ";; %s SECTION:\n",
                  msg->opcode == dns_opcode_update ? update_names[section] : section_names[section]);
    if ((r = put(target, line)) != QEL_R_SUCCESS) return fail(r);
  }
  // Declared outside both loops so that it spans the names of the section. A zone transfer repeats
  // its opening SOA at the end, and ONESOA drops that second copy.
  bool seensoa = false;
  for (dns_name_t *n = msg->sections[section].head; n != nullptr; n = n->link.next) {
    for (dns_rdataset_t *s = n->list.head; s != nullptr; s = s->link.next) {
      if (section == DNS_SECTION_ANSWER && s->type == dns_rdatatype_soa) {
        if ((flags & DNS_MESSAGETEXTFLAG_OMITSOA) != 0) continue;
        if ((flags & DNS_MESSAGETEXTFLAG_ONESOA) != 0) {
          if (seensoa) continue;
          seensoa = true;
        }
      }
      // Questions carry no TTL or rdata, so they need their own printer.
      if (section == DNS_SECTION_QUESTION)
        r = dns_master_questiontotext(n, s, style, target);
      else
        r = dns_master_rdatasettotext(n, s, style, target);
      if (r != QEL_R_SUCCESS) return fail(r);
    }
  }
  if (headers && (r = put(target, "\n")) != QEL_R_SUCCESS) return fail(r);
  return QEL_R_SUCCESS;
}

qel_result_t dns_message_pseudosectiontotext(dns_message_t *msg, dns_pseudosection_t section,
                                             const dns_master_style_t *style,
                                             dns_messagetextflag_t flags, qel_buffer_t *target) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  unsigned int start = target->used;
  auto fail = [&](qel_result_t r) {
    target->used = start;
    return r;
  };
  bool comments = (flags & DNS_MESSAGETEXTFLAG_NOCOMMENTS) == 0;
  bool headers = comments && (flags & DNS_MESSAGETEXTFLAG_NOHEADERS) == 0;
  char line[256];
  qel_result_t r;
  switch (section) {
    case DNS_PSEUDOSECTION_OPT: {
      dns_rdataset_t *opt = msg->opt;
      if (opt == nullptr) return QEL_R_SUCCESS;
      if (headers && (r = put(target, ";; OPT PSEUDOSECTION:\n")) != QEL_R_SUCCESS) return fail(r);
      // OPT reuses the fixed record fields: the class holds the UDP size, and the TTL holds the
      // extended rcode, version and flags from the top byte down. A TTL of 0x00018000 prints
      // version 1 and "do".
      std::snprintf(line, sizeof line, "; EDNS: version: %u, flags:%s; udp: %u\n",
                    (opt->ttl >> 16) & 0xff, (opt->ttl & DNS_MESSAGEEXTFLAG_DO) ? " do" : "",
                    opt->rdclass);
      if ((r = put(target, line)) != QEL_R_SUCCESS) return fail(r);
      // Positions the set on its first rdata, which dns_rdataset_current then reads.
      if (dns_rdataset_first(opt) != QEL_R_SUCCESS) return QEL_R_SUCCESS;
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(opt, &rd);
      unsigned int off = 0;
      // An option starts with a two-byte code and a two-byte length, both big-endian. Fewer than
      // four bytes left end the loop.
      while (off + 4 <= rd.length) {
        unsigned int code = (rd.data[off] << 8) | rd.data[off + 1];
        unsigned int len = (rd.data[off + 2] << 8) | rd.data[off + 3];
        off += 4;
        // A length running past the rdata stops the walk without an error, keeping the options
        // already printed. With 8 bytes of rdata and a first length of 6, 4 + 6 exceeds 8.
        if (off + len > rd.length) break;
        if (code == DNS_OPT_NSID)
          r = put(target, "; NSID: ");
        else {
          std::snprintf(line, sizeof line, "; OPT=%u: ", code);
          r = put(target, line);
        }
        // The loop conditions and checks on r skip further output once a write fails, leaving a
        // single exit below to rewind the buffer.
        for (unsigned int i = 0; i < len && r == QEL_R_SUCCESS; i++) {
          std::snprintf(line, sizeof line, "%02x", rd.data[off + i]);
          r = put(target, line);
        }
        if (r == QEL_R_SUCCESS && len > 0) {
          r = put(target, " (\"");
          for (unsigned int i = 0; i < len && r == QEL_R_SUCCESS; i++) {
            unsigned char c = rd.data[off + i];
            // Quotes, backslashes and unprintable bytes become dots, so the quoted text needs no
            // escaping. Bytes 61 22 62 show as a.b beside their exact hex.
            char ch[2] = {(char)((c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '.'), 0};
            r = put(target, ch);
          }
          if (r == QEL_R_SUCCESS) r = put(target, "\")");
        }
        if (r == QEL_R_SUCCESS) r = put(target, "\n");
        if (r != QEL_R_SUCCESS) return fail(r);
        off += len;
      }
      if (headers && (r = put(target, "\n")) != QEL_R_SUCCESS) return fail(r);
      return QEL_R_SUCCESS;
    }
    case DNS_PSEUDOSECTION_TSIG:
    case DNS_PSEUDOSECTION_SIG0: {
      bool tsig = section == DNS_PSEUDOSECTION_TSIG;
      dns_rdataset_t *s = tsig ? msg->tsig : msg->sig0;
      const dns_name_t *owner = tsig ? msg->tsigname : msg->sig0name;
      if (s == nullptr) return QEL_R_SUCCESS;
      if (headers &&
          (r = put(target, tsig ? ";; TSIG PSEUDOSECTION:\n" : ";; SIG0 PSEUDOSECTION:\n")) !=
              QEL_R_SUCCESS)
        return fail(r);
      // A signature without a stored owner name is printed under the root name.
      if ((r = dns_master_rdatasettotext(owner != nullptr ? owner : dns_rootname, s, style,
                                         target)) != QEL_R_SUCCESS)
        return fail(r);
      if (headers && (r = put(target, "\n")) != QEL_R_SUCCESS) return fail(r);
      return QEL_R_SUCCESS;
    }
    default:
      return QEL_R_RANGE;
  }
}

qel_result_t dns_message_totext(dns_message_t *msg, const dns_master_style_t *style,
                                dns_messagetextflag_t flags, qel_buffer_t *target) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // The callees rewind just their own part, so a failure in a later section needs this earlier
  // mark to remove the parts that had succeeded.
  unsigned int start = target->used;
  qel_result_t r = dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_OPT, style, flags, target);
  for (int s = 0; r == QEL_R_SUCCESS && s < DNS_SECTION_MAX; s++)
    r = dns_message_sectiontotext(msg, s, style, flags, target);
  if (r == QEL_R_SUCCESS)
    r = dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_TSIG, style, flags, target);
  if (r == QEL_R_SUCCESS)
    r = dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_SIG0, style, flags, target);
  if (r != QEL_R_SUCCESS) target->used = start;
  return r;
}
