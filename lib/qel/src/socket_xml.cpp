// XML render of the socket manager for the statistics channel.
#include <qel/assertions.h>
#include <qel/socket.h>

#include <libxml/xmlwriter.h>

#include "socket_p.h"

namespace {

// Writes a "sockets" element with one "socket" child per socket of a manager into the caller's XML
// writer. The entry point keeps a render_ctx on its stack and hands it through the manager's walk
// to the per-socket callback. Results of writer calls pass through check(), which sets failed on a
// negative return; nothing clears it, so one error anywhere decides the final result. Start and
// end calls must stay paired, or later elements nest wrongly.
struct render_ctx {
  xmlTextWriterPtr w;
  bool failed;
  void check(int r) {
    if (r < 0) failed = true;
  }
  void element(const char *name, const char *text) {
    check(xmlTextWriterStartElement(w, BAD_CAST name));
    check(xmlTextWriterWriteString(w, BAD_CAST text));
    check(xmlTextWriterEndElement(w));
  }
};

const char *type_name(qel_sockettype_t t) {
  switch (t) {
    case qel_sockettype_udp: return "udp";
    case qel_sockettype_tcp: return "tcp";
    case qel_sockettype_unix: return "unix";
    case qel_sockettype_fdwatch: return "fdwatch";
  }
  return "not-initialized";
}

void render_socket(qel_socket_t *s, void *arg) {
  auto *ctx = static_cast<render_ctx *>(arg);
  // The callback cannot stop the walk, so after an error it turns the remaining sockets into
  // no-ops.
  if (ctx->failed) return;
  qel__socket_description d;
  qel__socket_describe(s, &d);
  char text[QEL_SOCKADDR_FORMATSIZE];
  ctx->check(xmlTextWriterStartElement(ctx->w, BAD_CAST "socket"));
  ctx->check(xmlTextWriterStartElement(ctx->w, BAD_CAST "id"));
  ctx->check(xmlTextWriterWriteFormatString(ctx->w, "%p", static_cast<void *>(s)));
  ctx->check(xmlTextWriterEndElement(ctx->w));
  if (qel_socket_getname(s)[0] != '\0') ctx->element("name", qel_socket_getname(s));
  ctx->check(xmlTextWriterStartElement(ctx->w, BAD_CAST "references"));
  ctx->check(xmlTextWriterWriteFormatString(ctx->w, "%u", d.references));
  ctx->check(xmlTextWriterEndElement(ctx->w));
  ctx->element("type", type_name(qel_socket_gettype(s)));
  qel_sockaddr_t sa;
  // The flag comes from an earlier call, so the lookup's own result is checked too; if it fails,
  // the element is left out.
  if (d.connected && qel_socket_getpeername(s, &sa) == QEL_R_SUCCESS) {
    qel_sockaddr_format(&sa, text, sizeof(text));
    ctx->element("peer-address", text);
  }
  if (d.bound || d.connected) {
    if (qel_socket_getsockname(s, &sa) == QEL_R_SUCCESS) {
      qel_sockaddr_format(&sa, text, sizeof(text));
      ctx->element("local-address", text);
    }
  }
  // Written even when no flag is set. Flags are independent: a bound, listening socket gets
  // "listener" and then "bound".
  ctx->check(xmlTextWriterStartElement(ctx->w, BAD_CAST "states"));
  if (d.listening) ctx->element("state", "listener");
  if (d.connected) ctx->element("state", "connected");
  if (d.connecting) ctx->element("state", "connecting");
  if (d.bound) ctx->element("state", "bound");
  if (d.reading) ctx->element("state", "reading");
  if (d.writing) ctx->element("state", "writing");
  if (d.accepting) ctx->element("state", "accepting");
  ctx->check(xmlTextWriterEndElement(ctx->w));  // states
  ctx->check(xmlTextWriterEndElement(ctx->w));  // socket
}

}  // namespace

// On failure, whatever was already written stays in the writer.
qel_result_t qel_socketmgr_renderxml(qel_socketmgr_t *manager, xmlTextWriterPtr writer) {
  REQUIRE(manager != nullptr && writer != nullptr);
  render_ctx ctx{writer, false};
  ctx.check(xmlTextWriterStartElement(writer, BAD_CAST "sockets"));
  qel__socketmgr_foreach(manager, render_socket, &ctx);
  ctx.check(xmlTextWriterEndElement(writer));
  return ctx.failed ? QEL_R_FAILURE : QEL_R_SUCCESS;
}
