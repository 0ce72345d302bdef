// etcd_client.cc: the transport of the etcd client (etcd_client.h): one
// unary gRPC call per request over this process's kept channels (one per
// endpoint, made at first use and made anew in a child after fork), with
// the call's time bound, the wait for a connection within a share of it,
// the failover between endpoints, the sign-in's token in every call's
// "token" metadata, the one repeat of a call whose token a member refused,
// and the reading of the members' error statuses. The requests and replies
// of the calls are in etcd_messages.cc, the sign-in in etcd_signin.cc.
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "etcd_rpc.h"

// gRPC's fork handlers (its fork_posix.h and event_engine/forkable.h,
// which it does not install).
void grpc_prefork();
void grpc_postfork_parent();
void grpc_postfork_child();
namespace grpc_event_engine::experimental {
void PrepareFork();
void PostforkParent();
void PostforkChild();
}  // namespace grpc_event_engine::experimental

namespace vzplat::etcd {

namespace {

thread_local std::string t_last_error;

using Clock = std::chrono::steady_clock;

// A connection attempt gets at most this share of the call's bound, so a
// member that accepts but never answers the handshake (stopped) leaves
// time for the next endpoint.
constexpr int kConnectShare = 3;
constexpr int kMinConnectMs = 100;
// A member that was down is tried again soon: gRPC's own backoff grows to
// two minutes, longer than a member takes to come back.
constexpr int kReconnectMinMs = 100;
constexpr int kReconnectMaxMs = 1000;
constexpr size_t kMessageShown = 300;  // of a member's error message in last_error

}  // namespace

const char *result_name(Result r) {
  switch (r) {
    case Result::kOk:
      return "ok";
    case Result::kFailed:
      return "refused";
    case Result::kUnknown:
      return "outcome unknown";
    case Result::kUnreachable:
      return "unreachable";
    case Result::kBadReply:
      return "bad reply";
  }
  return "?";
}

std::string prefix_end(const std::string &prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    auto &last = reinterpret_cast<unsigned char &>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return end;
}

std::string printable(const std::string &bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    char esc[5];
    std::snprintf(esc, sizeof esc, "\\x%02x", c);
    out += esc;
  }
  return out;
}

struct Client::Channels {
  std::vector<std::shared_ptr<Stubs>> by_endpoint;
};

namespace {

bool is_https(const std::string &url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

bool contains(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

// A member's refusal of the token sent: unknown to it (expired, or never
// issued to it), or older than the last change of users and roles. The
// member checks the token before it does anything of the call.
bool stale_token_refusal(const std::string &text) {
  return contains(text, "invalid auth token") || contains(text, "auth store is old");
}

// gRPC codes that refuse a request before anything of it is done. Any
// other error of a write (unavailable, deadline exceeded, unknown,
// internal, cancelled, aborted) may come after the cluster took it in: its
// outcome is unknown.
bool refused_before_done(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return true;
    default:
      return false;
  }
}

// Waits for the channel's connection up to deadline: true once it is
// ready. A channel whose attempt failed (refused, TLS refused) is not
// waited for further.
bool connected(grpc::Channel &channel, Clock::time_point deadline) {
  grpc_connectivity_state state = channel.GetState(true);
  bool tried = false;
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && tried) return false;
    if (state == GRPC_CHANNEL_CONNECTING) tried = true;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    if (!channel.WaitForStateChange(state, std::chrono::system_clock::now() + left)) return false;
    state = channel.GetState(true);
  }
  return true;
}

std::shared_ptr<grpc::Channel> open_channel(const std::string &endpoint,
                                            grpc::SslCredentialsOptions *tls, size_t max_reply) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(max_reply > INT_MAX ? INT_MAX : static_cast<int>(max_reply));
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kReconnectMinMs);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectMinMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectMaxMs);
  // Each client's channels are its own: a superseded client's go with it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(endpoint.substr(8), grpc::SslCredentials(*tls), args);
  if (!tls->pem_private_key.empty()) {
    explicit_bzero(tls->pem_private_key.data(), tls->pem_private_key.size());
  }
  return channel;
}

}  // namespace

Client::Client(Config config) : config_(std::move(config)) {
  if (config_.endpoints.empty()) config_error_ = "no etcd endpoint configured";
  if (!config_.refusal.empty()) config_error_ = config_.refusal;
  for (const std::string &e : config_.endpoints) {
    if (!config_error_.empty()) break;
    if (!is_https(e)) {
      config_error_ = "etcd endpoint \"" + e + "\" refused: only https:// endpoints are used";
      break;
    }
  }
  if (config_.timeout_ms <= 0) config_.timeout_ms = 2000;
}

Client::~Client() {
  std::lock_guard<std::mutex> lock(channels_mu_);
  if (channels_pid_ == getpid()) delete channels_;  // the parent's: abandoned
}

void Client::drop_idle_connections() {
  std::lock_guard<std::mutex> lock(channels_mu_);
  if (channels_pid_ != getpid() || channels_ == nullptr) return;
  channels_->by_endpoint.clear();  // a call in progress holds its own reference
}

// A child after fork has only the forking thread: gRPC's own threads (its
// timers, its executor, its event engine's pool) are gone, and a channel
// of its own would wait for them for ever. gRPC's fork support stops them
// before fork and starts them again on both sides; it is turned on by its
// setting, read when gRPC starts (at the first channel), and its handlers
// are installed here, since this build of gRPC leaves that to its user.
void detail::install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("GRPC_ENABLE_FORK_SUPPORT", "1", 0);
    // An idle channel reads its connection only when gRPC's backup poller
    // runs (every 5 s by default): a member that died meanwhile would take
    // the next write, which then fails with its outcome unknown. Polled
    // every 100 ms, the connection's end is seen first and the write goes
    // to the next endpoint, unsent.
    setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "100", 0);
    pthread_atfork(grpc_prefork, grpc_postfork_parent, grpc_postfork_child);
    pthread_atfork(grpc_event_engine::experimental::PrepareFork,
                   grpc_event_engine::experimental::PostforkParent,
                   grpc_event_engine::experimental::PostforkChild);
  });
}

const std::string &Client::last_error() const { return t_last_error; }

void detail::set_last_error(std::string text) { t_last_error = std::move(text); }

std::shared_ptr<Client::Stubs> Client::stubs(size_t at) {
  std::lock_guard<std::mutex> lock(channels_mu_);
  if (channels_ == nullptr || channels_pid_ != getpid()) {
    channels_ = new Channels();  // the parent's, inherited across fork, are never touched
    channels_pid_ = getpid();
  }
  auto &all = channels_->by_endpoint;
  if (all.size() != config_.endpoints.size()) all.resize(config_.endpoints.size());
  if (all[at] != nullptr) return all[at];
  grpc::SslCredentialsOptions tls;
  if (std::string why = detail::read_credentials(config_, &tls); !why.empty()) {
    t_last_error = std::move(why);
    return nullptr;
  }
  detail::install_fork_handlers();
  auto s = std::make_shared<Stubs>();
  s->channel = open_channel(config_.endpoints[at], &tls, config_.max_reply_bytes);
  s->kv = etcdserverpb::KV::NewStub(s->channel);
  s->lease = etcdserverpb::Lease::NewStub(s->channel);
  s->auth = etcdserverpb::Auth::NewStub(s->channel);
  s->maintenance = etcdserverpb::Maintenance::NewStub(s->channel);
  all[at] = s;
  return s;
}

void Client::forget(size_t at, const std::shared_ptr<Stubs> &s) {
  std::lock_guard<std::mutex> lock(channels_mu_);
  if (channels_ == nullptr || channels_pid_ != getpid()) return;
  auto &all = channels_->by_endpoint;
  if (at < all.size() && all[at] == s) all[at] = nullptr;
}

// With a user, the call carries the token, and a call whose token was
// refused is repeated once after a new sign-in.
Result Client::call(bool write, const Rpc &rpc) {
  if (!config_error_.empty()) {
    t_last_error = config_error_;
    return Result::kFailed;
  }
  const auto bound = [this] {
    return Clock::now() + std::chrono::milliseconds(config_.timeout_ms);
  };
  bool stale = false;
  if (config_.user.empty()) return send(write, rpc, "", bound(), &stale);
  Token t;
  if (const Result r = token(0, &t); r != Result::kOk) return r;
  const Result r = send(write, rpc, t.text, bound(), &stale);
  if (!stale) return r;
  if (const Result s = token(t.number, &t); s != Result::kOk) return s;
  return send(write, rpc, t.text, bound(), &stale);
}

Result Client::send(bool write, const Rpc &rpc, const std::string &token, Deadline deadline,
                    bool *stale_token) {
  *stale_token = false;
  const size_t n = config_.endpoints.size();
  const size_t first = preferred_.load() % n;
  Result result = Result::kUnreachable;
  std::string errors;
  for (size_t i = 0; i < n; ++i) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const size_t at = (first + i) % n;
    const std::string &endpoint = config_.endpoints[at];
    const std::shared_ptr<Stubs> s = stubs(at);
    if (s == nullptr) return Result::kFailed;
    auto connect_for = std::chrono::milliseconds(config_.timeout_ms / kConnectShare);
    if (connect_for.count() < kMinConnectMs) connect_for = std::chrono::milliseconds(kMinConnectMs);
    if (!connected(*s->channel, std::min(deadline, Clock::now() + connect_for))) {
      errors += endpoint + ": no connection (refused, TLS refused, or none within the bound); ";
      continue;
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
    if (!token.empty()) context.AddMetadata("token", token);
    ++requests_;
    const grpc::Status status = rpc(*s, &context);
    if (status.ok()) {
      preferred_.store(at);
      return Result::kOk;
    }
    const std::string &text = status.error_message();
    t_last_error = endpoint + ": grpc code " + std::to_string(status.error_code()) + ": " +
                   printable(text.substr(0, kMessageShown));
    if (contains(text, "Received message larger than max")) {
      t_last_error =
          endpoint + ": reply larger than " + std::to_string(config_.max_reply_bytes) + " bytes";
      return Result::kBadReply;
    }
    // The member's own answer, as against the transport's.
    if (text.rfind("etcdserver: ", 0) == 0) {
      // Refused before anything was done, whatever the call.
      if (!token.empty() && stale_token_refusal(text)) {
        *stale_token = true;
        preferred_.store(at);
        return Result::kFailed;
      }
      // A member cut off from the leader proposed nothing: another may
      // have a quorum.
      if (contains(text, "no leader")) {
        result = Result::kFailed;
        errors += t_last_error + "; ";
        continue;
      }
      preferred_.store(at);
      // A proposal that timed out or met a change of leader may commit yet.
      if (contains(text, "timed out") || contains(text, "leader changed")) return Result::kUnknown;
      return write && !refused_before_done(status.error_code()) ? Result::kUnknown
                                                                : Result::kFailed;
    }
    if (refused_before_done(status.error_code())) return Result::kFailed;
    // The connection was lost or the bound met after the request went out:
    // a connection that stopped answering would hold every later call of
    // the process too, so the next call on the endpoint makes a new one.
    forget(at, s);
    errors += t_last_error + "; ";
    result = Result::kUnknown;
    if (write) {
      t_last_error += " after the request went out";
      return Result::kUnknown;
    }
  }
  if (errors.size() >= 2) errors.resize(errors.size() - 2);
  t_last_error = errors.empty() ? std::string("etcd call timed out") : errors;
  return result;
}

}  // namespace vzplat::etcd
