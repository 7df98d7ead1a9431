// DNS messages: pools of temporaries, parsing, sections, rendering, EDNS and
// the signature call points.
#include <dns/compress.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/opcode.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <qel/mem.h>

#include <cstddef>
#include <bit>
#include <cstring>
#include <new>

#include "msggroup.h"
#include "msgsig_p.h"

// The pools: a chain of blocks used as a bump arena (reset keeps the blocks)
// and free lists of the objects lent out.
struct dns_msgpool {
  // Blocks are allocated with room for size bytes of data, counted from the offset of data, so
  // data[1] only names where the payload begins. The carved part is data[0..used), and used stays
  // at or below size.
  struct block {
    block *next;
    std::size_t size;
    std::size_t used;
    alignas(std::max_align_t) unsigned char data[1];
  };
  qel_mem_t *mctx = nullptr;
  block *blocks = nullptr;
  // Block being carved, null until the first request. Blocks after it in the chain hold nothing
  // live: a new block goes in right behind cur and becomes cur at once.
  block *cur = nullptr;
  dns_fixedname_t *freenames = nullptr;  // linked through name.link.next
  dns_rdataset_t *freesets = nullptr;    // linked through link.next
  dns_rdatalist_t *freelists = nullptr;  // linked through link.next
  dns_rdata_t *freedata = nullptr;       // linked through link.next
  unsigned char *scratch = nullptr;      // decompressed data before it is stored
  // Buffers handed over through dns_message_takebuffer, which the pool owns until release_taken
  // frees them. The first 16 need no allocation; later ones go to moretaken.
  qel_buffer_t *taken[16] = {};
  unsigned int ntaken = 0;
  qel_buffer_t **moretaken = nullptr;  // overflow (rare)
  unsigned int nmore = 0, capmore = 0;
};

namespace {

// Smallest payload of a block. A larger request gets a block of exactly its own size.
constexpr std::size_t BLOCKSIZE = 16384;
// 66048 bytes, more than the 65535 that a 16-bit rdlength can state, because names may grow when
// they are decompressed.
constexpr unsigned int SCRATCHSIZE = 65536 + 512;

// Past the current block's end: the next block, or a new one. Out of line,
// so that the common carve below stays a few instructions in its callers.
[[gnu::noinline]] void *arena_grow(dns_msgpool *p, std::size_t n) {
  for (;;) {
    dns_msgpool::block *b = p->cur;
    // The subtraction cannot wrap because used never passes size.
    if (b != nullptr && b->size - b->used >= n) {
      void *r = b->data + b->used;
      b->used += n;
      return r;
    }
    // Moving on gives up the tail of the current block until the next arena_reset, even if a
    // later, smaller request would have fitted there.
    if (b != nullptr && b->next != nullptr) {
      p->cur = b->next;
      p->cur->used = 0;
      continue;
    }
    std::size_t size = n > BLOCKSIZE ? n : BLOCKSIZE;
    auto *nb = (dns_msgpool::block *)qel_mem_allocate(p->mctx, offsetof(dns_msgpool::block, data) + size);
    if (nb == nullptr) return nullptr;
    nb->next = nullptr;
    nb->size = size;
    nb->used = 0;
    if (b != nullptr) {
      // Insert after the current block, keeping any later (smaller) ones.
      nb->next = b->next;
      b->next = nb;
    } else if (p->blocks == nullptr) {
      p->blocks = nb;
    } else {
      nb->next = p->blocks;
      p->blocks = nb;
    }
    p->cur = nb;
  }
}

// Hands out uncleared memory that lives until arena_reset; there is no way to return a single
// piece to the arena itself. Null means the memory context could not supply a new block.
inline void *arena_get(dns_msgpool *p, std::size_t n) {
  // Rounds up to a multiple of 16, so each piece starts 16 bytes-aligned relative to data: 1
  // becomes 16, 16 stays 16 and 17 becomes 32.
  n = (n + 15) & ~(std::size_t)15;
  dns_msgpool::block *b = p->cur;
  if (b != nullptr && b->size - b->used >= n) [[likely]] {
    void *r = b->data + b->used;
    b->used += n;
    return r;
  }
  return arena_grow(p, n);
}

// Takes back all arena memory at once, without looking at the objects in it. Sets must be
// disassociated and dynamic names freed beforehand, or what they hold would be lost.
void arena_reset(dns_msgpool *p) {
  for (auto *b = p->blocks; b != nullptr; b = b->next) b->used = 0;
  p->cur = p->blocks;
  // The free lists run through objects inside the blocks. Left in place, they would hand out
  // memory that the arena is about to carve again for something else.
  p->freenames = nullptr;
  p->freesets = nullptr;
  p->freelists = nullptr;
  p->freedata = nullptr;
}

// Names are lent as the name member of a dns_fixedname_t. Putting one back casts the name pointer
// to the outer type, which relies on that member standing at its start.
dns_name_t *newname(dns_msgpool *p) {
  dns_fixedname_t *f = p->freenames;
  if (f != nullptr) {
    // The link has the type dns_name_t * but carries the address of a dns_fixedname_t, so it is
    // cast on the way in and on the way out.
    p->freenames = reinterpret_cast<dns_fixedname_t *>(f->name.link.next);
  } else {
    f = (dns_fixedname_t *)arena_get(p, sizeof(dns_fixedname_t));
    if (f == nullptr) return nullptr;
  }
  // Needed for both sources: arena memory is not cleared, and a recycled object still carries its
  // last user's state.
  dns_fixedname_init(f);
  return &f->name;
}

// Reuses a returned set before carving a new one. Those on the free list are unbound, as
// dns_message_puttemprdataset insists on it.
dns_rdataset_t *newset(dns_msgpool *p) {
  dns_rdataset_t *s = p->freesets;
  if (s != nullptr)
    p->freesets = s->link.next;
  else if ((s = (dns_rdataset_t *)arena_get(p, sizeof(dns_rdataset_t))) == nullptr)
    return nullptr;
  dns_rdataset_init(s);
  return s;
}

dns_rdatalist_t *newlist(dns_msgpool *p) {
  dns_rdatalist_t *l = p->freelists;
  if (l != nullptr)
    p->freelists = l->link.next;
  else if ((l = (dns_rdatalist_t *)arena_get(p, sizeof(dns_rdatalist_t))) == nullptr)
    return nullptr;
  dns_rdatalist_init(l);
  return l;
}

dns_rdata_t *newdata(dns_msgpool *p) {
  dns_rdata_t *d = p->freedata;
  if (d != nullptr)
    p->freedata = d->link.next;
  else if ((d = (dns_rdata_t *)arena_get(p, sizeof(dns_rdata_t))) == nullptr)
    return nullptr;
  dns_rdata_init(d);
  return d;
}

// Unbinds a set from its data but does not free the structure, which belongs to the arena. Null
// and already unbound sets are accepted, so callers need no checks.
void release_set(dns_rdataset_t *s) {
  if (s != nullptr && DNS_RDATASET_VALID(s) && dns_rdataset_isassociated(s))
    dns_rdataset_disassociate(s);
}

// Empties the sections from first onward: 0 clears all four, while 1 keeps the question, as
// dns_message_reply needs. The names and sets themselves stay in the arena until it is reset.
void release_names(dns_message_t *msg, int first) {
  for (int i = first; i < DNS_SECTION_MAX; i++) {
    for (dns_name_t *n = msg->sections[i].head; n != nullptr;) {
      // Read before the name is touched, because dns_name_free below may change it.
      dns_name_t *next = n->link.next;
      for (dns_rdataset_t *s = n->list.head; s != nullptr;) {
        dns_rdataset_t *snext = s->link.next;
        release_set(s);
        s = snext;
      }
      n->list.head = n->list.tail = nullptr;
      // Dynamic names own storage from the memory context, outside the arena, so resetting the
      // arena would not give it back.
      if ((n->attributes & DNS_NAMEATTR_DYNAMIC) != 0) dns_name_free(n, msg->mctx);
      n = next;
    }
    msg->sections[i].head = msg->sections[i].tail = nullptr;
    msg->cursors[i] = nullptr;
    msg->counts[i] = 0;
  }
}

// Frees the buffers but keeps the moretaken array and its capacity for the next message;
// dns_message_destroy frees the array.
void release_taken(dns_msgpool *p) {
  for (unsigned int i = 0; i < p->ntaken; i++) qel_buffer_free(&p->taken[i]);
  p->ntaken = 0;
  for (unsigned int i = 0; i < p->nmore; i++) qel_buffer_free(&p->moretaken[i]);
  p->nmore = 0;
}

// Drops the pseudo-section sets, the TSIG key reference and the signing context. These are not
// linked into the sections, so release_names does not reach them.
void release_sig(dns_message_t *msg) {
  release_set(msg->opt);
  release_set(msg->tsig);
  release_set(msg->sig0);
  release_set(msg->querytsig);
  msg->opt = msg->tsig = msg->sig0 = msg->querytsig = nullptr;
  msg->tsigname = msg->sig0name = nullptr;
  if (msg->tsigkey != nullptr) dns_tsigkey_detach(&msg->tsigkey);
  msg->tsigkey = nullptr;
  if (msg->tsigctx != nullptr) dst_context_destroy(&msg->tsigctx);
  msg->tsigctx = nullptr;
  // The message takes no reference on its SIG(0) key: the caller keeps it.
  msg->sig0key = nullptr;
}

// Overwrites pointers without releasing what they refer to. It may therefore run only on a freshly
// zeroed message or after release_names and release_sig.
void init_fields(dns_message_t *msg, unsigned int intent) {
  msg->id = 0;
  msg->flags = 0;
  msg->rcode = 0;
  msg->opcode = 0;
  msg->rdclass = 0;
  for (int i = 0; i < DNS_SECTION_MAX; i++) {
    msg->counts[i] = 0;
    msg->sections[i].head = msg->sections[i].tail = nullptr;
    msg->cursors[i] = nullptr;
  }
  msg->opt = msg->sig0 = msg->tsig = nullptr;
  msg->from_to_wire = (int)intent;
  msg->header_ok = msg->question_ok = false;
  msg->tcp_continuation = false;
  msg->verified_sig = msg->verify_attempted = false;
  msg->opt_reserved = msg->sig_reserved = msg->reserved = 0;
  msg->buffer = nullptr;
  msg->cctx = nullptr;
  msg->saved = {nullptr, 0};
  msg->query = {nullptr, 0};
  msg->order = nullptr;
  msg->order_arg = nullptr;
  msg->tsigname = msg->sig0name = nullptr;
  msg->tsigkey = nullptr;
  msg->tsigctx = nullptr;
  // -1 means that no signature record was found. Parsing replaces it with the record's offset.
  msg->sigstart = -1;
  msg->timeadjust = 0;
  msg->sig0key = nullptr;
  msg->tsigstatus = msg->querytsigstatus = msg->sig0status = 0;
  msg->querytsig = nullptr;
  msg->view = nullptr;
}

// Bounds-checked reads over the source buffer.
struct reader {
  // Borrowed. Reads move the position of this same buffer, so calls to dns_name_fromwire on the
  // source can be mixed freely with reads through the reader.
  qel_buffer_t *b;
  bool ok(unsigned int n) const { return qel_buffer_remaininglength(b) >= n; }
  // Read in place: a message's header and every record take several.
  std::uint16_t u16() {
    // Running short here stops the program instead of returning an error, so callers check with
    // ok() or against the header length first.
    INSIST(qel_buffer_remaininglength(b) >= 2);
    const unsigned char *p = qel_buffer_current(b);
    b->current += 2;
    // Network order puts the high byte first: the bytes 0x01 0x02 give 0x0102, which is 258.
    return (std::uint16_t)((p[0] << 8) | p[1]);
  }
  std::uint32_t u32() { return qel_buffer_getuint32(b); }
};

// Copies the datum into the arena, since tmp may point into the scratch space that the next record
// overwrites. The link of out is not set here, so out must come initialised from newdata.
qel_result_t store_rdata(dns_msgpool *p, const dns_rdata_t *tmp, dns_rdata_t *out) {
  // Stays null for an empty datum, so users must look at the length before reading the data.
  unsigned char *d = nullptr;
  if (tmp->length > 0) {
    d = (unsigned char *)arena_get(p, tmp->length);
    if (d == nullptr) return QEL_R_NOMEMORY;
    std::memcpy(d, tmp->data, tmp->length);
  }
  out->data = d;
  out->length = tmp->length;
  out->rdclass = tmp->rdclass;
  out->type = tmp->type;
  out->flags = tmp->flags;
  return QEL_R_SUCCESS;
}

// Makes an empty record list and a set bound to it, both from the pool. Records added to the list
// later show up through the set, which is why callers append to listof(set).
qel_result_t new_listset(dns_msgpool *p, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                         dns_rdatatype_t covers, dns_ttl_t ttl, dns_rdataset_t **out) {
  dns_rdatalist_t *l = newlist(p);
  dns_rdataset_t *s = newset(p);
  // If only one of the two could be had, it simply stays in the arena until the reset.
  if (l == nullptr || s == nullptr) return QEL_R_NOMEMORY;
  l->rdclass = rdclass;
  l->type = type;
  l->covers = covers;
  l->ttl = ttl;
  (void)dns_rdatalist_tordataset(l, s);
  *out = s;
  return QEL_R_SUCCESS;
}

// Finds the list behind a set made by new_listset. For a set of another kind l keeps its null,
// which opt_datum uses as its test.
dns_rdatalist_t *listof(dns_rdataset_t *s) {
  dns_rdatalist_t *l = nullptr;
  (void)dns_rdatalist_fromrdataset(s, &l);
  return l;
}

// A grouping table for a section of count records, each at least minsize bytes
// of what is left: never more slots than the bytes can hold records. An empty
// section needs none.
qel_result_t new_group(dns_msgpool *p, unsigned int count, unsigned int minsize, const qel_buffer_t *source,
                       dns_msg::group *g) {
  // The table is left as it was, so the caller must not use g when count is 0.
  if (count == 0) return QEL_R_SUCCESS;
  // The counts in a header are only claims. With 65535 records announced, 220 bytes left and at
  // least 11 bytes for each, fit is 220 / 11 + 1 = 21, so a short message cannot cause a huge
  // allocation.
  unsigned int fit = qel_buffer_remaininglength(source) / minsize + 1;
  unsigned int nslots;
  std::size_t bytes = dns_msg::group::bytes_for(count < fit ? count : fit, &nslots);
  void *mem = arena_get(p, bytes);
  if (mem == nullptr) return QEL_R_NOMEMORY;
  g->init(mem, nslots);
  return QEL_R_SUCCESS;
}

// Reads the question entries into section 0, one name for each distinct owner with its types as
// question sets below it. The message's class is settled here too, and parse_section checks
// records against it.
qel_result_t parse_question(dns_message_t *msg, qel_buffer_t *source, dns_decompress_t *dctx) {
  dns_msgpool *p = msg->pool;
  reader rd{source};
  // Nearly every message asks one question, which has nothing to be
  // grouped with: the table is for more.
  const bool grouped = msg->counts[DNS_SECTION_QUESTION] > 1;
  // Set up only when grouped is true, and each use below is guarded by the same flag.
  dns_msg::group g;
  if (grouped) {
    // The smallest question takes 5 bytes: one for the root name, two for the type and two for the
    // class.
    qel_result_t gr = new_group(p, msg->counts[DNS_SECTION_QUESTION], 5, source, &g);
    if (gr != QEL_R_SUCCESS) return gr;
  }
  for (unsigned int i = 0; i < msg->counts[DNS_SECTION_QUESTION]; i++) {
    dns_name_t *name = newname(p);
    if (name == nullptr) return QEL_R_NOMEMORY;
    qel_result_t r = dns_name_fromwire(name, source, dctx, 0, nullptr);
    if (r != QEL_R_SUCCESS) return r;
    // Type and class take two bytes each. The test covers both of the unchecked reads below.
    if (!rd.ok(4)) return QEL_R_UNEXPECTEDEND;
    dns_rdatatype_t type = rd.u16();
    dns_rdataclass_t rdclass = rd.u16();
    // The first question sets the class, and each later one has to match it.
    if (msg->rdclass == 0)
      msg->rdclass = rdclass;
    else if (msg->rdclass != rdclass)
      return DNS_R_FORMERR;
    if (dns_rdatatype_notquestion(type)) return DNS_R_FORMERR;
    // One entry per name; the same question twice is malformed.
    dns_name_t *found = grouped ? g.findname(name) : nullptr;
    if (found != nullptr) {
      if (g.findset(found, type, 0, rdclass) != nullptr) return DNS_R_FORMERR;
      // Later types hang under the name already listed. The copy just parsed stays unused in the
      // arena.
      name = found;
    } else {
      qel_list_append(msg->sections[0], name, &dns_name_t::link);
      if (grouped) g.addname(name);
    }
    dns_rdataset_t *s = newset(p);
    if (s == nullptr) return QEL_R_NOMEMORY;
    dns_rdataset_makequestion(s, rdclass, type);
    dns_message_appendset(name, s);
    if (grouped) g.addset(name, s);
  }
  // Set only when the whole section was read. dns_message_reply refuses to repeat the question
  // without it.
  msg->question_ok = true;
  return QEL_R_SUCCESS;
}

struct parsestate {
  // Set when best-effort parsing skipped a bad record. It is not cleared between sections, so one
  // skip anywhere makes dns_message_parse return DNS_R_RECOVERABLE.
  bool recoverable = false;
  dns_name_t *lastname = nullptr;  // last record's owner in this section (preserve order)
  dns_rdataset_t *lastset = nullptr;
};

// Takes each record through the same steps: owner and fixed fields, checks of place and class,
// decoding into scratch, a copy into the arena. OPT and message signatures then go to their own
// fields in msg; other records are linked into the section under an owner and a set.
qel_result_t parse_section(dns_message_t *msg, dns_section_t section, qel_buffer_t *source,
                           dns_decompress_t *dctx, unsigned int options, parsestate *ps) {
  dns_msgpool *p = msg->pool;
  reader rd{source};
  bool update = msg->opcode == dns_opcode_update;
  bool preserve = (options & DNS_MESSAGEPARSE_PRESERVEORDER) != 0;
  bool besteffort = (options & DNS_MESSAGEPARSE_BESTEFFORT) != 0;
  ps->lastname = nullptr;
  ps->lastset = nullptr;
  unsigned int count = msg->counts[section];
  // A lone record (a query's OPT, most often) has nothing to be grouped with.
  const bool grouped = count > 1;
  dns_msg::group g;
  if (grouped) {
    // The smallest record takes 11 bytes: a root owner of one byte and ten bytes of type, class,
    // TTL and length.
    qel_result_t gr = new_group(p, count, 11, source, &g);
    if (gr != QEL_R_SUCCESS) return gr;
  }
  for (unsigned int i = 0; i < count; i++) {
    // Kept for signature records, whose starting point is stored in sigstart.
    unsigned int recstart = source->current;
    if (msg->tsig != nullptr || msg->sig0 != nullptr) return DNS_R_FORMERR;  // must be last
    // An OPT record's owner is the root, which no section keeps: a query's
    // OPT record takes no name (null here) and is decoded as any other.
    dns_name_t *name = nullptr;
    qel_result_t r = QEL_R_SUCCESS;
    // Peeks at three bytes without consuming them. A root label followed by type 41 reads 00 00
    // 29; an OPT whose owner is written in another form takes the ordinary path below.
    if (const unsigned char *at = qel_buffer_current(source);
        rd.ok(3) && at[0] == 0 && ((at[1] << 8) | at[2]) == dns_rdatatype_opt) {
      // Steps over the root label, so the source stands at the type just as it does after
      // dns_name_fromwire.
      qel_buffer_forward(source, 1);
    } else {
      name = newname(p);
      if (name == nullptr) return QEL_R_NOMEMORY;
      r = dns_name_fromwire(name, source, dctx, 0, nullptr);
      if (r != QEL_R_SUCCESS) return r;
    }
    // Type, class, TTL and length take 2 + 2 + 4 + 2 bytes, so the four reads below are covered by
    // one test.
    if (!rd.ok(10)) return QEL_R_UNEXPECTEDEND;
    dns_rdatatype_t type = rd.u16();
    dns_rdataclass_t rdclass = rd.u16();
    dns_ttl_t ttl = rd.u32();
    unsigned int rdlength = rd.u16();
    if (!rd.ok(rdlength)) return QEL_R_UNEXPECTEDEND;
    // Start of the datum. It serves to check that decoding used exactly rdlength bytes, and to
    // find the next record when a bad one is skipped.
    unsigned int dstart = source->current;

    // Where this type may stand.
    bool special = type == dns_rdatatype_opt || type == dns_rdatatype_tsig ||
                   type == dns_rdatatype_tkey;
    // TKEY is left out of this test on purpose of place: it may stand in other sections, and
    // shares with OPT and TSIG only the exemption from the class check.
    if ((type == dns_rdatatype_opt || type == dns_rdatatype_tsig) &&
        section != DNS_SECTION_ADDITIONAL)
      return DNS_R_FORMERR;
    // Types that make sense only in a question cannot be records. The one exception is type ANY in
    // an update, dealt with in the next test.
    if (!update && dns_rdatatype_questiononly(type)) return DNS_R_FORMERR;
    if (update && dns_rdatatype_questiononly(type) && type != dns_rdatatype_any)
      return DNS_R_FORMERR;
    // Class: the message's, or ANY/NONE in the update sections.
    if (!special) {
      // Updates use the classes ANY and NONE to express conditions and deletions. A SIG record of
      // class ANY is let through because SIG(0) uses that class.
      bool ok = rdclass == msg->rdclass ||
                (update && (rdclass == dns_rdataclass_any || rdclass == dns_rdataclass_none)) ||
                (type == dns_rdatatype_sig && rdclass == dns_rdataclass_any);
      // A class of 0 means that no question has set it, as in a message without a question. The
      // first ordinary record then decides for those that follow.
      if (msg->rdclass == 0 && !update) {
        msg->rdclass = rdclass;
        ok = true;
      }
      if (!ok) return DNS_R_FORMERR;
    }

    // The datum.
    dns_rdata_t tmp = DNS_RDATA_INIT;
    qel_buffer_t scratch;
    // The same scratch space serves each record, so the data of tmp is good only until the next
    // round. That is why store_rdata copies it.
    qel_buffer_init(&scratch, p->scratch, SCRATCHSIZE);
    // Only deletions and prerequisites (classes ANY and NONE) carry no data;
    // an empty record of the message's class must decode like any other.
    if (rdlength == 0 && (rdclass == dns_rdataclass_any || rdclass == dns_rdataclass_none)) {
      tmp.rdclass = rdclass;
      tmp.type = type;
      // Marks the missing data as intended, so that the empty datum is not taken for a normal one
      // of its type.
      tmp.flags = DNS_RDATA_UPDATE;
    } else if (rdlength == 0 && type == dns_rdatatype_opt) {
      // Most OPT records carry only the buffer size and flags: an empty
      // datum has nothing to check or copy.
      tmp.rdclass = rdclass;
      tmp.type = type;
    } else {
      // Limits the decoder to this record's bytes, so it cannot read on into the next record.
      qel_buffer_setactive(source, rdlength);
      r = dns_rdata_fromwire(&tmp, rdclass, type, source, dctx, 0, &scratch);
      if (r != QEL_R_SUCCESS) {
        // No space here means that the data outgrew the scratch buffer. That is a fault of the
        // message, and the caller must not mistake it for a buffer of its own being too small.
        if (r == QEL_R_NOSPACE) r = DNS_R_FORMERR;
        if (!besteffort) return r;
        // Skip the bad record and go on.
        ps->recoverable = true;
        // A failed decoder may have stopped at any byte, so the position is set from the stated
        // length instead of from where it stands.
        source->current = dstart + rdlength;
        continue;
      }
      // Bytes left over inside the stated length are an error even when the decoder was content.
      if (source->current != dstart + rdlength) return DNS_R_FORMERR;
    }
    // Signatures over different types are kept in separate sets, with covers as part of the key.
    // For SIG, a value of 0 marks a signature over the message itself.
    dns_rdatatype_t covers = (type == dns_rdatatype_rrsig || type == dns_rdatatype_sig)
                                 ? dns_rdata_covers(&tmp)
                                 : (dns_rdatatype_t)0;
    dns_rdata_t *stored = newdata(p);
    if (stored == nullptr) return QEL_R_NOMEMORY;
    if ((r = store_rdata(p, &tmp, stored)) != QEL_R_SUCCESS) return r;

    // Pseudo-sections.
    if (type == dns_rdatatype_opt) {
      // A second OPT is refused, as is one with an owner other than the root. The root has length
      // 1 on the wire, and name is null when the short path above already saw it.
      if (msg->opt != nullptr || (name != nullptr && name->length != 1)) return DNS_R_FORMERR;
      dns_rdataset_t *s;
      if ((r = new_listset(p, rdclass, type, 0, ttl, &s)) != QEL_R_SUCCESS) return r;
      dns_rdatalist_append(listof(s), stored);
      msg->opt = s;
      // The top byte of the OPT TTL holds bits 4 to 11 of the rcode, the header the low four. A
      // TTL of 0x01000000 with a header rcode of 0 gives 0x010, which is 16 (BADVERS).
      msg->rcode = (dns_rcode_t)((msg->rcode & 0xf) | ((ttl >> 20) & 0xff0));
      continue;
    }
    if (type == dns_rdatatype_tsig ||
        (type == dns_rdatatype_sig && covers == 0 && section == DNS_SECTION_ADDITIONAL)) {
      // A message signature must be the last record of the section and of class ANY.
      if (i + 1 != count || rdclass != dns_rdataclass_any) return DNS_R_FORMERR;
      // The name is not null here, as only OPT records go without one.
      if (type == dns_rdatatype_sig && name->length != 1) return DNS_R_FORMERR;
      dns_rdataset_t *s;
      if ((r = new_listset(p, rdclass, type, covers, ttl, &s)) != QEL_R_SUCCESS) return r;
      dns_rdatalist_append(listof(s), stored);
      if (type == dns_rdatatype_tsig) {
        msg->tsig = s;
        msg->tsigname = name;
      } else {
        msg->sig0 = s;
        msg->sig0name = name;
      }
      // Still counted from the start of the source buffer; dns_message_parse makes it relative to
      // the message once all sections are read.
      msg->sigstart = (int)recstart;
      continue;
    }
    // A SIG covering type 0 signs a message, so it has no meaning outside the additional section.
    if (type == dns_rdatatype_sig && covers == 0) return DNS_R_FORMERR;
    // RFC 2181 section 8: a TTL with the top bit set counts as zero, so an
    // update or a transfer stores what a zone file's loader would.
    if (ttl > 0x7fffffffu) ttl = 0;

    // Names and sets of the section.
    dns_name_t *owner = nullptr;
    dns_rdataset_t *set = nullptr;
    if (update && section != DNS_SECTION_QUESTION) {
      // Every update record is its own entry.
    } else if (preserve) {
      // A record joins the one before only with its TTL: a transfer's
      // records keep their own.
      if (ps->lastname != nullptr && dns_name_equal(ps->lastname, name) && ps->lastset != nullptr &&
          ps->lastset->type == type && ps->lastset->covers == covers &&
          ps->lastset->rdclass == rdclass && ps->lastset->ttl == ttl) {
        // Only the directly preceding record can be joined. The same name and type further back
        // start a new entry, so walking the section gives the order of the wire.
        owner = ps->lastname;
        set = ps->lastset;
      }
    } else {
      owner = grouped ? g.findname(name) : nullptr;
      // The class is part of the lookup as well, so records that differ only in class do not share
      // a set.
      if (owner != nullptr) set = g.findset(owner, type, covers, rdclass);
    }
    if (owner == nullptr) {
      owner = name;
      qel_list_append(msg->sections[section], owner, &dns_name_t::link);
      if (grouped) g.addname(owner);
      if (update && section != DNS_SECTION_QUESTION)
        owner->attributes |= section == DNS_SECTION_PREREQUISITE ? DNS_NAMEATTR_PREREQUISITE
                                                                 : DNS_NAMEATTR_UPDATE;
    } else {
      // The parsed copy of the owner is not needed: back to the pool.
      auto *f = reinterpret_cast<dns_fixedname_t *>(name);
      // Nothing refers to this copy, as the section holds the earlier owner, so newname can lend
      // it out for the next record. In a large set this keeps one spare name in use instead of one
      // for each record.
      f->name.link.next = reinterpret_cast<dns_name_t *>(p->freenames);
      p->freenames = f;
    }
    if (set == nullptr) {
      // The first record of a set gives it its TTL; later ones can only lower it.
      if ((r = new_listset(p, rdclass, type, covers, ttl, &set)) != QEL_R_SUCCESS) return r;
      dns_message_appendset(owner, set);
      if (grouped) g.addset(owner, set);
    } else {
      // An exact duplicate; kept where the order is kept, as a transfer's
      // repeated SOA records mark where its parts end.
      if (grouped && !preserve && g.hasdatum(set, stored)) continue;
      // A set has one TTL, the lowest that was merged: 300, then 60, then 120 leaves 60. The set
      // and the list behind it each hold a copy, and both must change together.
      if (ttl < set->ttl) {
        set->ttl = ttl;
        listof(set)->ttl = ttl;
      }
    }
    dns_rdatalist_append(listof(set), stored);
    if (grouped) g.adddatum(set, stored);
    // Consulted only when the order is preserved. Records that were skipped or moved to the
    // pseudo-sections do not get here and leave the pair as it was.
    ps->lastname = owner;
    ps->lastset = set;
  }
  return QEL_R_SUCCESS;
}

// A word as its four bytes go out in network order.
inline std::uint32_t be32(std::uint32_t x) {
  // Swaps on a little-endian machine, so that copying the word out with memcpy puts its highest
  // byte first: 0x12348180 goes out as 12 34 81 80.
  return std::endian::native == std::endian::little ? __builtin_bswap32(x) : x;
}

// The one datum of an OPT set made here (a record list), or null: a set of
// another kind is walked by its methods.
const dns_rdata_t *opt_datum(dns_rdataset_t *opt) {
  // Looks at the list directly, which leaves the set's own iteration position alone.
  dns_rdatalist_t *l = listof(opt);
  if (l == nullptr || l->rdata.head == nullptr || l->rdata.head->link.next != nullptr) return nullptr;
  return l->rdata.head;
}

// The OPT record, in place when it has its one datum: under the root it has
// nothing to compress, and one record no order.
qel_result_t put_opt(dns_rdataset_t *opt, dns_compress_t *cctx, qel_buffer_t *b, unsigned int *count) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  if (const dns_rdata_t *one = opt_datum(opt); one != nullptr) {
    rd = *one;
  } else {
    // An empty set or one with several records is left to the general renderer, which does not
    // depend on there being exactly one.
    if (dns_rdataset_first(opt) != QEL_R_SUCCESS) return dns_rdataset_towire(opt, dns_rootname, cctx, b, 0, count);
    dns_rdataset_current(opt, &rd);
    if (dns_rdataset_next(opt) != QEL_R_NOMORE) return dns_rdataset_towire(opt, dns_rootname, cctx, b, 0, count);
  }
  // Tested before anything is written, so on QEL_R_NOSPACE the buffer and the count are unchanged.
  if (qel_buffer_availablelength(b) < 11 + rd.length) return QEL_R_NOSPACE;
  unsigned char *p = qel_buffer_used(b);
  // The root, type, class and TTL in network order as two words, then the
  // TTL's last byte and the length.
  const std::uint32_t v[2] = {be32((std::uint32_t)opt->type << 8 | opt->rdclass >> 8),
                              be32((std::uint32_t)(opt->rdclass & 0xff) << 24 | opt->ttl >> 8)};
  // With type 41, class 1232 (0x04d0) and TTL 0x00008000 the words are 0x00002904 and 0xd0000080.
  // They go out as 00 00 29 04 d0 00 00 80, and the last TTL byte, 00, follows in p[8].
  std::memcpy(p, v, sizeof(v));
  p[8] = (unsigned char)opt->ttl;
  p[9] = (unsigned char)(rd.length >> 8);
  p[10] = (unsigned char)rd.length;
  if (rd.length > 0) std::memcpy(p + 11, rd.data, rd.length);
  b->used += 11 + rd.length;
  *count += 1;
  return QEL_R_SUCCESS;
}

// Fills the 12 bytes that dns_message_renderbegin set aside at the buffer's base. It does not move
// the used mark, so it can be run again after the counts have changed.
void write_header(dns_message_t *msg) {
  unsigned char *h = qel_buffer_base(msg->buffer);
  // Only the low four bits of the rcode fit here. For rcode 16 the header shows 0, and the 1 above
  // it travels in the OPT TTL set by dns_message_renderend.
  unsigned int w = (msg->flags & DNS_MESSAGE_FLAG_MASK) |
                   ((msg->opcode << DNS_MESSAGE_OPCODE_SHIFT) & DNS_MESSAGE_OPCODE_MASK) |
                   (msg->rcode & DNS_MESSAGE_RCODE_MASK);
  // Two 16-bit fields in network order, as one word.
  auto pair = [](unsigned int hi, unsigned int lo) { return be32((hi & 0xffffu) << 16 | (lo & 0xffffu)); };
  const std::uint32_t v[3] = {pair(msg->id, w), pair(msg->counts[0], msg->counts[1]),
                              pair(msg->counts[2], msg->counts[3])};
  std::memcpy(h, v, sizeof(v));
}

// Must agree with what put_opt writes, since dns_message_setopt reserves exactly this much. An OPT
// with 12 bytes of options needs 23.
unsigned int opt_size(dns_rdataset_t *opt) {
  // root owner, type, class, TTL, length, then the options.
  unsigned int n = 11;
  if (const dns_rdata_t *one = opt_datum(opt); one != nullptr) {
    n += one->length;
  } else if (dns_rdataset_first(opt) == QEL_R_SUCCESS) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rd);
    n += rd.length;
  }
  return n;
}

}  // namespace

// The caller passes a pointer set to null and ends with dns_message_destroy. On failure the
// pointer stays null and what was allocated so far is given back.
qel_result_t dns_message_create(qel_mem_t *mctx, unsigned int intent, dns_message_t **msgp) {
  REQUIRE(msgp != nullptr && *msgp == nullptr);
  REQUIRE(intent == DNS_MESSAGE_INTENTPARSE || intent == DNS_MESSAGE_INTENTRENDER);
  auto *msg = qel_mem_new<dns_message_t>(mctx);
  if (msg == nullptr) return QEL_R_NOMEMORY;
  auto *pool = qel_mem_new<dns_msgpool>(mctx);
  if (pool == nullptr) {
    qel_mem_delete(mctx, msg);
    return QEL_R_NOMEMORY;
  }
  // Allocated once for the life of the message and kept over resets, so parsing does not pay for
  // it each time.
  pool->scratch = (unsigned char *)qel_mem_allocate(mctx, SCRATCHSIZE);
  if (pool->scratch == nullptr) {
    qel_mem_delete(mctx, pool);
    qel_mem_delete(mctx, msg);
    return QEL_R_NOMEMORY;
  }
  // init_fields does not cover the whole structure, so the rest is zeroed first. The magic,
  // context and pool are filled in afterwards for that reason.
  std::memset(msg, 0, sizeof(*msg));
  msg->magic = DNS_MESSAGE_MAGIC;
  msg->mctx = nullptr;
  // The message holds its own reference to the context, so the caller may drop its one earlier.
  // The pool only borrows the pointer.
  qel_mem_attach(mctx, &msg->mctx);
  pool->mctx = msg->mctx;
  msg->pool = pool;
  init_fields(msg, intent);
  *msgp = msg;
  return QEL_R_SUCCESS;
}

// Prepares the message for reuse, for either direction, while keeping the pool's blocks. Names,
// sets and data obtained from it before are no longer usable.
void dns_message_reset(dns_message_t *msg, unsigned int intent) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(intent == DNS_MESSAGE_INTENTPARSE || intent == DNS_MESSAGE_INTENTRENDER);
  // The order matters. Sets and names lie in the arena and must be let go before it is reset, and
  // init_fields comes last because it wipes the very pointers that the releases follow.
  release_names(msg, 0);
  release_sig(msg);
  release_taken(msg->pool);
  arena_reset(msg->pool);
  init_fields(msg, intent);
}

void dns_message_destroy(dns_message_t **msgp) {
  REQUIRE(msgp != nullptr && DNS_MESSAGE_VALID(*msgp));
  dns_message_t *msg = *msgp;
  *msgp = nullptr;
  release_names(msg, 0);
  release_sig(msg);
  dns_msgpool *p = msg->pool;
  release_taken(p);
  // Kept in a local for freeing the pool's parts. The message's own reference keeps the context
  // alive until the last line.
  qel_mem_t *mctx = msg->mctx;
  for (auto *b = p->blocks; b != nullptr;) {
    // Read before the block that holds it is freed.
    auto *next = b->next;
    qel_mem_free(mctx, b);
    b = next;
  }
  qel_mem_free(mctx, p->scratch);
  if (p->moretaken != nullptr) qel_mem_free(mctx, p->moretaken);
  qel_mem_delete(mctx, p);
  msg->magic = 0;
  // Frees the message and gives up the reference taken in dns_message_create. This must come last,
  // as everything above is returned to that same context.
  qel_mem_deleteanddetach(msg);
}

// Looks without consuming, so the same buffer can go to dns_message_parse afterwards. Either
// output may be null.
qel_result_t dns_message_peekheader(qel_buffer_t *source, dns_messageid_t *idp,
                                    unsigned int *flagsp) {
  REQUIRE(source != nullptr);
  if (qel_buffer_remaininglength(source) < DNS_MESSAGE_HEADERLEN) return QEL_R_UNEXPECTEDEND;
  const unsigned char *p = qel_buffer_current(source);
  if (idp != nullptr) *idp = (dns_messageid_t)((p[0] << 8) | p[1]);
  // The whole second header word, with opcode and rcode still in it, whereas msg->flags after
  // parsing holds only the masked flag bits.
  if (flagsp != nullptr) *flagsp = (unsigned int)((p[2] << 8) | p[3]);
  return QEL_R_SUCCESS;
}

// Needs a message created or reset with the parse intent. On an error, what was read up to then
// stays in the message, so the caller can still use the header for an error reply.
qel_result_t dns_message_parse(dns_message_t *msg, qel_buffer_t *source, unsigned int options) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && source != nullptr);
  REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTPARSE);
  // The message need not begin at offset 0. If it starts at 2 and its signature record at 60,
  // sigstart ends up as 58, which fits the saved copy.
  unsigned int start = source->current;
  unsigned int total = qel_buffer_remaininglength(source);
  // Keep the received bytes (verification and logging need them).
  if (total > 0 && (options & DNS_MESSAGEPARSE_KEEPSOURCE) != 0) {
    // Only borrows the caller's bytes: the source buffer must stay unchanged for as long as the
    // message, or a reply made from it, refers to them.
    msg->saved = {(unsigned char *)qel_buffer_current(source), total};
  } else if (total > 0) {
    // The copy lives in the arena and ends with the next reset. It is made before the length
    // check, so even a message too short for a header can be logged.
    auto *copy = (unsigned char *)arena_get(msg->pool, total);
    if (copy == nullptr) return QEL_R_NOMEMORY;
    std::memcpy(copy, qel_buffer_current(source), total);
    msg->saved = {copy, total};
  }
  if (total < DNS_MESSAGE_HEADERLEN) return QEL_R_UNEXPECTEDEND;
  reader rd{source};
  msg->id = rd.u16();
  unsigned int w = rd.u16();
  msg->opcode = (dns_opcode_t)((w & DNS_MESSAGE_OPCODE_MASK) >> DNS_MESSAGE_OPCODE_SHIFT);
  msg->rcode = (dns_rcode_t)(w & DNS_MESSAGE_RCODE_MASK);
  msg->flags = w & DNS_MESSAGE_FLAG_MASK;
  for (int i = 0; i < DNS_SECTION_MAX; i++) msg->counts[i] = rd.u16();
  // Set before the body is read and left set if the body is bad, which lets dns_message_reply
  // build an error answer without a question.
  msg->header_ok = true;

  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
  // Both are needed: the caller must allow it and the message must carry the TC flag. Running out
  // of bytes is an error otherwise.
  bool truncated_ok = (options & DNS_MESSAGEPARSE_IGNORETRUNCATION) != 0 &&
                      (msg->flags & DNS_MESSAGEFLAG_TC) != 0;
  qel_result_t r = parse_question(msg, source, &dctx);
  if (r == QEL_R_SUCCESS && msg->opcode == dns_opcode_query && (msg->flags & DNS_MESSAGEFLAG_QR) == 0 &&
      msg->counts[DNS_SECTION_QUESTION] > 1) {
    // A query asks one question: the rest is not parsed, the query engine
    // answers FORMERR (after logging the question).
    for (int s = DNS_SECTION_ANSWER; s < DNS_SECTION_MAX; s++) msg->counts[s] = 0;
    // Counts the unread rest as consumed, so the caller does not see it as trailing data.
    source->current = source->used;
    return QEL_R_SUCCESS;
  }
  parsestate ps;
  // A query's answer and authority sections are empty, and often its
  // additional too: those cost no call.
  for (int s = DNS_SECTION_ANSWER; r == QEL_R_SUCCESS && s < DNS_SECTION_MAX; s++)
    if (msg->counts[s] != 0) r = parse_section(msg, s, source, &dctx, options, &ps);
  // The records read before the cut stay in their sections, and only this one error is forgiven.
  if (r == QEL_R_UNEXPECTEDEND && truncated_ok) r = QEL_R_SUCCESS;
  if (r != QEL_R_SUCCESS) {
    (void)start;
    return r;
  }
  // The TSIG/SIG(0) record's offset is relative to the saved copy.
  if (msg->sigstart >= 0) msg->sigstart -= (int)start;
  // Reported only when nothing worse happened; the message is usable apart from the records that
  // were skipped.
  if (ps.recoverable) return DNS_R_RECOVERABLE;
  return QEL_R_SUCCESS;
}

// Points into the message itself. After dns_message_reply the region is empty, because the bytes
// have moved to msg->query.
qel_region_t *dns_message_getrawmessage(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return &msg->saved;
}

// Turns a request into its answer within the same object: id and opcode stay, the sections are
// emptied (apart from the question if wanted), and the request's TSIG and raw bytes are kept as
// input for signing.
qel_result_t dns_message_reply(dns_message_t *msg, bool want_question_section) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // A parsed request, or a reply made from one that is turned into a reply
  // again (an error answer after part of a response was built).
  if (msg->from_to_wire != DNS_MESSAGE_INTENTPARSE && msg->from_to_wire != DNS_MESSAGE_INTENTRENDER)
    return DNS_R_FORMERR;
  if (!msg->header_ok) return DNS_R_FORMERR;
  // Other opcodes get no question in the reply, whatever the caller asked for.
  if (msg->opcode != dns_opcode_query && msg->opcode != dns_opcode_notify &&
      msg->opcode != dns_opcode_update)
    want_question_section = false;
  if (want_question_section && !msg->question_ok) return DNS_R_FORMERR;
  // Only RD and CD are copied from the request. Flags such as AA, TC or RA start out clear and are
  // for the caller to set.
  msg->flags &= (DNS_MESSAGEFLAG_RD | DNS_MESSAGEFLAG_CD);
  msg->flags |= DNS_MESSAGEFLAG_QR;
  release_names(msg, want_question_section ? 1 : 0);
  if (want_question_section) {
    unsigned int n = 0;
    for (dns_name_t *nm = msg->sections[0].head; nm != nullptr; nm = nm->link.next)
      for (dns_rdataset_t *s = nm->list.head; s != nullptr; s = s->link.next) {
        // If this message was already rendered once, the question's sets still carry the mark, and
        // render_names would leave them out.
        s->attributes &= ~DNS_RDATASETATTR_RENDERED;
        n++;
      }
    msg->counts[0] = 0;
    (void)n;
  } else {
    msg->counts[0] = 0;
  }
  msg->rcode = 0;
  // dns_message_renderbegin and dns_message_setopt insist on this intent.
  msg->from_to_wire = DNS_MESSAGE_INTENTRENDER;
  // The request's OPT, TSIG and SIG(0) do not carry over; the TSIG key, the
  // query MAC and the stream context stay for signing the answer.
  release_set(msg->opt);
  msg->opt = nullptr;
  // On a second reply there is usually no new TSIG, and the query MAC from the first time is kept.
  if (msg->tsig != nullptr) {
    // The request's TSIG becomes the query MAC of the answer.
    release_set(msg->querytsig);
    msg->querytsig = msg->tsig;
    msg->tsig = nullptr;
  }
  release_set(msg->sig0);
  msg->sig0 = nullptr;
  msg->tsigname = msg->sig0name = nullptr;
  // saved is null when the message is turned into a reply again, so the request bytes already in
  // query are not overwritten.
  if (msg->saved.base != nullptr) {
    msg->query = msg->saved;
    msg->saved = {nullptr, 0};
  }
  msg->reserved = msg->opt_reserved = msg->sig_reserved = 0;
  if (msg->tsigkey != nullptr) {
    // The OPT reservation starts from nothing because the old OPT is gone. Room for the TSIG is
    // set aside now, since the key was attached while the message was still a request.
    msg->sig_reserved = dns__msgsig_tsigreserve(msg->tsigkey);
    msg->reserved = msg->sig_reserved;
  }
  return QEL_R_SUCCESS;
}

// Starts a walk over a section: firstname, then currentname and nextname until QEL_R_NOMORE. Each
// section has its own cursor, so walks over different sections do not disturb one another.
qel_result_t dns_message_firstname(dns_message_t *msg, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && section >= 0 && section < DNS_SECTION_MAX);
  msg->cursors[section] = msg->sections[section].head;
  return msg->cursors[section] != nullptr ? QEL_R_SUCCESS : QEL_R_NOMORE;
}

qel_result_t dns_message_nextname(dns_message_t *msg, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && section >= 0 && section < DNS_SECTION_MAX);
  // After QEL_R_NOMORE the cursor is null, and a further call stops the program.
  REQUIRE(msg->cursors[section] != nullptr);
  msg->cursors[section] = msg->cursors[section]->link.next;
  return msg->cursors[section] != nullptr ? QEL_R_SUCCESS : QEL_R_NOMORE;
}

void dns_message_currentname(dns_message_t *msg, dns_section_t section, dns_name_t **name) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && section >= 0 && section < DNS_SECTION_MAX);
  REQUIRE(name != nullptr && *name == nullptr);
  REQUIRE(msg->cursors[section] != nullptr);
  *name = msg->cursors[section];
}

// Both type and covers must match, so for anything but a signature covers is given as 0. The
// output may be null when only the existence matters.
qel_result_t dns_message_findtype(const dns_name_t *name, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_rdataset_t **rdataset) {
  REQUIRE(name != nullptr);
  for (dns_rdataset_t *s = name->list.head; s != nullptr; s = s->link.next)
    if (s->type == type && s->covers == covers) {
      if (rdataset != nullptr) *rdataset = s;
      return QEL_R_SUCCESS;
    }
  return QEL_R_NOTFOUND;
}

qel_result_t dns_message_findname(dns_message_t *msg, dns_section_t section,
                                  const dns_name_t *target, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_name_t **foundname,
                                  dns_rdataset_t **rdataset) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && section >= 0 && section < DNS_SECTION_MAX);
  dns_name_t *found = nullptr;
  for (dns_name_t *n = msg->sections[section].head; n != nullptr; n = n->link.next)
    if (dns_name_equal(n, target)) {
      found = n;
      break;
    }
  // The two failures differ: DNS_R_NXDOMAIN means the name is not in the section, DNS_R_NXRRSET
  // that it is there without the type. In the second case foundname has already been set.
  if (found == nullptr) return DNS_R_NXDOMAIN;
  if (foundname != nullptr) *foundname = found;
  // Type ANY asks for the name alone, and rdataset is left untouched.
  if (type == dns_rdatatype_any) return QEL_R_SUCCESS;
  if (dns_message_findtype(found, type, covers, rdataset) != QEL_R_SUCCESS) return DNS_R_NXRRSET;
  return QEL_R_SUCCESS;
}

// Links the caller's name itself, not a copy. From here on the message unbinds the name's sets
// when it is reset, destroyed or turned into a reply. The header counts change only when the
// section is rendered.
void dns_message_addname(dns_message_t *msg, dns_name_t *name, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && section >= 0 && section < DNS_SECTION_MAX);
  qel_list_append(msg->sections[section], name, &dns_name_t::link);
}

void dns_message_removename(dns_message_t *msg, dns_name_t *name, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && section >= 0 && section < DNS_SECTION_MAX);
  // Moves the cursor off the name before it is unlinked. After removing the current name a loop
  // must not call nextname as well, as that would pass over one entry.
  if (msg->cursors[section] == name) msg->cursors[section] = name->link.next;
  qel_list_unlink(msg->sections[section], name, &dns_name_t::link);
}

qel_result_t dns_message_gettempname(dns_message_t *msg, dns_name_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item == nullptr);
  dns_name_t *n = newname(msg->pool);
  if (n == nullptr) return QEL_R_NOMEMORY;
  // A lent name has no storage of its own until the caller gives it some.
  n->buffer = nullptr;
  *item = n;
  return QEL_R_SUCCESS;
}

// The name must come from dns_message_gettempname and no longer be linked in a section, since its
// link is reused for the free list.
void dns_message_puttempname(dns_message_t *msg, dns_name_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item != nullptr);
  dns_name_t *n = *item;
  *item = nullptr;
  if ((n->attributes & DNS_NAMEATTR_DYNAMIC) != 0) dns_name_free(n, msg->mctx);
  auto *f = reinterpret_cast<dns_fixedname_t *>(n);
  f->name.link.next = reinterpret_cast<dns_name_t *>(msg->pool->freenames);
  msg->pool->freenames = f;
}

qel_result_t dns_message_gettemprdata(dns_message_t *msg, dns_rdata_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item == nullptr);
  *item = newdata(msg->pool);
  return *item != nullptr ? QEL_R_SUCCESS : QEL_R_NOMEMORY;
}

// The record must already be off its list: the link that held its neighbour now runs through the
// free list.
void dns_message_puttemprdata(dns_message_t *msg, dns_rdata_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item != nullptr);
  (*item)->link.next = msg->pool->freedata;
  msg->pool->freedata = *item;
  *item = nullptr;
}

qel_result_t dns_message_gettemprdataset(dns_message_t *msg, dns_rdataset_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item == nullptr);
  *item = newset(msg->pool);
  return *item != nullptr ? QEL_R_SUCCESS : QEL_R_NOMEMORY;
}

void dns_message_puttemprdataset(dns_message_t *msg, dns_rdataset_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item != nullptr);
  // Reusing a bound set would lose track of the data it still refers to, so the caller
  // disassociates it first.
  REQUIRE(!dns_rdataset_isassociated(*item));
  (*item)->link.next = msg->pool->freesets;
  msg->pool->freesets = *item;
  *item = nullptr;
}

qel_result_t dns_message_gettemprdatalist(dns_message_t *msg, dns_rdatalist_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item == nullptr);
  *item = newlist(msg->pool);
  return *item != nullptr ? QEL_R_SUCCESS : QEL_R_NOMEMORY;
}

void dns_message_puttemprdatalist(dns_message_t *msg, dns_rdatalist_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item != nullptr);
  (*item)->link.next = msg->pool->freelists;
  msg->pool->freelists = *item;
  *item = nullptr;
}

// Takes ownership of the buffer and clears the caller's pointer. It is freed at the next reset or
// destroy, so names and records in the message may point into it until then.
void dns_message_takebuffer(dns_message_t *msg, qel_buffer_t **buffer) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && buffer != nullptr && *buffer != nullptr);
  dns_msgpool *p = msg->pool;
  if (p->ntaken < sizeof(p->taken) / sizeof(p->taken[0])) {
    p->taken[p->ntaken++] = *buffer;
  } else {
    if (p->nmore == p->capmore) {
      // The overflow array starts at 16 entries and doubles: the 17th buffer allocates it, and the
      // 33rd makes it 32.
      unsigned int cap = p->capmore ? p->capmore * 2 : 16;
      auto *n = (qel_buffer_t **)qel_mem_allocate(msg->mctx, cap * sizeof(qel_buffer_t *));
      // The function has no result to return, so failing to get memory here ends the program.
      RUNTIME_CHECK(n != nullptr);
      if (p->moretaken != nullptr) {
        std::memcpy(n, p->moretaken, p->nmore * sizeof(qel_buffer_t *));
        qel_mem_free(msg->mctx, p->moretaken);
      }
      p->moretaken = n;
      p->capmore = cap;
    }
    p->moretaken[p->nmore++] = *buffer;
  }
  *buffer = nullptr;
}

// Applies to address sets only: render_names passes the function on for A and AAAA. The argument
// is borrowed and must last until rendering is done.
void dns_message_setsortorder(dns_message_t *msg, dns_rdatasetorderfunc_t order,
                              const void *order_arg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  msg->order = order;
  msg->order_arg = order_arg;
}

// EDNS.
dns_rdataset_t *dns_message_getopt(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->opt;
}

// Gives the set to the message, which renders it in dns_message_renderend and releases it later.
// If an error is returned, the set still belongs to the caller and the message has no OPT.
qel_result_t dns_message_setopt(dns_message_t *msg, dns_rdataset_t *opt) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
  REQUIRE(opt == nullptr || (DNS_RDATASET_VALID(opt) && opt->type == dns_rdatatype_opt));
  // The old reservation is returned first, so replacing an OPT with one of the same size fits even
  // in a nearly full buffer.
  if (msg->opt != nullptr) {
    dns_message_renderrelease(msg, msg->opt_reserved);
    msg->opt_reserved = 0;
    release_set(msg->opt);
    msg->opt = nullptr;
  }
  if (opt == nullptr) return QEL_R_SUCCESS;
  if (opt_datum(opt) == nullptr && dns_rdataset_count(opt) != 1) return DNS_R_FORMERR;
  unsigned int size = opt_size(opt);
  // Reserved early so that the sections cannot use up the space the OPT needs at the end.
  qel_result_t r = dns_message_renderreserve(msg, size);
  if (r != QEL_R_SUCCESS) return r;
  msg->opt_reserved = size;
  msg->opt = opt;
  return QEL_R_SUCCESS;
}

// Only builds the set, in the message's pool; dns_message_setopt puts it into the message.
qel_result_t dns_message_buildopt(dns_message_t *msg, dns_rdataset_t **optp, unsigned int version,
                                  std::uint16_t udpsize, unsigned int flags,
                                  dns_ednsopt_t *ednsopts, std::size_t count) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && optp != nullptr && *optp == nullptr);
  unsigned int len = 0;
  // Each option costs four bytes of code and length besides its value. The total has to fit the
  // 16-bit length of a record.
  for (std::size_t i = 0; i < count; i++) len += 4u + ednsopts[i].length;
  if (len > 65535) return QEL_R_NOSPACE;
  unsigned char *d = len > 0 ? (unsigned char *)arena_get(msg->pool, len) : nullptr;
  if (len > 0 && d == nullptr) return QEL_R_NOMEMORY;
  unsigned int off = 0;
  for (std::size_t i = 0; i < count; i++) {
    d[off++] = (unsigned char)(ednsopts[i].code >> 8);
    d[off++] = (unsigned char)ednsopts[i].code;
    d[off++] = (unsigned char)(ednsopts[i].length >> 8);
    d[off++] = (unsigned char)ednsopts[i].length;
    if (ednsopts[i].length > 0) std::memcpy(d + off, ednsopts[i].value, ednsopts[i].length);
    off += ednsopts[i].length;
  }
  dns_rdata_t *rd = newdata(msg->pool);
  dns_rdataset_t *s = nullptr;
  if (rd == nullptr) return QEL_R_NOMEMORY;
  // The OPT TTL carries the upper rcode bits, the version and the flags. Rcode 16, version 0 and
  // flags 0x8000 give 0x01008000.
  dns_ttl_t ttl = ((msg->rcode >> 4) & 0xffu) << 24 | (version & 0xffu) << 16 | (flags & 0xffffu);
  // OPT uses the class field for the UDP payload size, which is why udpsize stands where a class
  // is expected.
  qel_result_t r = new_listset(msg->pool, udpsize, dns_rdatatype_opt, 0, ttl, &s);
  if (r != QEL_R_SUCCESS) return r;
  qel_region_t reg = {d, len};
  dns_rdata_fromregion(rd, udpsize, dns_rdatatype_opt, &reg);
  dns_rdatalist_append(listof(s), rd);
  *optp = s;
  return QEL_R_SUCCESS;
}

// Rendering.
qel_result_t dns_message_renderreserve(dns_message_t *msg, unsigned int space) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  if (msg->buffer != nullptr &&
      qel_buffer_availablelength(msg->buffer) < msg->reserved + space)
    return QEL_R_NOSPACE;
  // With no buffer yet the space is only noted, and dns_message_renderbegin checks the total
  // against the buffer it is given.
  msg->reserved += space;
  return QEL_R_SUCCESS;
}

void dns_message_renderrelease(dns_message_t *msg, unsigned int space) {
  // Giving back more than is reserved stops the program, so callers keep the exact amounts in
  // opt_reserved and sig_reserved.
  REQUIRE(DNS_MESSAGE_VALID(msg) && space <= msg->reserved);
  msg->reserved -= space;
}

// Starts a rendering: sections follow through dns_message_rendersection, and dns_message_renderend
// closes it. The buffer and the compression context are borrowed until then.
qel_result_t dns_message_renderbegin(dns_message_t *msg, dns_compress_t *cctx,
                                     qel_buffer_t *buffer) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && buffer != nullptr);
  REQUIRE(msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
  REQUIRE(qel_buffer_usedlength(buffer) == 0);
  if (qel_buffer_availablelength(buffer) < DNS_MESSAGE_HEADERLEN + msg->reserved)
    return QEL_R_NOSPACE;
  msg->buffer = buffer;
  msg->cctx = cctx;
  // The header can be filled in only at the end, when the counts are known, so zeroes hold its
  // place.
  std::memset(qel_buffer_base(buffer), 0, DNS_MESSAGE_HEADERLEN);
  qel_buffer_add(buffer, DNS_MESSAGE_HEADERLEN);
  for (int i = 0; i < DNS_SECTION_MAX; i++) msg->counts[i] = 0;
  return QEL_R_SUCCESS;
}

namespace {
// A section with names in it, with room for the reserved space; apart from
// its caller's checks, as most answers leave two of the four sections empty.
[[gnu::noinline]] qel_result_t render_names(dns_message_t *msg, dns_section_t section, unsigned int options) {
  qel_buffer_t *b = msg->buffer;
  unsigned int length = b->length;
  // Hides the reserved space from the renderers by making the buffer look shorter: 512 bytes with
  // 11 reserved appear as 501. The caller has checked that this stays at or above the used mark,
  // and the loops leave by break so that the length is restored below.
  b->length -= msg->reserved;
  bool partial = (options & DNS_MESSAGERENDER_PARTIAL) != 0;
  // The type of the first question. It exempts sets of that type from the DNSSEC filter, so a
  // query for such a type still gets its answer.
  dns_rdatatype_t qtype = 0;
  if (msg->sections[0].head != nullptr && msg->sections[0].head->list.head != nullptr)
    qtype = msg->sections[0].head->list.head->type;
  dns_rdatatype_t preferred = (options & DNS_MESSAGERENDER_PREFER_A)      ? dns_rdatatype_a
                              : (options & DNS_MESSAGERENDER_PREFER_AAAA) ? dns_rdatatype_aaaa
                                                                          : 0;
  bool nospace = false;
  qel_result_t result = QEL_R_SUCCESS;
  // A cached negative answer holds its proofs inside one set.
  const unsigned int setopts =
      (options & DNS_MESSAGERENDER_OMITDNSSEC) != 0 && section != DNS_SECTION_QUESTION ? DNS_RDATASETTOWIRE_OMITDNSSEC : 0;
  // Passes: required glue, then the preferred address type, then the rest
  // (only the additional section has more than one pass).
  int passes = section == DNS_SECTION_ADDITIONAL ? 3 : 1;
  for (int pass = 0; pass < passes && result == QEL_R_SUCCESS; pass++) {
    for (dns_name_t *n = msg->sections[section].head; n != nullptr && result == QEL_R_SUCCESS;
         n = n->link.next) {
      for (dns_rdataset_t *s = n->list.head; s != nullptr; s = s->link.next) {
        // The mark keeps a set from going out twice, and lets a later call carry on with the sets
        // that are still missing.
        if ((s->attributes & DNS_RDATASETATTR_RENDERED) != 0) continue;
        // A signature is ranked and filtered by the type it covers, so it goes out in the same
        // pass as its address set.
        dns_rdatatype_t t = s->type == dns_rdatatype_rrsig ? s->covers : s->type;
        if (passes == 3) {
          bool glue = (s->attributes & DNS_RDATASETATTR_REQUIREDGLUE) != 0;
          bool pref = preferred != 0 && t == preferred;
          // The three tests share the sets out so that each belongs to exactly one pass; glue that
          // is also of the preferred type goes in pass 0.
          if (pass == 0 && !glue) continue;
          if (pass == 1 && (glue || !pref)) continue;
          if (pass == 2 && (glue || pref)) continue;
        }
        // (The type asked for first: most sets are of it, and the lookup is the dearer test.)
        if ((options & DNS_MESSAGERENDER_OMITDNSSEC) != 0 && section != DNS_SECTION_QUESTION &&
            s->type != qtype && dns_rdatatype_isdnssec(s->type))
          continue;
        if ((options & DNS_MESSAGERENDER_FILTER_AAAA) != 0 && section != DNS_SECTION_QUESTION &&
            t == dns_rdatatype_aaaa)
          continue;
        unsigned int count = 0;
        dns_rdatasetorderfunc_t order = nullptr;
        if (msg->order != nullptr && (s->type == dns_rdatatype_a || s->type == dns_rdatatype_aaaa))
          order = msg->order;
        qel_result_t r = dns_rdataset_towiresorted(s, n, msg->cctx, b, order, msg->order_arg, setopts, &count);
        if (r == QEL_R_SUCCESS) {
          s->attributes |= DNS_RDATASETATTR_RENDERED;
          msg->counts[section] += count;
        } else if (r == QEL_R_NOSPACE) {
          // In the additional section without the partial option, a set that does not fit is
          // skipped and smaller ones after it are still tried. In the other cases rendering stops
          // here, and the outer loops end because result is set.
          nospace = true;
          if (partial || section != DNS_SECTION_ADDITIONAL) {
            result = QEL_R_NOSPACE;
            break;
          }
        } else {
          result = r;
          break;
        }
      }
    }
  }
  b->length = length;
  if (result != QEL_R_SUCCESS) return result;
  // Reports the lack of space even if later sets did fit, so the caller knows that something was
  // left out.
  return nospace ? QEL_R_NOSPACE : QEL_R_SUCCESS;
}
}  // namespace

qel_result_t dns_message_rendersection(dns_message_t *msg, dns_section_t section,
                                       unsigned int options) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->buffer != nullptr);
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  qel_buffer_t *b = msg->buffer;
  // Compared first, so the shortened length in render_names cannot fall below what is already
  // used.
  if (b->length - b->used < msg->reserved) return QEL_R_NOSPACE;
  if (msg->sections[section].head == nullptr) return QEL_R_SUCCESS;
  return render_names(msg, section, options);
}

// Finishes in a fixed order: OPT, header, then signature. The signature covers the rest of the
// message, so nothing else may be added after it.
qel_result_t dns_message_renderend(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->buffer != nullptr);
  qel_buffer_t *b = msg->buffer;
  if (msg->opt != nullptr) {
    // Frees the room kept for the OPT so that it can be written now. What is still reserved
    // belongs to the signature and stays hidden through the shortened length.
    dns_message_renderrelease(msg, msg->opt_reserved);
    msg->opt_reserved = 0;
    dns_rdataset_t *opt = msg->opt;
    // The extended rcode bits of the answer go into the OPT TTL.
    opt->ttl = (opt->ttl & 0x00ffffffu) | ((dns_ttl_t)((msg->rcode >> 4) & 0xff) << 24);
    unsigned int count = 0;
    unsigned int length = b->length;
    b->length -= msg->reserved;
    qel_result_t r = put_opt(opt, msg->cctx, b, &count);
    b->length = length;
    if (r != QEL_R_SUCCESS) return r;
    // The OPT record is not part of the additional section's list but does count in its header
    // field.
    msg->counts[DNS_SECTION_ADDITIONAL] += count;
  }
  // The signer works on the bytes in the buffer, so the header has to be complete before it runs.
  write_header(msg);
  if (msg->tsigkey != nullptr) {
    dns_message_renderrelease(msg, msg->sig_reserved);
    msg->sig_reserved = 0;
    qel_result_t r = dns_tsig_sign(msg);
    if (r != QEL_R_SUCCESS) return r;
    // Written again so that changes made to msg while signing, such as a higher additional count,
    // reach the buffer.
    write_header(msg);
  } else if (msg->sig0key != nullptr) {
    dns_message_renderrelease(msg, msg->sig_reserved);
    msg->sig_reserved = 0;
    qel_result_t r = dns_dnssec_signmessage(msg);
    if (r != QEL_R_SUCCESS) return r;
    write_header(msg);
  }
  return QEL_R_SUCCESS;
}

// Undoes a rendering but keeps the names, sets, OPT and keys, so the same content can be rendered
// again, for instance into another buffer. dns_message_renderbegin must be called next.
void dns_message_renderreset(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
  for (int i = 0; i < DNS_SECTION_MAX; i++) {
    msg->cursors[i] = nullptr;
    msg->counts[i] = 0;
    for (dns_name_t *n = msg->sections[i].head; n != nullptr; n = n->link.next)
      for (dns_rdataset_t *s = n->list.head; s != nullptr; s = s->link.next)
        s->attributes &= ~DNS_RDATASETATTR_RENDERED;
  }
  if (msg->buffer != nullptr) {
    qel_buffer_clear(msg->buffer);
    msg->buffer = nullptr;
  }
  // Signature records belong to the bytes they signed, so they go, while the keys stay to sign the
  // next rendering.
  release_set(msg->tsig);
  msg->tsig = nullptr;
  release_set(msg->sig0);
  msg->sig0 = nullptr;
  // Room for OPT and signatures is kept reserved for the next rendering.
  if (msg->opt != nullptr && msg->opt_reserved == 0) {
    // dns_message_renderend set this to 0 when it used the space. If that point was not reached,
    // the old reservation still stands and must not be added twice.
    msg->opt_reserved = opt_size(msg->opt);
    msg->reserved += msg->opt_reserved;
  }
  if ((msg->tsigkey != nullptr || msg->sig0key != nullptr) && msg->sig_reserved == 0) {
    unsigned int n = msg->tsigkey != nullptr ? dns__msgsig_tsigreserve(msg->tsigkey)
                                             : dns__msgsig_sig0reserve(msg->sig0key);
    msg->sig_reserved = n;
    msg->reserved += n;
  }
}

// Signatures.
dns_rdataset_t *dns_message_gettsig(dns_message_t *msg, const dns_name_t **owner) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // Null when no TSIG was parsed, and also after dns_message_reply has cleared it.
  if (owner != nullptr) *owner = msg->tsigname;
  return msg->tsig;
}

dns_rdataset_t *dns_message_getsig0(dns_message_t *msg, const dns_name_t **owner) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  if (owner != nullptr) *owner = msg->sig0name;
  return msg->sig0;
}

// Attaches a reference of its own to the key, so the caller keeps the one it has. A null key just
// removes the present one.
qel_result_t dns_message_settsigkey(dns_message_t *msg, dns_tsigkey_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // A message is signed by TSIG or by SIG(0), not both, as the two share sig_reserved.
  REQUIRE(msg->sig0key == nullptr || key == nullptr);
  if (msg->tsigkey != nullptr) {
    dns_message_renderrelease(msg, msg->sig_reserved);
    msg->sig_reserved = 0;
    dns_tsigkey_detach(&msg->tsigkey);
    msg->tsigkey = nullptr;
  }
  if (key == nullptr) return QEL_R_SUCCESS;
  dns_tsigkey_attach(key, &msg->tsigkey);
  // For a request no space is set aside yet; dns_message_reply does that when it turns the message
  // around.
  if (msg->from_to_wire == DNS_MESSAGE_INTENTRENDER) {
    unsigned int n = dns__msgsig_tsigreserve(key);
    qel_result_t r = dns_message_renderreserve(msg, n);
    // Leaves the message with no key at all, since the previous one has already been detached.
    if (r != QEL_R_SUCCESS) {
      dns_tsigkey_detach(&msg->tsigkey);
      msg->tsigkey = nullptr;
      return r;
    }
    msg->sig_reserved = n;
  }
  return QEL_R_SUCCESS;
}

dns_tsigkey_t *dns_message_gettsigkey(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->tsigkey;
}

// Supplies the earlier TSIG from outside, for a message that was not made by dns_message_reply.
// The bytes are copied into the pool, so the buffer may be freed afterwards.
qel_result_t dns_message_setquerytsig(dns_message_t *msg, qel_buffer_t *querytsig) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  release_set(msg->querytsig);
  msg->querytsig = nullptr;
  if (querytsig == nullptr) return QEL_R_SUCCESS;
  qel_region_t r;
  qel_buffer_usedregion(querytsig, &r);
  dns_rdata_t tmp = DNS_RDATA_INIT;
  dns_rdata_fromregion(&tmp, dns_rdataclass_any, dns_rdatatype_tsig, &r);
  // Checked before anything is stored, so malformed bytes do not become a query TSIG. The earlier
  // one is already gone by then.
  if (dns_rdata_validate(dns_rdataclass_any, dns_rdatatype_tsig, &r) != QEL_R_SUCCESS)
    return DNS_R_BADTSIG;
  dns_rdata_t *stored = newdata(msg->pool);
  if (stored == nullptr) return QEL_R_NOMEMORY;
  qel_result_t res = store_rdata(msg->pool, &tmp, stored);
  if (res != QEL_R_SUCCESS) return res;
  dns_rdataset_t *s;
  res = new_listset(msg->pool, dns_rdataclass_any, dns_rdatatype_tsig, 0, 0, &s);
  if (res != QEL_R_SUCCESS) return res;
  dns_rdatalist_append(listof(s), stored);
  msg->querytsig = s;
  return QEL_R_SUCCESS;
}

qel_result_t dns_message_getquerytsig(dns_message_t *msg, qel_mem_t *mctx,
                                      qel_buffer_t **querytsig) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && querytsig != nullptr && *querytsig == nullptr);
  // Success with *querytsig still null means that there is no TSIG, so callers must test the
  // pointer as well as the result.
  if (msg->tsig == nullptr) return QEL_R_SUCCESS;
  qel_result_t r = dns_rdataset_first(msg->tsig);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(msg->tsig, &rd);
  // Asks for at least one byte, so an empty datum does not lead to an allocation of size zero. The
  // caller owns the buffer and frees it.
  r = qel_buffer_allocate(mctx, querytsig, rd.length > 0 ? rd.length : 1);
  if (r != QEL_R_SUCCESS) return r;
  qel_buffer_putmem(*querytsig, rd.data, rd.length);
  return QEL_R_SUCCESS;
}

qel_result_t dns_message_setsig0key(dns_message_t *msg, dst_key_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
  REQUIRE(msg->tsigkey == nullptr || key == nullptr);
  if (msg->sig0key != nullptr) {
    dns_message_renderrelease(msg, msg->sig_reserved);
    msg->sig_reserved = 0;
    // Only the pointer is cleared, as no reference was taken when the key was set.
    msg->sig0key = nullptr;
  }
  if (key == nullptr) return QEL_R_SUCCESS;
  unsigned int n = dns__msgsig_sig0reserve(key);
  qel_result_t r = dns_message_renderreserve(msg, n);
  // The key is stored only after its space is reserved, so on failure the message has no SIG(0)
  // key.
  if (r != QEL_R_SUCCESS) return r;
  msg->sig_reserved = n;
  msg->sig0key = key;
  return QEL_R_SUCCESS;
}

dst_key_t *dns_message_getsig0key(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->sig0key;
}

bool dns_message_hassig0key(const dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->sig0key != nullptr;
}

qel_result_t dns_message_checksig(dns_message_t *msg, dns_view_t *view) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // Nothing signed and no key expected counts as success. With a key but no TSIG the check goes
  // on, so that a missing signature can be judged.
  if (msg->tsig == nullptr && msg->sig0 == nullptr && msg->tsigkey == nullptr) return QEL_R_SUCCESS;
  msg->verify_attempted = true;
  msg->view = view;
  if (msg->tsig != nullptr || msg->tsigkey != nullptr) {
    qel_result_t r = dns__msgsig_tsigverify(msg, view);
    // Success alone is not enough: without a TSIG in the message nothing was verified, and the
    // flag stays false.
    msg->verified_sig = r == QEL_R_SUCCESS && msg->tsig != nullptr;
    return r;
  }
  qel_result_t r = dns__msgsig_sig0verify(msg, view);
  msg->verified_sig = r == QEL_R_SUCCESS;
  return r;
}

// Forgets the outcome of a check and the key it used, but keeps the parsed signature records so
// that they can be checked again.
void dns_message_resetsig(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  msg->verified_sig = false;
  msg->verify_attempted = false;
  msg->tsigstatus = 0;
  msg->sig0status = 0;
  msg->timeadjust = 0;
  if (msg->tsigkey != nullptr) dns_tsigkey_detach(&msg->tsigkey);
  msg->tsigkey = nullptr;
}

// Lets a message be checked again against another view, whose keys may differ. Clearing the key
// first makes the verification choose it afresh.
qel_result_t dns_message_rechecksig(dns_message_t *msg, dns_view_t *view) {
  dns_message_resetsig(msg);
  return dns_message_checksig(msg, view);
}

qel_result_t dns_message_signer(dns_message_t *msg, dns_name_t *signer) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  if (msg->tsig == nullptr && msg->sig0 == nullptr) return QEL_R_NOTFOUND;
  // Tells a message not yet checked from one that failed, so dns_message_checksig has to come
  // first.
  if (!msg->verify_attempted) return DNS_R_NOTVERIFIEDYET;
  if (msg->tsig != nullptr) {
    if (msg->tsigstatus != 0) return DNS_R_TSIGVERIFYFAILURE;
    if (!msg->verified_sig) return DNS_R_TSIGVERIFYFAILURE;
    const dns_name_t *id = nullptr;
    if (msg->tsigkey != nullptr) id = dns__msgsig_tsigsigner(msg->tsigkey);
    if (id == nullptr) return DNS_R_NOTAUTHORITATIVE;
    if (signer != nullptr) {
      // A signer with a buffer receives its own copy. Without one it becomes a clone that shares
      // the key's storage, so it must not outlive the key.
      if (signer->buffer != nullptr)
        return dns_name_copy(id, signer, nullptr);
      dns_name_clone(id, signer);
    }
    return QEL_R_SUCCESS;
  }
  if (msg->sig0status != 0 || !msg->verified_sig) return DNS_R_SIGINVALID;
  // The SIG(0) signer is the signer name in the record.
  if (dns_rdataset_first(msg->sig0) != QEL_R_SUCCESS) return DNS_R_SIGINVALID;
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(msg->sig0, &rd);
  // The fixed part of a SIG record is 18 bytes: covered type 2, algorithm 1, labels 1, original
  // TTL 4, expiration 4, inception 4 and key tag 2. The signer's name follows, so a shorter datum
  // cannot hold one.
  if (rd.length <= 18) return DNS_R_SIGINVALID;
  dns_name_t n;
  dns_name_init(&n, nullptr);
  qel_region_t reg = {rd.data + 18, rd.length - 18};
  dns_name_fromregion(&n, &reg);
  if (signer != nullptr) {
    // As for TSIG, a signer without a buffer is only a clone. Here it points into the record's
    // data and lasts until the message is reset.
    if (signer->buffer != nullptr) return dns_name_copy(&n, signer, nullptr);
    dns_name_clone(&n, signer);
  }
  return QEL_R_SUCCESS;
}

bool dns_message_gettimeadjust(dns_message_t *msg, int *adjust) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  if (adjust != nullptr) *adjust = msg->timeadjust;
  // Returns whether an adjustment is set at all, so a stored value of 0 reads as none.
  return msg->timeadjust != 0;
}

void dns_message_settimeadjust(dns_message_t *msg, int timeadjust) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  msg->timeadjust = timeadjust;
}
