// Build-time packer: turns the web build's output folder into the asset
// table of the program, a C++ source file with each file as one Brotli
// stream (quality 11) and the SHA-256 source expression of each script.
//
//   tovara-pack-assets OUT.cc DIST_DIR
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(std::max<size_t>(size, 64), '\0');
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[128];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tovara-pack-assets OUT.cc DIST_DIR\n";
    return 2;
  }
  try {
    fs::path out_path = argv[1], dist = argv[2];
    if (!fs::is_directory(dist)) throw std::runtime_error("no web build output at " + dist.string());
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) throw std::runtime_error("the web build output is empty: " + dist.string());

    std::ostringstream src;
    src << "// Generated from the web build's output by tovara-pack-assets. Do not edit.\n"
        << "#include \"app/assets/asset_table.h\"\n\nnamespace tovara {\nnamespace {\n\n";
    std::vector<std::string> keys, hashes;
    for (size_t i = 0; i < files.size(); ++i) {
      std::string data = read_all(files[i]);
      std::string packed = compress(data);
      keys.push_back("/" + fs::relative(files[i], dist).generic_string());
      if (files[i].extension() == ".js" || files[i].extension() == ".mjs") hashes.push_back(sha256_source(data));
      src << "// " << keys.back() << ": " << data.size() << " bytes, " << packed.size() << " packed\n";
      src << "const unsigned char kFile" << i << "[] = {";
      for (size_t j = 0; j < packed.size(); ++j) {
        if (j % 20 == 0) src << "\n ";
        src << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
      }
      src << "\n};\n\n";
    }
    src << "const AssetEntry kEntries[] = {\n";
    for (size_t i = 0; i < files.size(); ++i)
      src << "    {" << cpp_string(keys[i]) << ", std::string_view(reinterpret_cast<const char*>(kFile" << i
          << "), sizeof kFile" << i << ")},\n";
    src << "};\n\nconst std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : hashes) src << "    " << cpp_string(h) << ",\n";
    if (hashes.empty()) src << "    \"\",\n";
    src << "};\n\n}  // namespace\n\n"
        << "const AssetTable& embedded_assets() {\n"
        << "  static const AssetTable table{kEntries, std::span<const std::string_view>(kScriptHashes, "
        << hashes.size() << ")};\n  return table;\n}\n\n}  // namespace tovara\n";

    fs::path tmp = out_path;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary);
      out << src.str();
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_path);
  } catch (const std::exception& e) {
    std::cerr << "tovara-pack-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
