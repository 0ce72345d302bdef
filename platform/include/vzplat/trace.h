/*
 * trace.h: the event history and debug print facility a port must supply.
 *
 * Event history: a bounded in-memory ring of the most recent events (level
 * and text), read back with the functions of vzplat/history.h. Debug print:
 * buginf writes one line to standard error. Which levels are recorded and
 * which are printed are platform settings.
 */
#ifndef VZPLAT_TRACE_H_
#define VZPLAT_TRACE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when an event of this identifier and level is to be recorded. */
int sdwrap_hist_event_subtype_check(uint32_t event_id, uint32_t level);
/* Records an event: record points to {u32 level; char text[]} of len bytes
 * (the text NUL-terminated within them). */
void sdwrap_hist_event(uint32_t event_id, uint32_t len, const void *record);
/* Non-zero when messages of this level are to be printed. */
int sdwrap_chk_int(uint32_t level, uint32_t a, uint32_t b, uint32_t c);
/* Prints the formatted message as one line on standard error. */
void buginf(int flags, const void *module, int reserved, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* Names the debug module; its address is passed to buginf. */
extern const char sdwrap_dbg_modname[32];
/* A readable text for a platform status: "success", the name of every
 * status of vzplat/pss2.h, or "unknown status 0x..." (a per-thread buffer
 * for the last form). */
const char *syserr2str(uint32_t status);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_TRACE_H_ */
