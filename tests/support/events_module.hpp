#pragma once
// The process fixture in its events mode as a module directory (kyr.tarn, bin/), as an
// author lays it out: a host loads it as a development module or, packed, as a bundle.
// It answers {"text": order} requests on the service events.<letter> (see the fixture).
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/security/crypto_sha256.hpp"

namespace kyr::test {

// Writes the module `name` (events-<letter>) into `dir`; `extra_capabilities` are more
// lines of its [capabilities] table, `sandbox` the lines of its [sandbox] table (none
// when empty), `timeout_ms` its service's declared time-out, `tables` more tables of its
// manifest (a [placement], say).
inline void write_events_module(const std::filesystem::path& dir, const std::string& name,
                                const std::string& extra_capabilities = {}, const std::string& sandbox = {},
                                unsigned timeout_ms = 20000, const std::string& tables = {}) {
  namespace fs = std::filesystem;
  const std::string service = "events." + name.substr(name.rfind('-') + 1);
  fs::create_directories(dir / "bin");
  const auto source = fs::path(KYR_BINARY_DIR) / "fixtures/process/process_fixture";
  std::ifstream in(source, std::ios::binary);
  const std::string program_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(dir / "kyr.tarn") << fmt::format(
      "schema_version = \"3.0\"\n[module]\nname = \"{0}\"\nversion = \"1.0.0\"\ndescription = \"d\"\n"
      "author = \"a\"\nlicense = \"MIT\"\nruntime_targets = [\"process\"]\n[provides]\nservices = [\"{1}\"]\n"
      "[services.\"{1}\"]\ndescription = \"e\"\ninput = \"text\"\noutput = \"text\"\ntimeout_ms = {6}\n"
      // An event reaches a module subscriber as a message from its publisher, which must
      // be allowed to message it.
      "[requires]\nservices = [{{ service = \"events.a\", optional = true }}, "
      "{{ service = \"events.b\", optional = true }}, {{ service = \"events.c\", optional = true }}]\n"
      "[capabilities]\neventbus.publish = true\neventbus.subscribe = true\n{3}"
      "[artifacts.process]\npath = \"process_fixture\"\nsha256 = \"{2}\"\nsize_bytes = {4}\n{5}{7}",
      name, service, core::security::sha256_hex(program_bytes), extra_capabilities, program_bytes.size(),
      sandbox.empty() ? std::string() : "[sandbox]\n" + sandbox, timeout_ms, tables);
  const auto program = dir / "bin" / "process_fixture";
  fs::copy_file(source, program, fs::copy_options::overwrite_existing);
  // Readable and runnable by the unprivileged user a root host starts process modules as.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace kyr::test
