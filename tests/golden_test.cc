// The stored bytes and the wire bytes, held against the files of
// tests/golden/ that every build (native, 32-bit, big-endian, clang,
// sanitizers) compares with. A fixed scenario is stored through the library
// and dumped entry by entry; a fixed set of client calls is answered by the
// daemon's own dispatch behind a socket of this test, and every request and
// reply frame is recorded. Every SET stamps its record with time(), which
// this test program answers with a fixed time, so the stamps are part of
// the files. A difference names the entry or frame and the first differing
// byte offset.
//
// To change the format on purpose, regenerate the files and review the diff:
//   VZ_GOLDEN_UPDATE=1 build/default/golden_test
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "tools/vzd/dispatch.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

// The clock the library's SETs read: a fixed time whose four bytes differ,
// so the stamp's byte order shows in the files.
constexpr time_t kFixedTime = 0x61626364;
// The program's own definition is linked in place of the C library's. A big-endian stamp then
// shows as 61 62 63 64, a little-endian one as 64 63 62 61.
extern "C" time_t time(time_t *out) noexcept {
  if (out != nullptr) *out = kFixedTime;
  return kFixedTime;
}

namespace {

using vz::test::DbTest;
using Bytes = std::vector<uint8_t>;

// The macro must be a string literal to join with the text after it. The closing slash matters,
// because file names are appended directly.
const std::string kGoldenDir = VZ_SOURCE_DIR "/tests/golden/";
// One line of a golden file: a name and the bytes as hex.
std::string hex_line(const std::string &name, const Bytes &bytes) {
  // The name "k" with bytes 0a ff gives "k 0aff". Empty bytes leave the trailing space in place,
  // and expect_golden() relies on it to find where the name ends.
  std::string out = name + " ";
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// Skipping '#' lines keeps the header that expect_golden() writes out of the comparison, so entry
// numbers count data lines from 0.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// Compares the lines with the golden file, or writes them when asked to.
void expect_golden(const std::string &file, const std::string &header,
                   const std::vector<std::string> &got) {
  const std::string path = kGoldenDir + file;
  // Update mode returns before any comparison, so such a run cannot show a difference; only the
  // diff of the written file does.
  if (std::getenv("VZ_GOLDEN_UPDATE") != nullptr) {
    std::string text = header;
    for (const auto &line : got) text += line + "\n";
    vz::test::write_file(path, text);
    return;
  }
  const std::vector<std::string> want = split_lines(vz::test::read_file(path));
  ASSERT_FALSE(want.empty()) << path << " is missing or empty";
  // Walks the part both lists share; a missing or extra line at the end is caught by the size
  // check after the loop.
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    if (want[i] == got[i]) continue;
    // The name runs up to the last space, as the hex has none. In store.txt it therefore includes
    // the key, and a changed key is reported as a different name.
    const std::string wname = want[i].substr(0, want[i].rfind(' '));
    const std::string gname = got[i].substr(0, got[i].rfind(' '));
    if (wname != gname) {
      ADD_FAILURE() << file << " entry " << i << ": expected " << wname << ", got " << gname;
      return;
    }
    const std::string w = want[i].substr(wname.size() + 1), g = got[i].substr(gname.size() + 1);
    size_t at = 0;
    while (at < w.size() && at < g.size() && w[at] == g[at]) ++at;
    // The position counts hex digits, two to a byte. For 0aff against 0afe the loop stops at digit
    // 3, which is byte offset 1.
    ADD_FAILURE() << file << " entry " << i << " (" << wname << "): bytes differ from offset "
                  << at / 2 << " (expected " << w.size() / 2 << " bytes, got " << g.size() / 2
                  << ")";
    // One lost entry shifts all lines after it, so reporting stops at the first difference.
    return;
  }
  EXPECT_EQ(want.size(), got.size()) << file << ": number of entries differs";
}

// ---------------------------------------------------------------------------
// The stored scenario.

template <typename T>
T zeroed() {
  T v;
  // memset clears padding along with the fields, so T must be a plain C struct.
  std::memset(&v, 0, sizeof v);
  return v;
}

void fill_pattern(uint8_t *p, size_t n, uint8_t seed) {
  // The cast wraps modulo 256: with seed 0x40, byte 28 is 64 + 196 = 260, stored as 4. As 7 is
  // odd, the pattern repeats only after 256 bytes.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
}

// The parentheses matter: with braces this would be the two-character string "@L".
const std::string kLabel64(64, 'L');

// The ASSERTs leave only this function, so the caller has to check for a fatal failure before it
// uses the databases. The order of the steps is part of the scenario, since the delete needs its
// record stored first.
void store_scenario(const char *conf, const char *debug) {
  uint32_t store_type = 0x01020304u;
  ASSERT_EQ(0, cert_en_certstore_config(conf, CERT_EN_SET_REQ, &store_type));

  for (auto [index, label] :
       {std::pair<uint32_t, std::string>{1, "t"}, {26, kLabel64}, {2, "gone"}}) {
    auto tp = zeroed<cert_en_trustpoint_conf_t>();
    tp.index = index;
    std::snprintf(tp.label, sizeof tp.label, "%s", label.c_str());
    // Seeding with the index gives each trustpoint its own data: index 1 starts 1, 8, 15 and index
    // 26 starts 26, 33, 40.
    fill_pattern(tp.tp_data, sizeof tp.tp_data, static_cast<uint8_t>(index));
    const uint32_t params[5] = {0x01020304u, 0x05060708u, static_cast<uint32_t>(-2), 0,
                                0xfffffffeu};
    // Copies 20 bytes, so tp_params must have room for five words.
    std::memcpy(tp.tp_params, params, sizeof params);
    // As an unsigned word this is 0xfffe7960.
    tp.tp_param6 = static_cast<uint32_t>(-100000);
    ASSERT_EQ(0, cert_en_trustpoint_config(conf, CERT_EN_SET_REQ, &tp)) << label;
  }
  // The delete names its record by label alone, with the index left 0. The dump then shows what
  // remains after a record was stored and removed.
  auto gone = zeroed<cert_en_trustpoint_conf_t>();
  std::snprintf(gone.label, sizeof gone.label, "gone");
  ASSERT_EQ(0, cert_en_trustpoint_config(conf, CERT_EN_DELETE_REQ, &gone));

  for (auto [index, label] : {std::pair<uint32_t, std::string>{16, "k"}, {3, kLabel64}}) {
    auto kp = zeroed<cert_en_rsa_keygen_conf_t>();
    kp.index = index;
    std::snprintf(kp.label, sizeof kp.label, "%s", label.c_str());
    kp.key_param = 0x01020304u;
    kp.key_opts[0] = 0x01;
    kp.key_opts[1] = 0x02;
    ASSERT_EQ(0, cert_en_rsa_keygen_config(conf, CERT_EN_SET_REQ, &kp)) << label;
  }

  auto fm = zeroed<cert_en_filter_map_conf_t>();
  std::snprintf(fm.map_name, sizeof fm.map_name, "m");
  std::snprintf(fm.subject_name, sizeof fm.subject_name, "CN=staff");
  std::snprintf(fm.altname_email, sizeof fm.altname_email, "ops@example.net");
  // 63 characters and the terminator take 64 bytes.
  std::snprintf(fm.altname_upn, sizeof fm.altname_upn, "%s", std::string(63, 'u').c_str());
  ASSERT_EQ(0, cert_en_filter_map_config(conf, CERT_EN_SET_REQ, &fm));

  auto im = zeroed<cert_en_ssh_auth_conf_t>();
  im.iss_param = 0x01020304u;
  std::snprintf(im.issuer_name, sizeof im.issuer_name, "%s", std::string(63, 'i').c_str());
  std::snprintf(im.map1, sizeof im.map1, "m");
  std::snprintf(im.map2, sizeof im.map2, "second");
  ASSERT_EQ(0, cert_en_ssh_auth_config(conf, CERT_EN_SET_REQ, &im));

  auto rc = zeroed<cert_en_remote_conf_t>();
  rc.remote_id = 0x01020304u;
  rc.crl_timer = -5;
  fill_pattern(rc.remote_info, sizeof rc.remote_info, 0x40);
  ASSERT_EQ(0, cert_en_remote_certstore_config(conf, CERT_EN_SET_REQ, &rc));

  auto op = zeroed<cert_en_common_op_param_t>();
  std::snprintf(op.label, sizeof op.label, "t");
  fill_pattern(op.param_data1, sizeof op.param_data1, 0x11);
  op.op_param1 = 0x01020304u;
  op.op_param2 = static_cast<uint32_t>(-7);
  fill_pattern(op.param_data2, sizeof op.param_data2, 0x22);
  ASSERT_EQ(0, cert_en_common_op_param_config(conf, CERT_EN_SET_REQ, &op));

  // The loop takes each pair by copy, which makes value writable, as the call's non-const pointer
  // needs.
  for (auto [item, value] : {std::pair<uint32_t, uint32_t>{0, 1}, {3, 0x01020304u}}) {
    ASSERT_EQ(0, cert_en_enable_info_config(conf, debug, CERT_EN_SET_REQ, item, &value)) << item;
  }
}

// Every entry of a database in key order, one line each.
std::vector<std::string> dump(const char *uri, const std::string &db_name) {
  std::vector<std::string> lines;
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri, PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  EXPECT_NE(nullptr, db) << uri << ": status " << status;
  if (db == nullptr) return lines;
  uint8_t first = 0;
  // A single zero byte sorts at or before every nonempty key in byte order, so the walk begins at
  // the first entry.
  pss2_desc_t start{&first, 1};
  pss2_move2key(&db, 0, &start, &status);
  for (;;) {
    pss2_desc_t *k = pss2_getkey(db, &status);
    if (k == nullptr) break;
    // Key and value are copied into vectors, so the lines do not depend on how long the library
    // keeps the memory behind its descriptors.
    Bytes key(static_cast<uint8_t *>(k->ptr), static_cast<uint8_t *>(k->ptr) + k->len);
    pss2_desc_t *v = pss2_getvalue(db, &status);
    EXPECT_NE(nullptr, v);
    if (v == nullptr) break;
    Bytes value(static_cast<uint8_t *>(v->ptr), static_cast<uint8_t *>(v->ptr) + v->len);
    // The inner call makes "key" and the key's hex part of the name, giving lines such as "conf
    // key 0001 0a0b" with the value last.
    lines.push_back(hex_line(db_name + " " + hex_line("key", key), value));
    if (pss2_move2location(&db, 0, PSS2_LOC_NEXT, &status) != 0) break;
  }
  pss2_close(db);
  return lines;
}

class GoldenStore : public DbTest {};

TEST_F(GoldenStore, ScenarioStoresTheSameBytes) {
  vz::test::run_in_store_namespace([&] {
    store_scenario(conf(), debug());
    // Without this check, an update run would write a golden file from a half-stored scenario.
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> lines = dump(conf(), "conf");
    for (auto &line : dump(debug(), "debug")) lines.push_back(line);
    expect_golden("store.txt",
                  "# Entries of the configuration and debug databases after the scenario of\n"
                  "# tests/golden_test.cc: database, key, value.\n",
                  lines);
  });
}

// ---------------------------------------------------------------------------
// The wire frames.

bool read_all(int fd, uint8_t *p, size_t n) {
  // A stream socket may deliver a frame in pieces, so this loops until n bytes are in. End of
  // stream and errors both give false; n of 0 succeeds at once, which lets a request without
  // payload through.
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Answers request frames with the daemon's dispatch and records both
// directions; serves one connection at a time until stopped.
class FrameRecorder {
 public:
  // The socket is bound and listening before the constructor returns, so the client's first
  // connect finds it. The thread starts last because serve() uses listener_.
  explicit FrameRecorder(const std::string &path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(0, bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    EXPECT_EQ(0, listen(listener_, 4));
    thread_ = std::thread([this] { serve(); });
  }
  ~FrameRecorder() {
    // Wakes the thread blocked in accept4(), which then fails and ends serve(). The descriptor is
    // closed only after the join, so its number cannot be reused while the thread still uses it.
    shutdown(listener_, SHUT_RDWR);
    // The client keeps its connection for its next call: end it here.
    if (const int fd = serving_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  // Frames seen since the last call: request, reply, request, reply, ...
  std::vector<Bytes> take() {
    // frames_ has no lock. serve_one() adds both frames before it writes the reply, so call this
    // once a client call has returned and before the next begins.
    std::vector<Bytes> out;
    out.swap(frames_);
    return out;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      serving_ = fd;
      while (serve_one(fd)) {
      }
      // Cleared before the close, so a destructor that loads it later does not shut down a
      // descriptor number already given up.
      serving_ = -1;
      close(fd);
    }
  }
  bool serve_one(int fd) {
    Bytes req(VZ_MSG_REQ_HDR_SIZE);
    if (!read_all(fd, req.data(), req.size())) return false;
    const uint32_t len = vz_wire_get32(req.data(), VZ_MSG_REQ_LENGTH);
    // The length comes from the frame, so it is checked before it sizes the request and the copy
    // into the payload buffer.
    if (len > VZ_MSG_MAX_PAYLOAD) return false;
    req.resize(VZ_MSG_REQ_HDR_SIZE + len);
    if (!read_all(fd, req.data() + VZ_MSG_REQ_HDR_SIZE, len)) return false;
    // As in the daemon, the answer may use the whole payload buffer.
    Bytes payload(VZ_MSG_MAX_PAYLOAD);
    std::copy(req.begin() + VZ_MSG_REQ_HDR_SIZE, req.end(), payload.begin());
    // Dispatch works on the payload copy and leaves its answer there, so req still holds the
    // request as received when it is recorded.
    const vzd::Outcome out =
        vzd::dispatch_request(vz_wire_get32(req.data(), VZ_MSG_REQ_OPCODE),
                              vz_wire_get32(req.data(), VZ_MSG_REQ_OP), payload.data(), len);
    Bytes reply(VZ_MSG_REPLY_HDR_SIZE);
    vz_wire_put32(reply.data(), VZ_MSG_REPLY_STATUS, static_cast<uint32_t>(out.status));
    vz_wire_put32(reply.data(), VZ_MSG_REPLY_LENGTH, out.answer_len);
    // answer_len must not exceed VZ_MSG_MAX_PAYLOAD, the size of the buffer read here.
    reply.insert(reply.end(), payload.begin(), payload.begin() + out.answer_len);
    // Recorded before the write: once the client has its reply, the test thread may call take().
    frames_.push_back(req);
    frames_.push_back(reply);
    return write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
  }

  int listener_ = -1;
  // Written by the serving thread and read by the destructor; -1 means no connection is being
  // served.
  std::atomic<int> serving_{-1};
  std::thread thread_;
  std::vector<Bytes> frames_;
};

struct ClientCall {
  const char *name;
  std::function<int32_t()> call;
};

template <typename T>
T labelled(const char *label) {
  auto r = zeroed<T>();
  std::snprintf(r.label, sizeof r.label, "%s", label);
  return r;
}

// The signature shared by the client calls that send one record. Calls with other parameters get a
// wrapper of their own, such as debug_call().
template <typename T>
using RecordSend = int32_t (*)(uint32_t, uint32_t, T *, int32_t, uint32_t, uint32_t);

// A call that sends its own copy of rec with op.
template <typename T>
ClientCall record_call(const char *name, RecordSend<T> send, uint32_t op, const T &rec) {
  // The lambda owns a copy of rec, so the call outlives the caller's record. It copies again into
  // r because send takes a writable pointer and the captured copy is const.
  return {name, [send, op, rec] {
            T r = rec;
            return send(0, op, &r, 0, 0, 0);
          }};
}

// The records the calls send, with values whose bytes differ in every
// position of a word, so a byte-order fault shows.
struct Records {
  // Members start zeroed and the constructor sets chosen fields, so whatever it leaves out is sent
  // as zero.
  cert_en_trustpoint_conf_t tp = labelled<cert_en_trustpoint_conf_t>("t");
  cert_en_rsa_keygen_conf_t kp = labelled<cert_en_rsa_keygen_conf_t>("k");
  cert_en_common_op_param_t op = labelled<cert_en_common_op_param_t>("t");
  cert_en_filter_map_conf_t fm = zeroed<cert_en_filter_map_conf_t>();
  cert_en_ssh_auth_conf_t im = zeroed<cert_en_ssh_auth_conf_t>();
  cert_en_remote_conf_t rc = zeroed<cert_en_remote_conf_t>();
  cert_en_rsa_keygen_req_t kg = zeroed<cert_en_rsa_keygen_req_t>();
  cert_en_ssh_auth_conf_t im_key = zeroed<cert_en_ssh_auth_conf_t>();
  cert_en_remote_conf_t rc_absent = zeroed<cert_en_remote_conf_t>();

  Records() {
    tp.index = 5;
    tp.tp_params[0] = 0x01020304u;
    tp.tp_param6 = static_cast<uint32_t>(-3);
    fill_pattern(tp.tp_data, sizeof tp.tp_data, 1);
    kp.key_param = 0x01020304u;
    kp.key_opts[0] = 0x01;
    kp.key_opts[1] = 0x02;
    op.op_param1 = 0x01020304u;
    op.op_param2 = static_cast<uint32_t>(-1);
    std::snprintf(fm.map_name, sizeof fm.map_name, "m");
    std::snprintf(fm.subject_name, sizeof fm.subject_name, "CN=x");
    im.iss_param = 0x01020304u;
    std::snprintf(im.issuer_name, sizeof im.issuer_name, "i");
    // Carries the issuer name alone, so the other values in the get's reply have to come from the
    // stored record.
    std::snprintf(im_key.issuer_name, sizeof im_key.issuer_name, "i");
    rc.remote_id = 0x01020304u;
    rc.crl_timer = -5;
    // No call in the list stores id 7, so this get asks for an absent record.
    rc_absent.remote_id = 7;
    kg.keygen_opt = 1;
  }
};

// A call of the store type (kind 12) with *value in.
ClientCall store_type_call(const char *name, uint32_t op, uint32_t value) {
  // v is a fresh local in each call, as the client needs a writable word. What a GET leaves in it
  // is dropped; the recorded reply frame holds the answer.
  return {name, [op, value] {
            uint32_t v = value;
            return cmi_cert_en_config(0, op, &v, 0, 0, 0);
          }};
}

// A call of debug item 0 (kind 1) with *value in.
ClientCall debug_call(const char *name, uint32_t op, uint32_t value) {
  return {name, [op, value] {
            uint32_t v = value;
            return cmi_cert_en_enable_info_config(0, op, 0, &v, 0, 0, 0);
          }};
}

// The calls run in list order against one store, so each get sees what the sets before it left.
// Moving or inserting an entry shifts the lines of frames.txt and can change later replies.
std::vector<ClientCall> client_calls() {
  const Records r;
  return {
      record_call("trustpoint-set", cmi_cert_en_trustpoint_config, CERT_EN_SET_REQ, r.tp),
      record_call("trustpoint-get", cmi_cert_en_trustpoint_config, CERT_EN_GET_REQ,
                  labelled<cert_en_trustpoint_conf_t>("t")),
      record_call("trustpoint-label-walk", cmi_cert_en_trustpoint_config_snmp, CERT_EN_GETNEXT_REQ,
                  zeroed<cert_en_trustpoint_conf_t>()),
      record_call("keypair-set", cmi_cert_en_rsa_keygen_config, CERT_EN_SET_REQ, r.kp),
      record_call("keypair-getnext", cmi_cert_en_rsa_keygen_config, CERT_EN_GETNEXT_REQ,
                  zeroed<cert_en_rsa_keygen_conf_t>()),
      record_call("filter-map-set", cmi_cert_en_filter_map_config, CERT_EN_SET_REQ, r.fm),
      record_call("issuer-map-set", cmi_cert_en_ssh_auth_config, CERT_EN_SET_REQ, r.im),
      record_call("issuer-map-get", cmi_cert_en_ssh_auth_config, CERT_EN_GET_REQ, r.im_key),
      record_call("remote-set", cmi_cert_en_remote_config, CERT_EN_SET_REQ, r.rc),
      record_call("remote-get-absent", cmi_cert_en_remote_config, CERT_EN_GET_REQ, r.rc_absent),
      record_call("op-params-set", cmi_cert_en_common_op_param_config, CERT_EN_SET_REQ, r.op),
      store_type_call("store-type-set", CERT_EN_SET_REQ, 0x01020304u),
      store_type_call("store-type-get", CERT_EN_GET_REQ, 0),
      debug_call("debug-set", CERT_EN_SET_REQ, 1),
      record_call("keygen-request", cmi_cert_en_rsa_keygen_req, CERT_EN_SET_REQ, r.kg),
  };
}

class GoldenFrames : public DbTest {};

TEST_F(GoldenFrames, ClientCallsSendAndGetTheSameFrames) {
  vz::test::run_in_store_namespace([&] {
    const std::string sock = dir() + "/golden.sock";
    ASSERT_EQ(0, plat_set_socket_path(sock.c_str()));
    std::vector<std::string> lines;
    {
      // The inner scope ends the recorder, and joins its thread, before the lines are compared,
      // also when an ASSERT returns early.
      FrameRecorder recorder(sock);
      for (const ClientCall &c : client_calls()) {
        // The status is used only in the failure message, since a call may rightly fail; the reply
        // frame records the daemon's status.
        const int32_t rc = c.call();
        std::vector<Bytes> frames = recorder.take();
        // Exactly one request and one reply are expected, so a call that sent nothing or sent
        // twice stops the test here.
        ASSERT_EQ(2u, frames.size()) << c.name << ": status " << rc;
        lines.push_back(hex_line(std::string(c.name) + " request", frames[0]));
        lines.push_back(hex_line(std::string(c.name) + " reply", frames[1]));
      }
    }
    expect_golden("frames.txt",
                  "# Request and reply frames of the client calls of tests/golden_test.cc,\n"
                  "# answered by the daemon's dispatch.\n",
                  lines);
  });
}

}  // namespace
