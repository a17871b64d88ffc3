// Saves a PNG of every screen of the real window: the program runs under
// WebKitWebDriver (in the display it is given, see scripts/with-display),
// each screen is reached by its own steps in the page, then the window's
// page is captured.
//   node scripts/screenshots.mjs [--out DIR] [--binary PATH] [--only NAME]
// The environment passes to the program (APPDATA, TOVARA_WORKER, ...).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

// The screens, in order. `steps` runs in the page (as an async WebDriver
// script: call done() when the screen is showing). The page's own views add
// their entries here.
const cardPanel = (id) => `
  await new Promise((r) => { const t = setInterval(() => {
    if (!document.getElementById('auth').classList.contains('hidden')) { clearInterval(t); r(); } }, 20); });
  for (const p of ['a-email-step', 'a-login', 'a-register', 'a-totp', 'a-codes', 'a-recover', 'a-forgot'])
    document.getElementById(p).classList.toggle('hidden', p !== '${id}');
  if ('${id}' === 'a-codes') document.getElementById('a-codes-list').textContent = 'K7QD-2MXP\\nR4TW-9BHA\\nC8NE-5YUL';
  if ('${id}' === 'a-totp') document.getElementById('a-secret').textContent = 'JBSWY3DPEHPK3PXP';
  done();`;

export const screens = [
  { name: 'inicio', steps: 'done()' },
  // The sign-in card's panels as the window draws them (the real two-factor
  // picture, which needs a control service, is among the Chromium pictures).
  ...['a-email-step', 'a-login', 'a-register', 'a-totp', 'a-codes', 'a-recover', 'a-forgot'].map((id) => ({
    name: 'window-card-' + id,
    steps: cardPanel(id),
  })),
];

const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = process.env.TOVARA_BUILD_DIR || path.join(root, 'build');
const binary = path.resolve(opt('--binary', path.join(build, 'src/lib/tovara')));
const out = path.resolve(opt('--out', path.join(build, 'screenshots')));
const only = opt('--only', null);

const freePort = () => new Promise((resolve, reject) => {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  srv.on('error', reject);
});

async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    try { if (await cond()) return; } catch { /* not yet */ }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise(r => setTimeout(r, 50));
  }
}

async function main() {
  if (!process.env.DISPLAY) throw new Error('no DISPLAY: run through scripts/with-display');
  fs.mkdirSync(out, { recursive: true });
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' });
  let session = null;
  const wd = async (method, p, body) => {
    const r = await fetch(`${base}/session${session ? '/' + session : ''}${p}`, {
      method, headers: { 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined });
    const j = await r.json();
    if (j.value && j.value.error) throw new Error(`${p}: ${j.value.error} ${j.value.message || ''}`);
    return j.value;
  };
  try {
    await waitFor(async () => (await fetch(`${base}/status`)).ok, 10000, 'WebKitWebDriver');
    const created = await wd('POST', '', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } } });
    session = created.sessionId;
    for (const screen of screens) {
      if (only && screen.name !== only) continue;
      await wd('POST', '/execute/async', {
        script: `const done = arguments[0]; (async () => { ${screen.steps} })();`, args: [] });
      // Two frames after the steps: what they changed has been painted.
      await wd('POST', '/execute/async', {
        script: 'const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d()));', args: [] });
      const png = Buffer.from(await wd('GET', '/screenshot'), 'base64');
      const file = path.join(out, `${screen.name}.png`);
      fs.writeFileSync(file, png);
      console.log(file);
    }
  } finally {
    if (session) await wd('DELETE', '').catch(() => {});
    driver.kill('SIGKILL');
    stopProgram();
  }
}

// The program the driver started: the one of this binary whose runtime
// folder is ours. It ends as on the desktop's log-out.
function stopProgram() {
  const marker = `XDG_RUNTIME_DIR=${process.env.XDG_RUNTIME_DIR || ''}`;
  for (const pid of fs.readdirSync('/proc').filter(n => /^\d+$/.test(n))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) !== binary) continue;
      if (!fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(marker)) continue;
      process.kill(Number(pid), 'SIGTERM');
    } catch { /* gone or not ours */ }
  }
}

main().catch(e => { console.error(`screenshots: ${e.message}`); process.exit(1); });
