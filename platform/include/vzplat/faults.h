/*
 * faults.h: fault injection and crash points of the stand-in platform's
 * storage service, for tests of failure paths and of what a crash leaves,
 * and the count of its live objects, for tests of leaks.
 * plat_reset (vzplat/settings.h) clears them too. The crash points can also
 * be armed from the environment (VZ_PLATFORM_CRASH_AFTER_WRITE=N,
 * VZ_PLATFORM_CRASH_IN_COMMIT=N).
 *
 * A commit is what makes writes durable (vzplat/pss2.h): the close of a
 * plain handle that applies its writes, or one store or delete on a
 * creating open's handle. Each commit is all of its writes or none of
 * them, so the crash points are where a process can be cut short.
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
 * one fault is armed per function. Returns 0, or -1 for an unknown name
 * and in a build without fault injection (VZ_FAULT_INJECTION off, as the
 * installed build is: its storage calls carry no hook). */
int plat_fault_inject(const char *fn, unsigned nth, uint32_t status);
/* Crash point for tests: the process ends (SIGKILL) right after the nth
 * commit (1 = the next) from now on; 0 disarms it. plat_fault_clear
 * disarms it too. */
void plat_crash_after_write(unsigned nth);
/* Crash point for tests: the process ends (SIGKILL) inside the nth commit
 * (1 = the next) from now on, once its transaction holds all of its writes
 * and before it commits; 0 disarms it. plat_fault_clear disarms it too. */
void plat_crash_in_commit(unsigned nth);
/* Commits since the last plat_fault_clear. */
unsigned plat_write_count(void);
void plat_fault_clear(void);
/* Calls of fn since the last plat_fault_clear (or since load); always 0
 * in a build without fault injection. */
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
