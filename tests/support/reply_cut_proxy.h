// reply_cut_proxy.h: a TCP relay on loopback in front of one cluster
// member, which can lose the answer of a write: once armed, the first
// connection that sends the member at least cut_at bytes before the member
// answers (a write's request, in however many chunks it comes; reads and
// lease renewals are far smaller) keeps sending,
// so the member gets the request and commits it, but every byte the member
// sends back on that connection is dropped. The client then times out after
// its request went out: the outcome it reports is unknown, while the write
// is in fact committed. It relays bytes only (TLS passes through whole).
#ifndef VZ_TESTS_SUPPORT_REPLY_CUT_PROXY_H_
#define VZ_TESTS_SUPPORT_REPLY_CUT_PROXY_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace vz::test {

class ReplyCutProxy {
 public:
  explicit ReplyCutProxy(int member_port) : member_port_(member_port) {}
  ~ReplyCutProxy();
  ReplyCutProxy(const ReplyCutProxy &) = delete;
  ReplyCutProxy &operator=(const ReplyCutProxy &) = delete;

  // Listens on a free loopback port; false with *error.
  bool start(std::string *error);
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The next connection to send a request of cut_at bytes or more loses
  // its replies (one connection only).
  void arm(size_t cut_at) { cut_at_ = cut_at; }
  // How many connections lost their replies.
  int cut() const { return cut_.load(); }

 private:
  void relay();

  int member_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<size_t> cut_at_{0};
  std::atomic<int> cut_{0};
  std::thread thread_;
};

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_REPLY_CUT_PROXY_H_
