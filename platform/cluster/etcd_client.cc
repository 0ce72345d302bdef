// etcd_client.cc: the transport of the etcd client (etcd_client.h): one
// HTTP/1.1 POST of a JSON body per call, over kept TLS connections, with
// the call's time bound, the failover between endpoints, the token of the
// sign-in in every call's Authorization header, the one repeat of a call
// whose token a member refused, and the reading of the gateway's error
// replies. The bodies of the calls are in etcd_messages.cc, the sign-in in
// etcd_signin.cc.
#include "etcd_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace vzplat::etcd {

namespace {

thread_local std::string t_last_error;

std::once_flag g_curl_once;

using Clock = std::chrono::steady_clock;

// A connection attempt gets at most this share of the call's bound, so a
// member that accepts but never answers the handshake (stopped) leaves
// time for the next endpoint.
constexpr int kConnectShare = 3;
constexpr long kMinConnectMs = 100;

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

struct Client::Conn {
  CURL *curl = nullptr;
  curl_slist *headers = nullptr;
  // The headers with the token's Authorization line, for auth_token.
  curl_slist *auth_headers = nullptr;
  std::string auth_token;
  // Of the call in progress.
  const std::string *body = nullptr;
  size_t body_off = 0;
  bool sent = false;  // libcurl took body bytes: the request went out
  std::string *reply = nullptr;
  size_t cap = 0;
  bool over_cap = false;
  char error[CURL_ERROR_SIZE] = {};
};

namespace {

size_t read_body(char *buf, size_t size, size_t n, void *arg) {
  auto *c = static_cast<Client::Conn *>(arg);
  const size_t room = size * n;
  const size_t left = c->body->size() - c->body_off;
  const size_t take = left < room ? left : room;
  std::memcpy(buf, c->body->data() + c->body_off, take);
  c->body_off += take;
  if (take > 0) c->sent = true;
  return take;
}

size_t write_reply(char *data, size_t size, size_t n, void *arg) {
  auto *c = static_cast<Client::Conn *>(arg);
  const size_t len = size * n;
  if (c->reply->size() + len > c->cap) {
    c->over_cap = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  c->reply->append(data, len);
  return len;
}

bool is_https(const std::string &url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

// How a failed transfer ended, for the failover.
enum class Ending { kNotSent, kLost, kTooLarge };

Ending ending_of(const Client::Conn &c, CURLcode rc) {
  if (c.over_cap) return Ending::kTooLarge;
  if (!c.sent) return Ending::kNotSent;
  // With TLS 1.3 the member checks our certificate after we think the
  // handshake is done: its refusal is an alert in place of the reply, and
  // the request was never read.
  if (std::strstr(c.error, "alert") != nullptr) return Ending::kNotSent;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return Ending::kNotSent;
    default:
      return Ending::kLost;
  }
}

// The gateway's error reply: {"error": ..., "code": N, "message": ...};
// *code: its gRPC code (-1 when it has none).
std::string error_text(const std::string &reply, int64_t *code) {
  *code = -1;
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_object()) {
    std::string text;
    if (auto it = j.find("code"); it != j.end() && it->is_number_integer()) {
      *code = it->get<int64_t>();
      text = "grpc code " + std::to_string(*code) + ": ";
    }
    for (const char *field : {"message", "error"}) {
      if (auto it = j.find(field); it != j.end() && it->is_string()) {
        return text + it->get<std::string>();
      }
    }
  }
  return reply.substr(0, 200);
}

bool contains(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

// A member's refusal of the token sent: unknown to it (expired, or never
// issued to it), or older than the last change of users and roles. The
// member checks the token before it does anything of the call.
bool stale_token_refusal(const std::string &text) {
  return contains(text, "invalid auth token") || contains(text, "auth store is old");
}

// The gateway's refusal, with authentication on, of a client certificate
// with a common name (it would not be taken as the user): the request went
// no further.
bool named_certificate_refusal(const std::string &text) {
  return contains(text, "CommonName of client sending a request against gateway");
}

// The headers of a call sending token ("": none).
curl_slist *headers_for(Client::Conn *c, const std::string &token) {
  if (token.empty()) return c->headers;
  if (c->auth_headers == nullptr || c->auth_token != token) {
    curl_slist_free_all(c->auth_headers);
    c->auth_headers = nullptr;
    // A failed append leaves the list as it was: it is freed whole.
    curl_slist *list = nullptr;
    auto append = [&list](const char *line) {
      curl_slist *longer = curl_slist_append(list, line);
      if (longer == nullptr) {
        curl_slist_free_all(list);
        throw std::bad_alloc();
      }
      list = longer;
    };
    for (curl_slist *h = c->headers; h != nullptr; h = h->next) append(h->data);
    append(("Authorization: " + token).c_str());
    c->auth_headers = list;
    c->auth_token = token;
  }
  return c->auth_headers;
}

// gRPC codes that refuse a request before anything of it is done: invalid
// argument, not found, already exists, permission denied, resource
// exhausted, failed precondition, out of range, unimplemented,
// unauthenticated. Any other error of a write (unavailable, deadline
// exceeded, unknown, internal, cancelled, aborted, none at all) may come
// after the cluster took it in: its outcome is unknown.
bool refused_before_done(int64_t code) {
  switch (code) {
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
    case 16:
      return true;
    default:
      return false;
  }
}

}  // namespace

Client::Client(Config config) : config_(std::move(config)) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  pool_pid_ = getpid();
}

Client::~Client() { drop_idle_connections(); }

void Client::drop_idle_connections() {
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (pool_pid_ != getpid()) return;  // the parent's connections: abandoned
  for (Conn *c : idle_) {
    curl_slist_free_all(c->headers);
    curl_slist_free_all(c->auth_headers);
    curl_easy_cleanup(c->curl);
    delete c;
  }
  idle_.clear();
}

const std::string &Client::last_error() const { return t_last_error; }

void detail::set_last_error(std::string text) { t_last_error = std::move(text); }

Client::Conn *Client::take_conn() {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (pool_pid_ != getpid()) {
      idle_.clear();  // inherited across fork: the parent's TLS sessions, never touched
      pool_pid_ = getpid();
    }
    if (!idle_.empty()) {
      Conn *c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<Conn>();
  c->curl = curl_easy_init();
  if (c->curl == nullptr) throw std::bad_alloc();
  c->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  c->headers = curl_slist_append(c->headers, "Expect:");
  CURL *h = c->curl;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config_.ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config_.ca.c_str());
  if (!config_.cert.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, config_.cert.c_str());
  if (!config_.key.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, config_.key.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(h, CURLOPT_READDATA, c.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_reply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, c.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c->error);
  return c.release();
}

void Client::give_back(Conn *c) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  idle_.push_back(c);
}

// One POST of body to path, answered with HTTP 200: *reply is its body.
// retry_unsent_only: a write, which goes to the next endpoint only when
// nothing of it was sent; otherwise (a read) a lost reply is retried too.
// With a user, the call carries the token, and a call whose token was
// refused is repeated once after a new sign-in.
Result Client::call(const char *path, const std::string &body, bool retry_unsent_only,
                    std::string *reply) {
  if (!config_error_.empty()) {
    t_last_error = config_error_;
    return Result::kFailed;
  }
  const auto bound = [this] {
    return Clock::now() + std::chrono::milliseconds(config_.timeout_ms);
  };
  bool stale = false;
  if (config_.user.empty()) return send(path, body, retry_unsent_only, "", bound(), reply, &stale);
  Token t;
  if (const Result r = token(0, &t); r != Result::kOk) return r;
  const Result r = send(path, body, retry_unsent_only, t.text, bound(), reply, &stale);
  if (!stale) return r;
  if (const Result s = token(t.number, &t); s != Result::kOk) return s;
  return send(path, body, retry_unsent_only, t.text, bound(), reply, &stale);
}

Result Client::send(const char *path, const std::string &body, bool retry_unsent_only,
                    const std::string &token, Deadline deadline, std::string *reply,
                    bool *stale_token) {
  *stale_token = false;
  Conn *c = take_conn();
  struct Giver {
    Client *self;
    Conn *c;
    ~Giver() { self->give_back(c); }
  } giver{this, c};
  const size_t n = config_.endpoints.size();
  const size_t first = preferred_.load() % n;
  Result result = Result::kUnreachable;
  std::string errors;
  for (size_t i = 0; i < n; ++i) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const size_t at = (first + i) % n;
    const std::string url = config_.endpoints[at] + path;
    const long left_ms = static_cast<long>(left.count());
    long connect_ms = config_.timeout_ms / kConnectShare;
    if (connect_ms < kMinConnectMs) connect_ms = kMinConnectMs;
    if (connect_ms > left_ms) connect_ms = left_ms;
    reply->clear();
    c->body = &body;
    c->body_off = 0;
    c->sent = false;
    c->reply = reply;
    c->cap = config_.max_reply_bytes;
    c->over_cap = false;
    c->error[0] = '\0';
    curl_easy_setopt(c->curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c->curl, CURLOPT_HTTPHEADER, headers_for(c, token));
    curl_easy_setopt(c->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c->curl, CURLOPT_TIMEOUT_MS, left_ms);
    curl_easy_setopt(c->curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    ++requests_;
    const CURLcode rc = curl_easy_perform(c->curl);
    if (rc == CURLE_OK) {
      long http = 0;
      curl_easy_getinfo(c->curl, CURLINFO_RESPONSE_CODE, &http);
      if (http == 200) {
        preferred_.store(at);
        return Result::kOk;
      }
      int64_t code = -1;
      const std::string text = error_text(*reply, &code);
      t_last_error = config_.endpoints[at] + ": HTTP " + std::to_string(http) + ", " + text;
      // Refused before anything was done, whatever the call.
      if (!token.empty() && stale_token_refusal(text)) {
        *stale_token = true;
        preferred_.store(at);
        return Result::kFailed;
      }
      if (named_certificate_refusal(text)) {
        t_last_error +=
            " (with authentication on, the gateway takes only a client certificate "
            "whose subject has no common name)";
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
      return retry_unsent_only && !refused_before_done(code) ? Result::kUnknown : Result::kFailed;
    }
    const Ending ending = ending_of(*c, rc);
    const std::string text =
        config_.endpoints[at] + ": " + (c->error[0] != '\0' ? c->error : curl_easy_strerror(rc));
    if (ending == Ending::kTooLarge) {
      t_last_error = config_.endpoints[at] + ": reply larger than " +
                     std::to_string(config_.max_reply_bytes) + " bytes";
      return Result::kBadReply;
    }
    errors += text + "; ";
    if (ending == Ending::kLost) {
      result = Result::kUnknown;
      if (retry_unsent_only) {
        t_last_error = text + " after the request went out";
        return Result::kUnknown;
      }
    }
  }
  if (errors.size() >= 2) errors.resize(errors.size() - 2);
  t_last_error = errors.empty() ? std::string("etcd call timed out") : errors;
  return result;
}

}  // namespace vzplat::etcd
