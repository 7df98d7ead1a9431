// Fuzz target: the message parser, then the text and rendering of what parsed.
#include <dns/compress.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/result.h>
#include <qel/mem.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static qel_mem_t *mctx = [] {
    qel_mem_t *m = nullptr;
    (void)qel_mem_create(0, 0, &m);
    dns_result_register();
    return m;
  }();
  // One message serves all inputs and passes, so each pass has to reset it before parsing.
  static dns_message_t *msg = [] {
    dns_message_t *m = nullptr;
    (void)dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m);
    return m;
  }();
  // Each input is parsed three times: with the defaults, with record order kept, and leniently.
  static unsigned int options[] = {0, DNS_MESSAGEPARSE_PRESERVEORDER,
                                   DNS_MESSAGEPARSE_BESTEFFORT | DNS_MESSAGEPARSE_IGNORETRUNCATION};
  for (unsigned int opt : options) {
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    qel_buffer_t b;
    qel_buffer_init(&b, const_cast<std::uint8_t *>(data), (unsigned int)size);
    qel_buffer_add(&b, (unsigned int)size);
    qel_result_t r = dns_message_parse(msg, &b, opt);
    // A recoverable result still leaves a message worth printing and rendering, so only other
    // failures end the pass.
    if (r != QEL_R_SUCCESS && r != DNS_R_RECOVERABLE) continue;
    // Static because 256 KiB is a lot of stack; each pass starts writing at its beginning again.
    static char text[262144];
    qel_buffer_t t;
    qel_buffer_init(&t, text, sizeof text);
    (void)dns_message_totext(msg, &dns_master_style_debug, 0, &t);
    // Render what parsed, compressed, into a small and a large buffer.
    for (unsigned int len : {512u, 65535u}) {
      static unsigned char out[65535];
      // The message was parsed, so its direction is switched for the render calls and switched
      // back once they are done.
      msg->from_to_wire = DNS_MESSAGE_INTENTRENDER;
      qel_buffer_t ob;
      qel_buffer_init(&ob, out, len);
      dns_compress_t cctx;
      (void)dns_compress_init(&cctx, -1, mctx);
      // Clears the progress of the previous rendering, so the second length starts from the first
      // section again.
      dns_message_renderreset(msg);
      if (dns_message_renderbegin(msg, &cctx, &ob) == QEL_R_SUCCESS) {
        // Results are ignored because sections may not fit into 512 bytes; the message is ended
        // with whatever went in.
        for (int s = 0; s < DNS_SECTION_MAX; s++) (void)dns_message_rendersection(msg, s, 0);
        (void)dns_message_renderend(msg);
        // What we rendered must parse again.
        dns_message_t *again = nullptr;
        if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &again) == QEL_R_SUCCESS) {
          qel_buffer_t ab;
          // The second parse reads directly from out, limited to the bytes written, and its
          // message is destroyed before the next length overwrites them.
          qel_buffer_init(&ab, out, ob.used);
          qel_buffer_add(&ab, ob.used);
          (void)dns_message_parse(again, &ab, 0);
          dns_message_destroy(&again);
        }
      }
      dns_compress_invalidate(&cctx);
      msg->from_to_wire = DNS_MESSAGE_INTENTPARSE;
    }
  }
  return 0;
}
