/*
 * Decodes a Brotli stream with the library's streaming decoder. Input goes in as 4 KiB slices, and
 * output drains through a 4 KiB stack buffer until the decoder reports success.
 */
#include "platform/brotli.h"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>

namespace tovara {
namespace {

constexpr size_t kWorkBuffer = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

Result<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return Error("brotli: sem memória");

  std::string out;
  out.reserve(compressed.size());
  std::uint8_t buffer[kWorkBuffer];
  size_t in_left = 0;
  const std::uint8_t* in = nullptr;
  size_t offset = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    // New input is taken only when the slice is used up and the decoder asks for more; on
    // NEEDS_MORE_OUTPUT the same input is passed again.
    if (in_left == 0 && r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // The input ran out before success, so the stream was truncated, or it was empty on the
      // first pass.
      if (offset >= compressed.size()) return Error("brotli: fluxo incompleto");
      size_t n = std::min(kWorkBuffer, compressed.size() - offset);
      in = reinterpret_cast<const std::uint8_t*>(compressed.data()) + offset;
      in_left = n;
      offset += n;
    }
    std::uint8_t* next_out = buffer;
    size_t out_left = sizeof buffer;
    r = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
    if (r == BROTLI_DECODER_RESULT_ERROR) return Error("brotli: fluxo inválido");
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
  }
  // Success with bytes left in the slice, or with slices still unread, means trailing data, as
  // with a stream followed by "lixo".
  if (in_left != 0 || offset != compressed.size()) return Error("brotli: fluxo incompleto");
  return out;
}

}  // namespace tovara
