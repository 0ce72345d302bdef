// subscribers.cc: the change stream's subscribers (subscribers.h).
#include "subscribers.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "vzplat/msg_wire.h"

namespace vzd {

using vztools::FrameType;

uint64_t oldest_kept_seq(const vztools::TrailOptions &o) {
  uint64_t oldest = 0, skipped = 0;
  vztools::read_trail(
      o,
      [&](const std::string &line) {
        oldest = vztools::line_seq(line);
        return false;
      },
      [&](const std::string &line) {
        uint64_t last = 0;
        vztools::line_lost(line, &oldest, &last, nullptr);
        return false;
      },
      &skipped);
  return oldest;
}

Subscribers::~Subscribers() {
  for (auto &s : subs_) close(s->fd);
}

size_t Subscribers::count_of(uid_t uid) const {
  return static_cast<size_t>(std::count_if(
      subs_.begin(), subs_.end(), [uid](const std::unique_ptr<Sub> &s) { return s->uid == uid; }));
}

const char *Subscribers::no_slot_for(uid_t uid) const {
  if (subs_.size() >= kMaxSubscribers) return "every subscriber slot is taken";
  const bool own = uid == 0 || uid == own_uid_;
  if (!own && count_of(uid) >= kMaxSubscribersPerUid) {
    return "its user holds its share of the subscriber slots";
  }
  size_t kept = 0;
  if (uid != 0 && count_of(0) == 0) ++kept;
  if (uid != own_uid_ && own_uid_ != 0 && count_of(own_uid_) == 0) ++kept;
  if (subs_.size() + kept >= kMaxSubscribers) {
    return "the last slots are kept for root and the daemon's user";
  }
  return nullptr;
}

void Subscribers::push_frame(Sub &s, std::string frame) {
  if (s.queue.empty()) s.stalled_at = vz_msg_now_ms();
  s.queued += frame.size();
  s.queue.push_back(std::move(frame));
}

void Subscribers::push(Sub &s, FrameType type, const std::string &payload) {
  uint8_t hdr[vztools::kStreamHdrSize];
  vztools::encode_frame_header(hdr, type, static_cast<uint32_t>(payload.size()));
  std::string frame(reinterpret_cast<const char *>(hdr), sizeof hdr);
  frame += payload;
  push_frame(s, std::move(frame));
}

// The reply header and the answer of the request's own version.
std::string Subscribers::answer_frame(const vztools::SubscribeRequest &req,
                                      const vztools::AuditTrail &trail, uint64_t oldest) const {
  const vztools::SubscribeAnswer a{trail.next_seq(), oldest, trail.epoch()};
  const uint32_t len = req.v2 ? vztools::kSubscribeAnswerSizeV2 : vztools::kSubscribeAnswerSize;
  uint8_t reply[VZ_MSG_REPLY_HDR_SIZE + vztools::kSubscribeAnswerSizeV2];
  vz_wire_put32(reply, VZ_MSG_REPLY_STATUS, 0);
  vz_wire_put32(reply, VZ_MSG_REPLY_LENGTH, len);
  if (req.v2) {
    uint8_t answer[vztools::kSubscribeAnswerSizeV2];
    vztools::encode_subscribe_answer(answer, a);
    std::memcpy(reply + VZ_MSG_REPLY_HDR_SIZE, answer, sizeof answer);
  } else {
    uint8_t answer[vztools::kSubscribeAnswerSize];
    vztools::encode_subscribe_answer(answer, a);
    std::memcpy(reply + VZ_MSG_REPLY_HDR_SIZE, answer, sizeof answer);
  }
  return std::string(reinterpret_cast<const char *>(reply), VZ_MSG_REPLY_HDR_SIZE + len);
}

void Subscribers::add(int fd, uid_t uid, pid_t pid, const vztools::SubscribeRequest &req,
                      const vztools::AuditTrail &trail) {
  auto s = std::make_unique<Sub>();
  // A small kernel buffer keeps what a slow subscriber holds in the
  // daemon's own queue, where it is bounded and counted.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSubscriberSndBuf, sizeof kSubscriberSndBuf);
  s->fd = fd;
  s->uid = uid;
  s->pid = pid;
  s->v2 = req.v2;
  const uint64_t next = trail.next_seq();
  const uint64_t oldest = oldest_kept_seq(trail.options());
  push_frame(*s, answer_frame(req, trail, oldest));
  // A sequence of another epoch means nothing here: the whole history of
  // this one follows, from its first number.
  const bool other_epoch =
      req.v2 && req.mode == vztools::SubscribeMode::kFromSeq && req.epoch != trail.epoch();
  if (other_epoch) push_frame(*s, vztools::new_epoch_frame(req.epoch, trail.epoch()));
  const uint64_t start = other_epoch ? 1 : req.seq;
  const bool from_seq = req.mode == vztools::SubscribeMode::kFromSeq && start < next;
  if (from_seq && oldest > 0 && start < oldest) {
    push_frame(*s, vztools::history_later_frame(oldest));
  }
  if (from_seq && oldest > 0) {
    s->trail = trail.options();
    s->history = std::make_unique<vztools::TrailCursor>(trail.options());
    s->want = std::max(start, oldest);
  } else {
    push(*s, FrameType::kLive, "");
  }
  log_line("subscriber uid %u pid %d from %s%llu (next %llu, oldest kept %llu)",
           static_cast<unsigned>(uid), static_cast<int>(pid), from_seq ? "" : "now, ",
           static_cast<unsigned long long>(from_seq ? start : next),
           static_cast<unsigned long long>(next), static_cast<unsigned long long>(oldest));
  flush(*s);
  subs_.push_back(std::move(s));
}

// A live frame for s, or its overrun when the frame would take its queue
// past the bound.
void Subscribers::offer(Sub &s, std::string frame) {
  if (s.queued > 0 && s.queued + frame.size() > queue_bytes_) {
    overrun(s);
    return;
  }
  push_frame(s, std::move(frame));
  flush(s);
}

void Subscribers::publish(const std::string &line) {
  for (auto &s : subs_) {
    // A replay reads it from the trail; one that overran takes no more.
    if (s->dead || s->history != nullptr || s->close_at >= 0) continue;
    uint8_t hdr[vztools::kStreamHdrSize];
    vztools::encode_frame_header(hdr, FrameType::kRecord, static_cast<uint32_t>(line.size()));
    offer(*s, std::string(reinterpret_cast<const char *>(hdr), sizeof hdr) + line);
  }
}

// Sent to v2 subscribers as a kLost frame: at once to those live, and to
// one that replays history when it goes live, unless the trail's loss line
// told it first.
void Subscribers::publish_lost(uint64_t first, uint64_t last, const std::string &reason) {
  for (auto &s : subs_) {
    if (s->dead || !s->v2 || s->close_at >= 0) continue;
    if (s->history != nullptr) {
      s->lost_in_replay.push_back({first, last, reason});
      continue;
    }
    offer(*s, vztools::lost_frame(first, last, reason));
  }
}

// What was not sent is dropped, and the frame in hand finished if it can be,
// so the overrun notice lands on a frame's boundary.
void Subscribers::overrun(Sub &s) {
  if (overruns_.take(vz_msg_now_ms())) {
    log_now("subscriber uid %u pid %d fell %zu bytes behind: told it overran, closed",
            static_cast<unsigned>(s.uid), static_cast<int>(s.pid), s.queued);
  }
  while (s.queue.size() > (s.front_off > 0 ? 1u : 0u)) s.queue.pop_back();
  s.queued = s.queue.empty() ? 0 : s.queue.front().size() - s.front_off;
  s.history.reset();
  push(s, FrameType::kOverrun, "");
  s.close_at = vz_msg_now_ms() + kOverrunGraceMs;
  flush(s);
}

void Subscribers::flush(Sub &s) {
  while (!s.queue.empty() && !s.dead) {
    const std::string &f = s.queue.front();
    const ssize_t n =
        send(s.fd, f.data() + s.front_off, f.size() - s.front_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      s.dead = true;
      return;
    }
    s.stalled_at = vz_msg_now_ms();
    s.front_off += static_cast<size_t>(n);
    s.queued -= static_cast<size_t>(n);
    if (s.front_off == f.size()) {
      s.queue.pop_front();
      s.front_off = 0;
    }
  }
  if (s.queue.empty()) s.stalled_at = -1;
  if (s.close_at >= 0 && s.queue.empty()) s.dead = true;  // the overrun notice is out
}

// A subscriber sends nothing after its request: bytes are dropped, and the
// end of its input is its leaving.
void Subscribers::drain_input(Sub &s) {
  char buf[512];
  for (int i = 0; i < 8; ++i) {
    const ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      s.dead = true;
      return;
    }
  }
}

void Subscribers::add_pollfds(std::vector<pollfd> *fds) const {
  for (const auto &s : subs_) {
    const short events = s->queue.empty() ? POLLIN : static_cast<short>(POLLIN | POLLOUT);
    fds->push_back({s->fd, events, 0});
  }
}

void Subscribers::serve(const pollfd *fds, size_t n) {
  for (size_t i = 0; i < n && i < subs_.size(); ++i) {
    Sub &s = *subs_[i];
    if (fds[i].revents & POLLOUT) flush(s);
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) drain_input(s);
  }
}

// The end of the history: the losses published meanwhile that the trail's
// lines did not already tell, then live.
void Subscribers::go_live(Sub &s) {
  s.history.reset();
  for (const Lost &l : s.lost_in_replay) {
    if (l.last >= s.want) push_frame(s, vztools::lost_frame(l.first, l.last, l.reason));
  }
  s.lost_in_replay.clear();
  push(s, FrameType::kLive, "");
  flush(s);
}

// A loss line of the trail: told to v2 subscribers for the numbers they
// still want.
void Subscribers::replay_lost(Sub &s, uint64_t first, uint64_t last, const std::string &reason) {
  if (!s.v2 || last < s.want) return;
  push_frame(s, vztools::lost_frame(std::max(first, s.want), last, reason));
  s.want = last + 1;
}

// A record of the history. Numbers may be skipped for good (a term's
// start on the cluster), so a jump is a gap only when the numbers skipped
// are older than the oldest the trail still holds.
void Subscribers::replay_record(Sub &s, const std::string &line, uint64_t seq) {
  if (s.v2 && seq > s.want) {
    const uint64_t oldest = oldest_kept_seq(s.trail);
    if (oldest > s.want) push_frame(s, vztools::history_later_frame(oldest));
  }
  s.want = seq + 1;
  push(s, FrameType::kRecord, line);
}

// Up to kHistoryLinesPerStep lines; at the end of the newest file the
// history is done (records are in the trail before they are published, so
// nothing falls between the two).
bool Subscribers::replay_some(Sub &s) {
  std::string line, reason;
  for (size_t k = 0; k < kHistoryLinesPerStep && s.queued < kHistoryLowWater; ++k) {
    if (!s.history->next(&line)) {
      go_live(s);
      return false;
    }
    uint64_t first = 0, last = 0;
    if (vztools::line_lost(line, &first, &last, &reason)) {
      replay_lost(s, first, last, reason);
      continue;
    }
    const uint64_t seq = vztools::line_seq(line);
    if (seq == 0 || seq < s.want) continue;
    replay_record(s, line, seq);
  }
  flush(s);
  return s.queued < kHistoryLowWater;
}

bool Subscribers::step_history() {
  bool more = false;
  for (auto &s : subs_) {
    if (s->dead || s->history == nullptr || s->close_at >= 0) continue;
    if (s->queued < kHistoryLowWater && replay_some(*s)) more = true;
  }
  return more;
}

int64_t Subscribers::due() const {
  int64_t due = -1;
  const auto earliest = [&due](int64_t at) {
    if (at >= 0 && (due < 0 || at < due)) due = at;
  };
  for (const auto &s : subs_) {
    earliest(s->close_at);
    if (s->close_at < 0 && s->stalled_at >= 0) earliest(s->stalled_at + stalled_ms_);
  }
  return due;
}

void Subscribers::sweep() {
  const int64_t now = vz_msg_now_ms();
  for (auto &s : subs_) {
    if (s->close_at < 0 && s->stalled_at >= 0 && now - s->stalled_at >= stalled_ms_) {
      overrun(*s);
    }
    if (s->close_at >= 0 && now >= s->close_at) s->dead = true;
    if (s->dead) close(s->fd);
  }
  std::erase_if(subs_, [](const std::unique_ptr<Sub> &s) { return s->dead; });
}

}  // namespace vzd
