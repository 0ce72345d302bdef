// etcd_signin.cc: the etcd client's sign-in with the cluster's own
// authentication (etcd_client.h): Auth.Authenticate with the name and
// password, the token kept for every channel and thread of the client, and a new sign-in when a
// member refused the token a call sent. One sign-in runs at a time; the callers that found the same
// token refused meanwhile take the one it gave. Neither the password nor a token goes into
// last_error, and the request and reply that held them are wiped. The name and the password go as
// protobuf strings, which must be UTF-8: other bytes are refused here rather than sent mangled.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "etcd_rpc.h"

namespace vzplat::etcd {

namespace {

constexpr size_t kTokenMax = 4096;
constexpr size_t kNameShown = 64;  // of the user's name in a message

// Overwrites a secret's bytes before its memory is given back.
void wipe(std::string *s) {
  if (!s->empty()) explicit_bzero(s->data(), s->size());
  s->clear();
}

// The token of an authenticate reply, taken out of it; "" for a token that
// could not go in a metadata value (printable ASCII only).
std::string token_of(std::string *reply_token) {
  std::string token = std::move(*reply_token);
  bool fit = !token.empty() && token.size() <= kTokenMax;
  for (const unsigned char c : token) fit = fit && c > 0x20 && c < 0x7f;
  if (!fit) wipe(&token);
  return token;
}

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool utf8(const std::string &s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    size_t follow = 0;
    unsigned lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf) follow = 1;
    if (c >= 0xe0 && c <= 0xef) follow = 2;
    if (c >= 0xf0 && c <= 0xf4) follow = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
    if (follow == 0 || n - i < follow + 1) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k <= follow; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xbf) return false;
    }
    i += follow + 1;
  }
  return true;
}

}  // namespace

Result Client::token(uint64_t stale, Token *out) {
  auto current = [&] {
    std::lock_guard<std::mutex> lock(token_mu_);
    if (token_.number == 0 || token_.number == stale) return false;
    *out = token_;
    return true;
  };
  if (current()) return Result::kOk;
  std::lock_guard<std::mutex> one(sign_in_mu_);
  if (current()) return Result::kOk;  // another thread signed in meanwhile
  Token fresh;
  const int bound_ms = std::max(config_.timeout_ms, kSignInBoundMs);
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  if (const Result r = sign_in(deadline, &fresh); r != Result::kOk) return r;
  std::lock_guard<std::mutex> lock(token_mu_);
  fresh.number = token_.number + 1;
  token_ = fresh;
  *out = std::move(fresh);
  return Result::kOk;
}

Result Client::sign_in(Deadline deadline, Token *out) {
  const std::string who = "etcd sign-in as user \"" + config_.user.substr(0, kNameShown) + "\"";
  if (!utf8(config_.user) || !utf8(config_.password)) {
    detail::set_last_error(who + " refused here: the name or the password is not UTF-8 text");
    return Result::kFailed;
  }
  etcdserverpb::AuthenticateRequest req;
  req.set_name(config_.user);
  req.set_password(config_.password);
  etcdserverpb::AuthenticateResponse reply;
  bool stale = false;
  const Result r = send(
      false,
      [&](Stubs &s, grpc::ClientContext *ctx) { return s.auth->Authenticate(ctx, req, &reply); },
      "", deadline, &stale);
  wipe(req.mutable_password());
  if (r != Result::kOk) {
    const std::string &why = last_error();
    const char *hint = why.find("authentication failed") != std::string::npos
                           ? " (the name or the password is wrong)"
                           : "";
    detail::set_last_error(who + " failed" + hint + ": " + why);
    // Nothing of the call it serves went out: never an unknown outcome.
    return r == Result::kUnknown ? Result::kUnreachable : r;
  }
  out->text = token_of(reply.mutable_token());
  wipe(reply.mutable_token());
  if (out->text.empty()) {
    detail::set_last_error(who + ": the reply carries no usable token");
    return Result::kBadReply;
  }
  return Result::kOk;
}

}  // namespace vzplat::etcd
