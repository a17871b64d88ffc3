// Writes the program's mark as the PNG files an installed program ships:
//   tovara-icon-files OUT_DIR NAME SIZE...
// makes OUT_DIR/<SIZE>x<SIZE>/apps/NAME.png for every size (the hicolor
// theme's layout). Run by the build; the program itself never reads them.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/window/app_icons.h"

namespace {

// Appends v as four bytes, most significant first, which is PNG's byte order; 256 gives 00 00 01
// 00.
void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts the data alone, but the CRC-32 covers the type and the data together, which is
// why body joins them before crc32 reads it.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An 8-bit RGBA PNG of the pixels, each row with filter type 0.
bool png_of(const std::vector<std::uint8_t>& rgba, int size, std::string& out) {
  // Each row is one zero filter byte followed by size*4 pixel bytes; a 16-pixel image gives 16
  // rows of 65 bytes, 1040 in all. rgba must hold at least size*size*4 bytes.
  std::string raw;
  raw.reserve(static_cast<size_t>(size) * (size * 4 + 1));
  for (int y = 0; y < size; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&rgba[static_cast<size_t>(y) * size * 4]), static_cast<size_t>(size) * 4);
  }
  // compressBound is the largest size compress2 can produce. compress2 then overwrites packed_size
  // with the real length, and resize trims to that.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    return false;
  packed.resize(packed_size);

  std::string header;
  put_u32(header, static_cast<std::uint32_t>(size));
  put_u32(header, static_cast<std::uint32_t>(size));
  header += '\x08';  // bit depth
  header += '\x06';  // colour type: RGBA
  // Compression, filter and interlace methods are all zero: deflate, the adaptive filter set and
  // no interlacing.
  header += std::string(3, '\0');
  out = "\x89PNG\r\n\x1a\n";
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // There must be at least one size after the folder and the name. Usage errors and bad sizes
  // return 2; failures to compress or write return 1.
  if (argc < 4) {
    std::fprintf(stderr, "uso: tovara-icon-files PASTA NOME TAMANHO...\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::string name = argv[2];
  for (int i = 3; i < argc; ++i) {
    // atoi gives 0 for text that is not a number, so "abc" fails the range check like a size that
    // is too small. "32px" reads as 32 and passes.
    int size = std::atoi(argv[i]);
    if (size < 16 || size > 1024) {
      std::fprintf(stderr, "tovara-icon-files: tamanho inválido: %s\n", argv[i]);
      return 2;
    }
    std::string png;
    if (!png_of(tovara::draw_app_mark(size), size, png)) {
      std::fprintf(stderr, "tovara-icon-files: falha ao comprimir %dx%d\n", size, size);
      return 1;
    }
    std::filesystem::path folder = dir / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::filesystem::create_directories(folder);
    std::filesystem::path file = folder / (name + ".png");
    // The image is written to NAME.png.tmp and then renamed, so an existing icon is replaced only
    // once the whole file has been written. If the write fails, the .tmp file is left behind.
    std::filesystem::path tmp = file;
    tmp += ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(png.data(), static_cast<std::streamsize>(png.size()));
      if (!f) {
        std::fprintf(stderr, "tovara-icon-files: falha ao gravar %s\n", tmp.c_str());
        return 1;
      }
    }
    std::filesystem::rename(tmp, file);
  }
  return 0;
}
