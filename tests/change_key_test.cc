// The key a notification carries (tools/vzsnmp/change_key.h): printable
// UTF-8 goes out as text; a label that is not UTF-8 (the record's
// "label_hex") or that holds a control character goes out as its bytes,
// the text then empty, so no key reads as another (a label of hex digits)
// and none breaks a receiver's line.
#include "tools/vzsnmp/change_key.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using vzsnmp::change_key;
using vzsnmp::ChangeKey;

TEST(ChangeKey, PrintableKeysAreTextAndAllOthersAreBytes) {
  struct Case {
    const char *what;
    const char *key;  // the record's "key" object
    ChangeKey want;
  };
  const Case cases[] = {
      {"a label", R"({"label":"corp-ca","index":2})", {"corp-ca", ""}},
      {"a label of hex digits", R"({"label":"c0ffee"})", {"c0ffee", ""}},
      {"a label that is not UTF-8", R"({"label_hex":"c0ffee"})", {"", "\xc0\xff\xee"}},
      {"a label_hex that is UTF-8 after all", R"({"label_hex":"6c6162"})", {"lab", ""}},
      {"a newline", R"({"label":"a\nforged line"})", {"", "a\nforged line"}},
      {"a tab", R"({"name":"a\tb"})", {"", "a\tb"}},
      {"DEL", R"({"name":"a\u007f"})", {"", "a\x7f"}},
      {"a C1 control",
       R"({"issuer":"a\u0085b"})",
       {"",
        "a\xc2\x85"
        "b"}},
      {"accented text", R"({"issuer":"CN=Zoë"})", {"CN=Zo\xc3\xab", ""}},
      {"an identifier", R"({"id":42})", {"42", ""}},
      {"an item", R"({"item":0})", {"0", ""}},
      {"no key", R"({})", {"", ""}},
      {"not an object", R"([1])", {"", ""}},
      {"bad hex", R"({"label_hex":"zz"})", {"", ""}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(change_key(nlohmann::json::parse(c.key)), c.want) << c.what;
  }
}

TEST(ChangeKey, ALongKeyIsCutToTheObjectsSizeOnACharactersBoundary) {
  std::string label(254, 'a');
  label += "\xc3\xab\xc3\xab";  // a two-byte character across byte 255
  const ChangeKey text = change_key({{"label", label}});
  EXPECT_EQ(text.text, std::string(254, 'a'));
  const ChangeKey bytes = change_key({{"label", std::string(300, '\n')}});
  EXPECT_EQ(bytes.bytes, std::string(vzsnmp::kMaxKeyBytes, '\n'));
}

}  // namespace
