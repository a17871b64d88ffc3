/*
 * Round-trips data through the real Brotli encoder into brotli_decompress. It also checks the
 * error text for truncated, empty, padded and non-Brotli input.
 */
#include "platform/brotli.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tovara {
namespace {

std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // A zero size bound still gets a 64-byte buffer, and BrotliEncoderCompress then shrinks out_size
  // to the bytes it wrote.
  std::string out(size == 0 ? 64 : size, '\0');
  size_t out_size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(out_size);
  return out;
}

std::string noise(size_t n) {
  // The seed is fixed, so every run compresses the same incompressible bytes.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Brotli, RoundTripsAcrossTheWorkBufferSize) {
  // Sizes around one 4 KiB buffer, a file that grows many times its
  // compressed size, and bytes that do not compress at all.
  const std::string cases[] = {
      "", "<!DOCTYPE html>", std::string(4096, 'a'), std::string(4097, 'b'), std::string(1 << 20, 'x'), noise(50000)};
  for (const std::string& data : cases) {
    auto got = brotli_decompress(compress(data));
    ASSERT_TRUE(got.ok()) << data.size() << ": " << got.error().text();
    EXPECT_EQ(*got, data) << data.size();
  }
}

TEST(Brotli, DamagedTruncatedOrPaddedStreamsAreErrors) {
  std::string good = compress(noise(10000));
  std::string damaged = good;
  // Flipping a middle byte and the first byte damages the stream.
  damaged[damaged.size() / 2] ^= 0x55;
  damaged[0] ^= 0xff;
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {good.substr(0, good.size() - 5), "brotli: fluxo incompleto"},
      {"", "brotli: fluxo incompleto"},
      {good + "lixo", "brotli: fluxo incompleto"},
      {"not brotli at all, just text", "brotli: fluxo inválido"},
  };
  // Cutting five bytes, an empty input and four stray bytes all report "fluxo incompleto", while
  // plain text is rejected as invalid.
  for (const Case& c : cases) {
    auto got = brotli_decompress(c.input);
    ASSERT_FALSE(got.ok()) << c.input.size();
    EXPECT_EQ(got.error().text(), c.error) << c.input.size();
  }
  // The test does not pin down which message damage yields, only that decoding fails.
  EXPECT_FALSE(brotli_decompress(damaged).ok());
}

}  // namespace
}  // namespace tovara
