#pragma once
// Text for the operator on the standard streams: the usage and help output, the error
// report and the warnings of the start-up that come before the log output exists.
#include <cstdio>
#include <functional>
#include <string_view>

namespace kyr::host {

// Writes the whole text, NUL bytes included, with control characters escaped so that
// a value from a file or the environment cannot drive the terminal; line feeds stay.
void write_text(std::FILE* stream, std::string_view text);

// Receives one warning for the operator.
using WarningSink = std::function<void(std::string_view)>;

// Writes "Warning: " and the text as one line on standard error, line feeds escaped.
void print_warning(std::string_view text);

}  // namespace kyr::host
