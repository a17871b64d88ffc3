// Helpers of the tests of the spaces, dialog, wizard, connections, devices and help views.
import path from 'node:path';
import { mkdtemp, mkdir, writeFile, rm, copyFile, readdir } from 'node:fs/promises';
import os from 'node:os';
import { build } from 'esbuild';
import { REPO } from './support/paths.mjs';
import { buildPage } from './support/build.mjs';
import { tempFolder } from './support/temp.mjs';
import { serveFolder } from './support/static_server.mjs';
import { WAIT_MS } from './support/card.mjs';

export { WAIT_MS } from './support/card.mjs';
// A synchronisation run with real rclone, from activation to the files on the other side.
export const SYNC_WAIT_MS = 90000;

let moduleFolder = null;

// The built document and style sheet with, in place of the page's script, one bundle of the
// page's script and of every module of it by name, which a test drives itself.
function modulesBuilt() {
  if (!moduleFolder) {
    moduleFolder = (async () => {
      const dist = await buildPage();
      const dir = tempFolder('tovara-web-modules-');
      await mkdir(path.join(dir, 'assets'));
      await copyFile(path.join(dist, 'index.html'), path.join(dir, 'index.html'));
      await copyFile(path.join(dist, 'assets', 'index-cuOqSWW5.css'), path.join(dir, 'assets', 'index-cuOqSWW5.css'));
      const src = path.join(REPO, 'web', 'src');
      const modules = (await readdir(src)).filter((f) => f.endsWith('.js') && f !== 'main.js');
      await build({
        stdin: {
          // The page's script first, so that its modules run in the page's own order.
          contents: [
            "import './main.js';",
            ...modules.map((f) => `export * as ${path.basename(f, '.js')} from './${f}';`),
          ].join('\n'),
          resolveDir: src,
          loader: 'js',
        },
        bundle: true,
        format: 'esm',
        outfile: path.join(dir, 'mods.js'),
        logLevel: 'warning',
      });
      return dir;
    })();
  }
  return moduleFolder;
}

// The page's modules in a tab of `context`, on loopback: the document's frame with every
// container, and the modules as `window.mods`, so that a test can draw a view from records
// it writes itself. With `host` (a command test host) the page's commands are real.
// The page's script attaches its handlers as in the window; asked whether this device is
// paired it hears no, so it stops at the sign-in card, which is then put aside for the shell.
export async function openModulePage(context, { host } = {}) {
  const server = await serveFolder(await modulesBuilt(), {
    ipc: (_name, body) => {
      if (JSON.parse(body).cmd === 'is_paired') return { status: 200, body: '{"ok":true,"value":false}' };
      if (!host) throw new Error('no command host');
      return host.forward(body);
    },
  });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await page.addInitScript((url) => {
    globalThis.__TOVARA_TEST_HOST__ = { url };
  }, server.url + '/__ipc/m');
  const errors = [];
  const dialogs = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && page.confirmAnswer === false) await d.dismiss();
    else await d.accept();
  });
  await page.goto(server.url + '/index.html');
  await page.evaluate(async () => {
    window.mods = await import('/mods.js');
  });
  await page.waitForFunction(() => !document.getElementById('auth').classList.contains('hidden'));
  await page.evaluate(() => {
    document.getElementById('auth').classList.add('hidden');
    document.getElementById('app').classList.remove('hidden');
  });
  page.errors = errors;
  page.dialogs = dialogs;
  return {
    page,
    close: async () => {
      await page.close();
      await server.close();
    },
  };
}

// Every command the page calls, in order, as {cmd, args}.
export function recordCommands(page) {
  const calls = [];
  page.on('request', (r) => {
    if (r.method() !== 'POST' || !/\/__ipc\/\w+\/invoke$/.test(new URL(r.url()).pathname)) return;
    try {
      calls.push(JSON.parse(r.postData()));
    } catch {
      calls.push({ cmd: '?', raw: r.postData() });
    }
  });
  return calls;
}

// The status poller's calls run beside every action; an action's own calls are the others.
export const namesOf = (calls) => calls.map((c) => c.cmd).filter((n) => n !== 'sync_status');

// A tree of folders and files under a fresh temporary folder: {"a/one.txt": "text", "b/": null}.
export async function makeTree(files, prefix = 'tovara-web-tree-') {
  const root = await mkdtemp(path.join(os.tmpdir(), prefix));
  await addFiles(root, files);
  return { root, remove: () => rm(root, { recursive: true, force: true }) };
}

export async function addFiles(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const p = path.join(root, rel);
    if (rel.endsWith('/')) {
      await mkdir(p, { recursive: true });
    } else {
      await mkdir(path.dirname(p), { recursive: true });
      await writeFile(p, content ?? '');
    }
  }
}

// Waits until `fn` (run in the test) gives a truthy value, polling; fails with `what`.
export async function eventually(fn, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`${what}: not within ${timeout} ms (last: ${last})`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The texts of the cards now in the grid: name, kind, path line, status, backend.
export function cards(page) {
  return page.$$eval('#grid .space', (els) =>
    els.map((el) => ({
      name: el.querySelector('h3').textContent,
      kind: el.querySelector('.kind').textContent,
      kindClass: el.querySelector('.kind').className,
      path: el.querySelector('.path').textContent,
      pathClass: el.querySelector('.path').className,
      status: el.querySelector('.meta > span:first-child').textContent,
      dot: el.querySelector('.dot').style.background,
      backend: el.querySelector('.meta > span:last-child').textContent,
      avatars: [...el.querySelectorAll('.avatars .av')].map((a) => a.textContent + '|' + a.title),
    })),
  );
}

export async function cardNamed(page, name) {
  return (await cards(page)).find((c) => c.name === name);
}

// A device of `account` whose page shows the shell: paired through its own commands with a
// sign-in token of the real control service, then the page started again as after pairing.
export async function pairedDevice(rig, account, name, options = {}) {
  const { signIn } = await import('./support/control.mjs');
  const device = await rig.device(options);
  const jwt = await signIn(rig.control, account);
  await device.host.invoke('pair_device', { jwt, name });
  await device.page.reload();
  await device.page.waitForFunction(
    (n) =>
      !document.getElementById('app').classList.contains('hidden') &&
      document.getElementById('dev-name').textContent === n,
    name,
    { timeout: WAIT_MS },
  );
  device.calls = recordCommands(device.page);
  return device;
}

// Every status text a card shows from now on, in order, per space name.
export async function watchCardStatus(page) {
  await page.evaluate(() => {
    window.__statusSeen = {};
    const note = () => {
      for (const card of document.querySelectorAll('#grid .space')) {
        const name = card.querySelector('h3').textContent;
        const status = card.querySelector('.meta > span:first-child').textContent;
        const seen = (window.__statusSeen[name] ||= []);
        if (seen[seen.length - 1] !== status) seen.push(status);
      }
    };
    note();
    new MutationObserver(note).observe(document.getElementById('grid'), { childList: true, subtree: true });
  });
  return (name) => page.evaluate((n) => window.__statusSeen[n] || [], name);
}

export async function openCard(page, name) {
  await page.click(`#grid .space:has(h3:text-is("${name}"))`);
  await page.waitForSelector('#modal.on');
  await page.waitForFunction((n) => document.querySelector('#wiz h2')?.textContent === n, name);
}

export const clickIn = (page, scope, text) => page.click(`${scope} button:text-is("${text}")`);

// The real rclone on a slow link: every transfer limited to `rate`, so that a run lasts long
// enough for the page's status poll to see it under way.
export async function slowRclone(dir, rate = '400k') {
  const { execFileSync } = await import('node:child_process');
  const { chmod } = await import('node:fs/promises');
  const rclone = execFileSync('sh', ['-c', 'command -v rclone'], { encoding: 'utf8' }).trim();
  const wrapper = path.join(dir, 'rclone-slow');
  await writeFile(wrapper, `#!/bin/sh\nexec '${rclone}' --bwlimit ${rate} "$@"\n`);
  await chmod(wrapper, 0o755);
  return wrapper;
}
