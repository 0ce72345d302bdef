// etcd_signin.cc: the etcd client's sign-in with the cluster's own
// authentication (etcd_client.h): POST /v3/auth/authenticate with the name
// and password, the token kept for every connection and thread of the
// client, and a new sign-in when a member refused the token a call sent.
// One sign-in runs at a time; the callers that found the same token refused
// meanwhile take the one it gave. Neither the password nor a token goes
// into last_error, and the request and reply that held them are wiped.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "etcd_client.h"

namespace vzplat::etcd {

namespace {

using nlohmann::json;

constexpr size_t kTokenMax = 4096;
constexpr size_t kNameShown = 64;  // of the user's name in a message

// Overwrites a secret's bytes before its memory is given back.
void wipe(std::string *s) {
  if (!s->empty()) explicit_bzero(s->data(), s->size());
  s->clear();
}

// The token of an authenticate reply; "" for a reply of another shape or a
// token that could not go in a header line (printable ASCII only).
std::string token_of(const std::string &text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("token");
  if (it == j.end() || !it->is_string()) return "";
  std::string token = it->get<std::string>();
  bool fit = !token.empty() && token.size() <= kTokenMax;
  for (const unsigned char c : token) fit = fit && c > 0x20 && c < 0x7f;
  if (!fit) wipe(&token);
  return token;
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
  std::string body;
  try {
    body = json{{"name", config_.user}, {"password", config_.password}}.dump();
  } catch (const json::exception &) {
    detail::set_last_error(who + " refused here: the name or the password is not UTF-8 text");
    return Result::kFailed;
  }
  std::string reply;
  bool stale = false;
  const Result r = send("/v3/auth/authenticate", body, false, "", deadline, &reply, &stale);
  wipe(&body);
  if (r != Result::kOk) {
    const std::string &why = last_error();
    const char *hint = why.find("authentication failed") != std::string::npos
                           ? " (the name or the password is wrong)"
                           : "";
    detail::set_last_error(who + " failed" + hint + ": " + why);
    // Nothing of the call it serves went out: never an unknown outcome.
    return r == Result::kUnknown ? Result::kUnreachable : r;
  }
  out->text = token_of(reply);
  wipe(&reply);
  if (out->text.empty()) {
    detail::set_last_error(who + ": the reply carries no usable token");
    return Result::kBadReply;
  }
  return Result::kOk;
}

}  // namespace vzplat::etcd
