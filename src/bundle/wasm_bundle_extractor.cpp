#include "bundle/wasm_bundle_extractor.hpp"

#include <memory>

namespace kyr::bundle {

namespace {

boost::asio::awaitable<std::expected<core::runtime::wasm::WasmBundleContents, std::string>> extract(
    core::BlockingPool* pool, WasmExtractionOptions options, std::filesystem::path bundle) {
  auto extracted = co_await extract_wasm_bundle_async(*pool, std::move(bundle), options);
  if (!extracted) co_return std::unexpected(extracted.error().to_string());
  auto guard = std::make_shared<WasmBundleExtraction>(std::move(*extracted));
  core::runtime::wasm::WasmBundleContents out;
  out.directory = guard->temp_dir.path();
  out.wasm_path = guard->wasm_path;
  out.manifest = std::make_shared<const core::tarn::TarnManifest>(guard->manifest);
  out.runtime = guard->config;
  out.guard = std::move(guard);
  co_return out;
}

}  // namespace

core::runtime::wasm::WasmBundleExtractor make_wasm_bundle_extractor(core::BlockingPool& pool,
                                                                    WasmExtractionOptions options) {
  return [pool = &pool, options](std::filesystem::path bundle) { return extract(pool, options, std::move(bundle)); };
}

}  // namespace kyr::bundle
