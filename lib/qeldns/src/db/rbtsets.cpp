// The "rbt" methods that bind record sets.
#include "rbtdb_p.h"

#include <dns/result.h>

namespace qeldb {

qel_result_t db_find(dns_db_t *, const dns_name_t *, dns_dbversion_t *, dns_rdatatype_t, unsigned int, std::uint32_t,
                     dns_dbnode_t **, dns_name_t *, dns_clientinfomethods_t *, dns_clientinfo_t *, dns_rdataset_t *,
                     dns_rdataset_t *) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t db_findzonecut(dns_db_t *, const dns_name_t *, unsigned int, std::uint32_t, dns_dbnode_t **,
                            dns_name_t *, dns_rdataset_t *, dns_rdataset_t *) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t db_findrdataset(dns_db_t *, dns_dbnode_t *, dns_dbversion_t *, dns_rdatatype_t, dns_rdatatype_t,
                             std::uint32_t, dns_rdataset_t *, dns_rdataset_t *) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t db_allrdatasets(dns_db_t *, dns_dbnode_t *, dns_dbversion_t *, std::uint32_t, dns_rdatasetiter_t **) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t db_addrdataset(dns_db_t *, dns_dbnode_t *, dns_dbversion_t *, std::uint32_t, dns_rdataset_t *,
                            unsigned int, dns_rdataset_t *) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t db_subtractrdataset(dns_db_t *, dns_dbnode_t *, dns_dbversion_t *, dns_rdataset_t *, unsigned int,
                                 dns_rdataset_t *) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t db_beginload(dns_db_t *, dns_rdatacallbacks_t *) { return QEL_R_NOTIMPLEMENTED; }
qel_result_t db_endload(dns_db_t *, dns_rdatacallbacks_t *) { return QEL_R_NOTIMPLEMENTED; }

}  // namespace qeldb
