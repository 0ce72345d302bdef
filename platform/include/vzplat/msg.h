/*
 * msg.h: the request/response message service a port must supply (client
 * end), and the command shell's error printer.
 */
#ifndef VZPLAT_MSG_H_
#define VZPLAT_MSG_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends len bytes of req under message opcode opcode with operation code op
 * to the daemon and waits for its answer, at most timeout seconds.
 * Returns 0 with *resp (when resp is not null) a malloc'd answer at least
 * *len bytes long that the caller frees; -1 with errno set when the
 * service failed; any other value is the daemon's status, with *resp left
 * null. */
int cmi_req_resp(uint32_t opcode, uint32_t op, void *req, void **resp, uint32_t *len,
                 uint32_t svc_arg1, uint32_t svc_arg2, uint32_t flags, uint32_t svc_ctx,
                 uint32_t timeout);
/* After a cmi_req_resp of this thread that returned -1: 1 when the whole
 * request had gone out to the daemon and no whole answer came back (the
 * connection closed, the answer was cut, or the time ran out while
 * waiting for it), so the daemon may have carried the request out; 0 when
 * none of it reached the daemon (nobody listening, an untrusted listener,
 * a request that cannot be sent, a time-out while connecting or sending)
 * or when its answer came (EREMOTEIO). cmi_req_resp's own results are the
 * same either way. */
int plat_msg_last_unanswered(void);
/* Prints a one-line message naming the error err for the shell user on
 * standard error; nothing when print_handle <= 0. */
int vsh_print_mts_error_message(int32_t print_handle, int err);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_MSG_H_ */
