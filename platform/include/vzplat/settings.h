/*
 * settings.h: the settings of the stand-in platform. None of this is part
 * of what the library imports; the daemon, the tools and the tests use it.
 * Reading the event history back is in vzplat/history.h, the tests' fault
 * injection and crash points in vzplat/faults.h.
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
 *                         (default "/run/vererarevoziz/vzd.sock")
 *   VZ_PLATFORM_DAEMON_UID  a user besides root (and the caller's own)
 *                         whose listener the message service trusts
 *                         (default none)
 *   VZ_PLATFORM_CRASH_AFTER_WRITE  N: the crash point of vzplat/faults.h
 *                         armed right after the Nth commit (unset: never)
 *   VZ_PLATFORM_CRASH_IN_COMMIT  N: the one armed inside the Nth commit
 *                         (unset: never)
 *   VZ_PLATFORM_STRICT    "1": the storage service holds its callers to
 *                         the letter of pss2.h (default off; the tests and
 *                         fuzz targets run with it). Every buffer pss2_fetch,
 *                         pss2_getkey and pss2_getvalue hand out is a copy
 *                         the handle overwrites with PLAT_STRICT_PATTERN
 *                         bytes at its next call; a closed handle's memory
 *                         is never the next open's; a call on a closed
 *                         handle (not a creating open's) prints the
 *                         function's name and aborts. Stored bytes, key
 *                         order and statuses are those of the normal mode.
 *                         Unlike the others, plat_reset keeps it: one
 *                         process runs in one mode.
 *   VZ_PLATFORM_STORE     the storage backend: "lmdb" (the default: one
 *                         file per database) or "etcd" (every database in
 *                         a replicated etcd cluster; built natively only).
 *                         Any other name, or etcd in a build without it,
 *                         makes every open fail (plat_store_refusal says
 *                         why). A handle keeps the backend it was opened on.
 *                         etcd is the cluster module's: the shared object
 *                         libvzplatform_cluster.so, loaded at the first
 *                         open on it (or the first election) from the
 *                         platform library's directory; when it cannot be
 *                         loaded, every open on etcd fails the same way.
 *   VZ_PLATFORM_CLUSTER_MODULE  the path of the cluster module instead
 *                         (read once, at its load); empty: the default.
 *   VZ_PLATFORM_ETCD_ENDPOINTS  the cluster's client URLs, comma-separated,
 *                         https:// only, the member on this machine first
 *   VZ_PLATFORM_ETCD_CA, VZ_PLATFORM_ETCD_CERT, VZ_PLATFORM_ETCD_KEY
 *                         PEM files: the cluster's certificate authority,
 *                         and this process's client certificate and key
 *   VZ_PLATFORM_ETCD_USER, VZ_PLATFORM_ETCD_PASSWORD_FILE
 *                         the etcd user the backend signs in as, and the
 *                         file holding its password (one trailing newline
 *                         is not part of it). The file is opened without
 *                         following a symbolic link and refused unless it
 *                         is a regular file of at most 1024 bytes that
 *                         neither group nor others may read; one set
 *                         without the other, or a refused file, makes
 *                         every call on the cluster fail saying why.
 *                         Neither set: no sign-in (default)
 * Thread safety: settings are meant to be set before use.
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
/* The longest any message service call of this process may take, in
 * milliseconds, whatever time-out its caller passes: a call ends at the
 * sooner of the two bounds. 0 (the default) leaves the callers' time-outs
 * alone. A program that must answer within a bound of its own (vzsnmp,
 * within its master agent's AgentX time-out) sets it; the library's client
 * operations keep passing their time-out. */
void plat_set_msg_call_limit_ms(uint32_t ms);
uint32_t plat_msg_call_limit_ms(void);
/* The daemon's user, trusted as a listener beside root and the caller's
 * own user; PLAT_NO_UID names none. */
#define PLAT_NO_UID 0xffffffffu
void plat_set_daemon_uid(uint32_t uid);
uint32_t plat_daemon_uid(void);
/* After a message service call of this thread failed with EPERM: a
 * sentence naming the socket and the user of the untrusted listener that
 * answered on it; otherwise "". */
const char *plat_msg_last_failure(void);

/* 1 when the storage service runs strict (VZ_PLATFORM_STRICT=1), else 0.
 * The byte strict mode fills handed-out buffers with at the next call. */
int plat_strict(void);
#define PLAT_STRICT_PATTERN 0xA5u

/* The storage backend of later opens: "lmdb" or "etcd". Returns 0, or -1
 * for another name or for "etcd" in a build without the etcd backend. */
int plat_set_store(const char *name);
/* The backend's name as set (from the environment, any text). */
const char *plat_store(void);
/* "" when later opens can use the backend set; otherwise the sentence
 * saying why every open fails with PSS2_ERR_IO. */
const char *plat_store_refusal(void);
/* The etcd backend's cluster: endpoints (comma-separated https:// URLs,
 * the local member first), the CA, certificate and key files. A null
 * argument leaves that setting. Returns 0, or -1 (nothing set) for a value
 * longer than 4095 characters. The backend's client takes them at its next
 * use. */
int plat_set_etcd(const char *endpoints, const char *ca, const char *cert, const char *key);
/* The etcd sign-in: the user and the password file (as
 * VZ_PLATFORM_ETCD_USER and VZ_PLATFORM_ETCD_PASSWORD_FILE). A null
 * argument leaves that setting, "" clears it. Returns 0, or -1 (nothing
 * set) for a value longer than 4095 characters. The file is read when the
 * backend's client is next made from the settings. */
int plat_set_etcd_login(const char *user, const char *password_file);

/* Resets every setting to its default (ignoring the environment), clears
 * the history and the faults, and drops the process's open environments
 * of databases that have no open handle. */
void plat_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_SETTINGS_H_ */
