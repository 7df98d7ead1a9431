// Fuzz target: names and record data read from text into targets of every
// size. Byte 0 picks the room of the target, bytes 1-2 the type; the rest is
// the text. Whatever is accepted must be valid wire data that fits where it
// was written.
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <qel/buffer.h>
#include <qel/mem.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static bool once = [] {
    dns_result_register();
    return true;
  }();
  (void)once;
  if (size < 3) return 0;
  // Small rooms (where nothing is written in place) and large ones.
  const unsigned int room = data[0] < 128 ? data[0] : 256u + (unsigned)data[0] * 8u;
  const dns_rdatatype_t type = (dns_rdatatype_t)(data[1] << 8 | data[2]);
  const std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
  std::vector<unsigned char> buf(room + 1);

  // The name, after a byte of other data, with the root as its origin.
  qel_buffer_t src, target;
  qel_buffer_init(&src, const_cast<char *>(text.data()), (unsigned int)text.size());
  qel_buffer_add(&src, (unsigned int)text.size());
  qel_buffer_init(&target, buf.data(), room + 1);
  qel_buffer_add(&target, 1);
  dns_name_t name;
  unsigned char offsets[DNS_NAME_MAXLABELS];
  dns_name_init(&name, offsets);
  if (dns_name_fromtext(&name, &src, dns_rootname, data[0] & 1 ? DNS_NAME_DOWNCASE : 0, &target) == QEL_R_SUCCESS) {
    if (!dns_name_isvalid(&name) || name.ndata != buf.data() + 1 || target.used != 1 + name.length) std::abort();
  } else if (target.used != 1) {
    std::abort();
  }

  // The record data: what is accepted validates as wire data.
  qel_buffer_init(&target, buf.data(), room);
  dns_rdata_t rd = DNS_RDATA_INIT;
  if (dns_rdata_fromstring(&rd, dns_rdataclass_in, type, text.c_str(), dns_rootname, 0, nullptr, &target) ==
      QEL_R_SUCCESS) {
    qel_region_t r = {rd.data, rd.length};
    if (rd.length > room || dns_rdata_validate(dns_rdataclass_in, type, &r) != QEL_R_SUCCESS) std::abort();
  }
  return 0;
}
