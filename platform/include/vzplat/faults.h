/*
 * faults.h: fault injection and crash points of the stand-in platform's
 * storage service, for tests of failure paths and of what a crash leaves,
 * and the count of its live objects, for tests of leaks.
 * plat_reset (vzplat/settings.h) clears them too. The crash point can also
 * be armed from the environment (VZ_PLATFORM_CRASH_AFTER_WRITE=N).
 * Thread safety: faults are guarded by a lock.
 */
#ifndef VZPLAT_FAULTS_H_
#define VZPLAT_FAULTS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* Storage objects alive in this process: handles not yet released (the
 * service's own handles of creating opens included, one per path) and LMDB
 * environments. A test or fuzz target compares them before and after its
 * work to find leaks that a leak checker cannot see. */
void plat_storage_live(unsigned *handles, unsigned *environments);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_FAULTS_H_ */
