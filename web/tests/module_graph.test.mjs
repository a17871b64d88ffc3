// The shape of the page's modules: main.js alone builds the page from its views, a view
// reaches another only through nav.js, and no module comes back to one that imports it.
// The imports are read as esbuild resolves them for the page's bundle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { build } from 'esbuild';
import { REPO } from './support/paths.mjs';

const SRC = path.join(REPO, 'web', 'src');

// One module per screen, view or dialog of the page.
const VIEWS = ['auth', 'shell', 'settings', 'spaces', 'space_dialog', 'wizard', 'connections', 'devices', 'invites'];
// What the views share: none of these imports a view.
const SHARED = ['nav', 'modal', 'ipc', 'dom', 'state', 'account', 'space_labels', 'space_fields'];

// module name -> the names of the page's modules it imports.
async function importGraph() {
  const files = readdirSync(SRC).filter((f) => f.endsWith('.js'));
  const { metafile } = await build({
    entryPoints: files.map((f) => path.join(SRC, f)),
    bundle: true,
    write: false,
    metafile: true,
    outdir: 'out',
    format: 'esm',
    packages: 'external',
    logLevel: 'silent',
  });
  const name = (p) => path.basename(p, '.js');
  const graph = new Map();
  for (const [input, { imports }] of Object.entries(metafile.inputs)) {
    const local = imports.filter((i) => !i.external).map((i) => name(i.path));
    graph.set(name(input), local);
  }
  return graph;
}

test('every module of the page is main.js, a view or a shared module', async () => {
  const graph = await importGraph();
  const unknown = [...graph.keys()].filter((m) => m !== 'main' && !VIEWS.includes(m) && !SHARED.includes(m));
  assert.deepEqual(unknown, [], 'say in this test whether each is a view or shared');
});

test('only main.js imports a view, and nothing imports main.js', async () => {
  const graph = await importGraph();
  const wrong = [];
  for (const [from, tos] of graph) {
    for (const to of tos) {
      if ((VIEWS.includes(to) && from !== 'main') || to === 'main') wrong.push(`${from} -> ${to}`);
    }
  }
  assert.deepEqual(wrong, []);
});

test('no module imports one that imports it back, however far round', async () => {
  const graph = await importGraph();
  const state = new Map(); // module -> 'open' while its imports are walked, then 'done'
  const cycles = [];
  const walk = (m, trail) => {
    if (state.get(m) === 'done') return;
    if (state.get(m) === 'open') {
      cycles.push([...trail.slice(trail.indexOf(m)), m].join(' -> '));
      return;
    }
    state.set(m, 'open');
    for (const to of graph.get(m) || []) walk(to, [...trail, m]);
    state.set(m, 'done');
  };
  for (const m of graph.keys()) walk(m, []);
  assert.deepEqual(cycles, []);
});

// Page-wide state that one view owns: only that module (and state.js, which keeps it) names
// its setter, so no second writer can draw over what the owner wrote.
const OWNED_STATE = [{ setter: 'setSpaceList', owner: 'spaces' }];

test('page-wide state owned by one view has no other writer', () => {
  const files = readdirSync(SRC).filter((f) => f.endsWith('.js'));
  const wrong = [];
  for (const { setter, owner } of OWNED_STATE) {
    const uses = new RegExp(`\\b${setter}\\b`);
    for (const f of files) {
      const m = path.basename(f, '.js');
      if (m === owner || m === 'state') continue;
      if (uses.test(readFileSync(path.join(SRC, f), 'utf8'))) wrong.push(`${m} writes through ${setter}`);
    }
  }
  assert.deepEqual(wrong, []);
});
