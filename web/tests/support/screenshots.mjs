// Pictures of the page in Chromium, for looking at: each panel of the
// sign-in card, the shell with the status bar in each state, the settings
// view. The program's answers are a fixed demo set, so every state can be
// shown; the account requests go to a real control service.
//
//   node web/tests/support/screenshots.mjs OUT_DIR
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { buildPage } from './build.mjs';
import { launchBrowser, openPage } from './browser.mjs';
import { startControl } from './control.mjs';
import { serveFolder } from './static_server.mjs';
import { PANELS } from './card.mjs';

const out = path.resolve(process.argv[2] || 'build/screenshots');
await mkdir(out, { recursive: true });

const IDLE = {
  state: 'ocioso',
  detail: null,
  last: null,
  last_changes: 0,
  conflicts: [],
  held: [],
  readonly: [],
  spaces: [],
};
export const STATES = {
  idle: IDLE,
  'idle-last': { ...IDLE, last: 1765900000, last_changes: 12 },
  syncing: { ...IDLE, state: 'sincronizando', detail: 'Projetos' },
  error: {
    ...IDLE,
    state: 'erro',
    detail:
      "Projetos: ata 10:30.txt: o NAS não aceita ':' em nomes | Fotos: config falhou: resposta GET /spaces/config?id=fotos: HTTP 503: serviço indisponível",
    spaces: [
      {
        id: 's1',
        name: 'Projetos',
        kind: 'pessoal',
        backend_kind: 'nas',
        encrypted: true,
        local_path: '/home/ana/Projetos',
        configured: true,
        activated: true,
        pending: null,
        progress: null,
        members: ['ana@exemplo.com'],
        owner: 'ana@exemplo.com',
        last_error: "ata 10:30.txt: o NAS não aceita ':' em nomes",
      },
    ],
  },
  locks: {
    ...IDLE,
    last: 1765900000,
    last_changes: 3,
    held: ['s1::docs'],
    readonly: ['s2::planilhas', 's2::fotos'],
    conflicts: ['[s1] relatorio.odt: conflito, cópias .conflict1 e .conflict2'],
  },
};

// The demo program: paired or not, one device, a status record the scene picks.
function demoProgram(scene) {
  return async (_name, body) => {
    const { cmd } = JSON.parse(body);
    const values = {
      is_paired: scene.paired,
      list_devices: {
        person: 'ana@exemplo.com',
        this_device: 'dev1',
        devices: [{ device_id: 'dev1', name: 'Notebook da Ana' }],
      },
      sync_status: scene.status ?? IDLE,
      list_spaces: scene.status?.spaces ?? [],
      list_invites: [],
      list_connections: [],
    };
    return { status: 200, body: JSON.stringify({ ok: true, value: values[cmd] ?? null }) };
  };
}

// The program's window (760 × 560) and a smaller one.
export const SMALL_SIZES = [
  { width: 760, height: 560 },
  { width: 640, height: 480 },
];

// A real two-factor set-up, so the picture is a real QR code; each address once.
let registered = 0;
async function registerToTotp(page) {
  await page.fill('#a-email', registered++ === 0 ? 'ana@exemplo.com' : `ana+${registered}@exemplo.com`);
  await page.click('#a-continue');
  await page.waitForSelector('#a-register:not(.hidden)');
  await page.fill('#a-name', 'Ana');
  await page.fill('#a-rpass', 'senha-forte-1');
  await page.click('#a-do-register');
  await page.waitForSelector('#a-totp:not(.hidden)');
  await page.waitForFunction(() => document.getElementById('a-qr').naturalWidth > 0);
}

let scene = { paired: false };
const dist = await buildPage();
const server = await serveFolder(dist, { ipc: (n, b) => demoProgram(scene)(n, b) });
const control = await startControl({ origin: server.origin });
const browser = await launchBrowser();

async function shoot(name, setup, opts = {}) {
  scene = opts.scene ?? { paired: false };
  const page = await openPage(browser.context, server.url + '/', {
    ipc: server.url + '/__ipc/demo',
    service: control.url,
  });
  // `size`: the window's own size or a smaller one, to see what fits.
  if (opts.size) await page.setViewportSize(opts.size);
  await page.waitForFunction(() =>
    ['auth', 'app'].some((id) => !document.getElementById(id).classList.contains('hidden')),
  );
  await setup?.(page);
  await page.screenshot({ path: path.join(out, name + '.png') });
  await page.close();
  console.log(path.join(out, name + '.png'));
}

try {
  for (const panel of PANELS) {
    await shoot('card-' + panel, async (page) => {
      if (panel === 'a-totp') {
        await registerToTotp(page);
        return;
      }
      await page.evaluate(
        ([show, ids]) => {
          for (const id of ids) document.getElementById(id).classList.toggle('hidden', id !== show);
          if (show === 'a-codes') {
            document.getElementById('a-codes-list').textContent =
              'K7QD-2MXP\nR4TW-9BHA\nC8NE-5YUL\nW2FJ-7GSK\nP6VZ-3QMR';
          }
        },
        [panel, PANELS],
      );
    });
  }
  // The second-factor step, as it opens in the program's window and in a smaller one.
  for (const size of SMALL_SIZES) {
    await shoot(`card-a-totp-${size.width}x${size.height}`, registerToTotp, { size });
  }
  await shoot('card-message', async (page) => {
    await page.fill('#a-email', 'sem-arroba');
    await page.click('#a-continue');
  });
  for (const [name, status] of Object.entries(STATES)) {
    await shoot(
      'shell-' + name,
      (page) => page.waitForFunction(() => document.getElementById('state').textContent !== '…'),
      {
        scene: { paired: true, status },
      },
    );
  }
  await shoot(
    'settings',
    async (page) => {
      await page.click('.nav[data-nav="settings"]');
      await page.evaluate(() => {
        document.getElementById('rc-out').textContent = 'K7QD-2MXP\nR4TW-9BHA\nC8NE-5YUL';
        document.getElementById('rc-out').classList.remove('hidden');
        document.getElementById('rc-msg').textContent = 'Guarde estes códigos; os antigos foram invalidados.';
      });
    },
    { scene: { paired: true, status: IDLE } },
  );
  // The views' own pictures, where their module exists.
  const views = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots_views.mjs');
  if (existsSync(views)) {
    const mod = await import(pathToFileURL(views).href);
    await mod.default({ shoot, setScene: (s) => (scene = s), STATES, SMALL_SIZES });
  }
} finally {
  await browser.close();
  await control.stop();
  await server.close();
}
