// End to end: the change records of the real daemon and of vzcfg --db, in
// the audit trail and on the change stream. What a record says about a
// write (who, which entry, what changed, failures too, opaque blocks by
// length only); a sequence that never repeats across restarts, torn lines
// and a daemon killed between a write and its record; a trail that cannot
// take records refusing writes before they commit while reads go on; the
// stream's history, its start, its live records, its subscriber cap, and
// subscribers that never read or leave in the middle of a frame.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/change_stream.h"
#include "support/daemon_client.h"
#include "support/programs.h"
#include "support/test_env.h"
#include "support/vzcfg_session.h"
#include "vererarevoziz.h"
#include "vzplat/pss2.h"

namespace {

using Json = nlohmann::ordered_json;
using vz::test::DaemonTest;
using vz::test::ProgramResult;
using vz::test::run_program;
using vz::test::Vzd;
using vz::test::VzdStart;
using vztools::ChangeSubscription;
using vztools::FrameType;
using vztools::SubscribeMode;

ProgramResult vzcfg(const std::string &dir, const std::vector<std::string> &args) {
  return run_program(dir, "vzcfg", args);
}

std::vector<Json> json_lines(const std::string &text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

std::vector<Json> audit(const std::string &dir, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"audit", "--json"});
  const ProgramResult r = vzcfg(dir, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json_lines(r.out);
}

// The records' sequence numbers (audit's notices of numbers without a
// record, lines without "seq", are not records).
std::vector<uint64_t> seqs(const std::vector<Json> &records) {
  std::vector<uint64_t> out;
  for (const Json &r : records) {
    if (!r.is_object() || r.contains("seq")) out.push_back(r.value("seq", uint64_t{0}));
  }
  return out;
}

// The change of field in a record, or null.
Json change_of(const Json &record, const std::string &field) {
  for (const Json &c : record["changes"]) {
    if (c["field"] == field) return c;
  }
  return nullptr;
}

bool log_shows(const vz::test::DaemonProcess &d, const std::string &text) {
  for (int i = 0; i < 300; ++i) {
    if (d.log().find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// Frames of a subscription until live (or the end), as (type, payload).
struct Frames {
  std::vector<FrameType> types;
  std::vector<Json> records;
  uint64_t history_starts = 0;
  ChangeSubscription::Read end = ChangeSubscription::Read::kOk;
};

void take(Frames &f, const vztools::StreamFrame &fr) {
  f.types.push_back(fr.type);
  if (fr.type == FrameType::kRecord) f.records.push_back(Json::parse(fr.payload));
  if (fr.type == FrameType::kHistoryLater) f.history_starts = fr.oldest_seq;
}

Frames read_until(ChangeSubscription &sub, bool until_live, int rounds = 300) {
  Frames f;
  bool live = false;
  for (int i = 0; i < rounds && f.end == ChangeSubscription::Read::kOk && !(live && until_live);
       ++i) {
    f.end = sub.wait_frames(20, [&](const vztools::StreamFrame &fr) {
      take(f, fr);
      live = live || fr.type == FrameType::kLive;
    });
  }
  return f;
}

// Frames of a subscription until n records came, the daemon closed it, or
// bound_ms passed (a safety net for slow daemons: the records are the event
// waited for).
Frames read_records(ChangeSubscription &sub, size_t n, int bound_ms) {
  Frames f;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (f.records.size() < n && f.end == ChangeSubscription::Read::kOk &&
         std::chrono::steady_clock::now() < until) {
    f.end = sub.wait_frames(20, [&](const vztools::StreamFrame &fr) { take(f, fr); });
  }
  return f;
}

// Frames of a subscription until the daemon closes it, or bound_ms passes
// (a safety net: the close is the event waited for).
Frames read_to_end(ChangeSubscription &sub, int bound_ms) {
  Frames f;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (f.end == ChangeSubscription::Read::kOk && std::chrono::steady_clock::now() < until) {
    f.end = sub.wait_frames(100, [&](const vztools::StreamFrame &fr) { take(f, fr); });
  }
  return f;
}

// Takes n bytes from a non-blocking socket as they arrive; how many came
// before bound_ms passed or the socket ended.
size_t recv_within(int fd, char *buf, size_t n, int bound_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  size_t got = 0;
  while (got < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// The subject of a filter map through the daemon; "" when it cannot be read.
std::string subject_of(const char *name) {
  cert_en_filter_map_conf_t m{};
  std::snprintf(m.map_name, sizeof m.map_name, "%s", name);
  if (cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &m, 0, 0, 0) != 0) return "";
  return std::string(m.subject_name, strnlen(m.subject_name, sizeof m.subject_name));
}

class Audit : public DaemonTest {};

TEST_F(Audit, RecordsNameTheWriterTheEntryAndWhatChanged) {
  isolated([&] {
    Vzd d(dir_);
    for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
             {"filter-map", "set", "m1", "--subject", "CN=a"},
             {"filter-map", "set", "m1", "--email", "x@y"},
             {"trustpoint", "set", "tp1", "--data-hex", "abcdef01", "--param1", "5"},
             {"filter-map", "delete", "m1"}}) {
      ASSERT_EQ(vzcfg(dir_, cmd).exit_code, 0);
    }
    // A write that fails is recorded with its status and no changes.
    cert_en_trustpoint_conf_t tp{};
    tp.index = 99;
    EXPECT_NE(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &tp, 0, 0, 0), 0);

    const std::vector<Json> all = audit(dir_);
    ASSERT_EQ(seqs(all), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    for (const Json &r : all) {
      EXPECT_EQ(r["source"], "vzd");
      EXPECT_EQ(r["peer"]["uid"], getuid());
      EXPECT_GT(r["time_ms"].get<int64_t>(), 1700000000000);
    }
    EXPECT_EQ(all[0]["peer"]["claimed_name"], "vzcfg");
    EXPECT_EQ(all[0]["table"], "filter-map");
    EXPECT_EQ(all[0]["key"], Json({{"name", "m1"}}));
    EXPECT_EQ(all[0]["operation"], "partial set");
    EXPECT_EQ(all[0]["status"], "CERT_EN_OK");
    EXPECT_EQ(change_of(all[0], "subject"), Json({{"field", "subject"}, {"new", "CN=a"}}));
    // The second set changed the e-mail only (and the time of the set).
    EXPECT_EQ(change_of(all[1], "email"), Json({{"field", "email"}, {"old", ""}, {"new", "x@y"}}));
    EXPECT_TRUE(change_of(all[1], "subject").is_null());
    EXPECT_EQ(all[2]["key"], Json({{"label", "tp1"}, {"index", 1}}));
    EXPECT_EQ(change_of(all[2], "data"),
              Json({{"field", "data"}, {"old_length", 0}, {"new_length", 4}}));
    EXPECT_EQ(change_of(all[2], "params[0]")["new"], 5);
    EXPECT_EQ(all[3]["operation"], "delete");
    EXPECT_EQ(change_of(all[3], "email"), Json({{"field", "email"}, {"old", "x@y"}}));
    EXPECT_NE(all[4]["status"], "CERT_EN_OK");
    EXPECT_EQ(all[4]["changes"], Json::array());

    // The opaque block's bytes are nowhere, the trail is the owner's and
    // its group's only, and the filters pick what they name.
    const std::string trail = vz::test::read_file(dir_ + "/conf.db.audit");
    EXPECT_EQ(trail.find("abcdef01"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/conf.db.audit").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(seqs(audit(dir_, {"--table", "trustpoint"})), (std::vector<uint64_t>{3, 5}));
    EXPECT_EQ(seqs(audit(dir_, {"--key", "m1"})), (std::vector<uint64_t>{1, 2, 4}));
    EXPECT_EQ(seqs(audit(dir_, {"--since", "4"})), (std::vector<uint64_t>{4, 5}));
    const ProgramResult plain = vzcfg(dir_, {"audit", "--since", "2"});
    EXPECT_NE(plain.out.find("2 "), std::string::npos);
    EXPECT_NE(plain.out.find(" filter-map partial set name=\"m1\": CERT_EN_OK; "),
              std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("email \"\" -> \"x@y\""), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("data 0 bytes -> 4 bytes"), std::string::npos) << plain.out;
  });
}

// One writer after another, through crashes and torn lines: no sequence is
// given twice, and the restart says what it could not record.
TEST_F(Audit, SequenceNeverRepeatsAcrossRestartsTornLinesAndCrashes) {
  isolated([&] {
    const std::string trail = dir_ + "/conf.db.audit";
    {
      Vzd d(dir_);
      ASSERT_EQ(vz::test::set_map("a", "s"), 0);
    }
    {  // a record cut short by a crash or a full disk
      std::ofstream(trail, std::ios::app) << "{\"seq\":7,\"time_ms\":";
    }
    {
      Vzd d(dir_);
      ASSERT_EQ(vz::test::set_map("b", "s"), 0);
      EXPECT_TRUE(log_shows(d, "1 torn or unreadable line(s) skipped")) << d.log();
    }
    ASSERT_EQ(vzcfg(dir_, {"--db", dir_ + "/conf.db", "filter-map", "set", "c"}).exit_code, 0);
    {
      vz::test::DaemonProcess d(dir_);
      ASSERT_TRUE(d.start({}, {{"VZ_PLATFORM_CRASH_AFTER_WRITE", "1"}})) << d.err();
      EXPECT_EQ(vzcfg(dir_, {"filter-map", "set", "d"}).exit_code, 4);
      d.stop();
    }
    Vzd d(dir_);
    EXPECT_TRUE(log_shows(d, "change 4 has no record: the last writer ended between a write"))
        << d.log();
    ASSERT_EQ(vz::test::set_map("e", "s"), 0);
    std::vector<Json> all = audit(dir_);
    EXPECT_EQ(seqs(all), (std::vector<uint64_t>{1, 2, 3, 5}));
    // The number without a record is said where it stands.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3]["lost"]["first"], 4) << all[3];
    all.erase(all.begin() + 3);
    EXPECT_EQ(all[2]["source"], "vzcfg --db");
    EXPECT_EQ(all[2]["peer"]["pid"].get<int>() > 0, true);
    // The entry written without a record is there: the log sent the
    // operator to look.
    EXPECT_EQ(vz::test::get_map("d"), 0);
    d.stop();
    EXPECT_EQ(seqs(audit(dir_, {"--db", dir_ + "/conf.db"})), (std::vector<uint64_t>{1, 2, 3, 5}));
  });
}

// The trail cannot take records: through a symlink, or on a full disk (a
// small tmpfs in the test's own mount namespace). Writes are refused
// before they commit, with the storage service's I/O status; reads go on;
// once there is room the writes are served again.
TEST_F(Audit, WritesAreRefusedBeforeTheyCommitWhileTheTrailCannotTakeThem) {
  if (!root()) GTEST_SKIP() << "a tmpfs of its own needs root";
  isolated([&] {
    const std::string full = dir_ + "/small";
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=2m,mode=0755"), 0) << strerror(errno);
    {
      // The log lies outside the full disk, so that it can say why.
      const std::string log = dir_ + "/small-vzd.log";
      Vzd d(full, VzdStart().args({"--log", log}));
      ASSERT_EQ(vz::test::set_map("kept", "s0"), 0);
      d.stop();  // the trail at rest gives back the room it held
      {
        std::ofstream filler(full + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
      }
      d.start({"--log", log});
      EXPECT_EQ(vz::test::set_map("kept", "s1"), static_cast<int32_t>(PSS2_ERR_IO));
      EXPECT_EQ(subject_of("kept"), "s0");  // not committed; reads go on
      unlink((full + "/filler").c_str());
      EXPECT_EQ(vz::test::set_map("later", "s"), 0);
      const auto logged = [&](const std::string &text) {
        for (int i = 0; i < 300; ++i) {
          if (vz::test::read_file(log).find(text) != std::string::npos) return true;
          usleep(10000);
        }
        return false;
      };
      EXPECT_TRUE(logged("has no room: No space left on device: writes are refused"))
          << vz::test::read_file(log);
      EXPECT_TRUE(logged("the audit trail takes records again")) << vz::test::read_file(log);
      EXPECT_EQ(seqs(audit(full)), (std::vector<uint64_t>{1, 2}));
      EXPECT_EQ(vz::test::read_file(log).find("change record lost"), std::string::npos);
    }
    umount(full.c_str());

    // A symlink where the trail goes is never followed.
    const std::string other = dir_ + "/elsewhere";
    vz::test::write_file(other, "");
    ASSERT_EQ(symlink(other.c_str(), (dir_ + "/conf.db.audit").c_str()), 0);
    Vzd d(dir_);
    EXPECT_EQ(vz::test::set_map("x", "s"), static_cast<int32_t>(PSS2_ERR_IO));
    EXPECT_EQ(vz::test::get_map("x"), static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND));
    EXPECT_TRUE(log_shows(d, "it is a symbolic link: writes are refused")) << d.log();
    d.stop();
    // vzcfg --db refuses alike, before it writes.
    const ProgramResult direct = vzcfg(dir_, {"--db", dir_ + "/conf.db", "filter-map", "set", "y"});
    EXPECT_EQ(direct.exit_code, 1);
    EXPECT_NE(direct.err.find("it is a symbolic link"), std::string::npos) << direct.err;
    EXPECT_NE(direct.err.find("PSS2_ERR_IO"), std::string::npos) << direct.err;
    EXPECT_EQ(vzcfg(dir_, {"--db", dir_ + "/conf.db", "filter-map", "show", "y"}).exit_code, 1);
    EXPECT_EQ(vz::test::read_file(other), "");
  });
}

// The trail removed under the running daemon: the next write is refused
// before it commits, not recorded into a file nobody can find; the one
// after goes to a new trail. A restart that finds the trail cut back says
// how many records are missing, and numbers on after the last one used.
TEST_F(Audit, ATrailRemovedUnderTheDaemonRefusesAWriteAndARestartCountsWhatIsMissing) {
  isolated([&] {
    const std::string trail = dir_ + "/conf.db.audit";
    {
      Vzd d(dir_);
      ASSERT_EQ(vz::test::set_map("a", "s"), 0);
      ASSERT_EQ(unlink(trail.c_str()), 0);
      EXPECT_EQ(vz::test::set_map("b", "s"), static_cast<int32_t>(PSS2_ERR_IO));
      EXPECT_EQ(vz::test::get_map("b"), static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND));
      EXPECT_TRUE(log_shows(d, "is no longer the file being written (it was removed or moved)"))
          << d.log();
      ASSERT_EQ(vz::test::set_map("c", "s"), 0);
      ASSERT_EQ(vz::test::set_map("d", "s"), 0);
      ASSERT_EQ(vz::test::set_map("e", "s"), 0);
      EXPECT_EQ(seqs(audit(dir_)), (std::vector<uint64_t>{2, 3, 4}));
      d.stop();
    }
    const std::string kept = vz::test::read_file(trail);
    vz::test::write_file(trail, kept.substr(0, kept.find('\n') + 1));
    Vzd d(dir_);
    EXPECT_TRUE(log_shows(d,
                          "trail holds records up to 2 but numbers up to 4 were used: 2 "
                          "records are missing"))
        << d.log();
    ASSERT_EQ(vz::test::set_map("f", "s"), 0);
    EXPECT_EQ(seqs(audit(dir_)), (std::vector<uint64_t>{2, 5}));
  });
}

// History from the trail (across rotation, and where it starts when older
// records are gone), then live records; from now: live at once.
TEST_F(Audit, StreamReplaysHistoryThenGoesLive) {
  isolated([&] {
    Vzd d(dir_, VzdStart().args({"--audit-max-bytes", "1500", "--audit-keep", "1"}));
    for (int i = 0; i < 12; ++i)
      ASSERT_EQ(vz::test::set_map(("m" + std::to_string(i)).c_str(), ""), 0);
    ChangeSubscription sub;
    ASSERT_TRUE(sub.open(d.socket_path(), SubscribeMode::kFromSeq, 1, 3000)) << sub.error();
    EXPECT_EQ(sub.answer().next_seq, 13u);
    const uint64_t oldest = sub.answer().oldest_seq;
    EXPECT_GT(oldest, 1u);  // rotated away
    Frames f = read_until(sub, true);
    ASSERT_FALSE(f.types.empty());
    EXPECT_EQ(f.types.front(), FrameType::kHistoryLater);
    EXPECT_EQ(f.history_starts, oldest);
    std::vector<uint64_t> want;
    for (uint64_t s = oldest; s <= 12; ++s) want.push_back(s);
    EXPECT_EQ(seqs(f.records), want);
    EXPECT_EQ(f.types.back(), FrameType::kLive);

    ChangeSubscription now;
    ASSERT_TRUE(now.open(d.socket_path(), SubscribeMode::kFromNow, 0, 3000)) << now.error();
    EXPECT_EQ(read_until(now, true).types, std::vector<FrameType>{FrameType::kLive});
    ASSERT_EQ(vz::test::set_map("late", "s"), 0);
    for (ChangeSubscription *s : {&sub, &now}) {
      const Frames live = read_records(*s, 1, 10000);
      ASSERT_EQ(live.records.size(), 1u);
      EXPECT_EQ(live.records[0]["seq"], 13);
      EXPECT_EQ(live.records[0]["key"]["name"], "late");
      EXPECT_TRUE(read_until(*s, false, 10).records.empty());
    }
  });
}

// vzcfg watch: the history asked for, then each change as it commits, one
// record a line, until it is ended.
TEST_F(Audit, WatchPrintsTheHistoryThenEachChange) {
  isolated([&] {
    vz::test::Session s(dir_);
    s.start();
    s.ok({"filter-map", "set", "early"});
    std::thread later([&] {
      usleep(500000);
      // Not through the session, whose runs share their output files.
      EXPECT_EQ(vzcfg(dir_, {"filter-map", "set", "late"}).exit_code, 0);
    });
    const vz::test::Result watched = s.vzcfg({"watch", "--since", "1", "--json"}, 2);
    later.join();
    const std::vector<Json> lines = json_lines(watched.out);
    ASSERT_EQ(lines.size(), 2u) << watched.out << watched.err;
    EXPECT_EQ(lines[0]["key"]["name"], "early");
    EXPECT_EQ(lines[1]["key"]["name"], "late");
    EXPECT_EQ(seqs(lines), (std::vector<uint64_t>{1, 2}));
  });
}

// A subscriber that never reads is told it overran and closed; one that
// leaves inside a frame is dropped; neither holds up the others, and the
// subscribers' cap leaves the operator's slots alone.
TEST_F(Audit, SlowVanishingAndSurplusSubscribersLeaveTheOthersServed) {
  isolated([&] {
    Vzd d(dir_, VzdStart().args({"--stream-queue-bytes", "16384"}));
    ChangeSubscription idle;
    ASSERT_TRUE(idle.open(d.socket_path(), SubscribeMode::kFromNow, 0, 3000));
    ChangeSubscription leaving;
    ASSERT_TRUE(leaving.open(d.socket_path(), SubscribeMode::kFromNow, 0, 3000));
    ASSERT_EQ(vz::test::set_map("first", "s"), 0);
    char some[20];
    ASSERT_EQ(recv_within(leaving.fd(), some, sizeof some, 30000), sizeof some);
    leaving.close();  // inside the first record's frame
    const auto write = [](int i) {
      return vz::test::set_map(("n" + std::to_string(i)).c_str(), std::string(60, 'x').c_str());
    };
    // Writes until the daemon has told the idle subscriber it overran. The
    // notice waits for it to read, but only for a grace period, so it reads
    // now, not after the rest of the writes.
    const std::string overran = "told it overran, closed";
    int written = 0;
    while (written < 1000 && d.log().find(overran) == std::string::npos) {
      ASSERT_EQ(write(written++), 0);
    }
    ASSERT_NE(d.log().find(overran), std::string::npos) << written << " writes, " << d.log();
    const Frames f = read_to_end(idle, 60000);
    ASSERT_FALSE(f.types.empty());
    EXPECT_EQ(f.types.back(), FrameType::kOverrun) << f.records.size() << " records, " << d.log();
    EXPECT_NE(f.end, ChangeSubscription::Read::kOk);  // closed after it
    EXPECT_LT(f.records.size(), static_cast<size_t>(written) + 1);
    while (written < 1000) ASSERT_EQ(write(written++), 0);

    // A new subscriber gets the whole history, in steps, then live.
    ChangeSubscription late;
    ASSERT_TRUE(late.open(d.socket_path(), SubscribeMode::kFromSeq, 1, 3000));
    const Frames all = read_until(late, true, 2000);
    EXPECT_EQ(all.records.size(), 1001u);
    EXPECT_EQ(all.types.back(), FrameType::kLive);
    late.close();

    std::vector<std::unique_ptr<ChangeSubscription>> subs;
    int32_t refusal = 0;
    for (int i = 0; i < 40 && refusal == 0; ++i) {
      subs.push_back(std::make_unique<ChangeSubscription>());
      if (!subs.back()->open(d.socket_path(), SubscribeMode::kFromNow, 0, 3000)) {
        refusal = subs.back()->refusal();
        ASSERT_NE(refusal, 0) << subs.back()->error() << "\n" << d.log();
      }
    }
    EXPECT_EQ(refusal, static_cast<int32_t>(PSS2_ERR_NOMEM));
    EXPECT_EQ(subs.size(), 17u);
    EXPECT_EQ(vz::test::get_map("first"), 0);
  });
}

}  // namespace
