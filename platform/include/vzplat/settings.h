/*
 * settings.h: settings, event-history read-back and fault injection of the
 * stand-in platform. None of this is part of what the library imports; the
 * daemon, the tools and the tests use it.
 *
 * Settings start from these environment variables, read once at first use
 * (the library itself reads none):
 *   VZ_PLATFORM_DATA_DIR  directory of relative database URIs (default ".")
 *   VZ_PLATFORM_VDC       VDC number (default 1)
 *   VZ_PLATFORM_HIST      levels recorded in the event history: "all",
 *                         "none", or a comma list such as "102,103"
 *                         (default "all"; a value of another form is
 *                         ignored)
 *   VZ_PLATFORM_DEBUG     levels printed by buginf, same form (default none)
 *   VZ_PLATFORM_SOCKET    message service socket path
 *                         (default "/tmp/vererarevoziz.sock")
 *   VZ_PLATFORM_CRASH_AFTER_WRITE  N: the process ends (SIGKILL) right
 *                         after its Nth committed store or delete (tests
 *                         of what a crash leaves; unset: never)
 * Thread safety: settings are meant to be set before use; fault injection
 * and the history are guarded by a lock.
 */
#ifndef VZPLAT_SETTINGS_H_
#define VZPLAT_SETTINGS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 0, or -1 when path is null or too long (4095 characters). */
int plat_set_data_dir(const char *path);
const char *plat_data_dir(void);
void plat_set_vdc(uint32_t vdc);
/* level 0 sets every level. */
void plat_set_hist_level(uint32_t level, int on);
void plat_set_print_level(uint32_t level, int on);
/* Set a whole switch from the text form of VZ_PLATFORM_HIST: "all", "none"
 * or a comma list of level numbers (decimal, 1 to 4294967295), which turns
 * those levels on and every other off. Return 0, or -1 with the switch
 * unchanged for a text of another form. */
int plat_set_hist_levels(const char *text);
int plat_set_print_levels(const char *text);
int plat_set_socket_path(const char *path);
const char *plat_socket_path(void);

/* Event history: the last PLAT_HIST_CAPACITY events, oldest first. */
#define PLAT_HIST_CAPACITY 4096
size_t plat_hist_count(void);
/* Copies event i (0 oldest) into text (NUL-terminated, cut to size) and its
 * level into *level. Returns 0, or -1 when i is out of range. */
int plat_hist_get(size_t i, uint32_t *level, char *text, size_t size);
void plat_hist_clear(void);

/* Fault injection for tests: the nth call (1 = the next) of storage
 * function fn ("pss2_open", "pss2_close", "pss2_store", "pss2_fetch",
 * "pss2_delete", "pss2_move2key", "pss2_move2location", "pss2_getkey",
 * "pss2_getvalue") from now on fails with status, doing nothing else. Only
 * one fault is armed per function. Returns 0, or -1 for an unknown name. */
int plat_fault_inject(const char *fn, unsigned nth, uint32_t status);
/* Crash point for tests: the process ends (SIGKILL) right after the nth
 * committed pss2_store or pss2_delete (1 = the next) from now on; 0
 * disarms it. plat_fault_clear disarms it too. */
void plat_crash_after_write(unsigned nth);
/* Committed stores and deletes since the last plat_fault_clear. */
unsigned plat_write_count(void);
void plat_fault_clear(void);
/* Calls of fn since the last plat_fault_clear (or since load). */
unsigned plat_call_count(const char *fn);

/* Resets every setting to its default (ignoring the environment), clears
 * the history and the faults, and drops the process's open environments
 * of databases that have no open handle. */
void plat_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_SETTINGS_H_ */
