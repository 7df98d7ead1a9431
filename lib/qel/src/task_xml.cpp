// XML render of the task manager for the statistics channel.
#include <qel/assertions.h>
#include <qel/taskmgr.h>

#include <libxml/xmlwriter.h>

#include <cstdio>

#include "task_p.h"

namespace {

// Writes the task manager's figures, then one element per task, into an XML writer that the caller
// supplies and keeps. The render context carries the writer and a sticky failure flag through the
// manager's task walk, whose callback returns nothing and so has no other way to report an error.
// The flag is read between the two sections, at the start of each task and at the end, where it
// becomes the result code.
struct render_ctx {
  xmlTextWriterPtr w;
  int failed;
};

// libxml2 writer calls return a byte count, which may be 0, or a negative value on error, hence
// the test for below zero. A failure is only recorded: the calls that follow still run until the
// flag is read.
#define XCHECK(ctx, call)          \
  do {                             \
    if ((call) < 0) (ctx)->failed = 1; \
  } while (0)

void render_task(qel_task_t *t, void *arg) {
  auto *ctx = static_cast<render_ctx *>(arg);
  // The walk cannot be stopped from here, so after a failure each remaining task returns at once.
  if (ctx->failed) return;
  xmlTextWriterPtr w = ctx->w;
  XCHECK(ctx, xmlTextWriterStartElement(w, BAD_CAST "task"));
  XCHECK(ctx, xmlTextWriterStartElement(w, BAD_CAST "id"));
  // The task's address serves as its id, distinct among tasks alive at the same time.
  XCHECK(ctx, xmlTextWriterWriteFormatString(w, "%p", static_cast<void *>(t)));
  XCHECK(ctx, xmlTextWriterEndElement(w));
  const char *name = qel_task_getname(t);
  // An unnamed task gets no name element at all, rather than an empty one.
  if (name[0] != '\0') {
    XCHECK(ctx, xmlTextWriterStartElement(w, BAD_CAST "name"));
    XCHECK(ctx, xmlTextWriterWriteString(w, BAD_CAST name));
    XCHECK(ctx, xmlTextWriterEndElement(w));
  }
  XCHECK(ctx, xmlTextWriterStartElement(w, BAD_CAST "references"));
  XCHECK(ctx, xmlTextWriterWriteFormatString(w, "%u", qel__task_references(t)));
  XCHECK(ctx, xmlTextWriterEndElement(w));
  XCHECK(ctx, xmlTextWriterStartElement(w, BAD_CAST "state"));
  XCHECK(ctx, xmlTextWriterWriteString(w, BAD_CAST qel__task_statename(t)));
  XCHECK(ctx, xmlTextWriterEndElement(w));
  XCHECK(ctx, xmlTextWriterStartElement(w, BAD_CAST "quantum"));
  XCHECK(ctx, xmlTextWriterWriteFormatString(w, "%u", qel__task_quantum(t)));
  XCHECK(ctx, xmlTextWriterEndElement(w));
  XCHECK(ctx, xmlTextWriterEndElement(w));  // task
}

}  // namespace

qel_result_t qel_taskmgr_renderxml(qel_taskmgr_t *manager, xmlTextWriterPtr writer) {
  REQUIRE(manager != nullptr);
  REQUIRE(writer != nullptr);
  render_ctx ctx{writer, 0};
  XCHECK(&ctx, xmlTextWriterStartElement(writer, BAD_CAST "thread-model"));
  XCHECK(&ctx, xmlTextWriterStartElement(writer, BAD_CAST "type"));
  XCHECK(&ctx, xmlTextWriterWriteString(writer, BAD_CAST "threaded"));
  XCHECK(&ctx, xmlTextWriterEndElement(writer));
  XCHECK(&ctx, xmlTextWriterStartElement(writer, BAD_CAST "worker-threads"));
  XCHECK(&ctx, xmlTextWriterWriteFormatString(writer, "%u", qel_taskmgr_workers(manager)));
  XCHECK(&ctx, xmlTextWriterEndElement(writer));
  XCHECK(&ctx, xmlTextWriterStartElement(writer, BAD_CAST "default-quantum"));
  XCHECK(&ctx, xmlTextWriterWriteFormatString(writer, "%u", qel__taskmgr_defaultquantum(manager)));
  XCHECK(&ctx, xmlTextWriterEndElement(writer));
  XCHECK(&ctx, xmlTextWriterStartElement(writer, BAD_CAST "tasks-running"));
  XCHECK(&ctx, xmlTextWriterWriteFormatString(writer, "%u", qel__taskmgr_running(manager)));
  XCHECK(&ctx, xmlTextWriterEndElement(writer));
  XCHECK(&ctx, xmlTextWriterEndElement(writer));  // thread-model
  // Stops before the walk if the header failed. Elements may then still be open in the writer, so
  // output after a failure is not a complete document.
  if (ctx.failed) return QEL_R_FAILURE;
  XCHECK(&ctx, xmlTextWriterStartElement(writer, BAD_CAST "tasks"));
  qel__taskmgr_foreach(manager, render_task, &ctx);
  XCHECK(&ctx, xmlTextWriterEndElement(writer));  // tasks
  return ctx.failed ? QEL_R_FAILURE : QEL_R_SUCCESS;
}
