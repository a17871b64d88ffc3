// The spaces view: the cards drawn from the engine's records, and a personal NAS space
// from the wizard to files on the NAS with the real commands, engine and rclone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { openModulePage, cards } from './views_helpers.mjs';

const GREY = 'rgb(138, 144, 164)';
const AMBER = 'rgb(224, 168, 60)';
const TEAL = 'rgb(79, 209, 197)';
const GREEN = 'rgb(86, 211, 100)';
const RED = 'rgb(240, 115, 106)';

const base = {
  id: 's',
  name: 'Projetos',
  kind: 'pessoal',
  backend_kind: 'nas',
  encrypted: false,
  local_path: '/home/ana/Projetos',
  configured: true,
  activated: true,
  pending: null,
  progress: null,
  members: ['ana@exemplo.com'],
};
const held = { to_remote: 1, to_local: 2, deletes: 3, first: false, error: null };

let browser;
let view;
before(async () => {
  browser = await launchBrowser();
  view = await openModulePage(browser.context);
});
after(async () => {
  await view?.close();
  await browser?.close();
});

const draw = (list) => view.page.evaluate((l) => window.mods.spaces.renderSpaces(l), list);

test("a card's status: the first condition that holds, in its colour", async () => {
  const cases = [
    [
      'not configured wins over a held preview, a folder and a progress',
      { configured: false, pending: held, progress: { pct: 5, files: 1 } },
      'sem caminho',
      GREY,
    ],
    [
      'a held preview, also when paused',
      { activated: false, pending: held },
      '⚠ confirmar: envia 1 · baixa 2 · apaga 3',
      AMBER,
    ],
    [
      'a held new baseline: what it would copy each way',
      { pending: { ...held, first: true } },
      '⚠ confirmar: nova linha de base · envia 1 · baixa 2',
      AMBER,
    ],
    [
      'a held first baseline that moves nothing',
      { pending: { to_remote: 0, to_local: 0, deletes: 0, first: true } },
      '⚠ confirmar: 1ª sincronização (baseline)',
      AMBER,
    ],
    [
      'a hold with its cause',
      { pending: { ...held, cause: 'arquivos apagados' } },
      '⚠ confirmar: arquivos apagados - envia 1 · baixa 2 · apaga 3',
      AMBER,
    ],
    [
      'removed at the service wins over everything',
      { removed: true, configured: false, pending: held, last_error: 'x' },
      '⚠ removido no serviço',
      RED,
    ],
    [
      'paused, even while a progress is reported',
      { activated: false, progress: { pct: 42, files: 7 } },
      'pausado - revisar e ativar',
      GREY,
    ],
    ['running', { progress: { pct: 42, files: 7 } }, 'sincronizando · 42% (7 arq.)', TEAL],
    ['a transfer just started', { progress: { pct: 0, files: 0 } }, 'sincronizando · 0% (0 arq.)', TEAL],
    [
      'the last run failed',
      { last_error: 'Safety abort: too many deletes' },
      '⚠ erro: Safety abort: too many deletes',
      RED,
    ],
    [
      'a run under way wins over the last failure',
      { progress: { pct: 3, files: 1 }, last_error: 'x' },
      'sincronizando · 3% (1 arq.)',
      TEAL,
    ],
    ['paused wins over the last failure', { activated: false, last_error: 'x' }, 'pausado - revisar e ativar', GREY],
    ['configured, active, nothing held or running', {}, 'ativo (em dia)', GREEN],
  ];
  await draw(cases.map(([why, over], i) => ({ ...base, id: 's' + i, name: why, ...over })));
  const got = await cards(view.page);
  assert.equal(got.length, cases.length);
  cases.forEach(([why, , status, colour], i) => {
    assert.equal(got[i].name, why);
    assert.equal(got[i].status, status, why);
    assert.equal(got[i].dot, colour, why);
  });
});

test("a card's badge, path line, members and backend", async () => {
  await draw([
    {
      ...base,
      id: 'a',
      kind: 'compartilhado',
      backend_kind: 'gdrive',
      members: ['ana@exemplo.com', { person: 'bia@exemplo.com', role: 'member' }],
    },
    { ...base, id: 'b', kind: 'equipe', backend_kind: 'ftp', members: undefined },
    { ...base, id: 'c', configured: false, local_path: '/home/ana/x', backend_kind: 'r2' },
    { ...base, id: 'd', configured: true, local_path: '', backend_kind: 'constructor' },
  ]);
  const [shared, odd, unconfigured, empty] = await cards(view.page);
  assert.equal(shared.kindClass, 'kind comp');
  assert.equal(shared.kind, 'compartilhado');
  assert.deepEqual(shared.avatars, ['A|ana@exemplo.com', 'B|bia@exemplo.com']);
  assert.equal(shared.backend, '▽ Drive');
  assert.equal(shared.path, '📁 /home/ana/Projetos');
  assert.equal(shared.pathClass, 'path');
  // A kind the page does not know looks personal and keeps its own text.
  assert.equal(odd.kindClass, 'kind pess');
  assert.equal(odd.kind, 'equipe');
  assert.deepEqual(odd.avatars, []);
  assert.equal(odd.backend, 'ftp');
  assert.equal(unconfigured.path, '⚠ definir caminho neste PC');
  assert.equal(unconfigured.pathClass, 'path warn');
  assert.equal(unconfigured.backend, '☁ R2');
  assert.equal(empty.path, '⚠ definir caminho neste PC');
  assert.equal(empty.backend, 'constructor');
});

test('names, members and folders from the service go in as text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  await draw([{ ...base, name: evil, kind: evil, local_path: evil, members: [evil], backend_kind: evil }]);
  const [card] = await cards(view.page);
  assert.equal(card.name, evil);
  assert.equal(card.kind, evil);
  assert.equal(card.path, '📁 ' + evil);
  assert.equal(card.backend, evil);
  assert.equal(await view.page.$$eval('#grid img', (l) => l.length), 0);
  assert.equal(await view.page.evaluate(() => window.__pwned), undefined);
});

test('no space: only the invitation to create one', async () => {
  await draw([]);
  assert.deepEqual(
    await view.page.$$eval('#grid > *', (els) => els.map((e) => [e.tagName, e.className, e.textContent])),
    [['P', 'muted', 'Nenhum espaço ainda. Clique em “＋ Novo sync”.']],
  );
});

test('a click on a card opens the dialog of the record it was drawn from', async () => {
  await draw([
    { ...base, id: 'r2a', name: 'Primeiro', backend_kind: 'r2' },
    { ...base, id: 'r2b', name: 'Segundo', backend_kind: 'r2' },
  ]);
  await view.page.click('#grid .space >> nth=1');
  await view.page.waitForSelector('#modal.on');
  assert.equal(await view.page.textContent('#wiz h2'), 'Segundo');
  await view.page.mouse.click(3, 3);
  assert.equal(await view.page.$eval('#modal', (m) => m.classList.contains('on')), false);
});

test('an equal list leaves the cards in place; a changed one redraws them', async () => {
  const list = [
    { ...base, id: 'k1', name: 'Um' },
    { ...base, id: 'k2', name: 'Dois' },
  ];
  await draw(list);
  await view.page.evaluate(() => {
    window.__firstCard = document.querySelector('#grid .space');
  });
  // The status poll hands the same spaces every 3 s: the card under the pointer stays.
  await draw(JSON.parse(JSON.stringify(list)));
  assert.equal(await view.page.evaluate(() => document.querySelector('#grid .space') === window.__firstCard), true);
  await draw([{ ...list[0], progress: { pct: 10, files: 1 } }, list[1]]);
  assert.equal(await view.page.evaluate(() => document.querySelector('#grid .space') === window.__firstCard), false);
  assert.equal((await cards(view.page))[0].status, 'sincronizando · 10% (1 arq.)');
});
