// Internationalized names in the lookup engine: query names typed in the
// local character set are sent in their ASCII form, and names printed from
// messages show valid A-labels in the local character set.
#include <clocale>
#include <cstring>

#include <dns/name.h>
#include <idn/api.h>
#include <qel/buffer.h>

#include "askrhost.h"

void initialize_idn(void) {
  debug("initialize_idn()");
  (void)std::setlocale(LC_ALL, "");
  idn_result_t r = idn_nameinit(1);
  if (r != idn_success) fatal("idn api initialization failed: %s", idn_result_tostring(r));
  check_result(dns_name_settotextfilter(output_filter), "dns_name_settotextfilter");
}

// Rewrites the name text appended to buffer since used_org in the local
// character set. Texts that do not decode, or would not fit, stay as they are.
qel_result_t output_filter(qel_buffer_t *buffer, unsigned int used_org, bool absolute) {
  char tmp1[256], tmp2[256];
  unsigned int used = qel_buffer_usedlength(buffer);
  if (used < used_org) return QEL_R_SUCCESS;
  std::size_t fromlen = used - used_org;
  if (fromlen >= sizeof(tmp1)) return QEL_R_SUCCESS;
  std::memcpy(tmp1, static_cast<char *>(buffer->base) + used_org, fromlen);
  bool added_dot = false;
  if (absolute && (fromlen == 0 || tmp1[fromlen - 1] != '.')) {
    if (fromlen + 1 >= sizeof(tmp1)) return QEL_R_SUCCESS;
    tmp1[fromlen++] = '.';
    added_dot = true;
  }
  tmp1[fromlen] = '\0';
  if (idn_decodename(IDN_DECODE_APP, tmp1, tmp2, sizeof(tmp2)) != idn_success) return QEL_R_SUCCESS;
  std::size_t tolen = std::strlen(tmp2);
  if (added_dot && tolen > 0 && tmp2[tolen - 1] == '.') tmp2[--tolen] = '\0';
  if (buffer->length < used_org + tolen) return QEL_R_NOSPACE;
  qel_buffer_subtract(buffer, used - used_org);
  qel_buffer_putmem(buffer, reinterpret_cast<unsigned char *>(tmp2), static_cast<unsigned int>(tolen));
  return QEL_R_SUCCESS;
}

// Appends "." and origin to name (size bytes in all) unless name already
// ends with a dot.
int append_textname(char *name, const char *origin, std::size_t namesize) {
  std::size_t namelen = std::strlen(name);
  std::size_t originlen = std::strlen(origin);
  if (namelen > 0 && name[namelen - 1] == '.') return idn_success;
  if (namelen + originlen + 1 >= namesize) return idn_buffer_overflow;
  if (*origin != '.') name[namelen++] = '.';
  std::memcpy(name + namelen, origin, originlen + 1);
  return idn_success;
}

void idn_check_result(int r, const char *msg) {
  if (r != idn_success) fatal("%s: %s", msg, idn_result_tostring(r));
}
