// etcd_rpc.h: what the etcd client's files share of gRPC (etcd_client.h):
// one endpoint's channel with the stubs of the API's services (generated at
// build time from etcd's own .proto files, cmake/etcd.cmake), and the
// reading of the TLS credentials, kept out of etcd_client.h so that the
// backend above compiles without the gRPC headers.
#ifndef VZPLAT_ETCD_RPC_H_
#define VZPLAT_ETCD_RPC_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "etcd_client.h"

namespace vzplat::etcd {

struct Client::Stubs {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  std::unique_ptr<etcdserverpb::Maintenance::Stub> maintenance;
};

namespace detail {

// The PEM texts of config's CA, certificate and key files: "" or the
// sentence saying why they cannot be used (etcd_credentials.cc).
std::string read_credentials(const Config &config, grpc::SslCredentialsOptions *out);

// Why a key file with this owner, group and mode must not be used ("" when
// it may): others may read it, or its group may while it is not root's
// file of the process's own group.
std::string key_file_refusal(uid_t uid, gid_t gid, mode_t mode, gid_t own_group);

}  // namespace detail

}  // namespace vzplat::etcd

#endif  // VZPLAT_ETCD_RPC_H_
