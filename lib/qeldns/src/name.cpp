// Domain names: wire form, label arithmetic, text and wire conversion.
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <qel/mem.h>

#include <cstring>

#include "compress_p.h"
#include "db/wname.h"

namespace {

// Lower-case table for bytes: only 'A'..'Z' change, so label length bytes
// (0..63) are left as they are and whole wire forms can be mapped.
struct lowertable {
  // One entry per byte value, so mapping a byte is a single load with no branch and takes no
  // account of the locale: 'A' (65) gives 97, while '[' (91) and bytes of 128 and above give
  // themselves.
  unsigned char t[256];
  constexpr lowertable() : t() {
    // Filled in a constant expression, so the table is ready before any constructor at start-up
    // could use a name.
    for (int i = 0; i < 256; i++) t[i] = (unsigned char)((i >= 'A' && i <= 'Z') ? i + 32 : i);
  }
};
constexpr lowertable lower_;

// The parameter is unsigned so that bytes of 128 and above index the table's upper half rather
// than going negative.
inline unsigned char lower(unsigned char c) { return lower_.t[c]; }

// Characters written as "\X" in presentation text.
inline bool special(unsigned char c) {
  // These are printable, so a backslash before them is enough; space, control and high bytes take
  // the \DDD form in totext_internal instead.
  switch (c) {
    case '"': case '(': case ')': case '.': case ';': case '\\': case '@': case '$':
      return true;
    default:
      return false;
  }
}

// The root name is one zero length byte: length 1, one label, that label at offset 0. The storage
// is static and shared by the whole process, hence READONLY, which makes dns_name_downcase refuse
// to work on it in place.
unsigned char root_data[1] = {0};
unsigned char root_offsets[1] = {0};
dns_name_t root_name = {DNS_NAME_MAGIC, root_data, 1, 1,
                        DNS_NAMEATTR_ABSOLUTE | DNS_NAMEATTR_READONLY, root_offsets, nullptr,
                        {nullptr, nullptr}, {nullptr, nullptr}};
// A single label "*" without a root label, so the name is relative: two bytes, one label and no
// ABSOLUTE flag. It has to be joined to a suffix before it can equal an absolute owner.
unsigned char wild_data[2] = {1, '*'};
unsigned char wild_offsets[1] = {0};
dns_name_t wild_name = {DNS_NAME_MAGIC, wild_data, 2, 1, DNS_NAMEATTR_READONLY, wild_offsets,
                        nullptr, {nullptr, nullptr}, {nullptr, nullptr}};

// Each thread has its own filter: setting or clearing it in one thread leaves the text made in
// others as it was.
thread_local dns_name_totextfilter_t totext_filter = nullptr;

// Label offsets of a name: its own table or one computed into `local`.
const unsigned char *get_offsets(const dns_name_t *name, unsigned char *local) {
  // The caller's array must have room for DNS_NAME_MAXLABELS entries when the name has no table.
  // The result may point into that array, so it must not outlive it.
  if (name->offsets != nullptr) return name->offsets;
  unsigned int off = 0, n = 0;
  while (n < name->labels && off < name->length) {
    // An offset fits a byte because a valid name has at most DNS_NAME_MAXWIRE bytes, and a label
    // starts below that.
    local[n++] = (unsigned char)off;
    off += name->ndata[off] + 1u;
  }
  return local;
}

// Walk ndata[0..length) and fill offsets/labels/attributes. The data must be
// a well-formed sequence of labels (callers check input first).
void set_offsets(dns_name_t *name) {
  // Locals, which the byte stores below cannot alias.
  unsigned char *const offsets = name->offsets;
  // With a null table the walk still counts the labels and finds out whether the name is absolute,
  // so it serves names with and without offsets.
  const unsigned char *const ndata = name->ndata;
  const unsigned int length = name->length;
  unsigned int off = 0, n = 0;
  bool absolute = false;
  while (off < length) {
    if (offsets != nullptr) offsets[n] = (unsigned char)off;
    unsigned int len = ndata[off];
    n++;
    off += len + 1;
    // A zero length byte is the root label. It is counted as a label and ends the walk, and it
    // alone decides the ABSOLUTE flag.
    if (len == 0) {
      absolute = true;
      break;
    }
  }
  // Both outcomes are written, since name may carry the flag from the data it referred to before.
  name->labels = n;
  if (absolute)
    name->attributes |= DNS_NAMEATTR_ABSOLUTE;
  else
    name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
}

// Make name refer to bytes [0, length) at data (already valid wire labels).
void set_data(dns_name_t *name, unsigned char *data, unsigned int length) {
  // The bytes are shared, not copied, so data must live as long as name refers to it. The pointer
  // and length go in first because set_offsets reads them.
  name->ndata = data;
  name->length = length;
  set_offsets(name);
}

// Both pointers are at a label's length byte. Letters compare without case, and when one label
// begins the other the shorter sorts first: "ab" against "abc" gives -1. The sign carries the
// order; the size of the result has no meaning.
int label_compare(const unsigned char *a, const unsigned char *b) {
  unsigned int la = a[0], lb = b[0];
  unsigned int l = la < lb ? la : lb;
  for (unsigned int i = 1; i <= l; i++) {
    int d = (int)lower(a[i]) - (int)lower(b[i]);
    if (d != 0) return d;
  }
  return (int)la - (int)lb;
}

// Runs after the text is in target, with used_org marking where it starts, so that a filter can
// find and rewrite just this name. Its result becomes the result of the whole conversion.
qel_result_t apply_filter(qel_buffer_t *target, unsigned int used_org, bool absolute) {
  if (totext_filter == nullptr) return QEL_R_SUCCESS;
  return totext_filter(target, used_org, absolute);
}

// Presentation text of name into target; `filename` also escapes "/".
qel_result_t totext_internal(const dns_name_t *name, unsigned int options, bool filename,
                             qel_buffer_t *target) {
  // The text is built in tmp and copied in one go at the end, so a target that is too small is
  // left untouched rather than holding half a name.
  REQUIRE(DNS_NAME_VALID(name));
  unsigned int used_org = target->used;
  char tmp[DNS_NAME_MAXTEXT + 8];
  unsigned int n = 0;
  bool absolute = (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
  bool omit = (options & DNS_NAME_OMITFINALDOT) != 0;
  if (name->labels == 0 || name->length == 0) {
    // The empty name prints as "@", which the loader reads back as the origin.
    tmp[n++] = '@';
  } else if (absolute && name->labels == 1) {
    // The root prints as "." even with DNS_NAME_OMITFINALDOT, as it would otherwise print as
    // nothing.
    tmp[n++] = '.';
  } else {
    const unsigned char *p = name->ndata;
    const unsigned char *end = name->ndata + name->length;
    bool first = true;
    while (p < end) {
      unsigned int len = *p++;
      // The root label adds no text here; the final dot it stands for is added after the loop,
      // where the option can suppress it.
      if (len == 0) break;
      // The separator goes before every label but the first, so a relative name ends without a dot
      // and keeps its difference from an absolute one.
      if (!first) tmp[n++] = '.';
      first = false;
      for (unsigned int i = 0; i < len; i++) {
        unsigned char c = p[i];
        // The slash is left out of the plain range so that the next branch can decide on it: it
        // stands as it is in ordinary text and becomes \047 in a file name, where it would split
        // the path.
        if (c > 0x20 && c < 0x7f && c != '/' ) {
          if (special(c)) tmp[n++] = '\\';
          tmp[n++] = (char)c;
        } else if (c == '/' && !filename) {
          tmp[n++] = '/';
        } else {
          // Always three digits, so that a digit following in the label is not read as part of the
          // escape: byte 7 followed by '1' prints as \0071.
          tmp[n++] = '\\';
          tmp[n++] = (char)('0' + c / 100);
          tmp[n++] = (char)('0' + (c / 10) % 10);
          tmp[n++] = (char)('0' + c % 10);
        }
      }
      p += len;
    }
    if (absolute && !omit) tmp[n++] = '.';
  }
  if (qel_buffer_availablelength(target) < n) return QEL_R_NOSPACE;
  qel_buffer_putmem(target, tmp, n);
  return apply_filter(target, used_org, absolute);
}

// Make name refer to the wire form written at target's used end, and count it used.
qel_result_t take_into(unsigned char *dst, unsigned int length, dns_name_t *name, qel_buffer_t *target) {
  // The caller has already checked the room and written the bytes. They belong to target, not to
  // name, so the ownership flags are dropped: with DYNAMIC left on, dns_name_free would hand
  // buffer memory to the allocator. Whatever name referred to before is not freed.
  qel_buffer_add(target, length);
  name->attributes &= ~(DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS);
  set_data(name, dst, length);
  return QEL_R_SUCCESS;
}

// Copy source's wire form into target's available space and make name refer to it.
qel_result_t copy_into(const unsigned char *data, unsigned int length, dns_name_t *name,
                       qel_buffer_t *target) {
  // Checked before anything is changed, so on QEL_R_NOSPACE both name and target are as they were.
  if (qel_buffer_availablelength(target) < length) return QEL_R_NOSPACE;
  unsigned char *dst = qel_buffer_used(target);
  // The source may overlap the destination, as when a name is copied back into the buffer that
  // holds it, so memcpy would not do.
  std::memmove(dst, data, length);
  return take_into(dst, length, name, target);
}

// What a host name label is made of: letters and digits at its ends
// (host_edge), hyphens too inside (host_inner).
struct hosttable {
  // Each entry is a set of the two bits below: letters and digits have both (3), the hyphen has
  // the inner bit alone (2), everything else has none.
  unsigned char t[256];
  constexpr hosttable() : t() {
    for (int i = 0; i < 256; i++)
      t[i] = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') || (i >= '0' && i <= '9') ? 3 : i == '-' ? 2 : 0;
  }
};
constexpr hosttable host_;
// Bits tested against the table; their values must agree with the 3 and 2 stored there.
constexpr unsigned char host_edge = 1, host_inner = 2;

// p points past the length byte. The root label passes, being empty.
inline bool hostlabel(const unsigned char *p, unsigned int len) {
  if (len == 0) return true;
  // Both ends are tested in one step by and-ing their entries: for "-a" that is 2 & 3 & 1 = 0, so
  // it fails, while "a-b" gives 3 & 3 & 1 = 1. For a one-byte label both ends are the same byte.
  if ((host_.t[p[0]] & host_.t[p[len - 1]] & host_edge) == 0) return false;
  for (unsigned int i = 1; i + 1 < len; i++)
    if ((host_.t[p[i]] & host_inner) == 0) return false;
  return true;
}

}  // namespace

// Callers can compare against or borrow these names, but must not write through them or free them.
const dns_name_t *dns_rootname = &root_name;
const dns_name_t *dns_wildcardname = &wild_name;

// Must run before any other call on the name, since the rest check the magic. The offsets table
// may be null; if given, it needs DNS_NAME_MAXLABELS entries and must outlive the name. No old
// contents are released, so a name that owns memory has to be freed first.
void dns_name_init(dns_name_t *name, unsigned char *offsets) {
  name->magic = DNS_NAME_MAGIC;
  name->ndata = nullptr;
  name->length = 0;
  name->labels = 0;
  name->attributes = 0;
  name->offsets = offsets;
  name->buffer = nullptr;
  name->link.prev = name->link.next = nullptr;
  name->list.head = name->list.tail = nullptr;
}

// Empties the name but keeps its offsets table, its buffer and its other attributes, so it can be
// filled again without a new dns_name_init. The attached buffer is cleared as well, which gives up
// the bytes of any other name that refers to it.
void dns_name_reset(dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  name->ndata = nullptr;
  name->length = 0;
  name->labels = 0;
  name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
  if (name->buffer != nullptr) qel_buffer_clear(name->buffer);
}

// Clears the magic, so later calls that check it stop at once instead of using stale pointers. The
// bytes are not freed here; dns_name_free does that first and then calls this.
void dns_name_invalidate(dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  name->magic = 0;
  name->ndata = nullptr;
  name->length = 0;
  name->labels = 0;
  name->attributes = 0;
  name->offsets = nullptr;
  name->buffer = nullptr;
  name->link.prev = name->link.next = nullptr;
}

// Checks the structure without trusting the fields: the label walk has to arrive at exactly the
// stored length and label count. Unlike the other calls it answers false for a bad magic instead
// of failing a check.
bool dns_name_isvalid(const dns_name_t *name) {
  if (!DNS_NAME_VALID(name)) return false;
  if (name->length > DNS_NAME_MAXWIRE || name->labels > DNS_NAME_MAXLABELS) return false;
  unsigned int off = 0, n = 0;
  while (off < name->length) {
    unsigned int len = name->ndata[off];
    if (len > 63) return false;
    n++;
    off += len + 1;
    // Stopping at the root label makes bytes after it show up as off < length, which the final
    // test rejects.
    if (len == 0) break;
  }
  return off == name->length && n == name->labels;
}

// The buffer becomes the default target for calls given a null one. It is borrowed, must outlive
// its use by the name, and may be null to detach it.
void dns_name_setbuffer(dns_name_t *name, qel_buffer_t *buffer) {
  REQUIRE(DNS_NAME_VALID(name));
  name->buffer = buffer;
}

bool dns_name_hasbuffer(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return name->buffer != nullptr;
}

// Reads the flag rather than the bytes, so it is right as long as whatever last set the data also
// set the flag.
bool dns_name_isabsolute(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
}

// The length byte is tested too, so just a first label that is exactly "*" counts; "*a" has length
// 2 and does not.
bool dns_name_iswildcard(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return name->length >= 2 && name->ndata[0] == 1 && name->ndata[1] == '*';
}

bool dns_name_internalwildcard(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  // The walk starts at the second label, as a leading "*" is the ordinary wildcard. "a.*.example."
  // is reported and "*.example." is not.
  if (name->labels < 2) return false;
  unsigned int off = name->ndata[0] + 1u;
  while (off < name->length) {
    unsigned int len = name->ndata[off];
    if (len == 0) break;
    if (len == 1 && name->ndata[off + 1] == '*') return true;
    off += len + 1;
  }
  return false;
}

unsigned int dns_name_countlabels(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return name->labels;
}

// With case_sensitive false, names that dns_name_equal holds equal hash alike, because both fold
// the whole wire form the same way. A case-sensitive hash pairs with dns_name_caseequal, and the
// two kinds must not be mixed in one table.
unsigned int dns_name_hash(const dns_name_t *name, bool case_sensitive) {
  REQUIRE(DNS_NAME_VALID(name));
  std::uint32_t h = 2166136261u;
  for (unsigned int i = 0; i < name->length; i++) {
    unsigned char c = case_sensitive ? name->ndata[i] : lower(name->ndata[i]);
    h = (h ^ c) * 16777619u;
  }
  return h;
}

// The empty name and the root pass, as there is no label left to fail. With wildcard set a leading
// "*" label is stepped over and the remaining labels are still held to the host rules.
bool dns_name_ishostname(const dns_name_t *name, bool wildcard) {
  REQUIRE(DNS_NAME_VALID(name));
  const unsigned char *p = name->ndata, *end = name->ndata + name->length;
  if (wildcard && name->length >= 2 && p[0] == 1 && p[1] == '*') p += 2;  // a leading "*" may stand
  while (p < end && *p != 0) {
    const unsigned int len = *p++;
    if (!hostlabel(p, len)) return false;
    p += len;
  }
  return true;
}

// The first label is the user part and may hold any printable byte but space, including dots that
// were escaped in text; the labels after it must be host names. The empty name and the root are
// accepted.
bool dns_name_ismailbox(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  if (name->length == 0) return true;
  unsigned int len = name->ndata[0];
  if (len == 0) return true;
  for (unsigned int i = 1; i <= len; i++) {
    unsigned char c = name->ndata[i];
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  unsigned int off = len + 1;
  while (off < name->length) {
    unsigned int l = name->ndata[off];
    if (l == 0) break;
    if (!hostlabel(name->ndata + off + 1, l)) return false;
    off += l + 1;
  }
  return true;
}

// Orders names label by label from the right, as DNS does, and reports how they relate and how
// many trailing labels they share. The relation is name1's to name2: subdomain means name1 lies
// below name2, contains the reverse. Both outputs are set on each path.
dns_namereln_t dns_name_fullcompare(const dns_name_t *name1, const dns_name_t *name2, int *orderp,
                                    unsigned int *nlabelsp) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  REQUIRE(orderp != nullptr && nlabelsp != nullptr);
  bool abs1 = (name1->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
  bool abs2 = (name2->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
  *nlabelsp = 0;
  // A relative and an absolute name share no root to compare from, so they are unrelated with no
  // common labels. The absolute one sorts last, which keeps the order total.
  if (abs1 != abs2) {
    *orderp = abs1 ? 1 : -1;
    return dns_namereln_none;
  }
  // The same bytes with the same length need no comparing; clones of one name end here.
  if (name1 == name2 || (name1->ndata == name2->ndata && name1->length == name2->length)) {
    *orderp = 0;
    *nlabelsp = name1->labels;
    return dns_namereln_equal;
  }
  // Needed since the labels are compared last to first, while the wire form can be walked forwards
  // alone.
  unsigned char lo1[DNS_NAME_MAXLABELS], lo2[DNS_NAME_MAXLABELS];
  const unsigned char *o1 = get_offsets(name1, lo1);
  const unsigned char *o2 = get_offsets(name2, lo2);
  unsigned int l1 = name1->labels, l2 = name2->labels;
  int ldiff = (int)l1 - (int)l2;
  unsigned int l = l1 < l2 ? l1 : l2;
  unsigned int nlabels = 0;
  // Mostly one name ends in the other (a name and its zone): then the
  // shorter one's bytes close the longer one from a label's start, in any
  // letter case, and every label of the shorter one matches.
  {
    const dns_name_t *lng = ldiff >= 0 ? name1 : name2, *shrt = ldiff >= 0 ? name2 : name1;
    const unsigned char *ol = ldiff >= 0 ? o1 : o2;
    const unsigned int skip = ldiff >= 0 ? (unsigned)ldiff : (unsigned)-ldiff;
    // The offset test is what makes a byte match a label match: without it the tail could start in
    // the middle of a label.
    if (lng->length >= shrt->length && (l == 0 || ol[skip] == lng->length - shrt->length)) {
      const unsigned char *a = lng->ndata + (lng->length - shrt->length), *b = shrt->ndata;
      // Names mostly agree in letter case too, so memcmp settles the match at once; when it fails,
      // i starts at 0 and the folding loop decides.
      unsigned int i = shrt->length > 0 && std::memcmp(a, b, shrt->length) == 0 ? shrt->length : 0;
      while (i < shrt->length && lower(a[i]) == lower(b[i])) i++;
      if (i == shrt->length) {
        *orderp = ldiff;
        *nlabelsp = l;
        if (ldiff < 0) return dns_namereln_contains;
        if (ldiff > 0) return dns_namereln_subdomain;
        return dns_namereln_equal;
      }
    }
  }
  while (l > 0) {
    l--;
    l1--;
    l2--;
    int cdiff = label_compare(name1->ndata + o1[l1], name2->ndata + o2[l2]);
    if (cdiff != 0) {
      *orderp = cdiff;
      *nlabelsp = nlabels;
      return nlabels > 0 ? dns_namereln_commonancestor : dns_namereln_none;
    }
    nlabels++;
  }
  *orderp = ldiff;
  *nlabelsp = nlabels;
  if (ldiff < 0) return dns_namereln_contains;
  if (ldiff > 0) return dns_namereln_subdomain;
  return dns_namereln_equal;
}

int dns_name_compare(const dns_name_t *name1, const dns_name_t *name2) {
  int order;
  unsigned int nlabels;
  (void)dns_name_fullcompare(name1, name2, &order, &nlabels);
  return order;
}

// Cheaper than a full comparison when the order is not wanted. Equal flags, lengths and label
// counts are tested first, and then the whole wire forms are folded together; the length bytes
// take part, so labels must break at the same places.
bool dns_name_equal(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  if ((name1->attributes & DNS_NAMEATTR_ABSOLUTE) != (name2->attributes & DNS_NAMEATTR_ABSOLUTE))
    return false;
  if (name1->length != name2->length || name1->labels != name2->labels) return false;
  for (unsigned int i = 0; i < name1->length; i++)
    if (lower(name1->ndata[i]) != lower(name2->ndata[i])) return false;
  return true;
}

// As dns_name_equal but with letter case counting, so the bytes can go to memcmp directly.
bool dns_name_caseequal(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  if ((name1->attributes & DNS_NAMEATTR_ABSOLUTE) != (name2->attributes & DNS_NAMEATTR_ABSOLUTE))
    return false;
  return name1->length == name2->length && name1->labels == name2->labels &&
         std::memcmp(name1->ndata, name2->ndata, name1->length) == 0;
}

// Compares the wire forms from the left, length bytes included, which differs from
// dns_name_compare: "b." (1 'b' 0) sorts before "aa." (2 'a' 'a' 0) here because 1 < 2, and after
// it there. The ABSOLUTE flag plays no part.
int dns_name_rdatacompare(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  unsigned int l = name1->length < name2->length ? name1->length : name2->length;
  for (unsigned int i = 0; i < l; i++) {
    int d = (int)lower(name1->ndata[i]) - (int)lower(name2->ndata[i]);
    if (d != 0) return d;
  }
  return (int)name1->length - (int)name2->length;
}

bool dns_name_issubdomain(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  // Two absolute names are settled on their wire forms, without the label
  // tables a full comparison makes (zone checks ask this several times an owner).
  if ((name1->attributes & name2->attributes & DNS_NAMEATTR_ABSOLUTE) != 0)
    return qeldb::wname_issub(name1->ndata, name2->ndata);
  int order;
  unsigned int nlabels;
  dns_namereln_t r = dns_name_fullcompare(name1, name2, &order, &nlabels);
  // A name counts as a subdomain of itself.
  return r == dns_namereln_subdomain || r == dns_namereln_equal;
}

// True when name lies strictly below the wildcard's parent, at any depth: "*.example." matches
// "a.example." and "a.b.example." but not "example.".
bool dns_name_matcheswildcard(const dns_name_t *name, const dns_name_t *wname) {
  REQUIRE(DNS_NAME_VALID(name) && DNS_NAME_VALID(wname));
  REQUIRE(dns_name_iswildcard(wname));
  if (wname->labels > name->labels) return false;
  // A view of wname without its "*" label, sharing wname's bytes, so there is nothing to free. The
  // REQUIRE on iswildcard guarantees the one label that is dropped.
  dns_name_t tname;
  dns_name_init(&tname, nullptr);
  dns_name_getlabelsequence(wname, 1, wname->labels - 1, &tname);
  int order;
  unsigned int nlabels;
  dns_namereln_t r = dns_name_fullcompare(name, &tname, &order, &nlabels);
  return r == dns_namereln_subdomain;
}

// The label borrows the name's bytes and includes its length byte, so "www" comes back with length
// 4. The root label has length 1.
void dns_name_getlabel(const dns_name_t *name, unsigned int n, dns_label_t *label) {
  REQUIRE(DNS_NAME_VALID(name) && n < name->labels);
  unsigned char lo[DNS_NAME_MAXLABELS];
  const unsigned char *o = get_offsets(name, lo);
  label->base = name->ndata + o[n];
  label->length = name->ndata[o[n]] + 1u;
}

void dns_name_getlabelsequence(const dns_name_t *source, unsigned int first, unsigned int n,
                               dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(target));
  // Written as a subtraction so that a huge n cannot wrap first + n around and pass.
  REQUIRE(first <= source->labels && n <= source->labels - first);
  unsigned char lo[DNS_NAME_MAXLABELS];
  const unsigned char *o = get_offsets(source, lo);
  // There is no table entry past the last label, so a position equal to the label count is taken
  // as the end of the name.
  unsigned int start = first < source->labels ? o[first] : source->length;
  unsigned int end = first + n < source->labels ? o[first + n] : source->length;
  target->ndata = source->ndata + start;
  target->length = end - start;
  target->labels = n;
  // The result is absolute if it reaches source's last label and source is absolute itself; an
  // empty sequence is relative even at the end.
  bool absolute = n > 0 && first + n == source->labels &&
                  (source->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
  if (absolute)
    target->attributes |= DNS_NAMEATTR_ABSOLUTE;
  else
    target->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
  // Target's offsets count from its own first byte: in the example above 4 and 12 become 0 and 8.
  if (target->offsets != nullptr)
    for (unsigned int i = 0; i < n; i++) target->offsets[i] = (unsigned char)(o[first + i] - start);
}

// Shares source's bytes instead of copying them, so source's storage must outlive target. The
// ownership flags are dropped because target must not free or claim bytes it borrows; the use of
// target's own offsets table is kept.
void dns_name_clone(const dns_name_t *source, dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(target));
  target->ndata = source->ndata;
  target->length = source->length;
  target->labels = source->labels;
  target->attributes = source->attributes &
                       ~(DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS);
  if (target->offsets != nullptr && source->labels > 0) {
    unsigned char lo[DNS_NAME_MAXLABELS];
    const unsigned char *o = get_offsets(source, lo);
    std::memcpy(target->offsets, o, source->labels);
  }
}

void dns_name_split(const dns_name_t *name, unsigned int suffixlabels, dns_name_t *prefix,
                    dns_name_t *suffix) {
  REQUIRE(DNS_NAME_VALID(name) && suffixlabels <= name->labels);
  unsigned int plabels = name->labels - suffixlabels;
  auto put = [&](dns_name_t *out, unsigned int first, unsigned int n) {
    if (out == nullptr) return;
    dns_name_t tmp;
    unsigned char toff[DNS_NAME_MAXLABELS];
    dns_name_init(&tmp, toff);
    dns_name_getlabelsequence(name, first, n, &tmp);
    if (out->buffer != nullptr) {
      qel_buffer_clear(out->buffer);
      qel_result_t r = copy_into(tmp.ndata, tmp.length, out, out->buffer);
      // A failure here stops the program instead of being returned, so an output's buffer must
      // have room for its part.
      RUNTIME_CHECK(r == QEL_R_SUCCESS);
    } else {
      dns_name_clone(&tmp, out);
    }
  };
  put(prefix, 0, plabels);
  put(suffix, plabels, suffixlabels);
}

qel_result_t dns_name_concatenate(const dns_name_t *prefix, const dns_name_t *suffix,
                                  dns_name_t *name, qel_buffer_t *target) {
  REQUIRE(prefix == nullptr || DNS_NAME_VALID(prefix));
  REQUIRE(suffix == nullptr || DNS_NAME_VALID(suffix));
  REQUIRE(name == nullptr || DNS_NAME_VALID(name));
  // Built aside because either part may live in the target buffer, which is cleared below. Two
  // names of the greatest length fit, so the length can be checked after both are copied.
  unsigned char tmp[2 * DNS_NAME_MAXWIRE];
  unsigned int len = 0;
  bool absolute = false;
  if (prefix != nullptr && prefix->length > 0) {
    // An absolute prefix ends the name: the suffix is not used.
    std::memcpy(tmp, prefix->ndata, prefix->length);
    len = prefix->length;
    absolute = (prefix->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
  }
  if (!absolute && suffix != nullptr && suffix->length > 0) {
    std::memcpy(tmp + len, suffix->ndata, suffix->length);
    len += suffix->length;
  }
  if (len > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
  // With a null name the call just tells whether the two parts would fit in one name.
  if (name == nullptr) return QEL_R_SUCCESS;
  if (target == nullptr) {
    REQUIRE(name->buffer != nullptr);
    target = name->buffer;
    qel_buffer_clear(target);
  }
  return copy_into(tmp, len, name, target);
}

// Refers to the region's bytes without copying, taking as many whole labels as are well formed. It
// reports no error: a bad or cut-off label ends the name before it, so name->length can be less
// than the region's, down to 0.
void dns_name_fromregion(dns_name_t *name, const qel_region_t *r) {
  REQUIRE(DNS_NAME_VALID(name));
  // Locals, which the byte stores below cannot alias.
  unsigned char *const base = r->base;
  unsigned char *const offsets = name->offsets;
  unsigned int max = r->length < DNS_NAME_MAXWIRE ? r->length : DNS_NAME_MAXWIRE;
  unsigned int off = 0, n = 0;
  bool absolute = false;
  while (off < max && n < DNS_NAME_MAXLABELS) {
    unsigned int len = base[off];
    // A label has to fit in the region as a whole, so a length byte never leads past its end.
    if (len > 63 || off + len + 1 > max) break;
    if (offsets != nullptr) offsets[n] = (unsigned char)off;
    n++;
    off += len + 1;
    if (len == 0) {
      absolute = true;
      break;
    }
  }
  name->ndata = base;
  name->length = off;
  name->labels = n;
  if (absolute)
    name->attributes |= DNS_NAMEATTR_ABSOLUTE;
  else
    name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
}

void dns_name_toregion(const dns_name_t *name, qel_region_t *r) {
  REQUIRE(DNS_NAME_VALID(name));
  r->base = name->ndata;
  r->length = name->length;
}

// Reads all the remaining text as one name. Source moves forward on success alone. With a null
// target name's own buffer is cleared and used, and that happens before the text is checked.
qel_result_t dns_name_fromtext(dns_name_t *name, qel_buffer_t *source, const dns_name_t *origin,
                               unsigned int options, qel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(origin == nullptr || DNS_NAME_VALID(origin));
  if (target == nullptr) {
    REQUIRE(name->buffer != nullptr);
    target = name->buffer;
    qel_buffer_clear(target);
  }
  const unsigned char *p = qel_buffer_current(source);
  const unsigned char *end = p + qel_buffer_remaininglength(source);
  if (p == end) return QEL_R_UNEXPECTEDEND;
  const bool downcase = (options & DNS_NAME_DOWNCASE) != 0;
  // The wire form is written where it ends up when the target has room for
  // any name and shares no bytes with the text or the origin; else it is
  // built aside and copied.
  unsigned char aside[DNS_NAME_MAXWIRE + 1];
  unsigned char *out = aside;
  if (qel_buffer_availablelength(target) >= DNS_NAME_MAXWIRE) {
    // Writing straight into the free room does not count it as used, so a parse that fails halfway
    // leaves target's used length alone. The overlap test covers text or an origin stored in that
    // same room, which would be overwritten while still being read.
    unsigned char *room = qel_buffer_used(target);
    auto apart = [&](const unsigned char *b, const unsigned char *e) { return e <= room || b >= room + DNS_NAME_MAXWIRE; };
    if (apart(p, end) && (origin == nullptr || apart(origin->ndata, origin->ndata + origin->length))) out = room;
  }
  unsigned int n = 0;  // bytes in out
  bool absolute = false;
  if (end - p == 1 && *p == '.') {  // "." alone is the root
    out[n++] = 0;
    absolute = true;
    p++;
  }
  // A dot met here follows another dot or starts the text, as the label loop stops at a dot and
  // the step after it consumes it. "a..b" and ".a" are therefore empty labels.
  while (p < end) {
    // One label: its length byte, then its bytes up to the next dot.
    if (*p == '.') return DNS_R_EMPTYLABEL;
    if (n + 1 > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
    // The length byte's place is held now and filled in once the label's end is known.
    const unsigned int lstart = n++;
    // Past this a byte makes the label or the name too long, whichever comes first.
    const unsigned int limit = lstart + 64 < DNS_NAME_MAXWIRE ? lstart + 64 : DNS_NAME_MAXWIRE;
    while (p < end) {
      unsigned char c = *p;
      // Just an unescaped dot ends a label; one written "\." or "\046" goes through the escape
      // branch and becomes a byte of the label.
      if (c == '.') break;
      p++;
      if (c == '\\') {
        if (p == end) return DNS_R_BADESCAPE;
        if (*p >= '0' && *p <= '9') {
          // A decimal escape is exactly three digits up to 255: "\065" gives 'A', while "\65" at
          // the end of the text and "\256" are both refused.
          if (end - p < 3) return DNS_R_BADESCAPE;
          unsigned int v = 0;
          for (int i = 0; i < 3; i++) {
            if (p[i] < '0' || p[i] > '9') return DNS_R_BADESCAPE;
            v = v * 10 + (unsigned int)(p[i] - '0');
          }
          if (v > 255) return DNS_R_BADESCAPE;
          c = (unsigned char)v;
          p += 3;
        } else {
          c = *p++;
        }
      }
      // With the length byte at lstart, 63 label bytes bring n to lstart + 64, so the next byte is
      // refused as label too long. If the limit came from the name's length instead, n - lstart is
      // at most 63 and the name is what is too long.
      if (n >= limit) return n - lstart > 63 ? DNS_R_LABELTOOLONG : DNS_R_NAMETOOLONG;
      out[n++] = downcase ? lower(c) : c;
    }
    out[lstart] = (unsigned char)(n - lstart - 1);
    // Steps over the dot in either case. If text follows, the outer loop reads the next label; if
    // not, the name is absolute and origin is ignored.
    if (p < end && ++p == end) {  // a final dot: the root label
      if (n + 1 > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
      out[n++] = 0;
      absolute = true;
    }
  }
  // The origin completes a relative name, and its own root label, if it has one, makes the result
  // absolute; take_into and copy_into work the flag out from the bytes.
  if (!absolute && origin != nullptr && origin->length > 0) {
    if (n + origin->length > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
    if (downcase)
      for (unsigned int i = 0; i < origin->length; i++) out[n + i] = lower(origin->ndata[i]);
    else
      std::memcpy(out + n, origin->ndata, origin->length);
    n += origin->length;
  }
  // Bytes already in place are just counted as used; bytes built aside still need the room check
  // in copy_into.
  qel_result_t r = out == aside ? copy_into(out, n, name, target) : take_into(out, n, name, target);
  if (r != QEL_R_SUCCESS) return r;
  qel_buffer_forward(source, (unsigned int)(p - qel_buffer_current(source)));
  return QEL_R_SUCCESS;
}

qel_result_t dns_name_totext(const dns_name_t *name, bool omit_final_dot, qel_buffer_t *target) {
  return totext_internal(name, omit_final_dot ? DNS_NAME_OMITFINALDOT : 0, false, target);
}

qel_result_t dns_name_totext2(const dns_name_t *name, unsigned int options, qel_buffer_t *target) {
  return totext_internal(name, options, false, target);
}

qel_result_t dns_name_tofilenametext(const dns_name_t *name, bool omit_final_dot,
                                     qel_buffer_t *target) {
  return totext_internal(name, omit_final_dot ? DNS_NAME_OMITFINALDOT : 0, true, target);
}

// For messages and logs: it reports no error, ends cp with a null byte and cuts text that is too
// long at size - 1 characters. The final dot is left out, except for the root.
void dns_name_format(const dns_name_t *name, char *cp, unsigned int size) {
  REQUIRE(size > 0);
  char tmp[DNS_NAME_MAXTEXT + 64];
  qel_buffer_t b;
  qel_buffer_init(&b, tmp, sizeof(tmp) - 1);
  qel_result_t r = dns_name_totext(name, true, &b);
  unsigned int n = r == QEL_R_SUCCESS ? b.used : 0;
  if (r != QEL_R_SUCCESS) {
    std::memcpy(tmp, "<unknown>", 9);
    n = 9;
  }
  if (n > size - 1) n = size - 1;
  std::memcpy(cp, tmp, n);
  cp[n] = '\0';
}

qel_result_t dns_name_print(const dns_name_t *name, std::FILE *stream) {
  char tmp[DNS_NAME_MAXTEXT + 64];
  qel_buffer_t b;
  qel_buffer_init(&b, tmp, sizeof(tmp));
  // Written with the final dot, so the printed name shows whether it is absolute.
  qel_result_t r = dns_name_totext(name, false, &b);
  if (r != QEL_R_SUCCESS) return r;
  if (std::fwrite(tmp, 1, b.used, stream) != b.used) return QEL_R_IOERROR;
  return QEL_R_SUCCESS;
}

qel_result_t dns_name_settotextfilter(dns_name_totextfilter_t proc) {
  totext_filter = proc;
  return QEL_R_SUCCESS;
}

// Parses into a fixed name on the stack first, so a bad string allocates nothing. The result is
// then copied to target's buffer if it has one; otherwise it is allocated from mctx and the caller
// releases it with dns_name_free.
qel_result_t dns_name_fromstring2(dns_name_t *target, const char *src, const dns_name_t *origin,
                                  unsigned int options, qel_mem_t *mctx) {
  REQUIRE(src != nullptr);
  qel_buffer_t b;
  qel_buffer_init(&b, (void *)src, (unsigned int)std::strlen(src));
  qel_buffer_add(&b, (unsigned int)std::strlen(src));
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  qel_result_t r = dns_name_fromtext(name, &b, origin, options, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  if (target->buffer != nullptr) return dns_name_copy(name, target, nullptr);
  REQUIRE(mctx != nullptr);
  // A target with an offsets table keeps it and gets its bytes allocated; one without gets bytes
  // and table in a single allocation.
  if (target->offsets != nullptr) return dns_name_dup(name, mctx, target);
  return dns_name_dupwithoffsets(name, mctx, target);
}

// The root as origin makes every name absolute, with or without a final dot in src.
qel_result_t dns_name_fromstring(dns_name_t *target, const char *src, unsigned int options,
                                 qel_mem_t *mctx) {
  return dns_name_fromstring2(target, src, dns_rootname, options, mctx);
}

// Source's base must be the start of the message, as pointers count from there. Source moves past
// the name on success alone. A null dctx, or one that does not allow GLOBAL14, refuses pointers;
// plain names are still read.
qel_result_t dns_name_fromwire(dns_name_t *name, qel_buffer_t *source, dns_decompress_t *dctx,
                               unsigned int options, qel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name));
  if (target == nullptr) {
    REQUIRE(name->buffer != nullptr);
    target = name->buffer;
    qel_buffer_clear(target);
  }
  bool allow_pointer = dctx != nullptr && (dctx->allowed & DNS_COMPRESS_GLOBAL14) != 0;
  bool downcase = (options & DNS_NAME_DOWNCASE) != 0;
  const unsigned char *msg = qel_buffer_base(source);
  unsigned int used = source->used;
  unsigned int cursor = source->current;
  unsigned int biggest = source->current;  // pointers must go below this
  unsigned int consumed = 0;
  bool seen_pointer = false;
  if (!downcase) {
    // A name without pointers, as a question's nearly always is, is copied
    // once, whole; anything else (and every error) takes the loop below.
    unsigned int at = cursor;
    while (at < used && msg[at] != 0 && msg[at] < 64) at += msg[at] + 1u;
    // The walk has to stop on a root label inside the used bytes with the whole length in range. A
    // pointer, a bad type, a cut-off or an overlong name fails this test and is left to the loop,
    // which picks the right error.
    if (at < used && msg[at] == 0 && at + 1 - cursor <= DNS_NAME_MAXWIRE) {
      const unsigned int length = at + 1 - cursor;
      qel_result_t r = copy_into(msg + cursor, length, name, target);
      if (r != QEL_R_SUCCESS) return r;
      qel_buffer_forward(source, length);
      return QEL_R_SUCCESS;
    }
  }
  unsigned char out[DNS_NAME_MAXWIRE];
  unsigned int n = 0;
  // Labels are gathered in out, not in target, so nothing reaches target until the whole name has
  // been accepted.
  for (;;) {
    if (cursor >= used) return QEL_R_UNEXPECTEDEND;
    unsigned int c = msg[cursor];
    if (c < 64) {
      if (n + c + 1 > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
      if (cursor + 1 + c > used) return QEL_R_UNEXPECTEDEND;
      out[n++] = (unsigned char)c;
      if (downcase) {
        for (unsigned int i = 0; i < c; i++) out[n++] = lower(msg[cursor + 1 + i]);
      } else {
        std::memcpy(out + n, msg + cursor + 1, c);
        n += c;
      }
      cursor += c + 1;
      // Counts just the bytes at the name's own place; once a pointer is followed, cursor is
      // elsewhere in the message and the count stays fixed.
      if (!seen_pointer) consumed = cursor - source->current;
      if (c == 0) break;
    } else if (c >= 192) {
      if (!allow_pointer) return DNS_R_BADPOINTER;
      if (cursor + 2 > used) return QEL_R_UNEXPECTEDEND;
      // The low six bits of the first byte and all of the second form a 14-bit offset: bytes 0xc0
      // 0x0c lead to offset 12.
      unsigned int ptr = ((c & 0x3f) << 8) | msg[cursor + 1];
      // Each pointer must go below the one before it, and the first below the name's own start.
      // Targets thus fall strictly, so a loop of pointers cannot keep this from ending.
      if (ptr >= biggest) return DNS_R_BADPOINTER;
      // The pointer's two bytes end the name in the source: "www" and a pointer at offset 40 take
      // 4 + 2 = 6 bytes, however long the rest is.
      if (!seen_pointer) consumed = cursor + 2 - source->current;
      seen_pointer = true;
      biggest = ptr;
      cursor = ptr;
    } else {
      return DNS_R_BADLABELTYPE;
    }
  }
  qel_result_t r = copy_into(out, n, name, target);
  if (r != QEL_R_SUCCESS) return r;
  qel_buffer_forward(source, consumed);
  return QEL_R_SUCCESS;
}

// Writes the name, replacing the longest tail the table knows with a pointer when compression is
// allowed. Offsets are taken from target's base, so the message must begin there. A relative name
// or one marked NOCOMPRESS is written whole.
qel_result_t dns_name_towire(const dns_name_t *name, dns_compress_t *cctx, qel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(cctx == nullptr || cctx->magic == DNS_COMPRESS_MAGIC);
  unsigned int offset = target->used;
  bool compress = cctx != nullptr && (cctx->allowed & DNS_COMPRESS_GLOBAL14) != 0 &&
                  (name->attributes & DNS_NAMEATTR_NOCOMPRESS) == 0 &&
                  (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
  unsigned int label = name->labels, ptr = 0;
  // One hashing of the name serves the look-up and the hints after it.
  dns_compressimpl::suffixes sfx;
  bool found = compress && dns_compressimpl::compress_find(cctx, name, qel_buffer_base(target), sfx, &label, &ptr);
  unsigned int prefixlen;
  if (found) {
    // A whole-name match leaves the suffixes unhashed.
    prefixlen = label == 0 ? 0 : sfx.offs[label];
    // Checked for the labels before the match plus the two pointer bytes, before any is written,
    // so a full target is left as it was.
    if (qel_buffer_availablelength(target) < prefixlen + 2) return QEL_R_NOSPACE;
    unsigned char *p = qel_buffer_used(target);
    std::memmove(p, name->ndata, prefixlen);
    // The two top bits mark a pointer and the rest holds the offset: ptr 0x010c is written as 0xc1
    // 0x0c.
    p[prefixlen] = (unsigned char)(0xc0 | ptr >> 8);
    p[prefixlen + 1] = (unsigned char)ptr;
    target->used += prefixlen + 2;
  } else {
    prefixlen = name->length;
    if (qel_buffer_availablelength(target) < prefixlen) return QEL_R_NOSPACE;
    std::memmove(qel_buffer_used(target), name->ndata, prefixlen);
    target->used += prefixlen;
    // No match, so all labels but the root are new and can be offered to later names.
    label = name->labels > 0 && (name->attributes & DNS_NAMEATTR_ABSOLUTE) ? name->labels - 1 : 0;
  }
  // Just the labels written out here are added, as the matched tail is known already. A name
  // starting at 0x4000 or beyond is left out, since 14 bits cannot point to it.
  if (compress && label > 0 && offset < 0x4000)
    dns_compressimpl::compress_add(cctx, name, qel_buffer_base(target), sfx, label, offset);
  return QEL_R_SUCCESS;
}

// Copies the bytes to memory that target then owns, to be released with dns_name_free and the same
// mctx. Target's old data is not freed. An offsets table it already has is filled in and stays the
// caller's.
qel_result_t dns_name_dup(const dns_name_t *source, qel_mem_t *mctx, dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(target));
  // At least one byte is asked for, so an empty name still has a block to free and a null result
  // means lack of memory.
  unsigned char *p = (unsigned char *)qel_mem_allocate(mctx, source->length > 0 ? source->length : 1);
  if (p == nullptr) return QEL_R_NOMEMORY;
  std::memcpy(p, source->ndata, source->length);
  target->ndata = p;
  target->length = source->length;
  target->labels = source->labels;
  target->attributes = DNS_NAMEATTR_DYNAMIC | (source->attributes & DNS_NAMEATTR_ABSOLUTE);
  if (target->offsets != nullptr) set_offsets(target);
  return QEL_R_SUCCESS;
}

qel_result_t dns_name_dupwithoffsets(const dns_name_t *source, qel_mem_t *mctx,
                                     dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(target));
  REQUIRE(target->offsets == nullptr);
  // One block holds the wire form followed by one offset byte per label, so the single free in
  // dns_name_free releases both.
  unsigned int size = source->length + source->labels;
  unsigned char *p = (unsigned char *)qel_mem_allocate(mctx, size > 0 ? size : 1);
  if (p == nullptr) return QEL_R_NOMEMORY;
  std::memcpy(p, source->ndata, source->length);
  target->ndata = p;
  target->length = source->length;
  // Set before set_offsets runs, which fills the table through this pointer.
  target->offsets = p + source->length;
  target->attributes = DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS |
                       (source->attributes & DNS_NAMEATTR_ABSOLUTE);
  set_offsets(target);
  return QEL_R_SUCCESS;
}

void dns_name_free(dns_name_t *name, qel_mem_t *mctx) {
  REQUIRE(DNS_NAME_VALID(name));
  // Just names made by the dup calls own their bytes; a borrowed or buffer-backed name stops here
  // instead of freeing memory it does not own.
  REQUIRE((name->attributes & DNS_NAMEATTR_DYNAMIC) != 0);
  qel_mem_free(mctx, name->ndata);
  if ((name->attributes & DNS_NAMEATTR_DYNOFFSETS) != 0) name->offsets = nullptr;
  dns_name_invalidate(name);
}

// Replaces target's contents with the name, as the buffer is cleared first, and dest ends up
// referring to the copy. Dest keeps its own offsets table, which is filled again.
qel_result_t dns_name_copy(const dns_name_t *source, dns_name_t *dest, qel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(dest));
  if (target == nullptr) {
    REQUIRE(dest->buffer != nullptr);
    target = dest->buffer;
  }
  // The source may live in the target buffer itself (copy onto itself):
  // copy_into moves the bytes as memmove does. An empty name may have no
  // data at all.
  static const unsigned char none = 0;
  // Read before dest is changed, since source and dest may be the same name.
  const unsigned int len = source->length;
  qel_buffer_clear(target);
  return copy_into(len != 0 ? source->ndata : &none, len, dest, target);
}

// Called with the same name twice and no target it works in place, so every name sharing those
// bytes changes too. Otherwise the result goes to target, or to name's own buffer, which is
// cleared first.
qel_result_t dns_name_downcase(const dns_name_t *source, dns_name_t *name, qel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(name));
  if (source == name && target == nullptr) {
    REQUIRE((name->attributes & DNS_NAMEATTR_READONLY) == 0);
    for (unsigned int i = 0; i < name->length; i++) name->ndata[i] = lower(name->ndata[i]);
    return QEL_R_SUCCESS;
  }
  if (target == nullptr) {
    REQUIRE(name->buffer != nullptr);
    target = name->buffer;
    qel_buffer_clear(target);
  }
  // Source may live in the buffer just cleared, so the folded bytes are made here before any are
  // written there.
  unsigned char tmp[DNS_NAME_MAXWIRE];
  for (unsigned int i = 0; i < source->length; i++) tmp[i] = lower(source->ndata[i]);
  return copy_into(tmp, source->length, name, target);
}

// Drops the calling thread's filter; other threads keep theirs.
void dns_name_destroy(void) { totext_filter = nullptr; }

// Fixed names.
void dns_fixedname_init(dns_fixedname_t *fixed) {
  // The name, its offsets table and its buffer all point into the structure itself, so nothing
  // needs freeing, but a plain copy of the structure would still point into the original. Copy the
  // name with dns_name_copy instead.
  dns_name_init(&fixed->name, fixed->offsets);
  qel_buffer_init(&fixed->buffer, fixed->data, DNS_NAME_MAXWIRE);
  dns_name_setbuffer(&fixed->name, &fixed->buffer);
}

void dns_fixedname_invalidate(dns_fixedname_t *fixed) { dns_name_invalidate(&fixed->name); }

dns_name_t *dns_fixedname_name(dns_fixedname_t *fixed) { return &fixed->name; }

// Safe to call again on a used structure: it starts over with an empty name, and any earlier view
// of its bytes will see them overwritten.
dns_name_t *dns_fixedname_initname(dns_fixedname_t *fixed) {
  dns_fixedname_init(fixed);
  return &fixed->name;
}
