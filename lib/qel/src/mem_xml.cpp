// The memory report of the statistics channel.
#include "mem_p.h"

#include <libxml/xmlwriter.h>

#include <qel/thread_annotations.h>

#include <cinttypes>
#include <cstdio>

namespace {

// Writes the memory section of an XML report: one element per live context, then a summary of the
// sums gathered on the way. Negative libxml2 results end the rendering at once and are returned,
// leaving the elements opened so far unclosed. The global list lock is held across the walk, and
// each context's own lock while it is rendered.
#define TRY(call)          \
  do {                     \
    rc = (call);           \
    if (rc < 0) return rc; \
  } while (0)

int write_u64(xmlTextWriterPtr w, const char *name, std::uint64_t v) {
  return xmlTextWriterWriteFormatElement(w, BAD_CAST name, "%" PRIu64, v);
}

struct totals {
  std::uint64_t total = 0, inuse = 0, blocksize = 0, contextsize = 0;
};

int render_context(xmlTextWriterPtr w, qel_mem *m, totals *sum) {
  int rc;
  qel::lock_guard g(m->lock);
  unsigned int pools = 0;
  for (qel_mempool *p = m->pools.head; p != nullptr; p = p->link.next) pools++;
  // What the context holds from the system: the blocks and their headers.
  std::uint64_t blocksize = m->inuse.load() + 16 * m->blocks.load();
  // Plain gets and puts change these atomics without the lock, so a sum may differ slightly from
  // the element written below.
  sum->total += m->total.load();
  sum->inuse += m->inuse.load();
  // Three blocks totalling 100 bytes give 100 + 16 * 3 = 148.
  sum->blocksize += blocksize;
  // Counts the fixed struct only, not the nodes of its debugging maps.
  sum->contextsize += sizeof(qel_mem);
  TRY(xmlTextWriterStartElement(w, BAD_CAST "context"));
  char id[32];
  std::snprintf(id, sizeof(id), "%p", (void *)m);
  TRY(xmlTextWriterWriteElement(w, BAD_CAST "id", BAD_CAST id));
  if (m->name[0] != '\0') TRY(xmlTextWriterWriteElement(w, BAD_CAST "name", BAD_CAST m->name));
  TRY(write_u64(w, "references", m->references.load()));
  TRY(write_u64(w, "total", m->total.load()));
  TRY(write_u64(w, "inuse", m->inuse.load()));
  TRY(write_u64(w, "maxinuse", m->maxinuse.load()));
  TRY(write_u64(w, "blocksize", blocksize));
  TRY(write_u64(w, "pools", pools));
  TRY(write_u64(w, "hiwater", m->hiwater));
  TRY(write_u64(w, "lowater", m->lowater));
  TRY(xmlTextWriterEndElement(w));  // context
  return rc;
}

}  // namespace

int qel_mem_renderxml(xmlTextWriterPtr writer) {
  int rc;
  totals sum;
  TRY(xmlTextWriterStartElement(writer, BAD_CAST "memory"));
  TRY(xmlTextWriterStartElement(writer, BAD_CAST "contexts"));
  qel__mem_listlock(true);
  for (qel_mem *m = qel__mem_listhead(); m != nullptr; m = m->link.next) {
    // TRY would return with the list lock still held, so the error path is written out to release
    // it first.
    rc = render_context(writer, m, &sum);
    if (rc < 0) {
      qel__mem_listlock(false);
      return rc;
    }
  }
  qel__mem_listlock(false);
  TRY(xmlTextWriterEndElement(writer));  // contexts
  TRY(xmlTextWriterStartElement(writer, BAD_CAST "summary"));
  TRY(write_u64(writer, "TotalUse", sum.total));
  TRY(write_u64(writer, "InUse", sum.inuse));
  TRY(write_u64(writer, "BlockSize", sum.blocksize));
  TRY(write_u64(writer, "ContextSize", sum.contextsize));
  TRY(write_u64(writer, "Lost", 0));
  TRY(xmlTextWriterEndElement(writer));  // summary
  TRY(xmlTextWriterEndElement(writer));  // memory
  return rc;
}
