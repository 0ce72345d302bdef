// etcd_client.h: a client of a replicated etcd cluster's v3 API, spoken
// in etcd's own gRPC protocol (HTTP/2) with TLS and a client certificate.
//
// Endpoints must be https:// URLs; a Config naming any other scheme, or
// carrying a refusal (a settings error found before the client was made),
// makes every call fail with kFailed (last_error says why), as does a
// client key file that others may read (see etcd_credentials.cc). Every
// call is bounded by Config::timeout_ms as a whole, connection attempts
// included. A call tries the endpoint that last answered first; when
// nothing was sent to it (no connection within a share of the bound, TLS
// refused, or the member answered that it has no leader) it goes on to the
// next. Once a write went out, a lost reply is kUnknown and never retried:
// the write may have committed; so is an error reply to a write other than
// one that refuses it before anything is done (a bad request, no
// permission, no leader, a token refused). A read may be retried on the
// next endpoint within the time left. Each process keeps one channel (one
// HTTP/2 connection) per endpoint between calls, shared by all its threads;
// a child after fork makes its own and never touches the parent's, whose
// TLS state belongs to the parent.
//
// Sign-in. With Config::user set, the client signs in with etcd's own
// authentication (the name and password) before its first call, keeps the
// token it is given (one for all its channels and threads) and sends it
// in the "token" metadata of every call; a cluster with authentication
// on refuses a call without it. When a member refuses a call because the
// token is invalid (expired, dropped with a change of the user's password,
// or unknown to that member) or older than the last change of users and
// roles, the client signs in again and repeats the call once: that refusal
// comes before anything of the call is done, so repeating a write cannot
// make it land twice, while a write whose reply was lost is still never
// repeated. A sign-in has a bound of its own, the call's but never less
// than kSignInBoundMs, and the call's bound starts after it: the member
// checks the password with bcrypt, slow by design, and a sign-in cut at a
// short call bound (the election's calls have a quarter of the lease) would
// start again from nothing at every call and never end on a busy machine.
// A sign-in refused (a wrong name or password) is kFailed, and last_error
// says so; a sign-in that failed otherwise is never kUnknown, since nothing
// of the call went out.
// Neither the password nor a token ever appears in last_error.
//
// Replies are bounded (Config::max_reply_bytes; larger ones are kBadReply)
// and every field read is checked: a reply of another shape is kBadReply.
// Keys and values are arbitrary bytes. Thread safe: one Client may be used
// by many threads at once. No call throws but std::bad_alloc.
#ifndef VZPLAT_ETCD_CLIENT_H_
#define VZPLAT_ETCD_CLIENT_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace grpc {
class ClientContext;
class Status;
}  // namespace grpc

namespace vzplat::etcd {

struct Config {
  std::vector<std::string> endpoints;  // https://host:port, the local member first
  std::string ca, cert, key;           // PEM files: the cluster's CA, our certificate and key
  std::string user, password;          // etcd's authentication (user "": none)
  std::string refusal;                 // non-empty: a settings error; every call fails with it
  int timeout_ms = 2000;               // the bound of one call
  size_t max_reply_bytes = size_t{160} << 20;
};

// The least bound of a sign-in (see Sign-in above).
constexpr int kSignInBoundMs = 5000;

enum class Result {
  kOk,
  kFailed,       // refused before anything was done: no leader, a bad request, no permission,
                 // a refused sign-in or token
  kUnknown,      // timed out, cut or failed otherwise after a write went out
  kUnreachable,  // nothing sent: no endpoint answered
  kBadReply,     // a reply too large or of an unexpected shape
};

const char *result_name(Result r);

struct KeyValue {
  std::string key, value;
  int64_t create_revision = 0, mod_revision = 0, version = 0, lease = 0;
};

struct Compare {
  std::string key;
  enum Target { kCreate, kMod, kVersion, kValue, kLease } target;
  enum Op { kEqual, kGreater, kLess, kNotEqual } op;
  int64_t number = 0;  // the revision, version or lease compared
  std::string value;   // the value compared (kValue)
};

struct Op {
  enum Kind { kPut, kDelete, kRange } kind;
  std::string key, range_end, value;
  int64_t lease = 0;
  int64_t limit = 0;  // kRange: at most this many entries (0: all)
};

struct TxnReply {
  bool succeeded = false;
  int64_t revision = 0;
  std::vector<std::vector<KeyValue>> ranges;  // one per kRange op run, in order
  std::vector<bool> more;                     // of each range: entries beyond its limit remain
  std::vector<int64_t> deleted;               // one per kDelete op run, in order
};

// The first key after every key that begins with prefix ("" when there is
// none: every byte is 0xff), for a range over the prefix.
std::string prefix_end(const std::string &prefix);

// bytes as a log line may show them: printable ASCII kept, every other
// byte (and the backslash) as \xNN. A value read from the cluster is
// anyone's with write access to it: shown raw, it could forge a log line
// or send escape sequences to a terminal.
std::string printable(const std::string &bytes);

namespace detail {
// Installs gRPC's fork handlers (once per process). A fork gate installed
// after it runs first before fork, so a thread it holds back ends its call
// before gRPC stops its threads: gRPC skips that step, and leaves a child
// that cannot call, if another thread is inside gRPC at that moment.
void install_fork_handlers();
// Sets what last_error says on this thread.
void set_last_error(std::string text);
}  // namespace detail

class Client {
 public:
  explicit Client(Config config);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Entries in [key, range_end) (range_end "": key alone) at revision (0:
  // the newest), at most limit (0: all). *revision_out: the revision read;
  // *more: entries beyond the limit remain. serializable: answered by the
  // member asked from what it has applied, without asking the leader (the
  // answer may be older than the newest commit, or refused as a future
  // revision); otherwise a read is linearizable and needs a quorum.
  Result range(const std::string &key, const std::string &range_end, int64_t revision,
               int64_t limit, std::vector<KeyValue> *out, int64_t *revision_out, bool *more,
               bool serializable = false);
  Result put(const std::string &key, const std::string &value, int64_t lease, int64_t *revision);
  Result remove(const std::string &key, const std::string &range_end, int64_t *deleted);
  Result txn(const std::vector<Compare> &when, const std::vector<Op> &then,
             const std::vector<Op> &otherwise, TxnReply *reply);
  Result lease_grant(int64_t ttl_s, int64_t *id, int64_t *ttl_granted);
  Result lease_keepalive(int64_t id, int64_t *ttl_left);  // ttl_left 0: expired
  Result lease_revoke(int64_t id);
  // For logs, of this thread's last call: the endpoint, the gRPC code and
  // the message.
  const std::string &last_error() const;
  const Config &config() const { return config_; }
  // Closes this process's channels no call uses now (a client superseded
  // by new settings); a call in progress keeps its own.
  void drop_idle_connections();
  // Requests sent so far (each attempt on an endpoint counts): the round
  // trips the client made.
  uint64_t requests() const { return requests_.load(); }

  struct Stubs;     // one endpoint's channel and its services' stubs (etcd_rpc.h)
  struct Channels;  // this process's channels, one per endpoint (etcd_client.cc)

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // One attempt of a call on one endpoint: sends its request with the
  // context given and keeps the reply.
  using Rpc = std::function<grpc::Status(Stubs &, grpc::ClientContext *)>;
  // The signed-in token and its number (0: none yet).
  struct Token {
    std::string text;
    uint64_t number = 0;
  };
  // write: the call goes to the next endpoint only when nothing of it was
  // sent; otherwise (a read) a lost reply is retried too.
  Result call(bool write, const Rpc &rpc);
  // One call over the endpoints with token (none when empty);
  // *stale_token: a member refused the token, nothing was done.
  Result send(bool write, const Rpc &rpc, const std::string &token, Deadline deadline,
              bool *stale_token);
  // The token to send, signing in when there is none or when the one
  // numbered stale was refused (etcd_signin.cc), within the sign-in's bound.
  Result token(uint64_t stale, Token *out);
  Result sign_in(Deadline deadline, Token *out);
  // This process's stubs of endpoint at, made at its first use; nullptr
  // (with last_error said) when the credentials cannot be read.
  std::shared_ptr<Stubs> stubs(size_t at);
  // Drops s, endpoint at's stubs, from this process's channels (the calls
  // holding it keep it until they end).
  void forget(size_t at, const std::shared_ptr<Stubs> &s);

  Config config_;
  std::string config_error_;  // non-empty: every call fails with it
  std::atomic<size_t> preferred_{0};
  std::atomic<uint64_t> requests_{0};
  std::mutex channels_mu_;
  Channels *channels_ = nullptr;  // of the process channels_pid_
  pid_t channels_pid_ = 0;
  std::mutex token_mu_;    // guards token_
  std::mutex sign_in_mu_;  // one sign-in at a time
  Token token_;
};

}  // namespace vzplat::etcd

#endif  // VZPLAT_ETCD_CLIENT_H_
