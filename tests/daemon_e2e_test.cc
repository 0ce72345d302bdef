// End to end: the real daemon (vzd) on a temporary database, driven through
// the real message service by the client operations, by raw frames and by
// peers that misbehave. The client end against stand-in servers is tested
// in platform_msg_test.cc.
//
// Daemon runs happen inside run_in_store_namespace, so the key-file and CA
// file steps of the tables never see the machine's certificate stores.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/programs.h"
#include "support/test_env.h"
#include "tools/vzd/server.h"
#include "vererarevoziz.h"
#include "vzplat/msg.h"
#include "vzplat/msg_wire.h"
#include "vzplat/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// The daemon with its log in the test's directory, and this process's
// message service pointed at its socket.
class Vzd : public vz::test::DaemonProcess {
 public:
  // The path is set before the start, so a client operation made once the constructor returns
  // already aims at this daemon. A failed start doesn't throw: the object still exists, and the
  // caller has to look for a recorded fatal failure, as with_daemon does.
  Vzd(const std::string &dir, const std::vector<std::string> &extra = {}) : DaemonProcess(dir) {
    plat_set_socket_path(socket().c_str());
    start(extra);
  }
  // ASSERT_TRUE returns from the enclosing function, which therefore must return void; a
  // constructor can't hold it directly. The failure ends this call, not the test body that made
  // it.
  void start(const std::vector<std::string> &extra = {}) {
    ASSERT_TRUE(DaemonProcess::start(extra)) << "vzd did not start: " << err();
  }
  std::string socket_path() const { return socket(); }
};

// Returns a connected descriptor that the caller must close, or -1 when the connection fails. A
// failure isn't reported to gtest here, because the flood test expects that some connections may
// be turned away.
int connect_to(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that doesn't fit sun_path and still ends it with a zero byte, so a very
  // long test directory makes the connect miss its socket rather than overrun the address.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Without a receive limit, a daemon that doesn't answer would hang the whole test run. With it,
  // recv gives up after 3 seconds and returns -1. Callers that need another limit set the option
  // again on the same descriptor.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The length field is given apart from the payload so that a test can make the two disagree: the
// oversized case announces 1u << 30 bytes and carries none. Nothing here checks or corrects the
// pair.
std::vector<uint8_t> frame(uint32_t version, uint32_t opcode, uint32_t op, uint32_t len,
                           const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> f(VZ_MSG_REQ_HDR_SIZE + payload.size());
  vz_wire_put32(f.data(), VZ_MSG_REQ_VERSION, version);
  vz_wire_put32(f.data(), VZ_MSG_REQ_OPCODE, opcode);
  vz_wire_put32(f.data(), VZ_MSG_REQ_OP, op);
  vz_wire_put32(f.data(), VZ_MSG_REQ_LENGTH, len);
  std::copy(payload.begin(), payload.end(), f.begin() + VZ_MSG_REQ_HDR_SIZE);
  return f;
}

// The defaults describe a peer that got no whole reply header. As status is then 0, the same as
// success, a test that expects a refusal checks replied as well.
struct RawReply {
  bool replied = false;
  int32_t status = 0;
  uint32_t len = 0;
  bool closed_after = false;
};

// Sends bytes on a fresh connection and reads one reply, then whether the
// daemon closed the connection.
RawReply round_trip(const std::string &path, const std::vector<uint8_t> &bytes) {
  RawReply r;
  const int fd = connect_to(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return r;
  // MSG_NOSIGNAL turns a write to a connection the daemon has already closed into an EPIPE error;
  // otherwise SIGPIPE would end the test process. The result is ignored because a refused request
  // may still have a reply to read.
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  uint8_t hdr[VZ_MSG_REPLY_HDR_SIZE];
  // MSG_WAITALL keeps a header that arrives in pieces from being taken for a missing one. A close
  // or a timeout before the last byte gives a short count and leaves replied false.
  if (recv(fd, hdr, sizeof hdr, MSG_WAITALL) == static_cast<ssize_t>(sizeof hdr)) {
    r.replied = true;
    r.status = static_cast<int32_t>(vz_wire_get32(hdr, 0));
    r.len = vz_wire_get32(hdr, 4);
    // The extra byte keeps the buffer non-empty when the reply has no payload, since the probe for
    // a close below reads one byte into it.
    std::vector<uint8_t> rest(r.len + 1);
    if (r.len > 0) recv(fd, rest.data(), r.len, MSG_WAITALL);
    // An open connection shows itself by silence, so each such case costs this whole wait. 300 ms
    // replaces the 3 seconds of connect_to; when it runs out, recv returns -1 with EAGAIN and
    // closed_after stays false.
    timeval tv{0, 300 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Unread bytes of ours make the daemon's close a reset.
    const ssize_t n = recv(fd, rest.data(), 1, 0);
    r.closed_after = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  close(fd);
  return r;
}

class DaemonE2e : public vz::test::DaemonDirTest {
 protected:
  // Runs body with a daemon on a fresh database inside the store namespace.
  void with_daemon(const std::function<void(Vzd &)> &body,
                   const std::vector<std::string> &extra = {}) {
    // Database creation, daemon start and body all run inside the namespace callback, and the
    // daemon object is destroyed at its end. The captures are references, which is sound as long
    // as the callback has finished before with_daemon returns.
    vz::test::run_in_store_namespace([&] {
      create_databases();
      Vzd d(dir_, extra);
      // One check covers both create_databases and the daemon's start, because their assertions
      // return only from their own functions. Without it the body would run against a daemon that
      // isn't there and bury the first failure under later ones.
      if (::testing::Test::HasFatalFailure()) return;
      body(d);
    });
  }
  // The databases exist before the daemon starts, so what the daemon holds
  // at its exit (checked by the leak checker of a sanitizer build) is its
  // own and not the first creation's.
  void create_databases() {
    // One handle variable serves both databases in turn, so each must be closed before the next
    // open overwrites it.
    cert_en_pss_hdl_t db = nullptr;
    ASSERT_EQ(cert_en_conf_open((dir_ + "/conf.db").c_str(), &db), 0u);
    cert_en_conf_close(db);
    ASSERT_EQ(cert_en_debug_conf_open((dir_ + "/debug.db").c_str(), &db), 0u);
    cert_en_debug_conf_close(db);
    plat_reset();
  }
};

// The second number is derived from the first: param 40 puts 40 in tp_params[0] and 41 in
// tp_param6. A mix-up of the two fields therefore shows in a test. Everything not set here is
// zero.
cert_en_trustpoint_conf_t trustpoint(const char *label, uint32_t param) {
  cert_en_trustpoint_conf_t tp{};
  std::snprintf(tp.label, sizeof tp.label, "%s", label);
  tp.tp_params[0] = param;
  tp.tp_param6 = param + 1;
  tp.tp_data[0] = 0xab;
  return tp;
}

// Long texts are cut to the field and stay zero-terminated. An empty subject makes the record
// usable as a GET request, where the subject found afterwards must have come from the reply.
cert_en_filter_map_conf_t filter_map(const char *name, const char *subject) {
  cert_en_filter_map_conf_t m{};
  std::snprintf(m.map_name, sizeof m.map_name, "%s", name);
  std::snprintf(m.subject_name, sizeof m.subject_name, "%s", subject);
  return m;
}

// The labels of a whole label-order walk through the SNMP client operation.
template <typename Rec, typename Op>
std::vector<std::string> snmp_walk(Op op, char *(*key)(Rec &), int32_t end_status) {
  // The walk starts from a zeroed record, whose empty key stands before the first entry. Each
  // answer's key becomes the next request's position, until op returns end_status. The keys are
  // collected in the order they arrive, so callers compare both the content and the order.
  std::vector<std::string> seen;
  Rec r{};
  // The bound ends a walk that keeps returning the same entry; the result would then hold 100 keys
  // and fail the caller's comparison instead of looping for ever.
  for (int i = 0; i < 100; ++i) {
    const int32_t rc = op(0, CERT_EN_GETNEXT_REQ, &r, 0, 0, 0);
    if (rc == end_status) break;
    EXPECT_EQ(rc, 0);
    if (rc != 0) break;
    seen.emplace_back(key(r));
    // Only the key may carry over to the next request. The record is wiped whole, which also
    // destroys the key in it, so the key is written back from the copy just stored in seen.
    std::memset(&r, 0, sizeof r);
    std::snprintf(key(r), CERT_EN_LABEL_SIZE - 1, "%s", seen.back().c_str());
  }
  return seen;
}

TEST_F(DaemonE2e, TrustpointsAndKeyPairsThroughTheDaemon) {
  with_daemon([](Vzd &) {
    // The labels go in out of order on purpose. They get the indexes 1, 2 and 3 as they arrive, so
    // index order is bb, a, c, while the walk by label must give a, c, bb: shorter labels first,
    // then by their letters.
    for (const char *label : {"bb", "a", "c"}) {
      cert_en_trustpoint_conf_t tp = trustpoint(label, 40);
      ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &tp, 0, 0, 0), 0) << label;
      // The unary plus hands the macro a temporary copy of the value, so no reference is bound to
      // the record's field itself. The other field comparisons in these tests do the same.
      EXPECT_NE(+tp.index, 0u);
      EXPECT_NE(+tp.set_time, 0u);
    }
    // The request itself carries 0 and 1 in the two parameter fields, so the 40 and 41 expected
    // below can come only from the stored entry.
    cert_en_trustpoint_conf_t get = trustpoint("c", 0);
    get.tp_params[0] = 0;
    ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_GET_REQ, &get, 0, 0, 0), 0);
    EXPECT_EQ(+get.index, 3u);
    EXPECT_EQ(+get.tp_params[0], 40u);
    EXPECT_EQ(+get.tp_param6, 41u);
    EXPECT_EQ(+get.tp_data[0], 0xab);
    // The two bounds accept a time from the last minute and not from the future. This also catches
    // a byte order mistake, which would throw the value far outside that minute.
    EXPECT_LE(+get.set_time, static_cast<uint32_t>(time(nullptr)));
    EXPECT_GT(+get.set_time, static_cast<uint32_t>(time(nullptr)) - 60);

    cert_en_trustpoint_conf_t next{};
    next.index = 1;
    ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_GETNEXT_REQ, &next, 0, 0, 0), 0);
    EXPECT_STREQ(next.label, "a");  // key order: index 2 follows index 1

    auto tp_label = +[](cert_en_trustpoint_conf_t &r) { return r.label; };
    EXPECT_EQ(snmp_walk(cmi_cert_en_trustpoint_config_snmp, tp_label,
                        static_cast<int32_t>(CERT_EN_TRUSTPOINT_NO_MORE)),
              (std::vector<std::string>{"a", "c", "bb"}));

    cert_en_trustpoint_conf_t del = trustpoint("a", 0);
    EXPECT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_DELETE_REQ, &del, 0, 0, 0), 0);
    // The record is filled with non-zero values before the failing GET and compared as a whole
    // afterwards: an operation that finds nothing must leave the caller's record untouched, not
    // clear it.
    cert_en_trustpoint_conf_t gone = trustpoint("a", 7);
    const cert_en_trustpoint_conf_t before = gone;
    EXPECT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_GET_REQ, &gone, 0, 0, 0),
              static_cast<int32_t>(CERT_EN_TRUSTPOINT_NOT_FOUND));
    EXPECT_EQ(std::memcmp(&gone, &before, sizeof gone), 0);

    // An empty label is no usable key, so the SET must be refused. In a GETNEXT the same empty key
    // is valid and means the start of the table.
    cert_en_trustpoint_conf_t empty{};
    EXPECT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &empty, 0, 0, 0),
              static_cast<int32_t>(CERT_EN_ITEM_UNKNOWN));

    // The longer label is stored first and so gets index 1, yet the walk must list kp before
    // kp-long. This keeps insertion order and label order apart.
    for (const char *label : {"kp-long", "kp"}) {
      cert_en_rsa_keygen_conf_t kp{};
      std::snprintf(kp.label, sizeof kp.label, "%s", label);
      kp.key_param = 2048;
      kp.key_opts[0] = 1;
      ASSERT_EQ(cmi_cert_en_rsa_keygen_config(0, CERT_EN_SET_REQ, &kp, 0, 0, 0), 0);
    }
    cert_en_rsa_keygen_conf_t kp{};
    std::snprintf(kp.label, sizeof kp.label, "%s", "kp-long");
    ASSERT_EQ(cmi_cert_en_rsa_keygen_config(0, CERT_EN_GET_REQ, &kp, 0, 0, 0), 0);
    EXPECT_EQ(+kp.index, 1u);
    EXPECT_EQ(+kp.key_param, 2048u);
    EXPECT_EQ(+kp.key_opts[0], 1);
    auto kp_label = +[](cert_en_rsa_keygen_conf_t &r) { return r.label; };
    EXPECT_EQ(snmp_walk(cmi_cert_en_rsa_keygen_config_snmp, kp_label,
                        static_cast<int32_t>(CERT_EN_RSA_KEYGEN_NO_MORE)),
              (std::vector<std::string>{"kp", "kp-long"}));
    EXPECT_EQ(cmi_cert_en_rsa_keygen_config(0, CERT_EN_DELETE_REQ, &kp, 0, 0, 0), 0);
    EXPECT_EQ(cmi_cert_en_rsa_keygen_config(0, CERT_EN_GET_REQ, &kp, 0, 0, 0),
              static_cast<int32_t>(CERT_EN_RSA_KEYGEN_NOT_FOUND));
  });
}

TEST_F(DaemonE2e, NameTablesValuesAndEnableItemsThroughTheDaemon) {
  with_daemon([](Vzd &) {
    for (const char *name : {"zz", "m"}) {
      cert_en_filter_map_conf_t m = filter_map(name, "CN=x");
      ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &m, 0, 0, 0), 0);
    }
    cert_en_filter_map_conf_t m = filter_map("zz", "");
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &m, 0, 0, 0), 0);
    EXPECT_STREQ(m.subject_name, "CN=x");
    EXPECT_GT(+m.set_time, static_cast<uint32_t>(time(nullptr)) - 60);
    // An empty name asks for the first entry. The answer must be m although zz was stored earlier,
    // so the name table is ordered by key and not by arrival.
    cert_en_filter_map_conf_t first = filter_map("", "");
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GETNEXT_REQ, &first, 0, 0, 0), 0);
    EXPECT_STREQ(first.map_name, "m");
    auto map_key = +[](cert_en_filter_map_conf_t &r) { return r.map_name; };
    EXPECT_EQ(snmp_walk(cmi_cert_en_map_name_config_snmp, map_key,
                        static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES)),
              (std::vector<std::string>{"m", "zz"}));
    EXPECT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_DELETE_REQ, &m, 0, 0, 0), 0);
    EXPECT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &m, 0, 0, 0),
              static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND));

    cert_en_ssh_auth_conf_t iss{};
    // Four different bytes make a missing or doubled byte swap visible: the value would come back
    // as 0x04030201. The GET and the SNMP walk are both checked.
    iss.iss_param = 0x01020304;
    std::snprintf(iss.issuer_name, sizeof iss.issuer_name, "%s", "issuer");
    std::snprintf(iss.map1, sizeof iss.map1, "%s", "m");
    ASSERT_EQ(cmi_cert_en_ssh_auth_config(0, CERT_EN_SET_REQ, &iss, 0, 0, 0), 0);
    cert_en_ssh_auth_conf_t iss_get{};
    std::snprintf(iss_get.issuer_name, sizeof iss_get.issuer_name, "%s", "issuer");
    ASSERT_EQ(cmi_cert_en_ssh_auth_config(0, CERT_EN_GET_REQ, &iss_get, 0, 0, 0), 0);
    EXPECT_EQ(+iss_get.iss_param, 0x01020304u);  // host order for the client
    EXPECT_STREQ(iss_get.map1, "m");
    cert_en_ssh_auth_conf_t iss_walk{};
    ASSERT_EQ(cmi_cert_en_iss_name_config_snmp(0, CERT_EN_GETNEXT_REQ, &iss_walk, 0, 0, 0), 0);
    EXPECT_STREQ(iss_walk.issuer_name, "issuer");
    EXPECT_EQ(+iss_walk.iss_param, 0x01020304u);

    cert_en_remote_conf_t remote{};
    remote.remote_id = 1;
    remote.crl_timer = 24;
    remote.remote_info[0] = 'r';
    ASSERT_EQ(cmi_cert_en_remote_config(0, CERT_EN_SET_REQ, &remote, 0, 0, 0), 0);
    cert_en_remote_conf_t remote_get{};
    remote_get.remote_id = 1;
    ASSERT_EQ(cmi_cert_en_remote_config(0, CERT_EN_GET_REQ, &remote_get, 0, 0, 0), 0);
    EXPECT_EQ(+remote_get.remote_id, 1u);
    EXPECT_EQ(+remote_get.crl_timer, 24);
    EXPECT_EQ(+remote_get.remote_info[0], 'r');
    EXPECT_GT(+remote_get.set_time, static_cast<uint32_t>(time(nullptr)) - 60);

    cert_en_common_op_param_t param{};
    std::snprintf(param.label, sizeof param.label, "%s", "tp");
    param.op_param1 = 5;
    param.op_param2 = 6;
    param.param_data2[0] = 'd';
    ASSERT_EQ(cmi_cert_en_common_op_param_config(0, CERT_EN_SET_REQ, &param, 0, 0, 0), 0);
    cert_en_common_op_param_t param_get{};
    std::snprintf(param_get.label, sizeof param_get.label, "%s", "tp");
    ASSERT_EQ(cmi_cert_en_common_op_param_config(0, CERT_EN_GET_REQ, &param_get, 0, 0, 0), 0);
    // The whole record is compared, so bytes that were left zero must come back as zero too. The
    // GET request holds only the label; the rest has to be filled from the reply.
    EXPECT_EQ(std::memcmp(&param_get, &param, sizeof param), 0);

    uint32_t store_type = 5;
    ASSERT_EQ(cmi_cert_en_config(0, CERT_EN_SET_REQ, &store_type, 0, 0, 0), 0);
    EXPECT_EQ(store_type, 5u);
    // The variable is cleared between SET and GET, since it would otherwise still hold 5 and the
    // check would pass without any reply being copied.
    store_type = 0;
    ASSERT_EQ(cmi_cert_en_config(0, CERT_EN_GET_REQ, &store_type, 0, 0, 0), 0);
    EXPECT_EQ(store_type, 5u);

    uint32_t value = 1;
    ASSERT_EQ(cmi_cert_en_enable_info_config(0, CERT_EN_SET_REQ, 0, &value, 0, 0, 0), 0);
    value = 0;
    ASSERT_EQ(cmi_cert_en_enable_info_config(0, CERT_EN_GET_REQ, 0, &value, 0, 0, 0), 0);
    EXPECT_EQ(value, 1u);
    // 77 is a marker: the request for item 3 must fail and leave the caller's value as it was, so
    // neither 0 nor the 1 stored for item 0 may appear.
    value = 77;
    EXPECT_EQ(cmi_cert_en_enable_info_config(0, CERT_EN_GET_REQ, 3, &value, 0, 0, 0),
              static_cast<int32_t>(CERT_EN_ITEM_UNKNOWN));
    EXPECT_EQ(value, 77u);
  });
}

TEST_F(DaemonE2e, DaemonsOwnWorkIsAnsweredNotSupported) {
  with_daemon([](Vzd &) {
    const int32_t ns = static_cast<int32_t>(CERT_EN_NOT_SUPPORTED);
    cert_en_rsa_keygen_req_t kreq{};
    EXPECT_EQ(cmi_cert_en_rsa_keygen_req(0, 1, &kreq, 0, 0, 0), ns);
    cert_en_enroll_req_t enroll{};
    EXPECT_EQ(cmi_cert_en_enroll_req(0, 1, &enroll, 0, 0, 0), ns);
    // The request structure is laid over a byte buffer, which needs the alignment stated here.
    // req_len gives the whole 100 bytes, so the request is well formed and the refusal concerns
    // the operation, not the size.
    alignas(4) uint8_t buf[100] = {};
    auto *req = reinterpret_cast<cert_en_common_op_req_t *>(buf);
    req->op_type = 3;
    req->req_len = sizeof buf;
    void *resp = nullptr;
    EXPECT_EQ(cmi_cert_en_common_op_req_resp(0, 1, req, &resp, 0, 0, 0), ns);
    EXPECT_EQ(resp, nullptr);
  });
}

TEST_F(DaemonE2e, MalformedFramesGetBadRequestOrAClosedConnection) {
  with_daemon([](Vzd &d) {
    // This entry is stored before the bad frames and read back after them, which shows that the
    // daemon still answers and that the stored data was not disturbed.
    cert_en_filter_map_conf_t keep = filter_map("keep", "CN=keep");
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &keep, 0, 0, 0), 0);
    const std::string &s = d.socket_path();
    const int32_t bad = static_cast<int32_t>(CERT_EN_BAD_REQUEST);
    const std::vector<uint8_t> rec260(260, 0);
    std::vector<uint8_t> common(40, 0);
    vz_wire_put32(common.data(), 16, 41);  // req_len disagrees with the frame
    struct Case {
      const char *what;
      std::vector<uint8_t> bytes;
      bool closes;
    };
    // A wrong version or an absurd length leaves no reliable place where the next frame would
    // begin, so those two cases must also end the connection. The record sizes sit next to the
    // limit: 259 is one byte under the 260 of a filter map, and 19 bytes can't hold the four-byte
    // req_len at offset 16.
    const Case cases[] = {
        {"bad version", frame(0x12345678, CERT_EN_MSG_FILTER_MAP_CONFIG, 1, 260, rec260), true},
        {"oversized length", frame(VZ_MSG_VERSION, CERT_EN_MSG_FILTER_MAP_CONFIG, 1, 1u << 30, {}),
         true},
        {"unknown opcode", frame(VZ_MSG_VERSION, 1234, 1, 260, rec260), false},
        {"opcode 0", frame(VZ_MSG_VERSION, 0, 1, 0, {}), false},
        {"short record",
         frame(VZ_MSG_VERSION, CERT_EN_MSG_FILTER_MAP_CONFIG, 1, 259, std::vector<uint8_t>(259, 0)),
         false},
        {"long record",
         frame(VZ_MSG_VERSION, CERT_EN_MSG_TRUSTPOINT_CONFIG, 1, 1190,
               std::vector<uint8_t>(1190, 0)),
         false},
        {"common op req_len", frame(VZ_MSG_VERSION, CERT_EN_MSG_COMMON_OP_REQ, 1, 40, common),
         false},
        {"common op too short",
         frame(VZ_MSG_VERSION, CERT_EN_MSG_COMMON_OP_REQ, 1, 19, std::vector<uint8_t>(19, 0)),
         false},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const RawReply r = round_trip(s, c.bytes);
      EXPECT_TRUE(r.replied);
      EXPECT_EQ(r.status, bad);
      EXPECT_EQ(r.len, 0u);
      // The closes flag is a demand in one direction only: where it is false, the test doesn't say
      // whether the connection stays open.
      if (c.closes) {
        EXPECT_TRUE(r.closed_after);
      }
    }
    // Truncated and abandoned requests, and garbage.
    for (size_t cut : {3u, 16u, 100u}) {
      const int fd = connect_to(s);
      const auto f = frame(VZ_MSG_VERSION, CERT_EN_MSG_FILTER_MAP_CONFIG, 1, 260, rec260);
      send(fd, f.data(), cut, MSG_NOSIGNAL);
      close(fd);
    }
    std::vector<uint8_t> garbage(3000);
    // The multiplier spreads the values, so the frame starts 0, 131, 6, 137. The reply isn't
    // looked at, because only the daemon's survival counts here.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131);
    round_trip(s, garbage);

    cert_en_filter_map_conf_t get = filter_map("keep", "");
    EXPECT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &get, 0, 0, 0), 0);
    EXPECT_STREQ(get.subject_name, "CN=keep");
    // Signal 0 delivers nothing and only asks whether the process still exists.
    EXPECT_EQ(kill(d.pid(), 0), 0);
    EXPECT_NE(d.log().find("status 0x40db0042"), std::string::npos);
  });
}

// A partial set frame: kind, spans, then the record in network order. The
// request is stated here apart from its codec (common/daemon_requests.h), so
// that a change of its bytes is caught.
constexpr uint32_t kPartialSetOpcode = 9200;

// Each span takes 8 bytes after the 8 bytes of kind and count. With two spans the offsets lie at 8
// and 16, the lengths at 12 and 20, and the record begins at 24. Spans and record aren't checked
// against each other, so the refusal cases can use the same builder.
std::vector<uint8_t> partial_set(uint32_t kind,
                                 const std::vector<std::pair<uint32_t, uint32_t>> &spans,
                                 std::vector<uint8_t> rec) {
  std::vector<uint8_t> p(8 + 8 * spans.size());
  vz_wire_put32(p.data(), 0, kind);
  vz_wire_put32(p.data(), 4, static_cast<uint32_t>(spans.size()));
  for (size_t i = 0; i < spans.size(); ++i) {
    vz_wire_put32(p.data(), static_cast<uint32_t>(8 + 8 * i), spans[i].first);
    vz_wire_put32(p.data(), static_cast<uint32_t>(12 + 8 * i), spans[i].second);
  }
  p.insert(p.end(), rec.begin(), rec.end());
  return frame(VZ_MSG_VERSION, kPartialSetOpcode, CERT_EN_SET_REQ, static_cast<uint32_t>(p.size()),
               p);
}

// A partial set changes the spans it names and nothing else, creates an
// entry that is absent, and refuses a request it cannot apply as a whole.
TEST_F(DaemonE2e, PartialSetsChangeTheirSpansOnly) {
  with_daemon([](Vzd &d) {
    cert_en_filter_map_conf_t keep = filter_map("keep", "CN=old");
    // The four bytes include the terminating zero. This field lies outside the spans sent later,
    // and the new record has it empty, so it survives only if the daemon merges instead of
    // replacing the entry.
    std::memcpy(keep.altname_email, "a@b", 4);
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &keep, 0, 0, 0), 0);
    const uint32_t kind = CERT_EN_CMI_FILTER_MAP_CONFIG;
    const uint32_t subject = offsetof(cert_en_filter_map_conf_t, subject_name);
    // The structure is copied as it lies in memory without any byte swap. That suits the network
    // order of the frame because only the texts are filled in and everything else is zero.
    auto record = [](const char *name, const char *subject_text) {
      cert_en_filter_map_conf_t m = filter_map(name, subject_text);
      std::vector<uint8_t> bytes(sizeof m);
      std::memcpy(bytes.data(), &m, sizeof m);
      return bytes;
    };
    const std::vector<uint8_t> rec = record("keep", "CN=new");
    const RawReply set =
        round_trip(d.socket_path(), partial_set(kind, {{0, 64}, {subject, 64}}, rec));
    EXPECT_EQ(set.status, 0);
    // The reply is at least as long as the request's payload: 8 bytes of kind and count, 16 for
    // two spans and the 260-byte record, 284 in all.
    EXPECT_GE(set.len, 8 + 16 + rec.size());
    cert_en_filter_map_conf_t got = filter_map("keep", "");
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &got, 0, 0, 0), 0);
    EXPECT_STREQ(got.subject_name, "CN=new");
    EXPECT_STREQ(got.altname_email, "a@b");

    // The only span names the key, yet the subject must be stored as well: for an absent entry
    // there is nothing to merge with, so the record's other fields count too.
    EXPECT_EQ(
        round_trip(d.socket_path(), partial_set(kind, {{0, 64}}, record("fresh", "CN=f"))).status,
        0);
    cert_en_filter_map_conf_t fresh = filter_map("fresh", "");
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &fresh, 0, 0, 0), 0);
    EXPECT_STREQ(fresh.subject_name, "CN=f");

    const std::vector<uint8_t> other = record("keep", "CN=bad");
    std::vector<uint8_t> short_rec(other.begin(), other.end() - 1);
    // Every one of these spans would be valid alone, so only their number can cause the refusal.
    const std::vector<std::pair<uint32_t, uint32_t>> seventeen(17, {0, 64});
    auto with_op = [](std::vector<uint8_t> f, uint32_t op) {
      vz_wire_put32(f.data(), VZ_MSG_REQ_OP, op);
      return f;
    };
    // The span cases sit on the edges of the 260-byte record. The first one past it ends at 261,
    // and the empty span at 260 touches the end exactly. In the wrapping case, offset plus length
    // in 32 bits gives subject - 1, which a check of the sum alone would accept.
    const std::pair<const char *, std::vector<uint8_t>> cases[] = {
        {"no span", partial_set(kind, {}, other)},
        {"17 spans", partial_set(kind, seventeen, other)},
        {"span past the record", partial_set(kind, {{subject, 260 - subject + 1}}, other)},
        {"span offset past the record", partial_set(kind, {{261, 1}}, other)},
        {"span of no bytes", partial_set(kind, {{subject, 0}}, other)},
        {"span of no bytes beside a good one", partial_set(kind, {{0, 64}, {260, 0}}, other)},
        {"span wrapping round", partial_set(kind, {{subject, 0xffffffffu}}, other)},
        {"record too short", partial_set(kind, {{subject, 64}}, short_rec)},
        {"kind without partial sets", partial_set(CERT_EN_CMI_CONFIG, {{0, 4}}, {0, 0, 0, 1})},
        {"unknown kind", partial_set(99, {{0, 4}}, other)},
        {"not a SET", with_op(partial_set(kind, {{subject, 64}}, other), CERT_EN_GET_REQ)},
    };
    for (const auto &[what, bytes] : cases) {
      SCOPED_TRACE(what);
      const RawReply r = round_trip(d.socket_path(), bytes);
      EXPECT_TRUE(r.replied);
      EXPECT_EQ(r.status, static_cast<int32_t>(CERT_EN_BAD_REQUEST));
    }
    // Most refused frames carried the subject CN=bad. Finding CN=new shows that none of them was
    // applied, not even the one whose first span was good.
    got = filter_map("keep", "");
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &got, 0, 0, 0), 0);
    EXPECT_STREQ(got.subject_name, "CN=new");
  });
}

TEST_F(DaemonE2e, FloodsOfConnectionsAndIdlePeersAreBounded) {
  with_daemon([](Vzd &d) {
    std::vector<int> fds;
    // These peers connect and send nothing, so each holds its place until it is closed below.
    // Refused connections are simply not collected.
    for (int i = 0; i < 150; ++i) {
      const int fd = connect_to(d.socket_path());
      if (fd >= 0) fds.push_back(fd);
    }
    // Past the limit the daemon closes new connections rather than queue them.
    cert_en_filter_map_conf_t m = filter_map("flood", "CN=f");
    const int32_t during = cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &m, 0, 0, 0);
    // Both results are allowed because the client may still get a place or may be turned away;
    // what matters is that the call returns.
    EXPECT_TRUE(during == -1 || during == 0);
    for (int fd : fds) close(fd);
    // The daemon needs a moment to notice the closed peers and free their places before the next
    // SET, which must succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m = filter_map("flood", "CN=f");
    EXPECT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &m, 0, 0, 0), 0);

    // A quick stream of one-request connections never fills the table:
    // answered peers are swept while new ones arrive.
    for (int i = 0; i < 300; ++i) {
      cert_en_filter_map_conf_t g = filter_map("flood", "");
      ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &g, 0, 0, 0), 0) << i;
    }

    // A peer that sends half a header and then nothing is closed once the
    // time for a whole request has passed.
    const int idle = connect_to(d.socket_path());
    send(idle, "VZ\0", 3, MSG_NOSIGNAL);
    // The 3 seconds from connect_to are raised to 8 so that the daemon's limit ends the wait and
    // not ours. The two differ in the result: recv returns 0 when the daemon closes and -1 when
    // our own time runs out.
    timeval tv{8, 0};
    setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto t0 = Clock::now();
    char byte;
    EXPECT_EQ(recv(idle, &byte, 1, 0), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(vzd::kRequestMs + 1500));
    close(idle);
    EXPECT_NE(d.log().find("refused peer uid 0"), std::string::npos);
    EXPECT_NE(d.log().find("no whole request"), std::string::npos);
  });
}

TEST_F(DaemonE2e, KilledMidFlightTheClientGetsAnErrorAndTheDataSurvives) {
  with_daemon([](Vzd &d) {
    cert_en_filter_map_conf_t m = filter_map("survivor", "CN=s");
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &m, 0, 0, 0), 0);
    // A stopped process keeps its sockets, and the kernel still accepts connections and data for
    // it. Both requests can thus be sent and wait for an answer, which is the state the later kill
    // must interrupt.
    kill(d.pid(), SIGSTOP);
    // One of the two goes out on the connection kept from the SET above.
    // The GET may be sent again after the loss and then finds nobody
    // listening; the SET is never sent again.
    int32_t get_rc = 0, set_rc = 0;
    int get_err = 0, set_err = 0;
    std::thread getter([&] {
      cert_en_filter_map_conf_t g = filter_map("survivor", "");
      get_rc = cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &g, 0, 0, 0);
      // errno belongs to the thread, so it must be saved here, directly after the call; the main
      // thread couldn't read it after the join.
      get_err = errno;
    });
    std::thread setter([&] {
      cert_en_filter_map_conf_t s = filter_map("survivor", "CN=lost");
      set_rc = cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &s, 0, 0, 0);
      set_err = errno;
    });
    // Gives both threads time to send their requests before the kill. SIGKILL also takes effect on
    // a stopped process, so the daemon never resumes to handle them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d.stop(SIGKILL);
    getter.join();
    setter.join();
    EXPECT_EQ(get_rc, -1);
    EXPECT_TRUE(get_err == ECONNRESET || get_err == ECONNREFUSED) << get_err;
    EXPECT_EQ(set_rc, -1);
    EXPECT_EQ(set_err, ECONNRESET);

    cert_en_filter_map_conf_t g = filter_map("survivor", "");
    errno = 0;
    EXPECT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &g, 0, 0, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);  // the dead daemon's socket file is left

    d.start();  // removes the stale socket file
    ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &g, 0, 0, 0), 0);
    // The subject must be the one from the acknowledged SET. CN=lost reached only a stopped
    // daemon, and the client reported that SET as failed.
    EXPECT_STREQ(g.subject_name, "CN=s");
  });
}

TEST_F(DaemonE2e, SigtermRemovesTheSocketAndSigusr1LogsTheHistory) {
  with_daemon(
      [](Vzd &d) {
        cert_en_filter_map_conf_t m = filter_map("h", "CN=h");
        ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &m, 0, 0, 0), 0);
        kill(d.pid(), SIGUSR1);
        // The signal is handled at some later moment, so the log is polled every 10 ms for up to
        // about 3 seconds. A history that never appears fails in the check below.
        for (int i = 0; i < 300 && d.log().find("event history") == std::string::npos; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(d.log().find("cert_en_filter_map_config"), std::string::npos);
        const std::string path = d.socket_path();
        EXPECT_EQ(d.stop(SIGTERM), 0) << "a clean exit";
        EXPECT_FALSE(vz::test::file_exists(path));
        errno = 0;
        EXPECT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &m, 0, 0, 0), -1);
        // ENOENT shows that the socket file itself is gone. After SIGKILL the same call gives
        // ECONNREFUSED, because the file remains without a listener.
        EXPECT_EQ(errno, ENOENT);
      },
      {"--trace-hist", "102,103"});
}

// Runs a client operation as user nobody (group root, so the socket file's
// mode lets it connect) and returns its result and errno in the exit code.
int32_t as_nobody(const std::string &sock, int *err) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -2;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    int32_t out[2] = {-2, 0};
    // The order matters: the user id goes last, because after it the process no longer has the
    // right to change its groups. If any step fails, the request is not made with more rights than
    // intended.
    if (setgroups(0, nullptr) == 0 && setgid(0) == 0 && setuid(65534) == 0) {
      plat_set_socket_path(sock.c_str());
      cert_en_filter_map_conf_t m = filter_map("keep", "");
      out[0] = cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &m, 0, 0, 0);
      out[1] = errno;
    }
    (void)!write(pipefd[1], out, sizeof out);
    // _exit leaves out the exit handlers and stream flushing inherited from the test process,
    // which would otherwise run a second time in the child.
    _exit(0);
  }
  // The parent must close its copy of the write end. Otherwise the read below would wait for ever
  // if the child died without writing; now it meets the end of the pipe and out keeps -2 and 0.
  close(pipefd[1]);
  int32_t out[2] = {-2, 0};
  (void)!read(pipefd[0], out, sizeof out);
  close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  *err = out[1];
  return out[0];
}

TEST_F(DaemonE2e, OnlyTrustedPeersAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // The same steps run once without and once with the option, so the only difference between
  // refusal and service is the trusted uid.
  for (bool trust : {false, true}) {
    SCOPED_TRACE(trust);
    std::vector<std::string> extra;
    if (trust) extra = {"--trust-uid", "65534"};
    with_daemon(
        [trust](Vzd &d) {
          struct stat st {};
          ASSERT_EQ(stat(d.socket_path().c_str(), &st), 0);
          // Owner and group may connect, others may not. The peer keeps group 0 so that it gets
          // past the file mode, which leaves the decision to the daemon's own check of the uid.
          EXPECT_EQ(st.st_mode & 0777, 0660u);
          // The entry is stored by this process, so the trusted peer's GET has something to find,
          // and its 0 means a full answer.
          cert_en_filter_map_conf_t m = filter_map("keep", "CN=k");
          ASSERT_EQ(cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &m, 0, 0, 0), 0);
          int err = 0;
          const int32_t rc = as_nobody(d.socket_path(), &err);
          if (trust) {
            EXPECT_EQ(rc, 0);
          } else {
            EXPECT_EQ(rc, -1);
            // Closed at once: the request may not even go out.
            EXPECT_TRUE(err == ECONNRESET || err == EPIPE) << err;
            EXPECT_NE(d.log().find("refused untrusted peer uid 65534"), std::string::npos);
          }
        },
        extra);
  }
}

}  // namespace
