#pragma once
// The extractor the WebAssembly provider unpacks bundles with: every bundle goes
// through the host's signature setting and trust store.
#include "bundle/wasm_extraction.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"

namespace kyr::bundle {

// `options.trust_store` must outlive the extractor.
core::runtime::wasm::WasmBundleExtractor make_wasm_bundle_extractor(core::BlockingPool& pool,
                                                                    WasmExtractionOptions options);

}  // namespace kyr::bundle
