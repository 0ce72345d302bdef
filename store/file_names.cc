// file_names.cc: the names and paths of the certificate store's files.
//
// Every operation composes one name into a process-wide static buffer of its
// own and returns it; the next call of the same operation rewrites it. Each
// full path first calls its relative-name operation (rewriting that buffer),
// and the runtime forms also call get_cert_store_path_runtime (rewriting the
// runtime root). A "/" goes between directory and name only when the
// directory does not already end with one.
//
// Refusals: the result is the empty string, never a cut or altered name,
// when the text would not fit its buffer (255, 511 or 1023 characters), when
// a text argument is null, when a label or name holds a "/" (it would lead
// out of the store directory), when a directory is empty, and when the chain
// character of a CA chain number would be a terminator or a "/" (so the name
// would stop short or turn into a directory).
#include <cstddef>

#include "store/text_composer.h"
#include "vererarevoziz.h"

namespace {

constexpr const char kKeyExt[] = ".key";
constexpr const char kCertExt[] = ".crt";
constexpr const char kCertReqExt[] = ".csr";
constexpr const char kCrlExt[] = ".crl";
constexpr const char kPairSeparator[] = "_TRCKY_";
constexpr char kChainSeparator = '_';
constexpr char kChainBase = '0';
constexpr const char kCaAuthPrefix[] = "tmp_ca_";
constexpr const char kImportPrefix[] = "tmp_import_";

constexpr size_t kShortName = 256;
constexpr size_t kPairName = 512;
constexpr size_t kLongName = 1024;

char key_rel[kShortName];
char cert_rel[kPairName];
char cert_req_rel[kPairName];
char ca_cert_rel[kShortName];
char crl_rel[kShortName];
char ca_chain_rel[kLongName];
char key_path[kLongName];
char key_path_dir[kLongName];
char cert_path[kLongName];
char cert_path_dir[kLongName];
char cert_req_path[kLongName];
char ca_cert_path[kLongName];
char ca_cert_path_dir[kLongName];
char ca_chain_path[kLongName];
char ca_chain_path_dir[kLongName];
char crl_path[kLongName];
char crl_path_dir[kLongName];
char ca_auth_path[kLongName];
char import_path[kLongName];

template <size_t N>
const char *name_with_ext(char (&buf)[N], const char *name, const char *ext) {
  return vz::TextComposer(buf, N).add_file_part(name).add(ext).finish();
}

template <size_t N>
const char *pair_with_ext(char (&buf)[N], const char *first, const char *second, const char *ext) {
  return vz::TextComposer(buf, N)
      .add_file_part(first)
      .add(kPairSeparator)
      .add_file_part(second)
      .add(ext)
      .finish();
}

// The directory, a "/" when it lacks one, and a name that its own operation
// composed (empty when that operation refused its input).
template <size_t N>
const char *join(char (&buf)[N], const char *dir, const char *name) {
  return vz::TextComposer(buf, N).add_dir(dir).add_name(name).finish();
}

template <size_t N>
const char *prefixed_in_runtime(char (&buf)[N], const char *prefix, const char *trustpoint) {
  return vz::TextComposer(buf, N)
      .add_dir(get_cert_store_path_runtime())
      .add(prefix)
      .add_file_part(trustpoint)
      .finish();
}

// The chain character is "0" plus n, modulo 256; computed unsigned so no n
// overflows.
char chain_char(int n) {
  return static_cast<char>(
      static_cast<unsigned char>(static_cast<unsigned>(kChainBase) + static_cast<unsigned>(n)));
}

}  // namespace

extern "C" {

VZ_EXPORT const char *cert_en_get_rsa_pvt_key_rel_filename(const char *label) {
  return name_with_ext(key_rel, label, kKeyExt);
}

VZ_EXPORT const char *cert_en_get_cert_rel_filename(const char *name1, const char *name2) {
  return pair_with_ext(cert_rel, name1, name2, kCertExt);
}

VZ_EXPORT const char *cert_en_get_cert_req_rel_filename(const char *name1, const char *name2) {
  return pair_with_ext(cert_req_rel, name1, name2, kCertReqExt);
}

VZ_EXPORT const char *cert_en_get_ca_cert_rel_filename_for_trustpoint(const char *trustpoint) {
  return name_with_ext(ca_cert_rel, trustpoint, kCertExt);
}

VZ_EXPORT const char *cert_en_get_crl_rel_filename_for_trustpoint(const char *trustpoint) {
  return name_with_ext(crl_rel, trustpoint, kCrlExt);
}

VZ_EXPORT const char *cert_en_get_ca_cert_chain_rel_filename_for_trustpoint(const char *trustpoint,
                                                                            int n) {
  vz::TextComposer c(ca_chain_rel, sizeof ca_chain_rel);
  c.add_name(cert_en_get_ca_cert_rel_filename_for_trustpoint(trustpoint));
  if (n > 0) {
    const char ch = chain_char(n);
    if (ch == '\0' || ch == '/') c.fail();
    c.add_char(kChainSeparator).add_char(ch);
  }
  return c.finish();
}

VZ_EXPORT const char *cert_en_get_rsa_pvt_key_path(const char *label) {
  const char *name = cert_en_get_rsa_pvt_key_rel_filename(label);
  return join(key_path, get_cert_store_path_runtime(), name);
}

VZ_EXPORT const char *cert_en_get_rsa_pvt_key_path_wrt_dir(const char *label, const char *dir) {
  return join(key_path_dir, dir, cert_en_get_rsa_pvt_key_rel_filename(label));
}

VZ_EXPORT const char *cert_en_get_cert_path(const char *name1, const char *name2) {
  const char *name = cert_en_get_cert_rel_filename(name1, name2);
  return join(cert_path, get_cert_store_path_runtime(), name);
}

VZ_EXPORT const char *cert_en_get_cert_path_wrt_dir(const char *name1, const char *name2,
                                                    const char *dir) {
  return join(cert_path_dir, dir, cert_en_get_cert_rel_filename(name1, name2));
}

VZ_EXPORT const char *cert_en_get_cert_req_path(const char *name1, const char *name2) {
  const char *name = cert_en_get_cert_req_rel_filename(name1, name2);
  return join(cert_req_path, get_cert_store_path_runtime(), name);
}

VZ_EXPORT const char *cert_en_get_ca_cert_path_for_trustpoint(const char *trustpoint) {
  const char *name = cert_en_get_ca_cert_rel_filename_for_trustpoint(trustpoint);
  return join(ca_cert_path, get_cert_store_path_runtime(), name);
}

VZ_EXPORT const char *cert_en_get_ca_cert_path_for_trustpoint_wrt_dir(const char *trustpoint,
                                                                      const char *dir) {
  return join(ca_cert_path_dir, dir, cert_en_get_ca_cert_rel_filename_for_trustpoint(trustpoint));
}

VZ_EXPORT const char *cert_en_get_ca_cert_chain_path_for_trustpoint(const char *trustpoint, int n) {
  const char *name = cert_en_get_ca_cert_chain_rel_filename_for_trustpoint(trustpoint, n);
  return join(ca_chain_path, get_cert_store_path_runtime(), name);
}

VZ_EXPORT const char *cert_en_get_ca_cert_chain_path_for_trustpoint_wrt_dir(const char *trustpoint,
                                                                            int n,
                                                                            const char *dir) {
  return join(ca_chain_path_dir, dir,
              cert_en_get_ca_cert_chain_rel_filename_for_trustpoint(trustpoint, n));
}

VZ_EXPORT const char *cert_en_get_crl_path_for_trustpoint(const char *trustpoint) {
  const char *name = cert_en_get_crl_rel_filename_for_trustpoint(trustpoint);
  return join(crl_path, get_cert_store_path_runtime(), name);
}

VZ_EXPORT const char *cert_en_get_crl_path_for_trustpoint_wrt_dir(const char *trustpoint,
                                                                  const char *dir) {
  return join(crl_path_dir, dir, cert_en_get_crl_rel_filename_for_trustpoint(trustpoint));
}

VZ_EXPORT const char *cert_en_get_ca_auth_cert_path_for_trustpoint(const char *trustpoint) {
  return prefixed_in_runtime(ca_auth_path, kCaAuthPrefix, trustpoint);
}

VZ_EXPORT const char *cert_en_get_import_cert_path_for_trustpoint(const char *trustpoint) {
  return prefixed_in_runtime(import_path, kImportPrefix, trustpoint);
}

}  // extern "C"
