/*
 * pss2_held_reads.h: one operation's reads held by its commits, across
 * handles.
 *
 * An operation of the tools may read through one handle and write what it
 * made of that read through another: the daemon's partial set reads an
 * entry (a GET), replaces some of its fields and writes it back (a SET).
 * A handle's commit holds only what that handle read (vzplat/pss2.h), so
 * on the cluster an entry changed by another writer between the two, or
 * read from a member that lagged behind, would be written back over the
 * change. Holding the reads closes that gap.
 *
 * Between plat_hold_reads_begin() and plat_hold_reads_end(), every entry a
 * handle of this thread reads on the cluster is remembered with the
 * revision it was read at (a key found absent, as absent), the first read
 * of a key winning; and every commit this thread makes in the interval
 * also compares each of them: when any changed since (or, read absent, now
 * exists), the commit applies nothing and fails with PSS2_ERR_IO, its
 * reason ("changed since this operation read it") in the cluster's
 * last-error text, and the operation may be carried out again. The
 * compares count against the cluster's limits of one transaction as the
 * handle's own do. On LMDB nothing is held or compared: a database file
 * has one writer (the writer lock), and its handles read the newest
 * commit. plat_hold_reads_end() forgets them; the calls do not nest (a
 * second begin starts afresh). Only the tools use this header
 * (cmake/rooms.cmake).
 */
#ifndef VZPLAT_PSS2_HELD_READS_H_
#define VZPLAT_PSS2_HELD_READS_H_

#ifdef __cplusplus
extern "C" {
#endif

void plat_hold_reads_begin(void);
void plat_hold_reads_end(void);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_PSS2_HELD_READS_H_ */
