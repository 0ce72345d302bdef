// store_check.cc: what a file's check comes to (store_check.h): the
// verdict of a scan, in this process or in a child that may crash on a
// damaged file, and how the outcomes of the two databases add up.
//
// The walk is store_check_walk.cc, the findings and their words
// store_check_findings.cc, the repair plan store_check_plan.cc and the
// lines that carry a child's answer store_check_lines.cc.
#include "common/store_check.h"

#include <unistd.h>

#include <cstring>

#include "common/files.h"
#include "common/store_check_findings.h"
#include "common/store_check_lines.h"
#include "common/store_site.h"
#include "vererarevoziz.h"
#include "vzplat/election.h"
#include "vzplat/pss2.h"

namespace vztools {
namespace {

CheckOutcome outcome_of(const Scan &scan, const std::string &uri) {
  CheckOutcome out;
  if (scan.status == PSS2_ERR_NO_DB) {
    out.findings.push_back(finding::no_database(uri));
    return out;
  }
  if (scan.status != 0) {
    out.verdict = Verdict::kUnreadable;
    if (scan.status == PSS2_ERR_LINKED) {
      out.findings.push_back(finding::linked(uri));
    } else {
      out.findings.push_back(store_site().unreadable(scan.status));
    }
    return out;
  }
  out.findings = find_damage(scan);
  out.verdict = has_damage(out.findings) ? Verdict::kDamaged : Verdict::kClean;
  return out;
}

}  // namespace

CheckOutcome check_here(const std::string &uri, DbRole role) {
  const uint64_t stale_before = vzplat::cluster_read_counts().without_quorum;
  CheckOutcome out = outcome_of(scan_store(uri, role), uri);
  if (vzplat::cluster_read_counts().without_quorum != stale_before) {
    out.findings.push_back(finding::read_without_quorum(uri));
  }
  return out;
}

CheckOutcome check_isolated(const std::string &uri, DbRole role) {
  bool crashed = false;
  const auto lines = run_isolated(
      [&](int fd) {
        if (!write_all(fd, encode_outcome(check_here(uri, role)))) _exit(3);
      },
      &crashed);
  CheckOutcome out;
  if (crashed || !decode_outcome(lines, &out)) {
    out = CheckOutcome{Verdict::kUnreadable, {finding::crashed_reader(uri)}};
  }
  return out;
}

Verdict worse(Verdict a, Verdict b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

void add_outcome(CheckOutcome *all, CheckOutcome one, DbRole role) {
  all->verdict = worse(all->verdict, one.verdict);
  for (Finding &f : one.findings) {
    if (role == DbRole::kDebug) f.text = "debug database: " + f.text;
    all->findings.push_back(std::move(f));
  }
}

bool debug_db_is_separate() {
  return cert_en_debug_pss_uri[0] != '\0' &&
         std::strcmp(cert_en_debug_pss_uri, cert_en_pss_uri) != 0;
}

}  // namespace vztools
