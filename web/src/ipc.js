// The page's two ways out: `invoke` for the program's own commands and
// `callService` for the control service's account interface.

// The control service's base URL: the service the program itself talks to
// (TOVARA_WORKER when set, else the build's setting), which the window gives
// the page before the page's script runs.
export function serviceBase() {
  const base = globalThis.__TOVARA_SERVICE_BASE__;
  return typeof base === 'string' ? base : '';
}

// The text of a rejection, whatever shape it came in.
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function bridge() {
  const w = globalThis.window;
  return w && w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.tovara;
}

// Calls a command of the program. Resolves with its decoded reply; rejects
// with the command's error text (a string).
export async function invoke(command, args = {}) {
  const b = bridge();
  if (b) {
    let text;
    try {
      text = await b.postMessage({ cmd: command, args: args ?? {} });
    } catch (e) {
      throw errorText(e);
    }
    // The program answers with the reply's JSON text.
    try {
      return JSON.parse(text);
    } catch {
      throw 'resposta inválida do comando';
    }
  }
  return invokeTestHost(command, args ?? {});
}

// Outside the program's window (the page's tests in a browser) there is no
// bridge: the test hands the page the address and token of the command test
// host before the page's script runs. A page without either gets a refusal.
async function invokeTestHost(command, args) {
  const host = globalThis.__TOVARA_TEST_HOST__;
  if (!host || typeof host.url !== 'string') throw 'sem ponte com o programa';
  let reply;
  try {
    const r = await fetch(host.url + '/invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: 'Bearer ' + host.token },
      body: JSON.stringify({ cmd: command, args }),
    });
    reply = await r.json();
  } catch (e) {
    throw 'ponte de teste: ' + errorText(e);
  }
  if (reply && reply.ok === true) return reply.value ?? null;
  throw reply && typeof reply.error === 'string' ? reply.error : 'resposta inválida da ponte';
}

// No reply at all from the service's address: nothing listens there (an
// installed program whose control service was never installed or started),
// or what answers refuses the page. The text names the address and the two
// ways out.
export class ServiceUnreachable extends Error {
  constructor(base) {
    super(
      `nenhum serviço de controle responde em ${base} — instale e inicie o tovara-control ` +
        '(sudo systemctl enable --now tovara-control) ou abra o programa com TOVARA_WORKER ' +
        'apontando para o serviço da sua organização',
    );
    this.base = base;
  }
}

// One POST to the account interface. Resolves with the decoded reply body
// whatever the HTTP status (refusals are judged by their fields); rejects
// when no reply arrives (a ServiceUnreachable) or the body is not JSON.
export async function callService(path, body) {
  const base = serviceBase();
  if (base === '') throw 'serviço não configurado';
  let r;
  try {
    r = await fetch(base + path, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'omit',
    });
  } catch {
    throw new ServiceUnreachable(base);
  }
  return r.json();
}
