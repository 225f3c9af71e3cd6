#pragma once
// Where the tests find their fixtures and the built programs. Included into every test
// source by the build; the values live in one generated source.

namespace kyr::test {
const char* source_dir();
const char* binary_dir();
}  // namespace kyr::test

#define KYR_SOURCE_DIR (::kyr::test::source_dir())
#define KYR_BINARY_DIR (::kyr::test::binary_dir())
