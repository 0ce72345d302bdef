// store_check_lines.cc: the line encoding of checks and plans
// (store_check_lines.h), and run_isolated (store_check.h), which gathers a
// child's complete lines. Keys and values travel as lowercase hex; texts
// (which may hold a database path of any bytes) with backslash, tab and
// newline escaped, so no text can end a field or a line.
#include "common/store_check_lines.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/child_process.h"
#include "common/hex.h"
#include "vzplat/election.h"

namespace vztools {
namespace {

std::string to_hex(const std::vector<uint8_t> &bytes) { return hex_of(bytes.data(), bytes.size()); }

// A text as a field: "\\", "\t" and "\n" stand for a backslash, a tab and a
// newline.
std::string escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    // The backslash must be escaped as well; otherwise a text holding a backslash followed by "t"
    // would come back as a tab.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash at the very end has nothing to pair with and is kept as it is.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    // Both characters are consumed at once, so an escaped backslash followed by "t" gives a
    // backslash and a "t", not a tab.
    const char next = field[++i];
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return out;
}

// Fields of a line, split at tabs (texts hold none: they are escaped).
std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    // The last field runs to the end of the line. Empty fields are kept, which the field counts in
    // decode rely on: a delete with an empty value still splits into five.
    out.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

}  // namespace

std::string encode(const Finding &f) {
  // The code is written unescaped, so it must hold no tab or newline; only the text may be
  // arbitrary.
  return std::string("F\t") + (f.damage ? "damage" : "note") + "\t" + f.code + "\t" +
         escape(f.text);
}

std::string encode(const Change &c) {
  return std::string("C\t") + (c.kind == Change::kStore ? "store" : "delete") + "\t" +
         to_hex(c.key) + "\t" + to_hex(c.value) + "\t" + escape(c.text);
}

bool decode(const std::string &line, Finding *f) {
  const auto parts = fields(line);
  // The count and the first field are tested before f is written, so a line of another kind leaves
  // f untouched.
  if (parts.size() != 4 || parts[0] != "F") return false;
  *f = Finding{parts[1] == "damage", parts[2], unescape(parts[3])};
  return true;
}

bool decode(const std::string &line, Change *c) {
  const auto parts = fields(line);
  if (parts.size() != 5 || parts[0] != "C") return false;
  c->kind = parts[1] == "store" ? Change::kStore : Change::kDelete;
  c->text = unescape(parts[4]);
  return decode_hex(parts[2], &c->key) && decode_hex(parts[3], &c->value);
}

std::string encode_outcome(const CheckOutcome &out) {
  std::string text = "V\t" + std::to_string(static_cast<int>(out.verdict)) + "\n";
  for (const Finding &f : out.findings) text += encode(f) + "\n";
  return text;
}

bool decode_outcome(const std::vector<std::string> &lines, CheckOutcome *out) {
  // rfind from position 0 is a prefix test. Without a verdict line, out is left unchanged.
  if (lines.empty() || lines[0].rfind("V\t", 0) != 0) return false;
  out->verdict = static_cast<Verdict>(std::atoi(lines[0].c_str() + 2));
  for (size_t i = 1; i < lines.size(); ++i) {
    Finding f;
    // Lines that are no finding are skipped and do not fail the decoding.
    if (decode(lines[i], &f)) out->findings.push_back(f);
  }
  return true;
}

std::string encode_plan(const std::vector<Finding> &findings, const RepairPlan &plan) {
  std::string text;
  for (const Finding &f : findings) text += encode(f) + "\n";
  for (const Change &c : plan.changes) text += encode(c) + "\n";
  // The "L" goes directly before the encoded finding, making its first field "LF"; decode_plan
  // strips it and reuses the finding decoder.
  for (const Finding &f : plan.left) text += "L" + encode(f) + "\n";
  for (const std::string &s : plan.shown) text += "S\t" + escape(s) + "\n";
  // "E" must stay last: decode_plan takes a read as ended only if its final line is "E" or "U", so
  // a child that dies midway is noticed.
  return text + "E\n";
}

std::string encode_unreadable(const std::vector<Finding> &findings) {
  std::string text;
  for (const Finding &f : findings) text += encode(f) + "\n";
  return text + "U\n";
}

PlanLines decode_plan(const std::vector<std::string> &lines) {
  PlanLines p;
  // No lines at all count as not ended.
  p.ended = !lines.empty() && (lines.back() == "E" || lines.back() == "U");
  p.unreadable = p.ended && lines.back() == "U";
  for (const std::string &line : lines) {
    Finding f;
    Change c;
    // The order of the tests is free of clashes: an "LF" line fails the plain finding test, since
    // its first field is not "F".
    if (decode(line, &f)) {
      p.findings.push_back(f);
    } else if (decode(line, &c)) {
      p.plan.changes.push_back(c);
    } else if (line.size() > 1 && line[0] == 'L' && decode(line.substr(1), &f)) {
      p.plan.left.push_back(f);
    } else if (line.rfind("S\t", 0) == 0) {
      p.plan.shown.push_back(unescape(line.substr(2)));
    }
  }
  return p;
}

namespace {

// On the cluster the job runs in this process: no file can crash its
// reader there, and a child forked from a process that has spoken to the
// cluster may hang in the client library (its threads are the parent's).
std::string run_here(const std::function<void(int fd)> &job, bool *failed) {
  std::string text;
  const int fd = memfd_create("vz-isolated", MFD_CLOEXEC);
  *failed = fd < 0;
  if (fd < 0) return text;
  job(fd);
  char buf[4096];
  ssize_t n = 0;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

std::vector<std::string> run_isolated(const std::function<void(int fd)> &job, bool *crashed) {
  std::string text;
  if (vzplat::store_on_cluster()) {
    text = run_here(job, crashed);
  } else {
    const ChildEnd end = run_in_child(job, &text);
    *crashed = !end.started || !end.exited || end.code != 0;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;  // a line cut short by a crash
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace vztools
