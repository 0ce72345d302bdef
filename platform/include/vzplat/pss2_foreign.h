/*
 * pss2_foreign.h: the keys in a database's part of the store that are no
 * entry of it, for the store check, which must name every key no table
 * owns while the nine pss2_* calls show only the entries.
 *
 * On the cluster a database is the key range of its prefix: its marker
 * (the prefix and "m") and its entries (the prefix, "e" and an entry key of
 * at least one byte) are its own; anything else in the range (the prefix
 * alone, "e" with no entry key after it, another tag) was written by
 * something else and is foreign. On LMDB the database is its file, every
 * key of it an entry: there are none.
 *
 * Only the tools use this header (cmake/rooms.cmake).
 */
#ifndef VZPLAT_PSS2_FOREIGN_H_
#define VZPLAT_PSS2_FOREIGN_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hands each foreign key of the database named by uri (pss2.h's URI rules)
 * to take: its bytes after the database's prefix (len may be 0, for the
 * prefix itself), in key order, read at one moment. Returns 0, or the
 * status of a read that failed (PSS2_ERR_INVALID for a bad URI or a null
 * take); on the cluster a database without its marker has no keys to hand. */
uint32_t plat_store_foreign_keys(const char *uri,
                                 void (*take)(const void *key, uint32_t len, void *context),
                                 void *context);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_PSS2_FOREIGN_H_ */
