// file_names_test.cc: the certificate store's file names and paths: the
// composed texts, the "/" rule, chain numbers, which buffers a call
// rewrites, and the empty result for input that does not fit or is null.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iterator>
#include <string>

#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace {

using FileNames = vz::test::StoreLayoutTest;

// One row of the naming table. The name is produced by a stored call rather than a stored pointer,
// because each operation returns its own reused buffer and an early result could be overwritten
// before it is compared.
struct NameCase {
  const char *what;
  std::function<const char *()> call;
  std::string expected;
};

TEST_F(FileNames, ComposeTheirTexts) {
  const NameCase cases[] = {
      {"key rel", [] { return cert_en_get_rsa_pvt_key_rel_filename("k1"); }, "k1.key"},
      {"cert rel", [] { return cert_en_get_cert_rel_filename("alpha", "beta"); },
       "alpha_TRCKY_beta.crt"},
      {"req rel", [] { return cert_en_get_cert_req_rel_filename("alpha", "beta"); },
       "alpha_TRCKY_beta.csr"},
      {"ca rel", [] { return cert_en_get_ca_cert_rel_filename_for_trustpoint("t1"); }, "t1.crt"},
      {"crl rel", [] { return cert_en_get_crl_rel_filename_for_trustpoint("t1"); }, "t1.crl"},
      {"key", [] { return cert_en_get_rsa_pvt_key_path("k1"); }, "/oxal/etc/certstore/k1.key"},
      {"key dir", [] { return cert_en_get_rsa_pvt_key_path_wrt_dir("k1", "/tmp"); }, "/tmp/k1.key"},
      {"cert", [] { return cert_en_get_cert_path("alpha", "beta"); },
       "/oxal/etc/certstore/alpha_TRCKY_beta.crt"},
      {"cert dir", [] { return cert_en_get_cert_path_wrt_dir("alpha", "beta", "/d"); },
       "/d/alpha_TRCKY_beta.crt"},
      {"req", [] { return cert_en_get_cert_req_path("alpha", "beta"); },
       "/oxal/etc/certstore/alpha_TRCKY_beta.csr"},
      {"ca", [] { return cert_en_get_ca_cert_path_for_trustpoint("t1"); },
       "/oxal/etc/certstore/t1.crt"},
      {"ca dir", [] { return cert_en_get_ca_cert_path_for_trustpoint_wrt_dir("t1", "/d/"); },
       "/d/t1.crt"},
      {"chain", [] { return cert_en_get_ca_cert_chain_path_for_trustpoint("t1", 2); },
       "/oxal/etc/certstore/t1.crt_2"},
      {"chain dir",
       [] { return cert_en_get_ca_cert_chain_path_for_trustpoint_wrt_dir("t1", 2, "/tmp"); },
       "/tmp/t1.crt_2"},
      {"crl", [] { return cert_en_get_crl_path_for_trustpoint("t1"); },
       "/oxal/etc/certstore/t1.crl"},
      {"crl dir", [] { return cert_en_get_crl_path_for_trustpoint_wrt_dir("t1", "/d"); },
       "/d/t1.crl"},
      {"ca auth", [] { return cert_en_get_ca_auth_cert_path_for_trustpoint("t1"); },
       "/oxal/etc/certstore/tmp_ca_t1"},
      {"import", [] { return cert_en_get_import_cert_path_for_trustpoint("t1"); },
       "/oxal/etc/certstore/tmp_import_t1"},
      {"root dir", [] { return cert_en_get_rsa_pvt_key_path_wrt_dir("k1", "/"); }, "/k1.key"},
  };
  for (const NameCase &c : cases) {
    // The expected side is a std::string, so this compares characters and not addresses. The
    // result is read at once, before another row's call can rewrite it.
    EXPECT_EQ(c.expected, c.call()) << c.what;
  }
}

TEST_F(FileNames, DirectoryGetsOneSlash) {
  // Copied into a string because the next call writes the same buffer. With two raw pointers the
  // comparison would test the buffer against itself and hold whatever the text was.
  const std::string plain = cert_en_get_ca_cert_chain_path_for_trustpoint_wrt_dir("t1", 2, "/tmp");
  EXPECT_EQ(plain, cert_en_get_ca_cert_chain_path_for_trustpoint_wrt_dir("t1", 2, "/tmp/"));
  EXPECT_EQ("/a//t1.crt", std::string(cert_en_get_ca_cert_path_for_trustpoint_wrt_dir(
                              "t1", "/a//")));  // only the last character is looked at
}

TEST_F(FileNames, ChainCharacterIsZeroPlusNModulo256) {
  // The suffix character is 48 + n, reduced modulo 256: 10 gives 58, a colon; 257 gives 305, which
  // wraps to 49, the digit 1; 209 gives 257, which wraps to 1. The row for -255 would also wrap to
  // 49, yet expects no suffix, so the sign of n must be tested before the arithmetic.
  const struct {
    int n;
    const char *name;
  } cases[] = {{0, "t1.crt"},        {-1, "t1.crt"},   {INT_MIN, "t1.crt"}, {1, "t1.crt_1"},
               {9, "t1.crt_9"},      {10, "t1.crt_:"}, {257, "t1.crt_1"},   {207, "t1.crt_\xff"},
               {209, "t1.crt_\x01"}, {-255, "t1.crt"}};
  for (const auto &c : cases) {
    EXPECT_STREQ(c.name, cert_en_get_ca_cert_chain_rel_filename_for_trustpoint("t1", c.n))
        << "n " << c.n;
  }
  // INT_MAX wraps without overflow: 48 + 0x7fffffff is 0x2f ("/") modulo 256.
  // A chain character that would end the name early or make it a directory
  // is refused.
  for (int n : {208, 255, INT_MAX}) {
    // 208 gives 256, which wraps to 0 and would end the string; 255 gives 303, which wraps to 47,
    // a slash. The full path must refuse the same numbers, not fall back to the name without a
    // suffix.
    EXPECT_STREQ("", cert_en_get_ca_cert_chain_rel_filename_for_trustpoint("t1", n)) << n;
    EXPECT_STREQ("", cert_en_get_ca_cert_chain_path_for_trustpoint("t1", n)) << n;
  }
}

TEST_F(FileNames, FullPathsRewriteTheirRelativeNameAndTheRuntimeRoot) {
  // Keeps the address of the relative name buffer, which holds x_TRCKY_y.crt at this point, so
  // that a later rewrite can be seen through it.
  const char *rel = cert_en_get_cert_rel_filename("x", "y");
  // Builds the runtime root while the VDC is still the old one. The check of the global below then
  // passes only if it was built again after the VDC changed.
  get_cert_store_path_runtime();
  plat_set_vdc(2);
  EXPECT_STREQ("/vdc_2/oxal/etc/certstore/alpha_TRCKY_beta.crt",
               cert_en_get_cert_path("alpha", "beta"));
  // The full path call composed its relative name in the buffer that rel points to, so a caller
  // who still needs an earlier name has to copy it first.
  EXPECT_STREQ("alpha_TRCKY_beta.crt", rel);
  EXPECT_STREQ("/vdc_2/oxal/etc/certstore/", tav_cert_store_path_runtime);

  const char *ca = cert_en_get_ca_cert_rel_filename_for_trustpoint("x");
  cert_en_get_ca_cert_chain_path_for_trustpoint_wrt_dir("t9", 3, "/d");
  // The chain path starts from the plain CA name, so this buffer ends up as t9.crt. The _3 suffix
  // goes into other storage and must not show here.
  EXPECT_STREQ("t9.crt", ca);
  // Both sides are char pointers, so this compares addresses: a second call with other labels
  // hands back the same buffer.
  EXPECT_EQ(rel, cert_en_get_cert_rel_filename("p", "q"));  // one buffer per operation
}

TEST_F(FileNames, RuntimeFormsFollowTheVdcAndRemoteFlag) {
  plat_set_vdc(2);
  set_remote_cert_lookup(1);
  // The two settings add up: the VDC goes in front of the store path and remote/ behind it. Both
  // are on at once, so an operation that ignores either of them fails its line below.
  const std::string root = "/vdc_2/oxal/etc/certstore/remote/";
  EXPECT_EQ(root + "k1.key", cert_en_get_rsa_pvt_key_path("k1"));
  EXPECT_EQ(root + "a_TRCKY_b.crt", cert_en_get_cert_path("a", "b"));
  EXPECT_EQ(root + "a_TRCKY_b.csr", cert_en_get_cert_req_path("a", "b"));
  EXPECT_EQ(root + "t1.crt", cert_en_get_ca_cert_path_for_trustpoint("t1"));
  EXPECT_EQ(root + "t1.crt_1", cert_en_get_ca_cert_chain_path_for_trustpoint("t1", 1));
  EXPECT_EQ(root + "t1.crl", cert_en_get_crl_path_for_trustpoint("t1"));
  EXPECT_EQ(root + "tmp_ca_t1", cert_en_get_ca_auth_cert_path_for_trustpoint("t1"));
  EXPECT_EQ(root + "tmp_import_t1", cert_en_get_import_cert_path_for_trustpoint("t1"));
}

TEST_F(FileNames, InputThatDoesNotFitGivesTheEmptyString) {
  // 255 characters is the longest single-label name accepted. One more letter in the label makes
  // 256, which is refused whole and not cut short; a cut name could lose its extension or match
  // another label's file.
  const std::string fits_short(251, 'a');  // 251 + ".key" = 255 characters
  const std::string too_short(252, 'a');
  EXPECT_EQ(fits_short + ".key", cert_en_get_rsa_pvt_key_rel_filename(fits_short.c_str()));
  EXPECT_STREQ("", cert_en_get_rsa_pvt_key_rel_filename(too_short.c_str()));
  // .crt and .crl are as long as .key, so the same 252-letter label is one character over the
  // limit here too.
  EXPECT_STREQ("", cert_en_get_ca_cert_rel_filename_for_trustpoint(too_short.c_str()));
  EXPECT_STREQ("", cert_en_get_crl_rel_filename_for_trustpoint(too_short.c_str()));
  // The full path of a refused name is refused, not the bare directory.
  EXPECT_STREQ("", cert_en_get_rsa_pvt_key_path(too_short.c_str()));
  // The directory is short and valid, so only the label can cause this refusal. The relative name
  // fails first, and the chain suffix and directory must not be joined to an empty name.
  EXPECT_STREQ("",
               cert_en_get_ca_cert_chain_path_for_trustpoint_wrt_dir(too_short.c_str(), 1, "/tmp"));

  // Names with two labels have a larger limit. The 7 is the length of _TRCKY_ and the 4 that of
  // the extension, which makes 511 the longest accepted name.
  const std::string half(250, 'b');  // 250 + 7 + 250 + 4 = 511 characters
  EXPECT_EQ(511u, std::string(cert_en_get_cert_rel_filename(half.c_str(), half.c_str())).size());
  const std::string more(251, 'b');
  // 250 + 7 + 251 + 4 is 512, one character too many. Each label is acceptable by itself; it is
  // the sum that counts.
  EXPECT_STREQ("", cert_en_get_cert_req_rel_filename(half.c_str(), more.c_str()));
  EXPECT_STREQ("", cert_en_get_cert_path(half.c_str(), more.c_str()));

  // The directory is 1 + 1015 + 1 = 1017 characters and already ends in a slash, so none is added.
  // The six of k1.key bring the path to 1023, the longest accepted; dir_long makes it 1024.
  const std::string dir_fits = "/" + std::string(1015, 'd') + "/";  // + "k1.key" = 1023
  const std::string dir_long = "/" + std::string(1016, 'd') + "/";
  EXPECT_EQ(1023u,
            std::string(cert_en_get_rsa_pvt_key_path_wrt_dir("k1", dir_fits.c_str())).size());
  EXPECT_STREQ("", cert_en_get_rsa_pvt_key_path_wrt_dir("k1", dir_long.c_str()));
  // Here the directory alone is longer than any accepted path, while the names t1.crl and
  // a_TRCKY_b.crt are short. The length check has to cover the directory before it is copied.
  const std::string huge(5000, 'd');
  EXPECT_STREQ("", cert_en_get_crl_path_for_trustpoint_wrt_dir("t1", huge.c_str()));
  EXPECT_STREQ("", cert_en_get_cert_path_wrt_dir("a", "b", huge.c_str()));
}

// A label or name with a "/" would lead out of the store directory: every
// operation refuses it, whichever argument holds it. "." and ".." always
// get a prefix or an extension, so they stay inside.
TEST_F(FileNames, NamesWithASlashGiveTheEmptyString) {
  // Each entry takes one label and fixes its other arguments to valid values, so an empty result
  // can only come from the label. The operations with two labels take it in the first place in
  // some entries and in the second in others.
  const std::function<const char *(const char *)> ops[] = {
      [](const char *l) { return cert_en_get_rsa_pvt_key_rel_filename(l); },
      [](const char *l) { return cert_en_get_rsa_pvt_key_path(l); },
      [](const char *l) { return cert_en_get_rsa_pvt_key_path_wrt_dir(l, "/d"); },
      [](const char *l) { return cert_en_get_cert_rel_filename(l, "b"); },
      [](const char *l) { return cert_en_get_cert_path("a", l); },
      [](const char *l) { return cert_en_get_cert_path_wrt_dir(l, "b", "/d"); },
      [](const char *l) { return cert_en_get_cert_req_rel_filename("a", l); },
      [](const char *l) { return cert_en_get_cert_req_path(l, "b"); },
      [](const char *l) { return cert_en_get_ca_cert_rel_filename_for_trustpoint(l); },
      [](const char *l) { return cert_en_get_ca_cert_path_for_trustpoint(l); },
      [](const char *l) { return cert_en_get_ca_cert_path_for_trustpoint_wrt_dir(l, "/d"); },
      [](const char *l) { return cert_en_get_ca_cert_chain_rel_filename_for_trustpoint(l, 1); },
      [](const char *l) { return cert_en_get_ca_cert_chain_path_for_trustpoint(l, 0); },
      [](const char *l) {
        return cert_en_get_ca_cert_chain_path_for_trustpoint_wrt_dir(l, 2, "/d");
      },
      [](const char *l) { return cert_en_get_crl_rel_filename_for_trustpoint(l); },
      [](const char *l) { return cert_en_get_crl_path_for_trustpoint(l); },
      [](const char *l) { return cert_en_get_crl_path_for_trustpoint_wrt_dir(l, "/d"); },
      [](const char *l) { return cert_en_get_ca_auth_cert_path_for_trustpoint(l); },
      [](const char *l) { return cert_en_get_import_cert_path_for_trustpoint(l); },
  };
  // The slash is tried in a climbing path, in the middle, alone and at the end, so a check that
  // looks at one position only would not pass.
  for (const char *label : {"../../../etc/ssl/certs/ca", "a/b", "/", "x/"}) {
    for (size_t i = 0; i < std::size(ops); ++i) {
      EXPECT_STREQ("", ops[i](label)) << label << ", operation " << i;
    }
  }
  // Dots alone are legal labels, so the result must not be empty. The searches then make sure that
  // no complete path component is a single or double dot.
  for (const char *label : {".", ".."}) {
    for (size_t i = 0; i < std::size(ops); ++i) {
      const std::string result = ops[i](label);
      EXPECT_NE("", result) << label << ", operation " << i;
      EXPECT_EQ(std::string::npos, result.find("/../")) << result;
      EXPECT_EQ(std::string::npos, result.find("/./")) << result;
    }
  }
  // The label's dot is followed by .crt, which gives the ordinary file name ..crt. The tmp_ca_
  // prefix does the same for two dots in the next line.
  EXPECT_STREQ("/oxal/etc/certstore/..crt", cert_en_get_ca_cert_path_for_trustpoint("."));
  EXPECT_STREQ("/oxal/etc/certstore/tmp_ca_..", cert_en_get_ca_auth_cert_path_for_trustpoint(".."));
}

TEST_F(FileNames, NullArgumentsAndEmptyDirectoryGiveTheEmptyString) {
  EXPECT_STREQ("", cert_en_get_rsa_pvt_key_rel_filename(nullptr));
  // Either label may be null: the second one here, the first one in the full path below.
  EXPECT_STREQ("", cert_en_get_cert_rel_filename("a", nullptr));
  EXPECT_STREQ("", cert_en_get_cert_path(nullptr, "b"));
  EXPECT_STREQ("", cert_en_get_ca_cert_chain_rel_filename_for_trustpoint(nullptr, 2));
  EXPECT_STREQ("", cert_en_get_import_cert_path_for_trustpoint(nullptr));
  EXPECT_STREQ("", cert_en_get_ca_auth_cert_path_for_trustpoint(nullptr));
  EXPECT_STREQ("", cert_en_get_rsa_pvt_key_path_wrt_dir("k1", nullptr));
  // An empty directory is refused like a null one. It does not mean the root or the current
  // directory; the root has to be passed as a slash, which gives /k1.key.
  EXPECT_STREQ("", cert_en_get_rsa_pvt_key_path_wrt_dir("k1", ""));
  EXPECT_STREQ("", cert_en_get_ca_cert_chain_path_for_trustpoint_wrt_dir("t1", 1, ""));
}

}  // namespace
