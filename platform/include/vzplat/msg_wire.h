/*
 * msg_wire.h: the framed protocol of the message service, shared by its
 * client end (cmi_req_resp, platform/msg_client.cc) and the daemon that
 * answers it (tools/vzd). It holds only what the service itself needs: the
 * frames, the connection rules the client end relies on and the bounds of
 * a call. What a frame's opcode and payload mean is its users' business:
 * the library's request kinds (vererarevoziz.h) and the daemon's own
 * requests (tools/common/daemon_requests.h) are not the service's.
 *
 * Transport: one Unix domain stream socket, whose path is the platform
 * setting plat_socket_path() (vzplat/settings.h).
 *
 * Connection rules:
 * - Trust. The socket lives in a directory that only its owner (root or
 *   the daemon's user) can write; the daemon refuses any other. Before it
 *   sends anything, the client end checks the listener's credentials
 *   (SO_PEERCRED): root, the caller's own user or plat_daemon_uid(). Any
 *   other listener gets nothing, and the call fails with EPERM.
 * - Kept connections. A connection carries any number of requests, one at
 *   a time. The client end keeps one idle connection per process for its
 *   next call; a forked child never uses its parent's, and concurrent
 *   threads open their own. The daemon closes a connection that has been
 *   idle (no request begun) for VZ_MSG_IDLE_CLOSE_MS.
 * - Idle close or lost answer. The client end reuses a connection only if
 *   it was last used less than VZ_MSG_REUSE_MS ago (half the idle time),
 *   and first looks whether the daemon has closed it; such a connection is
 *   dropped before anything is sent on it, so an idle close never meets a
 *   request. A connection that closes after a request went out has lost
 *   its answer: the daemon may or may not have carried it out. Only a
 *   reading request (vz_msg_is_read_request) is then sent once more, on a
 *   new connection; any other fails with ECONNRESET.
 * - The server's own bounds. The daemon may close a connection at once,
 *   unread, when it serves too many (its shares per user and per process,
 *   tools/vzd/server.h), and closes one whose request does not arrive
 *   whole, or whose reply is not taken, in time. To the client end such a
 *   close is a connection lost before or after its request went out (the
 *   rules above).
 *
 * Every integer of a frame is a big-endian 32-bit word.
 *
 *   Request frame                      Reply frame
 *   offset  field                      offset  field
 *   0       version (VZ_MSG_VERSION)   0       status (signed)
 *   4       message opcode             4       answer length
 *   8       operation code             8       answer bytes
 *   12      payload length
 *   16      payload bytes
 *
 * The payload is the request record, already in network byte order; the
 * answer is the answer record in network byte order. Both lengths are at
 * most VZ_MSG_MAX_PAYLOAD. A reply with status 0 carries an answer at least
 * as long as the request's payload; a reply with any other status carries
 * no answer (length 0).
 *
 * The daemon refuses a frame whose version or length is wrong, whose
 * opcode it does not know or whose record length does not fit its kind with
 * a reply of status CERT_EN_BAD_REQUEST (include/vererarevoziz.h), or by
 * closing the connection.
 *
 * What the client end makes of the arguments of cmi_req_resp that the
 * frame does not carry: svc_arg1, svc_arg2, the flags word (the eighth
 * argument) and svc_ctx select nothing in this service and are not sent;
 * the tenth argument bounds the whole call (connect, send and the wait for
 * the complete reply) in seconds, 0 meaning the default of
 * VZ_MSG_DEFAULT_TIMEOUT_S.
 */
#ifndef VZPLAT_MSG_WIRE_H_
#define VZPLAT_MSG_WIRE_H_

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VZ_MSG_VERSION 0x565a0001u /* "VZ", version 1 */
#define VZ_MSG_REQ_HDR_SIZE 16u
#define VZ_MSG_REPLY_HDR_SIZE 8u
/* Larger than every request record (the largest is 1633 bytes). */
#define VZ_MSG_MAX_PAYLOAD 4096u
#define VZ_MSG_DEFAULT_TIMEOUT_S 10u

/* Connection rules (above): the daemon's idle close, and the reuse bound
 * of the client end that keeps an idle close from meeting a request. */
#define VZ_MSG_IDLE_CLOSE_MS 10000u
#define VZ_MSG_REUSE_MS (VZ_MSG_IDLE_CLOSE_MS / 2u)

/* Offsets of the header words. */
#define VZ_MSG_REQ_VERSION 0u
#define VZ_MSG_REQ_OPCODE 4u
#define VZ_MSG_REQ_OP 8u
#define VZ_MSG_REQ_LENGTH 12u
#define VZ_MSG_REPLY_STATUS 0u
#define VZ_MSG_REPLY_LENGTH 4u

/* Milliseconds of CLOCK_MONOTONIC: the clock both ends measure their
 * bounds and deadlines with. */
static inline int64_t vz_msg_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The big-endian word at byte offset off of buf, in host order. */
static inline uint32_t vz_wire_get32(const void *buf, uint32_t off) {
  uint32_t v;
  memcpy(&v, (const uint8_t *)buf + off, sizeof v);
  return ntohl(v);
}

/* Writes host-order v as a big-endian word at byte offset off of buf. */
static inline void vz_wire_put32(void *buf, uint32_t off, uint32_t v) {
  v = htonl(v);
  memcpy((uint8_t *)buf + off, &v, sizeof v);
}

/* 1 when a request only reads, so that sending it twice changes nothing:
 * GET (1), GETNEXT (2) and the label-order step (175) of the kinds that
 * carry a configuration record, whose message opcodes these are. */
static inline int vz_msg_is_read_request(uint32_t opcode, uint32_t op) {
  static const uint32_t kRecordOpcodes[] = {8436, 8433, 8431, 8457, 7945, 7947, 7948, 7949};
  if (op != 1u && op != 2u && op != 175u) return 0;
  for (size_t i = 0; i < sizeof kRecordOpcodes / sizeof kRecordOpcodes[0]; ++i) {
    if (kRecordOpcodes[i] == opcode) return 1;
  }
  return 0;
}

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_MSG_WIRE_H_ */
