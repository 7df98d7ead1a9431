// Search lists of the lightweight resolver service and the cursor that walks
// the candidates of one relative name: the name joined with each entry, and
// the name as given, which comes first when it has more labels than ndots.

#include <qel/assertions.h>
#include <qel/magic.h>

#include <tarnsrv/slimd.h>

// Keeps a reference-counted list of search suffixes and walks a cursor over the candidate names it
// yields. A list is created with one reference, filled by append, shared by attach and freed by
// the last detach. ns_slimsearchctx_init leaves the cursor on the first candidate; a caller reads
// it with ns_slimsearchctx_current and moves on with ns_slimsearchctx_next until that returns
// QEL_R_NOMORE. The list's lock covers the reference count, not the names.
qel_result_t ns_slimsearchlist_create(qel_mem_t *mctx, ns_slimsearchlist_t **listp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(listp != nullptr && *listp == nullptr);
  auto *list = (ns_slimsearchlist_t *)qel_mem_get(mctx, sizeof(ns_slimsearchlist_t));
  if (list == nullptr) return QEL_R_NOMEMORY;
  qel_result_t result = qel_mutex_init(&list->lock);
  if (result != QEL_R_SUCCESS) {
    qel_mem_put(mctx, list, sizeof(*list));
    return result;
  }
  list->mctx = nullptr;
  qel_mem_attach(mctx, &list->mctx);
  list->refs = 1;
  list->names.head = list->names.tail = nullptr;
  list->magic = NS_SLIMSEARCHLIST_MAGIC;
  *listp = list;
  return QEL_R_SUCCESS;
}

void ns_slimsearchlist_attach(ns_slimsearchlist_t *source, ns_slimsearchlist_t **target) {
  REQUIRE(QEL_MAGIC_VALID(source, NS_SLIMSEARCHLIST_MAGIC));
  REQUIRE(target != nullptr && *target == nullptr);
  QEL_LOCK(&source->lock);
  INSIST(source->refs > 0 && source->refs + 1 != 0);
  source->refs++;
  QEL_UNLOCK(&source->lock);
  *target = source;
}

void ns_slimsearchlist_detach(ns_slimsearchlist_t **listp) {
  REQUIRE(listp != nullptr);
  ns_slimsearchlist_t *list = *listp;
  *listp = nullptr;
  REQUIRE(QEL_MAGIC_VALID(list, NS_SLIMSEARCHLIST_MAGIC));
  QEL_LOCK(&list->lock);
  INSIST(list->refs > 0);
  bool last = --list->refs == 0;
  QEL_UNLOCK(&list->lock);
  if (!last) return;
  while (list->names.head != nullptr) {
    ns_slimsearchname_t *sn = list->names.head;
    qel_list_unlink(list->names, sn, &ns_slimsearchname_t::link);
    dns_name_free(&sn->name, list->mctx);
    qel_mem_put(list->mctx, sn, sizeof(*sn));
  }
  (void)qel_mutex_destroy(&list->lock);
  list->magic = 0;
  // The list holds its own reference to the memory context it came from, so the pointer is kept in
  // a local and detached only after the list's block has been returned.
  qel_mem_t *mctx = list->mctx;
  qel_mem_put(mctx, list, sizeof(*list));
  qel_mem_detach(&mctx);
}

// Entries are tried in the order they are added, and duplicates are kept. No lock is taken, so
// nobody else may be using the list meanwhile.
qel_result_t ns_slimsearchlist_append(ns_slimsearchlist_t *list, const dns_name_t *name) {
  REQUIRE(QEL_MAGIC_VALID(list, NS_SLIMSEARCHLIST_MAGIC));
  auto *sn = (ns_slimsearchname_t *)qel_mem_get(list->mctx, sizeof(ns_slimsearchname_t));
  if (sn == nullptr) return QEL_R_NOMEMORY;
  dns_name_init(&sn->name, nullptr);
  qel_result_t result = dns_name_dup(name, list->mctx, &sn->name);
  if (result != QEL_R_SUCCESS) {
    qel_mem_put(list->mctx, sn, sizeof(*sn));
    return result;
  }
  qel_list_append(list->names, sn, &ns_slimsearchname_t::link);
  return QEL_R_SUCCESS;
}

void ns_slimsearchctx_init(ns_slimsearchctx_t *sctx, ns_slimsearchlist_t *list, const dns_name_t *name,
                           unsigned int ndots) {
  REQUIRE(sctx != nullptr && name != nullptr);
  sctx->relname = name;
  sctx->searchname = nullptr;
  sctx->doneexact = false;
  sctx->exactfirst = false;
  sctx->ndots = ndots;
  sctx->list = nullptr;
  // An absolute name or an empty list leaves list null, which means a single candidate.
  if (dns_name_isabsolute(name) || list == nullptr || list->names.head == nullptr) return;
  // Neither the list nor the name is copied or referenced, so both must outlive the cursor.
  sctx->list = list;
  sctx->searchname = list->names.head;
  sctx->exactfirst = dns_name_countlabels(name) > ndots;
}

void ns_slimsearchctx_first(ns_slimsearchctx_t *) {}

// With suffixes s1 and s2 the candidates are name.s1, name.s2 and then the name as given, or the
// name as given first when exactfirst is set. doneexact makes sure the given name is yielded only
// once.
qel_result_t ns_slimsearchctx_next(ns_slimsearchctx_t *sctx) {
  REQUIRE(sctx != nullptr);
  if (sctx->list == nullptr) return QEL_R_NOMORE;
  if (sctx->exactfirst && !sctx->doneexact) {
    sctx->doneexact = true;
    return QEL_R_SUCCESS;
  }
  if (sctx->searchname == nullptr) return QEL_R_NOMORE;
  sctx->searchname = sctx->searchname->link.next;
  if (sctx->searchname != nullptr) return QEL_R_SUCCESS;
  if (sctx->doneexact) return QEL_R_NOMORE;
  sctx->doneexact = true;
  return QEL_R_SUCCESS;
}

qel_result_t ns_slimsearchctx_current(ns_slimsearchctx_t *sctx, dns_name_t *absname) {
  REQUIRE(sctx != nullptr && absname != nullptr);
  const dns_name_t *suffix;
  if (sctx->list == nullptr || sctx->searchname == nullptr || (sctx->exactfirst && !sctx->doneexact))
    suffix = dns_name_isabsolute(sctx->relname) ? nullptr : dns_rootname;
  else
    suffix = &sctx->searchname->name;
  return dns_name_concatenate(sctx->relname, suffix, absname, nullptr);
}
