// etcd_raw_floor.h: the engine's floor for the etcd benchmark with nothing
// of ours between: one channel of the benchmark's own (TLS, the client
// certificate) and gRPC's generic stub, with each request's protobuf bytes
// written here (a Range of one key, a Put, a Txn of puts) and each reply
// only checked to be OK. It shares no code with the backend's client, so
// the ratios over it show what the client and the backend add.
#ifndef VZ_BENCH_ETCD_RAW_FLOOR_H_
#define VZ_BENCH_ETCD_RAW_FLOOR_H_

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace vz::bench {

class RawFloor {
 public:
  // endpoint: https://host:port; ca, cert, key: PEM files.
  RawFloor(const std::string &endpoint, const std::string &ca, const std::string &cert,
           const std::string &key) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = slurp(ca);
    tls.pem_cert_chain = slurp(cert);
    tls.pem_private_key = slurp(key);
    channel_ = grpc::CreateChannel(endpoint.substr(8), grpc::SslCredentials(tls));
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }

  bool range(const std::string &key) { return call("/etcdserverpb.KV/Range", bytes(1, key)); }
  bool put(const std::string &key, const std::string &value) {
    return call("/etcdserverpb.KV/Put", bytes(1, key) + bytes(2, value));
  }
  // A Txn with no compare whose success puts value under n keys.
  bool txn_of_puts(const std::string &key, const std::string &value, int n) {
    std::string req;
    for (int i = 0; i < n; ++i) {
      const std::string put = bytes(1, key + std::to_string(i)) + bytes(2, value);
      req += bytes(2, bytes(2, put));  // success: RequestOp{request_put}
    }
    return call("/etcdserverpb.KV/Txn", req);
  }

 private:
  static std::string slurp(const std::string &path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }
  static std::string varint(uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    return out + static_cast<char>(v);
  }
  // A length-delimited field.
  static std::string bytes(int field, const std::string &v) {
    return varint(static_cast<uint64_t>(field) << 3 | 2) + varint(v.size()) + v;
  }
  bool call(const char *method, const std::string &request) {
    grpc::Slice slice(request);
    grpc::ByteBuffer req(&slice, 1), reply;
    grpc::ClientContext context;
    auto rpc = stub_->PrepareUnaryCall(&context, method, req, &cq_);
    rpc->StartCall();
    grpc::Status status;
    rpc->Finish(&reply, &status, this);
    void *tag = nullptr;
    bool ok = false;
    return cq_.Next(&tag, &ok) && ok && status.ok();
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  grpc::CompletionQueue cq_;
};

}  // namespace vz::bench

#endif  // VZ_BENCH_ETCD_RAW_FLOOR_H_
