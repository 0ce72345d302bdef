// dispatch_fuzz.cc: the daemon's request check and dispatch on arbitrary
// bytes, over fresh databases.
//
// Input: message opcode (4 bytes), operation code (4 bytes), then the
// payload as a frame would carry it (at most VZ_MSG_MAX_PAYLOAD bytes).
// Checked after each request: status 0 answers with the whole record (the
// store check with at most the largest payload) and any other status with
// nothing; the storage service keeps no handle or environment of it.
#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/daemon_requests.h"
#include "support.h"
#include "tools/vzd/dispatch.h"
#include "vzplat/msg_wire.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vzfuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vzfuzz::Input in(data, size);
  const uint32_t opcode = in.word();
  const uint32_t op = in.word();
  const size_t len = in.left() < VZ_MSG_MAX_PAYLOAD ? in.left() : VZ_MSG_MAX_PAYLOAD;
  // The daemon's buffer holds the largest payload. Past the request's
  // bytes it is poisoned, so any read or write there is caught, except for
  // the store check, whose answer is longer than its request.
  std::vector<uint8_t> payload(VZ_MSG_MAX_PAYLOAD);
  in.fill(payload.data(), len);
  const bool longer_answer = opcode == vztools::kStoreCheckOpcode;
  if (!longer_answer) ASAN_POISON_MEMORY_REGION(payload.data() + len, payload.size() - len);

  vzfuzz::fresh_databases();
  const vzd::Outcome out =
      vzd::dispatch_request(opcode, op, payload.data(), static_cast<uint32_t>(len));
  ASAN_UNPOISON_MEMORY_REGION(payload.data(), payload.size());
  // A record's answer is the whole record back (the client refuses a
  // shorter one), and only status 0 carries one.
  const bool answer_fits =
      longer_answer ? out.answer_len <= VZ_MSG_MAX_PAYLOAD : out.answer_len == len;
  if (out.status == 0 ? !answer_fits : out.answer_len != 0) {
    std::fprintf(stderr, "fuzz: status %d with an answer of %u bytes for a payload of %zu\n",
                 out.status, out.answer_len, len);
    abort();
  }
  vzfuzz::expect_live_level_kept();
  return 0;
}
