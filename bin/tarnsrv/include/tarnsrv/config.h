// Configuration lookup of the daemon: the built-in defaults, option search
// through a map list (most specific map first, the defaults last), value
// conversions, address lists with ports, masters lists and the HMAC key
// algorithm table.
//
//   const cfg_obj_t *maps[3] = {options, ns_g_defaults, nullptr};
//   const cfg_obj_t *obj = nullptr;
//   if (ns_config_get(maps, "transfers-out", &obj) == QEL_R_SUCCESS) ...
#pragma once

#include <cfg/cfg.h>
#include <dns/name.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>

#include <cstdint>

// The built-in defaults in the grammar of tarnsrv.conf.
extern const char defaultconf[];

struct ns_algorithm_t {
  const char *str;
  unsigned int hmac;      // 1..6: the TSIG algorithm name
  unsigned int type;      // key-library algorithm
  std::uint16_t size;     // largest digest length in bits; 0: no suffix allowed
};
extern const ns_algorithm_t algorithms[];

[[nodiscard]] qel_result_t ns_config_parsedefaults(cfg_parser_t *parser, cfg_obj_t **conf);
[[nodiscard]] qel_result_t ns_config_get(const cfg_obj_t **maps, const char *name, const cfg_obj_t **obj);
// An option the built-in defaults define, so it always has a value: its
// absence is an internal error.
const cfg_obj_t *ns_config_required(const cfg_obj_t **maps, const char *name);
[[nodiscard]] qel_result_t ns_checknames_get(const cfg_obj_t **maps, const char *which, const cfg_obj_t **obj);
int ns_config_listcount(const cfg_obj_t *list);
[[nodiscard]] qel_result_t ns_config_getclass(const cfg_obj_t *classobj, dns_rdataclass_t defclass,
                                              dns_rdataclass_t *classp);
[[nodiscard]] qel_result_t ns_config_gettype(const cfg_obj_t *typeobj, dns_rdatatype_t deftype,
                                             dns_rdatatype_t *typep);
// 1 master, 2 slave, 3 stub, 4 static-stub, 7 redirect.
int ns_config_getzonetype(const cfg_obj_t *zonetypeobj);
[[nodiscard]] qel_result_t ns_config_getiplist(const cfg_obj_t *config, const cfg_obj_t *list,
                                               std::uint16_t defport, qel_mem_t *mctx, qel_sockaddr_t **addrsp,
                                               std::uint32_t *countp);
void ns_config_putiplist(qel_mem_t *mctx, qel_sockaddr_t **addrsp, std::uint32_t count);
[[nodiscard]] qel_result_t ns_config_getipandkeylist(const cfg_obj_t *config, const cfg_obj_t *list,
                                                     qel_mem_t *mctx, qel_sockaddr_t **addrsp,
                                                     dns_name_t ***keysp, std::uint32_t *countp);
void ns_config_putipandkeylist(qel_mem_t *mctx, qel_sockaddr_t **addrsp, dns_name_t ***keysp,
                               std::uint32_t count);
[[nodiscard]] qel_result_t ns_config_getport(const cfg_obj_t *config, std::uint16_t *portp);
[[nodiscard]] qel_result_t ns_config_getkeyalgorithm(const char *str, const dns_name_t **name,
                                                     std::uint16_t *digestbits);
[[nodiscard]] qel_result_t ns_config_getkeyalgorithm2(const char *str, const dns_name_t **name,
                                                      unsigned int *typep, std::uint16_t *digestbits);
