// election.cc: the writer's election and the cluster's state as the tools
// see them (vzplat/election.h), in every build: each call goes to the
// cluster module (cluster_module.h), loaded at the first use. Without a
// module (a build without the cluster, or one that cannot be loaded) an
// election never wins, and a campaign says why.
#include "vzplat/election.h"

#include <string>
#include <utility>

#include "cluster_module.h"
#include "vzplat/settings.h"

namespace vzplat {

std::string election_key(const std::string &uri) { return "vz/writer/" + uri; }

bool store_on_cluster() { return std::string(plat_store()) == "etcd"; }

bool last_write_unknown() {
  const ClusterModule *m = store_on_cluster() ? cluster_module(nullptr) : nullptr;
  return m != nullptr && m->last_write_unknown();
}

std::string cluster_last_error() {
  if (!store_on_cluster()) return "";
  std::string why;
  const ClusterModule *m = cluster_module(&why);
  return m != nullptr ? m->last_error() : why;
}

ReadCounts cluster_read_counts() {
  const ClusterModule *m = store_on_cluster() ? cluster_module(nullptr) : nullptr;
  return m != nullptr ? m->read_counts() : ReadCounts{};
}

Election::Election(ElectionOptions options) {
  std::string why;
  if (const ClusterModule *m = cluster_module(&why); m != nullptr) {
    work_ = m->make_election(options);
  } else {
    no_cluster_ = std::move(why);
  }
}

Election::~Election() = default;

void Election::start() {
  if (work_) work_->start();
}

bool Election::campaign_once(std::string *holder, std::string *why) {
  if (work_) return work_->campaign_once(holder, why);
  holder->clear();
  *why = no_cluster_;
  return false;
}

Election::Change Election::next_change() { return work_ ? work_->next_change() : Change{}; }

bool Election::leading() const { return work_ && work_->leading(); }

void Election::fence_again() {
  if (work_) work_->fence_again();
}

std::string Election::holder() const { return work_ ? work_->holder() : ""; }

std::string Election::campaign_failure() const {
  return work_ ? work_->campaign_failure() : no_cluster_;
}

void Election::progress() {
  if (work_) work_->progress();
}

void Election::resign() {
  if (work_) work_->resign();
}

Election::CallGuard::CallGuard(Election *e, int64_t bound_ms) : e_(e) {
  if (e_->work_) e_->work_->call_started(bound_ms);
}

Election::CallGuard::~CallGuard() {
  if (e_->work_) e_->work_->call_ended();
}

}  // namespace vzplat
