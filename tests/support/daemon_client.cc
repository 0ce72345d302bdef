// daemon_client.cc: a real daemon for the daemon tests (daemon_client.h).
#include "support/daemon_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace vz::test {
namespace {

// Points this process's message service at a daemon's socket, starts the daemon and sends
// filter-map requests through that service. get_map() and set_map() build a request with
// filter_map() and send it with map_call(), so both report errno alike.
cert_en_filter_map_conf_t filter_map(const char *name, const char *subject) {
  cert_en_filter_map_conf_t m{};
  std::snprintf(m.map_name, sizeof m.map_name, "%s", name);
  std::snprintf(m.subject_name, sizeof m.subject_name, "%s", subject);
  return m;
}

int32_t map_call(uint32_t op, cert_en_filter_map_conf_t m, int *err) {
  // A call that succeeds may leave errno alone, so an older value would look like its result.
  errno = 0;
  // m is a copy: what a GET writes into it is dropped, and callers learn only rc and errno.
  const int32_t rc = cmi_cert_en_filter_map_config(0, op, &m, 0, 0, 0);
  if (err != nullptr) *err = errno;
  return rc;
}

}  // namespace

Vzd::Vzd(const std::string &dir, const VzdStart &how) : DaemonProcess(dir, how.sock_) {
  plat_set_socket_path(socket().c_str());
  limit_open_files(how.open_files_);
  if (how.may_fail_) {
    DaemonProcess::start(how.args_);
  } else {
    start(how.args_);
  }
}

void Vzd::start(const std::vector<std::string> &args) {
  // A fatal assertion only returns from this function, so the constructor still completes after a
  // failed start.
  ASSERT_TRUE(DaemonProcess::start(args))
      << "vzd did not start (exit " << exit_status() << "): " << err() << log();
}

bool DaemonTest::root() { return geteuid() == 0; }

void DaemonTest::isolated(const std::function<void()> &body) { run_in_store_namespace(body); }

int32_t get_map(const char *name, int *err) {
  return map_call(CERT_EN_GET_REQ, filter_map(name, ""), err);
}

int32_t set_map(const char *name, const char *subject, int *err) {
  return map_call(CERT_EN_SET_REQ, filter_map(name, subject), err);
}

}  // namespace vz::test
