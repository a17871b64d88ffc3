// Decoding of the Brotli streams (RFC 7932) the program carries its page in.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace tovara {

// Decodes one complete Brotli stream. Works through 4 KiB buffers; the
// output starts sized to the input. Fails with "brotli: fluxo inválido" for
// damaged data, and with "brotli: fluxo incompleto" when the stream ends
// early or is followed by stray bytes.
Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace tovara
