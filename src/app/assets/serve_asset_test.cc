/*
 * Tests how the page's own origin is served: first from a small table of brotli streams built in
 * memory, then from the table the program embeds. Fixture compresses each file and builds an
 * AssetTable over them, with some streams that are not brotli at all, so that damaged entries can
 * be checked to behave as absent. Each case passes a URL or bytes through serve_asset or one of
 * its helpers and checks status, type, body and headers. The last test compares every embedded
 * entry with the web build's file under TOVARA_DIST_DIR.
 */
#include "app/assets/serve_asset.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/brotli.h"

namespace tovara {
namespace {

// The control service the page talks to.
constexpr std::string_view kBase = "http://127.0.0.1:8787";

// Packs `data` with the library encoder at default quality and window. out_size goes in as the
// buffer's capacity and comes back as the bytes written, so the resize cuts the string down to the
// real stream.
std::string compress(const std::string& data) {
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(out_size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(out_size);
  return out;
}

// The leading newline and spaces check that sniffing looks past whitespace. Every request that
// falls back to index.html is answered with these bytes.
const std::string kDoc = "\n  <!doctype html><html><body>doc</body></html>";
const std::string kScript = "export const x = 1;\n";
const std::string kStyle = "body { color: red }\n";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
const std::string kHelp = "<html><p>ajuda \xff</p></html>";  // one invalid byte

// A small table with every kind the rules tell apart.
struct Fixture {
  // Kept beside the table so that the strings its entries are built from outlive the constructor.
  std::vector<std::string> keys, packed;
  std::vector<AssetEntry> entries;
  AssetTable table;
  explicit Fixture(bool damaged_doc = false) {
    const std::pair<std::string, std::string> files[] = {{"/index.html", kDoc},
                                                         {"/assets/index-B8P02Hyx.js", kScript},
                                                         {"/assets/index-cuOqSWW5.css", kStyle},
                                                         {"/img/logo.png", kPng},
                                                         {"/img/logo.svg", kSvg},
                                                         {"/help/index.html", kHelp},
                                                         {"/notes.txt", "só texto"},
                                                         {"/broken.js", "x"}};
    for (const auto& [key, data] : files) {
      keys.push_back(key);
      // "/broken.js" always gets a stream that is not brotli. With damaged_doc the root index.html
      // gets one too, so the last candidate of every lookup fails.
      bool damaged = key == "/broken.js" || (damaged_doc && key == "/index.html");
      packed.push_back(damaged ? "damaged stream" : compress(data));
    }
    for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], packed[i]});
    table = AssetTable{entries, {}};
  }
};

// Each URL must answer 200 with exactly three headers, in this order. "/ASSETS/..." misses its own
// candidates because keys keep their case, so "index.html" answers and is typed by sniffing.
// "/help" misses "help" and "help.html" and then finds "help/index.html".
TEST(ServeAsset, RequestsAndTheirAnswers) {
  Fixture f;
  // kHelp's lone invalid byte comes back as EF BF BD (U+FFFD), so the body served is not the
  // byte-for-byte stored text.
  const std::string kHelpRepaired = "<html><p>ajuda \xEF\xBF\xBD</p></html>";
  struct Case {
    std::string url;
    std::string type;
    std::string body;
  } cases[] = {
      {"tovara://localhost/", "text/html", kDoc},
      {"tovara://localhost", "text/html", kDoc},
      {"tovara://localhost/index.html", "text/html", kDoc},
      {"tovara://localhost/index", "text/html", kDoc},  // the ".html" candidate
      {"tovara://localhost/assets/index-B8P02Hyx.js", "text/javascript", kScript},
      {"tovara://localhost/assets/index-B8P02Hyx.js?v=2#top", "text/javascript", kScript},
      {"tovara://localhost/assets/index-B8P02Hyx.js/", "text/javascript", kScript},
      {"tovara://localhost/assets%2Findex-cuOqSWW5.css", "text/css", kStyle},
      {"tovara://localhost/assets\\index-cuOqSWW5.css", "text/css", kStyle},
      {"tovara://localhost//assets/./index-cuOqSWW5.css", "text/css", kStyle},
      {"tovara://localhost/%61ssets/index-cuOqSWW5.css", "text/css", kStyle},
      {"tovara://localhost/ASSETS/index-cuOqSWW5.css", "text/html", kDoc},  // keys keep their case
      {"tovara://localhost/assets/", "text/html", kDoc},                    // the last candidate
      {"tovara://localhost/help", "text/html", kHelpRepaired},              // "/index.html" candidate
      {"tovara://localhost/favicon.ico", "text/html", kDoc},                // sniffing beats ".ico"
      {"tovara://localhost/img/logo.png", "image/png", kPng},
      {"tovara://localhost/img/logo.svg", "image/svg+xml", kSvg},  // ".svg" by extension
      {"tovara://localhost/notes.txt", "text/plain", "só texto"},
      {"tovara://localhost/broken.js", "text/html", kDoc},  // damaged counts as absent
      {"tovara://localhost/../../etc/passwd", "text/html", kDoc},
      {"tovara://localhost/assets/../index.html", "text/html", kDoc},
      {"tovara://localhost/%2e%2e/%2e%2e/etc/passwd", "text/html", kDoc},
      {"/assets/index-B8P02Hyx.js", "text/javascript", kScript},
  };
  for (const Case& c : cases) {
    AssetResponse r = serve_asset(f.table, c.url, kBase);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.content_type, c.type) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(r.headers, (H{{"Content-Type", c.type},
                            {"Access-Control-Allow-Origin", "tovara://localhost"},
                            {"Content-Security-Policy", content_security_policy(kBase)}}))
        << c.url;
  }
}

TEST(ServeAsset, ThePolicyAdmitsThePagesOwnFilesDataPicturesAndTheServiceOnly) {
  EXPECT_EQ(content_security_policy("https://tovara.exemplo.com/api/"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
            "connect-src 'self' https://tovara.exemplo.com; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  // A base keeps only its scheme, host and port, lower-cased, and loses any path, query or
  // fragment. A base with ";", ",", "@", a quote, or no host gives "", so nothing of it enters the
  // policy text, where ";" would begin a new directive.
  struct Case {
    const char* base;
    const char* origin;  // "" : no service admitted
  } cases[] = {
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
      {"HTTPS://Tovara.Exemplo.com?x#y", "https://tovara.exemplo.com"},
      {"http://[::1]:8787/base", "http://[::1]:8787"},
      {"", ""},
      {"ftp://exemplo.com", ""},
      {"http://", ""},
      {"http://a.exemplo; script-src *", ""},
      {"http://a.exemplo,b.exemplo", ""},
      {"http://user@a.exemplo", ""},
      {"http://a.exemplo'", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_origin(c.base), c.origin) << c.base;
    std::string csp = content_security_policy(c.base);
    std::string connect = csp.substr(csp.find("connect-src "));
    connect = connect.substr(0, connect.find(';'));
    // When the origin is "", the directive must be exactly "connect-src 'self'", with no trailing
    // space.
    EXPECT_EQ(connect, std::string("connect-src 'self'") + (*c.origin ? std::string(" ") + c.origin : "")) << c.base;
  }
}

// With the root index.html damaged, a path with none of its own candidates present has nothing to
// fall back on. It gets 500, and the body names the path as request_path makes it:
// "/nada/aqui/?q=1" loses its query and its trailing and leading "/" to become "nada/aqui".
TEST(ServeAsset, NoCandidatePresentIs500WithThePath) {
  Fixture f(/*damaged_doc=*/true);
  struct Case {
    std::string url, body;
  } cases[] = {
      {"tovara://localhost/", "asset not found: index.html"},
      {"tovara://localhost/nada/aqui/?q=1", "asset not found: nada/aqui"},
      {"tovara://localhost/caf%C3%A9%FF", "asset not found: café\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    AssetResponse r = serve_asset(f.table, c.url, kBase);
    EXPECT_EQ(r.status, 500) << c.url;
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, c.body);
    // Index 1 is the origin header, which error answers carry too.
    EXPECT_EQ(r.headers.at(1).second, "tovara://localhost");
  }
  // Present files still answer.
  EXPECT_EQ(serve_asset(f.table, "tovara://localhost/notes.txt", kBase).status, 200);
}

// Sniffing wins unless it finds nothing or "text/plain". "<html" with nothing after it, and
// "<htmlx>", are not tags, so the extension decides. An unknown extension, or none, falls back to
// text/html.
TEST(ServeAsset, ContentTypesBySniffingAndExtension) {
  struct Case {
    std::string bytes, path, type;
  } cases[] = {
      {"<!DOCTYPE HTML>", "a.js", "text/html"},
      {"  \n<TITLE>x", "a.css", "text/html"},
      {"<!-- c -->", "x.bin", "text/html"},
      {"<html", "a.txt", "text/plain"},  // nothing follows the tag
      {"<htmlx>", "a.css", "text/css"},
      {"<a href=x>", "a.json", "text/html"},
      {"body{}", "a.less", "text/css"},
      {"{}", "a.json", "application/json"},
      {"{}", "a.jsonld", "application/ld+json"},
      {"x", "a.mjs", "text/javascript"},
      {"x", "a.csv", "text/csv"},
      {"x", "a.rtf", "application/rtf"},
      {"x", "a.mp4", "video/mp4"},
      {"x", "a.ico", "image/vnd.microsoft.icon"},
      {"x", "a.unknown", "text/html"},
      {"x", "no-extension", "text/html"},
      {"<html>", "icon.svg", "image/svg+xml"},
      {"GIF89a...", "a.css", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "a.js", "image/jpeg"},
      {"wOF2....", "f.css", "font/woff2"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.bytes, c.path), c.type) << c.bytes << " " << c.path;
  // An explicit fallback takes the place of text/html for an extension not in the table.
  EXPECT_EQ(mime_from_extension("a.zzz", "text/plain"), "text/plain");
}

// `rel` is appended to TOVARA_DIST_DIR as it stands, so it needs its leading "/". A file that
// cannot be opened reads as "".
std::string read_dist(const std::string& rel) {
  std::ifstream in(std::string(TOVARA_DIST_DIR) + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every embedded entry must decompress to the exact bytes of its build file, and the root URL must
// serve the build's index.html unchanged.
TEST(ServeAsset, TheProgramCarriesTheWebBuildCompressed) {
  const AssetTable& t = embedded_assets();
  ASSERT_FALSE(t.entries.empty());
  for (const AssetEntry& e : t.entries) {
    std::string original = read_dist(std::string(e.key));
    auto got = brotli_decompress(e.brotli);
    ASSERT_TRUE(got.ok()) << e.key;
    EXPECT_EQ(*got, original) << e.key;
  }
  AssetResponse doc = serve_asset(t, "tovara://localhost/", kBase);
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.content_type, "text/html");
  EXPECT_EQ(doc.body, read_dist("/index.html"));
  // Each hash is "'sha256-" (8 characters), 44 base64 characters for 32 bytes, and a closing
  // quote: 8 + 44 + 1 = 53.
  for (const std::string_view h : t.script_hashes) {
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_EQ(h.substr(0, 8), "'sha256-");
  }
}

}  // namespace
}  // namespace tovara
