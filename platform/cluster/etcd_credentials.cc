// etcd_credentials.cc: the TLS credentials of the etcd client's channels
// (etcd_rpc.h): the cluster's CA, the client certificate and its key, read
// whole from their PEM files (gRPC takes the texts, not the names). The key
// file is refused when others may read it, or its group may while it is not
// root's file of the daemon's own group (a key shared by root with the
// daemon's group alone is the one group-readable layout taken): a client
// key anyone on the machine can read lets them act as this daemon on the
// cluster. The key's text is wiped once gRPC has its copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "etcd_rpc.h"

namespace vzplat::etcd::detail {

namespace {

constexpr off_t kPemMax = off_t{1} << 20;

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Reads the regular file path whole into *out: "" or why not. key: the
// file is checked as a private key's.
std::string read_pem(const std::string &path, bool key, std::string *out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno_text();
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0) why = errno_text();
  if (why.empty() && !S_ISREG(st.st_mode)) why = "not a regular file";
  if (why.empty() && st.st_size > kPemMax) why = "larger than 1 MiB";
  if (why.empty() && key) why = key_file_refusal(st.st_uid, st.st_gid, st.st_mode, getegid());
  if (why.empty()) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t n = 0;
    while (n < out->size()) {
      const ssize_t got = read(fd, out->data() + n, out->size() - n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) why = errno_text();
      if (got <= 0) break;
      n += static_cast<size_t>(got);
    }
    out->resize(n);
  }
  close(fd);
  return why;
}

}  // namespace

std::string key_file_refusal(uid_t uid, gid_t gid, mode_t mode, gid_t own_group) {
  const bool others = (mode & S_IROTH) != 0;
  const bool group = (mode & S_IRGRP) != 0 && !(uid == 0 && gid == own_group);
  if (!others && !group) return "";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return std::string(others ? "others" : "its group") + " may read it (mode " + text +
         "): chmod 0600 it (or 0640 with owner root and the daemon's group)";
}

std::string read_credentials(const Config &config, grpc::SslCredentialsOptions *out) {
  struct File {
    const char *what;
    const std::string &path;
    std::string *text;
    bool key;
  };
  const File files[] = {
      {"CA", config.ca, &out->pem_root_certs, false},
      {"certificate", config.cert, &out->pem_cert_chain, false},
      {"key", config.key, &out->pem_private_key, true},
  };
  for (const File &f : files) {
    if (f.path.empty()) continue;
    const std::string why = read_pem(f.path, f.key, f.text);
    if (!why.empty()) return std::string("etcd client ") + f.what + " file " + f.path + ": " + why;
  }
  return "";
}

}  // namespace vzplat::etcd::detail
