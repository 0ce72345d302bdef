/*
 * pss2_copy.h: a consistent copy of a database of the stand-in storage
 * service, for backups taken while other processes may write.
 */
#ifndef VZPLAT_PSS2_COPY_H_
#define VZPLAT_PSS2_COPY_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the database named by uri (pss2.h's URI rules) as it stands at
 * one moment to a new file dest_path (created mode 0600, never through a
 * symlink, never over an existing file), synced to disk before it returns.
 * Returns 0, PSS2_ERR_NO_DB, PSS2_ERR_CORRUPT, PSS2_ERR_LINKED (as
 * pss2_open), PSS2_ERR_ACCESS (dest exists or cannot be created) or
 * PSS2_ERR_IO; a failed copy leaves no
 * file at dest_path. */
uint32_t plat_store_copy(const char *uri, const char *dest_path);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_PSS2_COPY_H_ */
