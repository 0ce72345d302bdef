/*
 * history.h: reading back the stand-in platform's event history, the
 * events the trace facility records (vzplat/trace.h) at the levels the
 * history switch keeps (vzplat/settings.h). The daemon writes it to its
 * log; the tests read what a call traced.
 *
 * The promise, under any interleaving of writers: every event the history
 * counts reads back whole, and one thread's events read back in the order
 * it recorded them. Of the events recorded since the last clear, each is
 * held (counted by plat_hist_count), dropped (counted by plat_hist_dropped:
 * a writer descheduled while a whole ring of newer events went by still
 * held the slot this event needed, and the event was given up rather than
 * share it), or else overwritten by wrap (one of the events older than the
 * last PLAT_HIST_CAPACITY recorded); so once no writer is mid-event,
 * held + dropped + overwritten = recorded, and every one of the last
 * PLAT_HIST_CAPACITY is held or dropped.
 * Thread safety: recording and reading take no lock and may run at once.
 * While writers run, count and indexes are a moment's view: a newer event
 * may have moved the window by the time event i is read. A clear while
 * writers run may count an event recorded across it on either side.
 */
#ifndef VZPLAT_HISTORY_H_
#define VZPLAT_HISTORY_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event history: the events held of the last PLAT_HIST_CAPACITY recorded,
 * oldest first. */
#define PLAT_HIST_CAPACITY 4096
size_t plat_hist_count(void);
/* Copies held event i (0 oldest) into text (NUL-terminated, cut to size)
 * and its level into *level. Returns 0, or -1 when i is out of range. */
int plat_hist_get(size_t i, uint32_t *level, char *text, size_t size);
/* Events given up since the last clear (see above). */
size_t plat_hist_dropped(void);
/* Forgets every event and the dropped count. */
void plat_hist_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_HISTORY_H_ */
