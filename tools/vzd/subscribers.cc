// subscribers.cc: the change stream's subscribers (subscribers.h).
#include "subscribers.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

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
      &skipped);
  return oldest;
}

Subscribers::~Subscribers() {
  for (auto &s : subs_) close(s->fd);
}

void Subscribers::push(Sub &s, FrameType type, const std::string &payload) {
  uint8_t hdr[vztools::kStreamHdrSize];
  vztools::encode_frame_header(hdr, type, static_cast<uint32_t>(payload.size()));
  std::string frame(reinterpret_cast<const char *>(hdr), sizeof hdr);
  frame += payload;
  s.queued += frame.size();
  s.queue.push_back(std::move(frame));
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
  const uint64_t next = trail.next_seq();
  const uint64_t oldest = oldest_kept_seq(trail.options());
  uint8_t reply[VZ_MSG_REPLY_HDR_SIZE + vztools::kSubscribeAnswerSize];
  vz_wire_put32(reply, VZ_MSG_REPLY_STATUS, 0);
  vz_wire_put32(reply, VZ_MSG_REPLY_LENGTH, vztools::kSubscribeAnswerSize);
  uint8_t answer[vztools::kSubscribeAnswerSize];
  vztools::encode_subscribe_answer(answer, {next, oldest});
  std::memcpy(reply + VZ_MSG_REPLY_HDR_SIZE, answer, sizeof answer);
  s->queue.emplace_back(reinterpret_cast<const char *>(reply), sizeof reply);
  s->queued = sizeof reply;
  const bool from_seq = req.mode == vztools::SubscribeMode::kFromSeq && req.seq < next;
  if (from_seq && oldest > 0 && req.seq < oldest) {
    const std::string later = vztools::history_later_frame(oldest);
    s->queued += later.size();
    s->queue.push_back(later);
  }
  if (from_seq && oldest > 0) {
    s->history = std::make_unique<vztools::TrailCursor>(trail.options());
    s->want = std::max(req.seq, oldest);
  } else {
    push(*s, FrameType::kLive, "");
  }
  log_line("subscriber uid %u pid %d from %s%llu (next %llu, oldest kept %llu)",
           static_cast<unsigned>(uid), static_cast<int>(pid), from_seq ? "" : "now, ",
           static_cast<unsigned long long>(from_seq ? req.seq : next),
           static_cast<unsigned long long>(next), static_cast<unsigned long long>(oldest));
  flush(*s);
  subs_.push_back(std::move(s));
}

void Subscribers::publish(const std::string &line) {
  for (auto &s : subs_) {
    // A replay reads it from the trail; one that overran takes no more.
    if (s->dead || s->history != nullptr || s->close_at >= 0) continue;
    if (s->queued > 0 && s->queued + vztools::kStreamHdrSize + line.size() > queue_bytes_) {
      overrun(*s);
      continue;
    }
    push(*s, FrameType::kRecord, line);
    flush(*s);
  }
}

// Sent to v2 subscribers as a kLost frame.
void Subscribers::publish_lost(uint64_t, uint64_t, const std::string &) {}

// What was not sent is dropped; the frame in hand is finished if it can be,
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
    s.front_off += static_cast<size_t>(n);
    s.queued -= static_cast<size_t>(n);
    if (s.front_off == f.size()) {
      s.queue.pop_front();
      s.front_off = 0;
    }
  }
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

// Up to kHistoryLinesPerStep lines; at the end of the newest file the
// history is done (records are in the trail before they are published, so
// nothing falls between the two).
bool Subscribers::replay_some(Sub &s) {
  std::string line;
  for (size_t k = 0; k < kHistoryLinesPerStep && s.queued < kHistoryLowWater; ++k) {
    if (!s.history->next(&line)) {
      s.history.reset();
      push(s, FrameType::kLive, "");
      flush(s);
      return false;
    }
    const uint64_t seq = vztools::line_seq(line);
    if (seq == 0 || seq < s.want) continue;
    s.want = seq + 1;
    push(s, FrameType::kRecord, line);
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
  for (const auto &s : subs_) {
    if (s->close_at >= 0 && (due < 0 || s->close_at < due)) due = s->close_at;
  }
  return due;
}

void Subscribers::sweep() {
  const int64_t now = vz_msg_now_ms();
  for (auto &s : subs_) {
    if (s->close_at >= 0 && now >= s->close_at) s->dead = true;
    if (s->dead) close(s->fd);
  }
  std::erase_if(subs_, [](const std::unique_ptr<Sub> &s) { return s->dead; });
}

}  // namespace vzd
