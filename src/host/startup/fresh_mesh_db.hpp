#pragma once
// The empty node database this build's schema code makes, taken at build time.
#include <cstdint>
#include <span>

namespace kyr::host {

std::span<const std::uint8_t> fresh_mesh_db_image();

}  // namespace kyr::host
