// Saves a PNG of every screen of the real window: the program runs under
// WebKitWebDriver (in the display it is given, see scripts/with-display)
// against a control service of its own, and each screen is reached by the
// steps a person would take in the window: the sign-in card's panels, the
// sign-up with a real second factor, then the signed-in views with a NAS
// connection, spaces, another account's invitations and a second device.
//   node scripts/screenshots.mjs [--out DIR] [--binary PATH] [--only NAME]
// The environment passes to the program (APPDATA, XDG_RUNTIME_DIR, ...);
// TOVARA_WORKER is set here, to the service started for the pictures.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { pairOutside, registerAccount, signupCode, startControl } from '../web/tests/support/control.mjs';
import { PANELS } from '../web/tests/support/card.mjs';
import { BUILD } from '../web/tests/support/paths.mjs';
import { freshCode } from '../web/tests/support/totp.mjs';

const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const build = BUILD;
const binary = path.resolve(opt('--binary', path.join(build, 'src/app/tovara')));
const out = path.resolve(opt('--out', path.join(build, 'screenshots')));
const only = opt('--only', null);

// Bounds of the waits: a step of the page, a request to the driver, and the
// first sync of a space (rclone copies the folder to the NAS).
const STEP_MS = 15000;
const DRIVER_MS = 60000;
const SYNC_MS = 90000;
const PASSWORD = 'senha-forte-1';
const ANA = 'ana@exemplo.com';
const BIA = 'bia@exemplo.com';

// The card's panels that need no service; the two-factor and recovery-code
// panels are shown for real during the sign-up.
const FIXED_PANELS = PANELS.filter((p) => p !== 'a-totp' && p !== 'a-codes');

const freePort = () =>
  new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });

async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  let last = null;
  for (;;) {
    try {
      if (await cond()) return;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (${last.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecb';

// One WebDriver session on the window.
function driverClient(base) {
  let session = null;
  const wd = async (method, p, body) => {
    const r = await fetch(`${base}/session${session ? '/' + session : ''}${p}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(DRIVER_MS),
    });
    const j = await r.json();
    if (j.value && j.value.error) throw new Error(`${method} ${p}: ${j.value.error} ${j.value.message || ''}`);
    return j.value;
  };
  const exec = (script, args = []) => wd('POST', '/execute/sync', { script, args });
  const execAsync = (body, args = []) =>
    wd('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1]; (async () => { ${body} })().then(
      (v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e && e.message || e) }));`,
      args,
    });
  const ui = {
    wd,
    exec,
    async start(capabilities) {
      session = (await wd('POST', '', { capabilities })).sessionId;
    },
    async end() {
      if (session) await wd('DELETE', '').catch(() => {});
      session = null;
    },
    // Runs an async function body in the page; its value or its error.
    async run(body, args = []) {
      const r = await execAsync(body, args);
      if (r && 'error' in r) throw new Error(r.error);
      return r ? r.ok : null;
    },
    // A command of the program through the page's bridge, as the page calls it.
    async invoke(cmd, args = {}) {
      const r = await execAsync(
        'return JSON.parse(await window.webkit.messageHandlers.tovara.postMessage(arguments[0]));',
        [{ cmd, args }],
      );
      if (r && 'error' in r) throw new Error(`${cmd}: ${r.error}`);
      return r ? r.ok : null;
    },
    // Waits until the expression is true in the page.
    until(expr, what, ms = STEP_MS) {
      return waitFor(async () => (await exec(`return Boolean(${expr});`)) === true, ms, what);
    },
    // The element shown on the screen (present and laid out), by CSS or XPath.
    async find(value, using = 'css selector') {
      let id = null;
      await waitFor(
        async () => {
          const el = await wd('POST', '/element', { using, value });
          // Scrolled to, as a person scrolls to what they use.
          const shown = await exec(
            `const e = arguments[0];
          if (e.getClientRects().length === 0 || e.disabled) return false;
          e.scrollIntoView({ block: 'nearest' });
          return true;`,
            [el],
          );
          if (shown) id = el[ELEMENT] ?? Object.values(el)[0];
          return shown;
        },
        STEP_MS,
        `${value} on the screen`,
      );
      return id;
    },
    async click(value, using) {
      const id = await ui.find(value, using);
      await wd('POST', `/element/${id}/click`, {});
    },
    async type(css, text) {
      const id = await ui.find(css);
      await wd('POST', `/element/${id}/clear`, {});
      await wd('POST', `/element/${id}/value`, { text });
    },
    async nav(view, ready) {
      await ui.click(`.nav[data-nav="${view}"]`);
      await ui.until(`!document.getElementById('view-${view}').classList.contains('hidden')`, `the ${view} view`);
      if (ready) await ui.until(ready, `the ${view} view's content`);
    },
  };
  return ui;
}

// XPath of a space's card in the grid, by its name.
const spaceCard = (name) =>
  `//div[@id='grid']/div[contains(concat(' ', @class, ' '), ' space ')][.//h3[text()='${name}']]`;
const wizButton = (text) => `//div[@id='wiz']//button[contains(., '${text}')]`;
const modalOpen = `document.getElementById('modal').classList.contains('on')`;

// A folder with files, as a person's working folder.
function workingFolder(dir, subfolders) {
  for (const sub of subfolders) {
    fs.mkdirSync(path.join(dir, sub), { recursive: true });
    fs.writeFileSync(path.join(dir, sub, 'leia-me.txt'), `arquivos de ${sub}\n`);
  }
  return dir;
}

async function main() {
  if (!process.env.DISPLAY) throw new Error('no DISPLAY: run through scripts/with-display');
  fs.mkdirSync(out, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tovara-'));
  let control = null;
  let driver = null;
  let ui = null;
  const cleanup = async () => {
    if (ui) await ui.end();
    if (driver) driver.kill('SIGKILL');
    await stopProgram();
    if (control) await control.stop().catch(() => {});
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  const onSignal = () => {
    cleanup().finally(() => process.exit(1));
  };
  process.once('SIGTERM', onSignal);
  process.once('SIGINT', onSignal);
  try {
    control = await startControl();
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    // The program inherits the driver's environment: its service is ours.
    driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], {
      stdio: 'ignore',
      env: { ...process.env, TOVARA_WORKER: control.url },
    });
    await waitFor(async () => (await fetch(`${base}/status`)).ok, 10000, 'WebKitWebDriver');
    ui = driverClient(base);
    await ui.start({ alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } });
    await shootWindow(ui, control, tmp);
  } catch (e) {
    if (!(e instanceof OnlyOneSaved)) throw e;
  } finally {
    process.removeListener('SIGTERM', onSignal);
    process.removeListener('SIGINT', onSignal);
    await cleanup();
  }
}

// With --only, the one picture is saved: the screens after it are not driven.
class OnlyOneSaved extends Error {}

async function shootWindow(ui, control, tmp) {
  // Saves the window as it is now, once what the steps changed is painted.
  const save = async (name) => {
    if (only && name !== only) return;
    await ui.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    const png = Buffer.from(await ui.wd('GET', '/screenshot'), 'base64');
    const file = path.join(out, `${name}.png`);
    fs.writeFileSync(file, png);
    console.log(file);
  };
  // One screen: its steps, then its picture; a failure names the screen.
  const screen = async (name, steps) => {
    try {
      await steps?.();
      await save(name);
    } catch (e) {
      throw new Error(`screen ${name}: ${e.message}`);
    }
    if (only && name === only) throw new OnlyOneSaved(name);
  };
  const cardShown = `!document.getElementById('auth').classList.contains('hidden')`;

  await screen('inicio', () => ui.until(cardShown, 'the sign-in card'));
  for (const id of FIXED_PANELS) {
    await screen('window-card-' + id, () =>
      ui.exec(
        `
      for (const p of arguments[0]) document.getElementById(p).classList.toggle('hidden', p !== arguments[1]);`,
        [PANELS, id],
      ),
    );
  }
  await screen('window-card-message', async () => {
    await ui.wd('POST', '/refresh', {});
    await ui.until(cardShown, 'the sign-in card after a reload');
    await ui.type('#a-email', 'sem-arroba');
    await ui.click('#a-continue');
    await ui.until(`document.getElementById('a-msg').textContent !== ''`, "the card's message");
  });

  // The sign-up, as a person makes it, at the service TOVARA_WORKER names.
  await ui.wd('POST', '/refresh', {});
  await ui.until(cardShown, 'the sign-in card after a reload');
  let secret = '';
  await screen('window-card-a-totp', async () => {
    await ui.type('#a-email', ANA);
    await ui.click('#a-continue');
    await ui.type('#a-name', 'Ana');
    await ui.type('#a-rpass', PASSWORD);
    await ui.click('#a-do-register');
    await ui.until(
      `document.getElementById('a-qr').naturalWidth > 0 && document.getElementById('a-secret').textContent !== ''`,
      'the two-factor QR code and secret',
    );
    secret = await ui.exec(`return document.getElementById('a-secret').textContent;`);
  });
  await screen('window-card-a-codes', async () => {
    // The page logs in with this same code right after the confirmation.
    await ui.type('#a-totp-code', await freshCode(secret));
    await ui.click('#a-do-totp');
    await ui.until(`document.getElementById('a-codes-list').textContent !== ''`, 'the recovery codes');
  });
  const ana = { email: ANA, password: PASSWORD, secret };

  // Signed in: the device is paired and the shell shows the spaces.
  await screen('window-spaces-empty', async () => {
    await ui.type('#a-devname', 'Notebook da Ana');
    await ui.click('#a-codes-ok');
    await ui.until(`!document.getElementById('app').classList.contains('hidden')`, 'the shell after pairing', STEP_MS);
    await ui.until(
      `document.getElementById('state').textContent !== '…' && document.querySelector('#grid p')`,
      'the status bar and the empty grid',
    );
  });
  await screen('window-connections-empty', () => ui.nav('connections', `document.querySelector('#conn-list p')`));

  // A NAS connection to a folder (the page's button asks for the folder in
  // the system's chooser; the command is the same).
  const nas = path.join(tmp, 'NAS');
  fs.mkdirSync(nas);
  await ui.invoke('add_connection', { kind: 'nas', label: 'NAS da casa', token: '', nasRoot: nas });
  await screen('window-connections', async () => {
    await ui.nav('spaces');
    await ui.nav('connections', `document.querySelector('#conn-list .row')`);
  });

  // A personal space through the wizard, each step pictured.
  const projetos = workingFolder(path.join(tmp, 'Projetos'), ['docs', 'src', 'fotos', 'planilhas']);
  await screen('window-wizard-1', async () => {
    await ui.nav('spaces');
    await ui.click('#new-sync');
    await ui.until(`${modalOpen} && document.querySelector('#wiz [data-who]')`, "the wizard's first step");
  });
  await screen('window-wizard-2', async () => {
    await ui.click('#wiz [data-who="self"]');
    await ui.until(`document.querySelector('#wiz .opt[data-kind="nas"]')`, 'the NAS connection among the choices');
  });
  await screen('window-wizard-3', async () => {
    await ui.click('#wiz .opt[data-kind="nas"]');
    await ui.type('#w-name', 'Projetos');
  });
  await screen('window-wizard-4', async () => {
    await ui.click('#w-next');
    await ui.type('#w-local', projetos);
  });
  await screen('window-wizard-5', async () => {
    await ui.click('#w-next');
    await ui.until(`document.querySelectorAll('#w-fols .fol').length === 4`, "the working folder's subfolders");
    for (const name of ['docs', 'src']) {
      await ui.click(`//div[@id='w-fols']/div[contains(@class, 'fol')][contains(., '${name}')]`, 'xpath');
    }
    await ui.until(`document.querySelectorAll('#w-fols .fol.sel').length === 2`, 'two chosen folders');
  });
  await ui.click('#w-finish');
  await ui.until(`!(${modalOpen}) && document.querySelector('#grid .space')`, "the new space's card");

  // Another account, with a device, that invites this one to its spaces;
  // this account's second device; a shared space of this account that the
  // other account has joined.
  const ownDesk = await pairOutside(control, ana, 'Desktop do escritório');
  // Registered with the sign-up code of an invitation to her address, so that the
  // address is hers and the invitations to it reach her account.
  const bia = await registerAccount(
    control,
    BIA,
    PASSWORD,
    await signupCode(control, ownDesk.device_token, BIA),
    'Bia',
  );
  const biaDevice = await pairOutside(control, bia, 'Notebook da Bia');
  const asBia = async (p, body) => {
    const r = await control.post(p, body, biaDevice.device_token);
    if (r.body.ok !== true) throw new Error(`POST ${p} as ${BIA} refused: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  for (const name of ['Cervejaria', 'Receitas']) {
    const made = await asBia('/spaces/create', { name, kind: 'compartilhado', backend_kind: 'nas', encrypted: false });
    await asBia('/spaces/invite', { space_id: made.space.id, email: ANA });
  }
  const [conn] = await ui.invoke('list_connections');
  const fotos = await ui.invoke('create_space', {
    name: 'Fotos da família',
    kind: 'compartilhado',
    folders: [],
    backendKind: 'nas',
    encrypted: true,
    gdriveFolderId: '',
  });
  await ui.invoke('set_space_path', {
    id: fotos.id,
    local: workingFolder(path.join(tmp, 'Fotos'), ['2025', '2026']),
    connectionId: conn.id,
    subpath: 'Fotos',
  });
  await ui.invoke('invite_to_space', { id: fotos.id, email: BIA });
  await asBia('/spaces/accept', { space_id: fotos.id });

  await screen('window-invites', () => ui.nav('invites', `document.querySelectorAll('#inv-list .row').length === 2`));
  // Accepting an invitation opens the space's dialog, its folder not chosen yet.
  await screen('window-dialog-member', async () => {
    await ui.click(`//div[@id='inv-list']/div[contains(@class, 'row')][contains(., 'Cervejaria')]//button`, 'xpath');
    await ui.until(
      `${modalOpen} && document.querySelector('#wiz h2').textContent === 'Cervejaria'`,
      "the accepted space's dialog",
    );
  });
  await ui.click(wizButton('Fechar'), 'xpath');
  await ui.until(`!(${modalOpen})`, 'the dialog closed');

  await screen('window-dialog-own-shared', async () => {
    await ui.until(`document.querySelectorAll('#grid .space').length === 3`, 'three spaces in the grid');
    await ui.click(spaceCard('Fotos da família'), 'xpath');
    await ui.until(
      `${modalOpen} && document.querySelector('#wiz h2').textContent === 'Fotos da família'`,
      "the shared space's dialog",
    );
    await ui.until(`document.querySelector('#wiz p.q').textContent.includes('${BIA}')`, 'the member in the dialog');
  });
  await ui.click(wizButton('Fechar'), 'xpath');
  await ui.until(`!(${modalOpen})`, 'the dialog closed');

  // The personal space: what its first sync would do, then its activation.
  await screen('window-dialog-own', async () => {
    await ui.click(spaceCard('Projetos'), 'xpath');
    await ui.until(
      `${modalOpen} && document.querySelector('#wiz h2').textContent === 'Projetos'`,
      "the space's dialog",
    );
    await ui.click(wizButton('Revisar'), 'xpath');
    await ui.until(`document.querySelector('#wiz p.preview').textContent !== ''`, "the dry run's summary", SYNC_MS);
  });
  await ui.click(wizButton('Ativar e sincronizar'), 'xpath');
  await ui.until(`!(${modalOpen})`, 'the dialog closed');
  await screen('window-spaces', async () => {
    await ui.until(
      `document.getElementById('last').textContent !== '' && document.getElementById('state').textContent.startsWith('ocioso')`,
      'the first sync finished in the status bar',
      SYNC_MS,
    );
    // Back up to the status bar, above the cards.
    await ui.exec(`document.querySelector('.main').scrollTo(0, 0);`);
  });

  await screen('window-devices', () => ui.nav('devices', `document.querySelectorAll('#dev-list .row').length === 2`));
  await screen('window-invite-link', () => ui.nav('convidar'));
  await screen('window-invite-link-made', async () => {
    await ui.click('#il-gen');
    await ui.until(`!document.getElementById('il-out').classList.contains('hidden')`, 'the invitation link');
  });
  await screen('window-settings', () => ui.nav('settings'));
  await screen('window-help', () => ui.nav('help'));
  await screen('window-help-end', () => ui.exec(`document.querySelector('.main').scrollTo(0, 1e6);`));
}

// The program the driver started: the one of this binary whose runtime
// folder is ours. It ends as on the desktop's log-out; one that has not
// ended in a few seconds is killed.
async function stopProgram() {
  const marker = `XDG_RUNTIME_DIR=${process.env.XDG_RUNTIME_DIR || ''}`;
  const ours = () =>
    fs
      .readdirSync('/proc')
      .filter((n) => /^\d+$/.test(n))
      .filter((pid) => {
        try {
          if (fs.readlinkSync(`/proc/${pid}/exe`) !== binary) return false;
          if (/\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'latin1'))) return false;
          return fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(marker);
        } catch {
          return false; /* gone or not ours */
        }
      })
      .map(Number);
  const signal = (sig) => {
    for (const pid of ours())
      try {
        process.kill(pid, sig);
      } catch {
        /* gone */
      }
  };
  signal('SIGTERM');
  try {
    await waitFor(() => ours().length === 0, 5000, 'the program to end');
  } catch {
    signal('SIGKILL');
  }
}

main().catch((e) => {
  console.error(`screenshots: ${e.message}`);
  process.exit(1);
});
