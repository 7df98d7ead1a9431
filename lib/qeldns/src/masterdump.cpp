// Record writers: master-file text in the styles, and raw set records.
#include <dns/masterdump.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/ttl.h>
#include <qel/mem.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Owner and class are left off where they repeat, and names are written relative to the origin.
// The default and explicit-TTL styles share these flags and differ only in DNS_STYLEFLAG_TTL.
constexpr unsigned int ZONE_FLAGS = DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_OMIT_CLASS |
                                    DNS_STYLEFLAG_REL_OWNER | DNS_STYLEFLAG_REL_DATA;

// Indexed by set->trust, so the order here must follow the numeric trust values. set_lines maps a
// value of 10 or more to entry 0.
const char *const trustnames[] = {"none",          "pending-additional", "pending-answer",
                                  "additional",    "glue",               "answer",
                                  "authauthority", "authanswer",         "secure",
                                  "local"};

// Text written so far on the current line (tabs expanded).
unsigned int column(qel_buffer_t *t, unsigned int linestart, unsigned int tab) {
  const unsigned char *p = qel_buffer_base(t);
  unsigned int col = 0;
  for (unsigned int i = linestart; i < t->used; i++) {
    // A tab moves to the next multiple of the tab width: with 8, column 10 becomes 16 and column
    // 16 becomes 24. A width of 0 counts the tab as one character.
    if (p[i] == '\t')
      col = tab ? (col / tab + 1) * tab : col + 1;
    else
      col++;
  }
  return col;
}

qel_result_t put(qel_buffer_t *t, const char *s) { return qel_buffer_copystr(t, s); }

// Tabs (or one space) up to the column.
qel_result_t indent(qel_buffer_t *t, unsigned int linestart, unsigned int to, unsigned int tab) {
  unsigned int col = column(t, linestart, tab);
  // Text already at or past the column still gets one space, so that two fields never run
  // together: a 30-character owner with the TTL column at 24 is followed by a single space. At the
  // start of a line with column 0, nothing is written.
  if (to == 0 || col >= to) return put(t, col > 0 && (to == 0 || col >= to) ? " " : "");
  if (tab == 0) {
    while (col < to) {
      if (put(t, " ") != QEL_R_SUCCESS) return QEL_R_NOSPACE;
      col++;
    }
    return QEL_R_SUCCESS;
  }
  // Tabs stop at the first tab stop at or beyond the column. With a width of 8, column 24 is hit
  // exactly, while column 20 would end at 24 too.
  while (col < to) {
    if (put(t, "\t") != QEL_R_SUCCESS) return QEL_R_NOSPACE;
    col = (col / tab + 1) * tab;
  }
  return QEL_R_SUCCESS;
}

// The owner text: relative to origin where the style asks, "@" for the origin.
qel_result_t owner_text(const dns_name_t *owner, const dns_name_t *origin, bool relative,
                        qel_buffer_t *t) {
  if (relative && origin != nullptr) {
    int order;
    unsigned int nl;
    dns_namereln_t rel = dns_name_fullcompare(owner, origin, &order, &nl);
    if (rel == dns_namereln_equal) return put(t, "@");
    if (rel == dns_namereln_subdomain) {
      dns_name_t prefix;
      dns_name_init(&prefix, nullptr);
      dns_name_getlabelsequence(owner, 0, owner->labels - origin->labels, &prefix);
      return dns_name_totext(&prefix, false, t);
    }
  }
  return dns_name_totext(owner, false, t);
}

// The lines of one set.
qel_result_t set_lines(const dns_name_t *owner, dns_rdataset_t *set, const dns_master_style_t *st,
                       const dns_name_t *origin, bool *print_owner, bool print_class,
                       bool omit_ttl, qel_buffer_t *t) {
  // On an error, part of the text may already be in the buffer; both callers then set its used
  // length back to where they began. print_owner is read for the first record and cleared, so it
  // forces the owner onto that line only.
  unsigned int flags = st->flags;
  // Large enough for the longest trust line, 21 characters and the terminator, and for a 32-bit
  // TTL between two tabs.
  char num[32];
  qel_result_t r;
  if ((flags & DNS_STYLEFLAG_TRUST) != 0 && (flags & DNS_STYLEFLAG_COMMENT) != 0) {
    unsigned int tr = set->trust < 10 ? set->trust : 0;
    std::snprintf(num, sizeof num, "; %s\n", trustnames[tr]);
    if ((r = put(t, num)) != QEL_R_SUCCESS) return r;
  }
  if ((set->attributes & DNS_RDATASETATTR_NEGATIVE) != 0) {
    // Negative entries print as comments only.
    if ((flags & DNS_STYLEFLAG_NCACHE) == 0) return QEL_R_SUCCESS;
    if ((r = put(t, ";-")) != QEL_R_SUCCESS) return r;
    if ((r = dns_name_totext(owner, false, t)) != QEL_R_SUCCESS) return r;
    std::snprintf(num, sizeof num, "\t%u\t", set->ttl);
    if ((r = put(t, num)) != QEL_R_SUCCESS) return r;
    if ((r = dns_rdataclass_totext(set->rdclass, t)) != QEL_R_SUCCESS) return r;
    // For NXDOMAIN this finishes the line, as no single type is denied. Otherwise the line stays
    // open after "\-" for the denied type, which is written next.
    if ((r = put(t, (set->attributes & DNS_RDATASETATTR_NXDOMAIN) ? "\t\\-ANY\t;-$NXDOMAIN\n"
                                                                     : "\t\\-")) != QEL_R_SUCCESS)
      return r;
    if ((set->attributes & DNS_RDATASETATTR_NXDOMAIN) == 0) {
      // A negative entry's own type is 0; the type it denies is the covered one.
      if ((r = dns_rdatatype_totext(set->covers, t)) != QEL_R_SUCCESS) return r;
      if ((r = put(t, "\t;-$NXRRSET\n")) != QEL_R_SUCCESS) return r;
    }
    return QEL_R_SUCCESS;
  }
  bool relowner = (flags & DNS_STYLEFLAG_REL_OWNER) != 0;
  const dns_name_t *dataorigin = (flags & DNS_STYLEFLAG_REL_DATA) != 0 ? origin : nullptr;
  // The line break of the multi-line form: back to the data column.
  char brk[64];
  unsigned int n = 0;
  brk[n++] = '\n';
  unsigned int tab = st->tab_width ? st->tab_width : 8;
  // One tab per tab stop up to the data column: column 48 with tabs of 8 gives a newline and six
  // tabs. The bound stops n at 62, which leaves room for the terminator however large the column
  // is.
  for (unsigned int c = 0; c < st->rdata_column && n < sizeof(brk) - 2; c += tab) brk[n++] = '\t';
  // With no data column the loop adds nothing, so one tab still indents the continued lines.
  if (st->rdata_column == 0) brk[n++] = '\t';
  brk[n] = '\0';
  // Space left for data on a line: 80 - 48 = 32 in the built-in styles. The comparison keeps the
  // unsigned subtraction from wrapping when the data column lies at or past the line length.
  unsigned int width = st->line_length > st->rdata_column ? st->line_length - st->rdata_column : 0;
  // A split width of 0 means it is derived: the data width if that is more than 8, here 32, or
  // else 44.
  unsigned int split = st->split_width ? st->split_width : (width > 8 ? width : 44);
  for (r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    // Columns are measured from the start of each record's own line, not from the start of the
    // set.
    unsigned int linestart = t->used;
    qel_result_t w = QEL_R_SUCCESS;
    // With DNS_STYLEFLAG_OMIT_OWNER, records after the first start with blanks, which a master
    // file reads as the same owner as before.
    if (*print_owner || (flags & DNS_STYLEFLAG_OMIT_OWNER) == 0)
      w = owner_text(owner, origin, relowner, t);
    *print_owner = false;
    if (w == QEL_R_SUCCESS && (flags & DNS_STYLEFLAG_NO_TTL) == 0 && !omit_ttl) {
      // std::to_chars writes no terminator. The size passed to it keeps one byte back for the zero
      // stored at the end pointer it returns.
      w = indent(t, linestart, st->ttl_column, st->tab_width);
      // Each record's: a formatted print showed in profiles of signed dumps.
      *std::to_chars(num, num + sizeof num - 1, set->ttl).ptr = '\0';
      if (w == QEL_R_SUCCESS) w = put(t, num);
    }
    if (w == QEL_R_SUCCESS && (flags & DNS_STYLEFLAG_NO_CLASS) == 0 && print_class) {
      w = indent(t, linestart, st->class_column, st->tab_width);
      if (w == QEL_R_SUCCESS) w = dns_rdataclass_totext(set->rdclass, t);
    }
    if (w == QEL_R_SUCCESS) w = indent(t, linestart, st->type_column, st->tab_width);
    // An RRSIG's type column is its own type; the data says what it covers.
    if (w == QEL_R_SUCCESS) w = dns_rdatatype_totext(set->type, t);
    // A record with no data that carries DNS_RDATA_UPDATE ends after its type. Other empty records
    // still go through the data formatter.
    if (w == QEL_R_SUCCESS && (rd.length > 0 || (rd.flags & DNS_RDATA_UPDATE) == 0)) {
      w = indent(t, linestart, st->rdata_column, st->tab_width);
      if (w == QEL_R_SUCCESS) w = dns_rdata_tofmttext(&rd, dataorigin, flags, width, split, brk, t);
    }
    if (w == QEL_R_SUCCESS) w = put(t, "\n");
    if (w != QEL_R_SUCCESS) return w;
  }
  // QEL_R_NOMORE is the normal end of the walk. Any other result means that iteration failed, and
  // it goes back to the caller.
  return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
}

}  // namespace

// Columns: TTL 24, class 32, type 40, data 48 on a line of 80, tabs of 8.
const dns_master_style_t dns_master_style_default = {
    ZONE_FLAGS | DNS_STYLEFLAG_TTL | DNS_STYLEFLAG_COMMENT, 24, 32, 40, 48, 80, 8, 0};
// No omit or relative flags and no $TTL: each line carries owner, TTL, class and type, with names
// in full.
const dns_master_style_t dns_master_style_full = {DNS_STYLEFLAG_COMMENT, 24, 32, 40, 48, 80, 8, 0};
// Without DNS_STYLEFLAG_TTL no $TTL directive is written, so each record shows its own TTL.
const dns_master_style_t dns_master_style_explicitttl = {ZONE_FLAGS | DNS_STYLEFLAG_COMMENT, 24, 32,
                                                         40, 48, 80, 8, 0};
// Repeated owners are left blank, but the class stays and names are not relative. This is the only
// built-in style that prints trust levels and negative entries.
const dns_master_style_t dns_master_style_cache = {
    DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_COMMENT | DNS_STYLEFLAG_TRUST | DNS_STYLEFLAG_NCACHE,
    24, 32, 40, 48, 80, 8, 0};
const dns_master_style_t dns_master_style_debug = {DNS_STYLEFLAG_COMMENT, 24, 32, 40, 48, 80, 8, 0};
// With no flags set, negative entries produce no text.
const dns_master_style_t dns_master_style_simple = {0, 24, 32, 40, 48, 80, 8, 0};

// The columns and widths are stored unchecked; set_lines and indent cope with zero and oversized
// values. The caller owns the result and frees it with dns_master_styledestroy and the same memory
// context.
qel_result_t dns_master_stylecreate2(dns_master_style_t **style, unsigned int flags,
                                     unsigned int ttl_column, unsigned int class_column,
                                     unsigned int type_column, unsigned int rdata_column,
                                     unsigned int line_length, unsigned int tab_width,
                                     unsigned int split_width, qel_mem_t *mctx) {
  REQUIRE(style != nullptr && *style == nullptr);
  auto *s = qel_mem_new<dns_master_style_t>(mctx);
  // *style is still null here, so a failed call leaves nothing to free.
  if (s == nullptr) return QEL_R_NOMEMORY;
  *s = {flags, ttl_column, class_column, type_column, rdata_column, line_length, tab_width,
        split_width};
  *style = s;
  return QEL_R_SUCCESS;
}

// Passes a split width of 0, which lets set_lines derive it from the line length and data column.
qel_result_t dns_master_stylecreate(dns_master_style_t **style, unsigned int flags,
                                    unsigned int ttl_column, unsigned int class_column,
                                    unsigned int type_column, unsigned int rdata_column,
                                    unsigned int line_length, unsigned int tab_width,
                                    qel_mem_t *mctx) {
  return dns_master_stylecreate2(style, flags, ttl_column, class_column, type_column,
                                 rdata_column, line_length, tab_width, 0, mctx);
}

// Only for styles made by the create functions; the built-in ones are static objects and must not
// be passed here.
void dns_master_styledestroy(dns_master_style_t **style, qel_mem_t *mctx) {
  REQUIRE(style != nullptr && *style != nullptr);
  qel_mem_delete(mctx, *style);
  *style = nullptr;
}

unsigned int dns_master_styleflags(const dns_master_style_t *style) { return style->flags; }

// Writes the question as a comment line with name, class and type, placed in the style's columns.
// A question has no TTL or data, so those columns are skipped.
qel_result_t dns_master_questiontotext(const dns_name_t *owner_name, dns_rdataset_t *rdataset,
                                       const dns_master_style_t *style, qel_buffer_t *target) {
  unsigned int start = target->used;
  qel_result_t r = put(target, ";");
  if (r == QEL_R_SUCCESS) r = dns_name_totext(owner_name, false, target);
  if (r == QEL_R_SUCCESS) r = indent(target, start, style->class_column, style->tab_width);
  if (r == QEL_R_SUCCESS) r = dns_rdataclass_totext(rdataset->rdclass, target);
  if (r == QEL_R_SUCCESS) r = indent(target, start, style->type_column, style->tab_width);
  if (r == QEL_R_SUCCESS) r = dns_rdatatype_totext(rdataset->type, target);
  if (r == QEL_R_SUCCESS) r = put(target, "\n");
  // The buffer gets the whole line or nothing, so the caller can try again with a larger one.
  if (r != QEL_R_SUCCESS) target->used = start;
  return r;
}

qel_result_t dns_master_rdatasettotext(const dns_name_t *owner_name, dns_rdataset_t *rdataset,
                                       const dns_master_style_t *style, qel_buffer_t *target) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && style != nullptr);
  if ((rdataset->attributes & DNS_RDATASETATTR_QUESTION) != 0)
    return dns_master_questiontotext(owner_name, rdataset, style, target);
  unsigned int start = target->used;
  // Standalone sets: no origin, every field present.
  dns_master_style_t st = *style;
  // Works on a copy, so the caller's style is unchanged. Clearing the omit-owner flag repeats the
  // owner on each record, and the class is requested through the argument below.
  // DNS_STYLEFLAG_NO_TTL and DNS_STYLEFLAG_NO_CLASS still drop their fields if set.
  st.flags &= ~(DNS_STYLEFLAG_REL_OWNER | DNS_STYLEFLAG_REL_DATA | DNS_STYLEFLAG_OMIT_OWNER |
                DNS_STYLEFLAG_TTL);
  bool print_owner = true;
  qel_result_t r = set_lines(owner_name, rdataset, &st, nullptr, &print_owner, true, false, target);
  if (r != QEL_R_SUCCESS) target->used = start;
  return r;
}

void dns_master_dumpstate_init(dns_master_dumpstate_t *st, const dns_master_style_t *style,
                               const dns_name_t *origin) {
  // Only the pointer is kept, so the style must outlive the dump state.
  st->style = style;
  st->origin = nullptr;
  dns_name_t *o = dns_fixedname_initname(&st->origin_fn);
  // The origin is copied into the state, and st->origin points at that copy; a plain struct copy
  // of the state would still point into the old one. If there is no origin, or the copy fails,
  // names are written in full.
  if (origin != nullptr && dns_name_copy(origin, o, nullptr) == QEL_R_SUCCESS) st->origin = o;
  // Null means that the next line has no earlier owner to lean on, so it must carry owner and
  // class.
  st->last_owner = nullptr;
  dns_fixedname_initname(&st->last_fn);
  st->last_class = 0;
  st->ttl = 0;
  // A separate flag is needed because 0 is a valid TTL and could not mark "no $TTL written yet".
  st->ttl_valid = false;
  st->now = 0;
}

qel_result_t dns_master_dumpstate_rdataset(dns_master_dumpstate_t *st, const dns_name_t *owner,
                                           dns_rdataset_t *rdataset, qel_buffer_t *target) {
  REQUIRE(st != nullptr && DNS_RDATASET_VALID(rdataset));
  const dns_master_style_t *style = st->style;
  unsigned int start = target->used;
  qel_result_t r = QEL_R_SUCCESS;
  char num[64];
  bool relative = (style->flags & DNS_STYLEFLAG_REL_OWNER) != 0;
  // $ORIGIN once, before the first line of a relative dump.
  if (relative && st->origin != nullptr && st->last_owner == nullptr) {
    r = put(target, "$ORIGIN ");
    if (r == QEL_R_SUCCESS) r = dns_name_totext(st->origin, false, target);
    if (r == QEL_R_SUCCESS) r = put(target, "\n");
  }
  bool omit_ttl = false;
  // Negative entries are left out because their comment line holds its own TTL, and a directive
  // would serve no record.
  if (r == QEL_R_SUCCESS && (style->flags & DNS_STYLEFLAG_TTL) != 0 &&
      (rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) == 0) {
    // A directive is written only when the TTL changes: sets with 300, 300 and 600 give two $TTL
    // lines.
    if (!st->ttl_valid || st->ttl != rdataset->ttl) {
      std::snprintf(num, sizeof num, "$TTL %u", rdataset->ttl);
      r = put(target, num);
      // From 60 seconds up, the period is also spelled out in units as a comment; below that the
      // plain number is clear enough.
      if (r == QEL_R_SUCCESS && (style->flags & DNS_STYLEFLAG_COMMENT) != 0 &&
          rdataset->ttl >= 60) {
        r = put(target, "\t; ");
        if (r == QEL_R_SUCCESS) r = dns_ttl_totext(rdataset->ttl, true, false, target);
      }
      if (r == QEL_R_SUCCESS) r = put(target, "\n");
      if (r == QEL_R_SUCCESS) {
        // The owner is written again after a directive.
        st->ttl = rdataset->ttl;
        st->ttl_valid = true;
        // Makes both tests below true, so the class is written again along with the owner.
        st->last_owner = nullptr;
      }
    }
    // Also set when no new directive was needed, since the last $TTL still covers this set.
    omit_ttl = true;
  }
  // The comparison heeds case, so an owner that differs from the last one only in case is written
  // out and keeps its spelling.
  bool print_owner = st->last_owner == nullptr || !dns_name_caseequal(st->last_owner, owner);
  // Unlike the owner, this holds for the whole set: if the class is due, each of its records shows
  // it.
  bool print_class = (style->flags & DNS_STYLEFLAG_OMIT_CLASS) == 0 || st->last_owner == nullptr ||
                     st->last_class != rdataset->rdclass;
  // The origin is passed if either owners or data may be relative; set_lines then applies it to
  // each according to its own flag.
  if (r == QEL_R_SUCCESS)
    r = set_lines(owner, rdataset, style, relative || (style->flags & DNS_STYLEFLAG_REL_DATA) ? st->origin : nullptr,
                  &print_owner, print_class, omit_ttl, target);
  if (r != QEL_R_SUCCESS) {
    target->used = start;
    return r;
  }
  // The owner is copied into the state, so the caller's name need not live until the next call.
  dns_name_t *last = dns_fixedname_name(&st->last_fn);
  if (dns_name_copy(owner, last, nullptr) == QEL_R_SUCCESS) st->last_owner = last;
  st->last_class = rdataset->rdclass;
  return QEL_R_SUCCESS;
}

// Raw format. Header: format (4), version (4), dump time (4); version 1 adds
// flags (4), source serial (4) and last transfer time (4).
void dns_master_initrawheader(dns_masterrawheader_t *header) {
  // The zeros matter: dump time 0 makes the writer use the current time, and clear flags select
  // the 24-byte version 1 header.
  std::memset(header, 0, sizeof(*header));
  header->format = dns_masterformat_raw;
  header->version = DNS_RAWFORMAT_VERSION;
}

qel_result_t dns_master_rawheadertowire(const dns_masterrawheader_t *header, qel_buffer_t *target) {
  // The compatibility flag alone selects the version written; header->version is not consulted.
  bool v0 = (header->flags & DNS_MASTERRAW_COMPAT) != 0;
  unsigned int need = v0 ? 12 : 24;
  // Space for the full header, three or six 4-byte fields, is checked once, so a failure leaves
  // the buffer untouched.
  if (qel_buffer_availablelength(target) < need) return QEL_R_NOSPACE;
  std::uint32_t now = header->dumptime != 0 ? header->dumptime : (std::uint32_t)std::time(nullptr);
  qel_buffer_putuint32(target, dns_masterformat_raw);
  qel_buffer_putuint32(target, v0 ? 0 : 1);
  qel_buffer_putuint32(target, now);
  if (!v0) {
    qel_buffer_putuint32(target, header->flags & ~DNS_MASTERRAW_COMPAT);
    qel_buffer_putuint32(target, header->sourceserial);
    qel_buffer_putuint32(target, header->lastxfrin);
  }
  return QEL_R_SUCCESS;
}

// Writes one set as total length (4), owner length (2), owner in wire form, class, type and
// covered type (2 each), TTL and record count (4 each), then each record as length (2) and data. A
// 17-byte owner with one 4-byte address record takes 37 + 6 = 43 bytes.
qel_result_t dns_master_rawrdataset(const dns_name_t *owner, dns_rdataset_t *rdataset,
                                    qel_buffer_t *target) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && DNS_NAME_VALID(owner));
  unsigned int start = target->used;
  // Drops what was written of this set, so a failure midway leaves no partial entry in the buffer.
  auto fail = [&](qel_result_t r) {
    target->used = start;
    return r;
  };
  unsigned int count = dns_rdataset_count(rdataset);
  // The fixed part is checked as a whole: 14 bytes cover class, type, covered type, TTL and count.
  // Records are checked one by one in the loop.
  if (qel_buffer_availablelength(target) < 4 + 2 + owner->length + 14) return fail(QEL_R_NOSPACE);
  qel_buffer_putuint32(target, 0);  // total length, filled in below
  qel_buffer_putuint16(target, (std::uint16_t)owner->length);
  qel_buffer_putmem(target, owner->ndata, owner->length);
  qel_buffer_putuint16(target, rdataset->rdclass);
  qel_buffer_putuint16(target, rdataset->type);
  qel_buffer_putuint16(target, rdataset->covers);
  qel_buffer_putuint32(target, rdataset->ttl);
  qel_buffer_putuint32(target, count);
  qel_result_t r;
  for (r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rd);
    if (qel_buffer_availablelength(target) < 2 + rd.length) return fail(QEL_R_NOSPACE);
    qel_buffer_putuint16(target, (std::uint16_t)rd.length);
    qel_buffer_putmem(target, rd.data, rd.length);
  }
  // Anything but a normal end of the walk discards the entry, as the count already written would
  // not match its records.
  if (r != QEL_R_NOMORE) return fail(r);
  // The total includes its own four bytes. It is stored high byte first over the placeholder: 300
  // becomes 00 00 01 2c.
  unsigned int total = target->used - start;
  unsigned char *p = qel_buffer_base(target) + start;
  p[0] = (unsigned char)(total >> 24);
  p[1] = (unsigned char)(total >> 16);
  p[2] = (unsigned char)(total >> 8);
  p[3] = (unsigned char)total;
  return QEL_R_SUCCESS;
}
