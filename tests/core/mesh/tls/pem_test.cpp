#include "core/mesh/tls/pem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyr::core::mesh::pem_test {

struct Expected {
  std::string label;
  std::string der;
};

TEST(Pem, SectionsAreReadOrRefused) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Expected> sections;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one section", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", {{"CERTIFICATE", "hello"}}, ""},
      {"CR LF and blanks in the body", "-----BEGIN X-----\r\naGVs bG8=\r\n-----END X-----\r\n", {{"X", "hello"}}, ""},
      {"no final line feed", "-----BEGIN X-----\naGVsbG8=\n-----END X-----", {{"X", "hello"}}, ""},
      {"text around and between sections",
       "subject=me\n-----BEGIN A-----\nYQ==\n-----END A-----\nnoise\n-----BEGIN B-----\nYg==\n-----END B-----\ntail",
       {{"A", "a"}, {"B", "b"}},
       ""},
      {"body over several lines", "-----BEGIN X-----\naGVs\nbG8=\n-----END X-----\n", {{"X", "hello"}}, ""},
      {"no sections", "just text\n", {}, ""},
      {"begin without end", "-----BEGIN A-----\nYQ==\n-----END A-----\n-----BEGIN B-----\nYg==\n", {},
       "section B has no end line"},
      {"begin inside a section", "-----BEGIN A-----\nYQ==\n-----BEGIN B-----\nYg==\n-----END B-----\n", {},
       "section A has no end line"},
      {"end of another label", "-----BEGIN A-----\nYQ==\n-----END B-----\n", {}, "section A ends with the end line of B"},
      {"bad Base64", "-----BEGIN A-----\nY!==\n-----END A-----\n", {}, "section A is not valid Base64"},
      {"missing padding", "-----BEGIN A-----\nYQ\n-----END A-----\n", {}, "section A is not valid Base64"},
      {"encrypted key headers", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nYQ==\n-----END RSA PRIVATE KEY-----\n",
       {}, "section RSA PRIVATE KEY is not valid Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_pem_sections(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), c.sections.size());
    for (std::size_t i = 0; i < c.sections.size(); ++i) {
      EXPECT_EQ((*read)[i].label, c.sections[i].label);
      EXPECT_EQ(std::string((*read)[i].der.begin(), (*read)[i].der.end()), c.sections[i].der);
    }
  }
}

TEST(Pem, WrittenSectionsReadBack) {
  std::vector<std::uint8_t> der(200);
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = write_pem("CERTIFICATE", der);
  for (std::size_t start = 0; (start = text.find('\n', start)) != std::string::npos; ++start) {
    const auto next = text.find('\n', start + 1);
    if (next != std::string::npos) {
      EXPECT_LE(next - start - 1, 64u);
    }
  }
  auto read = read_pem_sections(text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().der, der);
}

TEST(Pem, CertificateSectionsMustBeWholeCertificates) {
  EXPECT_EQ(read_certificates("-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n").error(),
            "certificate 1 is not valid DER");
  // Sections of other kinds are not looked at.
  auto none = read_certificates("-----BEGIN OTHER-----\naGVsbG8=\n-----END OTHER-----\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(read_private_key("-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n"), nullptr);
}

}  // namespace kyr::core::mesh::pem_test
