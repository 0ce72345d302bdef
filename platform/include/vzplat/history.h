/*
 * history.h: reading back the stand-in platform's event history, the
 * events the trace facility records (vzplat/trace.h) at the levels the
 * history switch keeps (vzplat/settings.h). The daemon writes it to its
 * log; the tests read what a call traced.
 * Thread safety: the history is guarded by a lock.
 */
#ifndef VZPLAT_HISTORY_H_
#define VZPLAT_HISTORY_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event history: the last PLAT_HIST_CAPACITY events, oldest first. */
#define PLAT_HIST_CAPACITY 4096
size_t plat_hist_count(void);
/* Copies event i (0 oldest) into text (NUL-terminated, cut to size) and its
 * level into *level. Returns 0, or -1 when i is out of range. */
int plat_hist_get(size_t i, uint32_t *level, char *text, size_t size);
void plat_hist_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_HISTORY_H_ */
