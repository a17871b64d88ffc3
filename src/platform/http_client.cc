/*
 * Sends blocking HTTP GET and JSON POST requests through libcurl and turns libcurl failures into
 * Portuguese causes that name only the scheme, host and port. HttpClient holds a Pool, which keeps
 * the time-out, the CA settings read from the environment at creation and up to kMaxIdleHandles
 * idle easy handles under a mutex. Each request checks the URL and token, builds its header list,
 * takes a handle, runs the transfer with on_body and on_header filling a Transfer, then hands the
 * handle back. create runs the one-time global libcurl setup, so it must succeed before any
 * request.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>  // std::call_once
#include <vector>

#include "common/mutex.h"
#include "platform/log.h"

namespace tovara {

namespace {

// Handles given back beyond this count are cleaned up, so at most four stay open between requests.
constexpr size_t kMaxIdleHandles = 4;

// call_once runs curl_global_init a single time even when clients are created from several
// threads; its result is stored, so every later call reports the same failure again.
Status global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return Error(std::string("curl_global_init: ") + curl_easy_strerror(code));
  return ok_status();
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What a header value may hold: visible characters, blanks, tabs and bytes
// beyond ASCII; a line break would end the header (and start another one).
bool header_safe(std::string_view value) {
  // Tab and bytes 0x80 and above pass; NUL, CR, LF, the other bytes below 0x20 and DEL fail, so
  // "a\r\nX: 1" is refused.
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// Per-request state that both callbacks fill through the user pointer; it lives on request's stack
// for the one transfer.
struct Transfer {
  std::string body;
  long last_status = 0;
  bool headers_complete = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  // Returning the full count tells libcurl every byte was taken; any other count would end the
  // transfer with an error.
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // For "HTTP/1.1 200 OK" the space is at 8 and the three digits after it give 200. An interim
  // "HTTP/1.1 100 Continue" gives 100, so its blank line does not mark the headers complete; only
  // the blank line after a final status of 200 or more does.
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    t->last_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && t->last_status >= 200) {
    t->headers_complete = true;
  }
  return size * count;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Where a request went, as a person knows the service: its scheme, host and
// port, without the path (the whole text when it is not a URL).
std::string base_of(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t path = url.find_first_of("/?#", scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

// libcurl's failures as the person reads them; libcurl's own English
// description stays in the program's log.
std::string send_cause(CURLcode rc, const std::string& url) {
  const std::string base = base_of(url);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return "sem conexão com o serviço em " + base;
    case CURLE_COULDNT_RESOLVE_HOST:
      return "endereço do serviço não encontrado: " + base;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "endereço do proxy não encontrado";
    case CURLE_OPERATION_TIMEDOUT:
      return std::string(kHttpTimedOut) + " esperando o serviço em " + base;
    case CURLE_PEER_FAILED_VERIFICATION:
#if LIBCURL_VERSION_NUM < 0x073e00
    // Compiled in only for a libcurl older than the version checked, so the same certificate cause
    // covers that code there.
    case CURLE_SSL_CACERT:
#endif
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "certificado inválido do serviço em " + base;
    case CURLE_SSL_CONNECT_ERROR:
      return "falha na conexão segura com " + base;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "endereço do serviço inválido: " + base;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "a conexão com o serviço em " + base + " caiu";
    case CURLE_OUT_OF_MEMORY:
      return "sem memória para a requisição";
    // Any other code still names the service, never the path or token.
    default:
      return "falha de rede com " + base;
  }
}

Error send_error(const std::string&, std::string cause) { return Error(std::move(cause)); }

// The trust settings of the environment, read once per client.
std::string env_or_empty(const char* name) {
  // An unset variable and an empty one both give "", which the Pool treats as not set.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

struct HttpClient::Pool {
  std::chrono::milliseconds timeout;
  std::string ca_file;  // empty: libcurl's built-in bundle
  std::string ca_dir;
  Mutex mu;
  std::vector<CURL*> idle GUARDED_BY(mu);

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      MutexLock g(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // A reused handle keeps the options of its last request; the reset clears them so each
        // request sets its own from scratch, while libcurl keeps its open connections for reuse.
        curl_easy_reset(h);
        return h;
      }
    }
    // Made outside the lock so a slow init does not hold up other threads; a null result is
    // reported by request.
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    MutexLock g(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  Result<HttpResponse> request(const std::string& url, const std::string_view* post_body,
                               std::optional<std::string_view> bearer);
};

Result<HttpResponse> HttpClient::Pool::request(const std::string& url, const std::string_view* post_body,
                                               std::optional<std::string_view> bearer) {
  if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://"))
    return send_error(url, "URL sem esquema http:// ou https://");
  if (bearer && !header_safe(*bearer))
    return send_error(url, "token com caracteres de controle não pode ir no cabeçalho Authorization");

  // Owns the header list until request returns, which is after perform and after
  // CURLOPT_HTTPHEADER is unset.
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& h) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return false;
    // curl_slist_append returns the same head when the list is non-empty, so release comes first
    // to keep reset from freeing the list it keeps. On failure the old list stays owned and is
    // freed on return.
    headers.release();
    headers.reset(next);
    return true;
  };
  if (bearer && !add_header("Authorization: Bearer " + std::string(*bearer)))
    return send_error(url, "sem memória para os cabeçalhos");
  if (post_body) {
    // No "Expect: 100-continue" round trip before larger bodies.
    if (!add_header("Content-Type: application/json") || !add_header("Expect:"))
      return send_error(url, "sem memória para os cabeçalhos");
  }

  CURL* h = take();
  if (h == nullptr) return send_error(url, "curl_easy_init falhou");
  // Gives the handle back to the pool on every exit below, including the early error returns.
  struct Return {
    Pool* pool;
    CURL* h;
    ~Return() { pool->give_back(h); }
  } give_back_on_exit{this, h};

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters when requests run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 checks that the certificate names the host, on top of the chain check above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (post_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // An empty string_view's data() may be null, so an empty body passes a literal; the size below
    // makes libcurl send exactly the view's bytes without needing a terminator.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->empty() ? "" : post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  // The header list must not outlive its use by the handle in the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // errbuf lives on this stack frame, while the handle goes on to later requests.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  std::string cause;
  if (rc != CURLE_OK) {
    cause = send_cause(rc, url);
    // The URL is logged through base_of, so the path, query and token stay out of the log.
    log::debug(log::kLib, "requisição falhou",
               {{"url", base_of(url)}, {"curl", errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc)}});
  }

  HttpResponse response;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // CURLINFO_RESPONSE_CODE stays 0 when the transfer broke before libcurl recorded a response, so
  // the status line seen by on_header is used instead.
  response.status = code != 0 ? code : t.last_status;
  if (rc != CURLE_OK) {
    // Without a final header block nothing usable arrived and the call fails; once headers were
    // complete the reply comes back with its partial body and body_error.
    if (!t.headers_complete) return send_error(url, std::move(cause));
    response.body_error = Error(std::move(cause)).context("resposta interrompida");
  }
  response.body = std::move(t.body);
  return response;
}

Result<HttpClient> HttpClient::create(std::chrono::milliseconds total_timeout) {
  TRY(global_init());
  auto pool = std::make_unique<Pool>();
  pool->timeout = total_timeout;
  // CURL_CA_BUNDLE wins over SSL_CERT_FILE; SSL_CERT_DIR is read independently of both.
  pool->ca_file = env_or_empty("CURL_CA_BUNDLE");
  if (pool->ca_file.empty()) pool->ca_file = env_or_empty("SSL_CERT_FILE");
  pool->ca_dir = env_or_empty("SSL_CERT_DIR");
  // Make one handle now, so a libcurl that cannot work fails here.
  CURL* h = curl_easy_init();
  if (h == nullptr) return Error("curl_easy_init falhou");
  // This handle goes to the idle list and serves the first request.
  pool->give_back(h);
  return HttpClient(std::move(pool));
}

HttpClient::HttpClient(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::chrono::milliseconds HttpClient::timeout() const { return pool_->timeout; }

Result<HttpResponse> HttpClient::get(const std::string& url, std::optional<std::string_view> bearer) const {
  // A null body pointer selects GET in request.
  return pool_->request(url, nullptr, bearer);
}

Result<HttpResponse> HttpClient::post_json(const std::string& url, std::string_view json_body,
                                           std::optional<std::string_view> bearer) const {
  // The pointer refers to this call's parameter, which outlives the synchronous request.
  return pool_->request(url, &json_body, bearer);
}

}  // namespace tovara
