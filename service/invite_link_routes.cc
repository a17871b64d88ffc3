// Invitation links: an account creates a link with a number of uses and a
// validity; whoever opens it gives an e-mail address, which may then create
// an account (the page's e-mail step answers "invited" for it).
#include "crypto.h"
#include "router.h"

namespace tovara::service {

namespace {

constexpr std::int64_t kMaxLinkUses = 1000;
constexpr std::int64_t kMaxLinkDays = 3650;
// Links of one account that can still be used.
constexpr std::int64_t kMaxLiveLinks = 50;
constexpr const char* kErrLinkGone = "link de convite inválido, esgotado ou expirado";

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void write_page(httplib::Response& res, int status, const std::string& title, const std::string& body_html) {
  res.status = status;
  // The policy forbids scripts and every other load except inline styles, and lets forms post only
  // to this origin.
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_content(
      "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
          html_escape(title) +
          "</title><style>body{font-family:system-ui,sans-serif;max-width:28rem;margin:3rem auto;padding:0 1rem}"
          "input,button{font-size:1rem;padding:.5rem;width:100%;box-sizing:border-box;margin:.3rem 0}</style>"
          "</head><body><h1>" +
          html_escape(title) + "</h1>" + body_html + "</body></html>",
      "text/html; charset=utf-8");
}

// The link's row while it can still be used.
bool link_usable(Conn& conn, const std::string& token_hash, std::int64_t now) {
  // Live means uses below max_uses and either expires_at 0 (no expiry) or a time after now; one
  // matching row is enough, so step() alone gives the answer.
  auto st = conn.prepare(
      "SELECT 1 FROM invite_links WHERE token_hash = ?1 AND uses < max_uses AND (expires_at = 0 OR expires_at > ?2)");
  st.bind(token_hash, now);
  return st.step();
}

Reply create_link(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  Json body = body_object(req);
  std::int64_t days = int_field(body, "expires_days");
  std::int64_t uses = int_field(body, "max_uses");
  // A days value of 0 is accepted and stored as expires_at 0, which link_usable and the live-link
  // count read as never expiring.
  if (days < 0 || days > kMaxLinkDays) throw Refusal{400, "validade do link inválida"};
  if (uses < 1 || uses > kMaxLinkUses) throw Refusal{400, "número de usos inválido"};
  // Only the token's SHA-256 hex is stored; the plain token appears only in the URL returned
  // below.
  std::string token = random_token(24);
  std::int64_t now = ctx.now();
  Tx tx(conn);
  {
    // Counts this account's links that can still be used; with 50 such links the next request gets
    // 403, while used-up or expired links no longer count.
    auto st = conn.prepare(
        "SELECT count(*) FROM invite_links WHERE created_by = ?1 AND uses < max_uses AND "
        "(expires_at = 0 OR expires_at > ?2)");
    st.bind(me.account_id, now);
    if (st.step() && st.integer(0) >= kMaxLiveLinks) {
      throw Refusal{403, "links de convite demais desta conta (no máximo " + std::to_string(kMaxLiveLinks) +
                             " em uso); espere que alguns expirem ou se esgotem"};
    }
  }
  conn.prepare(
          "INSERT INTO invite_links (token_hash, created_by, max_uses, expires_at, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(sha256_hex(token), me.account_id, uses, days == 0 ? 0 : now + days * 86400, now)
      .run();
  tx.commit();
  return ok_reply({{"url", ctx.public_url + std::string(kInviteLinkPath) + token}});
}

// Admits an e-mail through a link; the reply text for the person.
std::string redeem(Context& ctx, const std::string& token, const std::string& typed_email) {
  std::string email = normalize_email(typed_email);
  std::int64_t now = ctx.now();
  std::string hash = sha256_hex(token);
  Conn conn = ctx.db.acquire();
  Tx tx(conn);
  // The link is checked again inside the write, so a link used up or expired since its page was
  // shown is refused with the same message as an unknown one.
  if (!link_usable(conn, hash, now)) throw Refusal{404, kErrLinkGone};
  {
    auto st = conn.prepare("SELECT 1 FROM accounts WHERE email = ?1 AND confirmed = 1");
    st.bind(email);
    // An address with a confirmed account returns before any insert, so the link's use count is
    // left unchanged.
    if (st.step()) return "Este e-mail já tem conta no Tovara: entre pelo app.";
  }
  // OR IGNORE makes a repeated address a no-op: changes() is 0 and no use is spent, so a 2-use
  // link given b twice still has one use left.
  conn.prepare("INSERT OR IGNORE INTO admissions (email, created_at) VALUES (?1, ?2)").bind(email, now).run();
  if (conn.changes() > 0) {
    conn.prepare("UPDATE invite_links SET uses = uses + 1 WHERE token_hash = ?1").bind(hash).run();
  }
  tx.commit();
  return "Acesso liberado para " + email + ". Baixe o Tovara e crie a conta com este e-mail.";
}

void link_page(Router& r, const httplib::Request& req, httplib::Response& res) {
  Context& ctx = r.context();
  // The token captured by the route pattern, at most 128 characters from A–Z, a–z, 0–9, '_' and
  // '-'.
  std::string token = req.matches[1];
  try {
    Conn conn = ctx.db.acquire();
    if (!link_usable(conn, sha256_hex(token), ctx.now())) {
      write_page(res, 404, "Convite do Tovara", "<p>" + html_escape(kErrLinkGone) + "</p>");
      return;
    }
  } catch (const DbError&) {
    write_page(res, 500, "Convite do Tovara", "<p>" + html_escape(kErrInternal) + "</p>");
    return;
  }
  write_page(res, 200, "Convite do Tovara",
             "<p>Informe o seu e-mail para liberar o acesso. Depois baixe o app e crie a conta com este e-mail.</p>"
             "<form method=\"post\"><input type=\"email\" name=\"email\" required autocomplete=\"email\" "
             "placeholder=\"voce@exemplo.com\"><button type=\"submit\">Liberar acesso</button></form>");
}

void link_submit(Router& r, const httplib::Request& req, httplib::Response& res) {
  std::string token = req.matches[1];
  // Prefix match, so a Content-Type that carries parameters after the form type still counts as a
  // form post.
  bool form = req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
  if (!form) {
    // JSON: {"email": "..."} answered with {"ok":true,"message":...}.
    r.respond(
        [&token](Context& ctx, const httplib::Request& rq) {
          Json body = body_object(rq);
          return ok_reply({{"message", redeem(ctx, token, string_field(body, "email"))}});
        },
        req, res);
    return;
  }
  try {
    std::string message = redeem(r.context(), token, req.get_param_value("email"));
    write_page(res, 200, "Convite do Tovara", "<p>" + html_escape(message) + "</p>");
  } catch (const Refusal& f) {
    write_page(res, f.status, "Convite do Tovara", "<p>" + html_escape(f.error) + "</p>");
  } catch (const std::exception&) {
    write_page(res, 500, "Convite do Tovara", "<p>" + html_escape(kErrInternal) + "</p>");
  }
}

}  // namespace

void add_invite_link_routes(Router& r) {
  r.post("/invites/link", create_link);
  // Paths under kInviteLinkPath whose token has other characters or more than 128 characters match
  // no route.
  const std::string pattern = std::string(kInviteLinkPath) + "([A-Za-z0-9_-]{1,128})";
  // The handlers capture the Router by reference, so it must outlive the server that calls them.
  r.server().Get(pattern, [&r](const httplib::Request& req, httplib::Response& res) { link_page(r, req, res); });
  r.server().Post(pattern, [&r](const httplib::Request& req, httplib::Response& res) { link_submit(r, req, res); });
}

}  // namespace tovara::service
