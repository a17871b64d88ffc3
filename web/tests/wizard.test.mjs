// The new-space wizard, step by step, with the real commands behind it (stored
// connections, the folder picker's answer, the sub-folders of a real folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { HAVE_IPC_HOST } from './support/session.mjs';
import { openModulePage, recordCommands, namesOf, makeTree, eventually } from './views_helpers.mjs';
import { startIpcHost } from './support/ipc_host.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';

let browser;
let host;
let view;
let calls;
let tree;
let page;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  tree = await makeTree({
    'B/x.txt': 'b',
    'A/y.txt': 'a',
    'Dist/': null,
    'src/': null,
    '.git/': null,
    '.vscode/': null,
    'dist/': null,
    'target/': null,
    'node_modules/': null,
    'a.txt': 'file',
  });
  // Not paired: creating a space at the control service fails, which the wizard must
  // report without losing what was entered.
  host = await startIpcHost({ url: 'http://127.0.0.1:9' }, {}, ['--picked-folder', tree.root]);
  view = await openModulePage(browser.context, { host });
  page = view.page;
  calls = recordCommands(page);
});
after(async () => {
  await view?.close();
  await host?.stop();
  await browser?.close();
  await tree?.remove();
});

const shown = () =>
  page.evaluate(() => {
    const wiz = document.getElementById('wiz');
    return {
      lit: [...wiz.querySelectorAll('.steps .stp')].map((s) => s.classList.contains('on')),
      title: wiz.querySelector('h2').textContent,
      question: wiz.querySelector('p.q').textContent,
      tiles: [...wiz.querySelectorAll('.opt')].map((t) => [
        t.querySelector('.emoji').textContent,
        t.querySelector('b').textContent,
        t.querySelector('small').textContent,
      ]),
      muted: [...wiz.querySelectorAll('.muted')].map((m) => m.textContent),
      ids: [...wiz.querySelectorAll('[id]')].map((e) => e.id),
      buttons: [...wiz.querySelectorAll('button')].map((b) => b.textContent),
      open: document.getElementById('modal').classList.contains('on'),
    };
  });
const openWizard = async () => {
  await page.evaluate(() => window.mods.wizard.openWizard());
  await page.waitForSelector('#wiz [data-who]');
};
const value = (id) => page.$eval('#' + id, (e) => e.value);
const placeholder = (id) => page.$eval('#' + id, (e) => e.placeholder);
const tile = (label) => page.click(`#wiz .opt:has(b:text-is("${label}"))`);
const lit = (n) => Array.from({ length: 5 }, (_, i) => i < n);

test('without any stored connection step 2 offers only the way to Conexões', { skip }, async () => {
  await openWizard();
  await page.click('[data-who=self]');
  const s = await shown();
  assert.deepEqual(s.lit, lit(2));
  assert.equal(s.title, 'Onde os arquivos ficam?');
  assert.deepEqual(s.tiles, []);
  assert.deepEqual(s.muted, ['Você ainda não tem conexões. Crie uma em “Conexões”.']);
  assert.deepEqual(s.buttons, ['Voltar', 'Ir para Conexões']);
  await page.click('#w-toconn');
  assert.equal((await shown()).open, false);
  await page.waitForFunction(() => !document.getElementById('view-connections').classList.contains('hidden'));
});

test('the steps, their bar and the choices of encryption', { skip }, async () => {
  await host.invoke('add_connection', { kind: 'nas', label: 'NAS casa', token: '', nasRoot: '/srv/casa' });
  await host.invoke('add_connection', { kind: 'gdrive', label: '', token: '{"access_token":"x"}', nasRoot: '' });
  await openWizard();
  let s = await shown();
  assert.deepEqual(s.lit, lit(1));
  assert.deepEqual([s.title, s.question], ['Sincronizar com quem?', 'Escolha o alcance deste espaço.']);
  assert.deepEqual(s.tiles, [
    ['👤', 'Comigo mesmo', 'entre os meus dispositivos'],
    ['🤝', 'Convidar alguém', 'compartilhar com outra pessoa (por e-mail)'],
  ]);
  await page.click('[data-who=invite]');
  s = await shown();
  // Every stored connection, its detail or its kind's name under its label.
  assert.deepEqual(s.tiles, [
    ['🗄', 'NAS casa', '/srv/casa'],
    ['▽', 'Google Drive', 'Google Drive'],
  ]);

  // Each choice of a tile sets the encryption anew: off for a NAS, on for Drive.
  const cases = [
    ['NAS casa', false, 'cifrar no NAS (ilegível fora do app)', false],
    ['Google Drive', true, 'cifrar no Drive (privado; Google não lê)', true],
    ['NAS casa', false, 'cifrar no NAS (ilegível fora do app)', false],
  ];
  for (const [label, ticked, text, driveId] of cases) {
    await tile(label);
    s = await shown();
    assert.deepEqual(s.lit, lit(3));
    assert.deepEqual([s.title, s.question], ['Nome do espaço', 'Um espaço compartilhado.']);
    assert.deepEqual(s.ids, ['w-email', 'w-name', 'w-back', 'w-next']);
    await page.fill('#w-name', '  Fotos  ');
    await page.click('#w-next');
    s = await shown();
    assert.deepEqual(s.lit, lit(4));
    assert.equal(s.title, 'Onde fica neste PC?');
    assert.equal(await page.$eval('#w-enc', (e) => e.checked), ticked, label);
    assert.equal(await page.$eval('#w-enc', (e) => e.parentElement.textContent), text);
    assert.equal(s.ids.includes('w-gfid'), driveId, label);
    // The name, trimmed, in the hints and as the folder inside the connection.
    assert.equal(await placeholder('w-local'), '~/Sync/Fotos');
    assert.deepEqual([await placeholder('w-subpath'), await value('w-subpath')], ['Fotos', 'Fotos']);
    await page.click('#w-back');
    // Back on step 3: the stored name and an empty e-mail.
    assert.deepEqual([await value('w-name'), await value('w-email')], ['Fotos', '']);
    await page.click('#w-back');
  }
});

test('a step with a blank required field does not move on', { skip }, async () => {
  await openWizard();
  await page.click('[data-who=self]');
  await tile('NAS casa');
  assert.equal((await shown()).ids.includes('w-email'), false);
  await page.fill('#w-name', '   ');
  await page.click('#w-next');
  assert.equal((await shown()).title, 'Nome do espaço');
  await page.fill('#w-name', 'Notas');
  await page.click('#w-next');
  await page.fill('#w-local', '  ');
  await page.click('#w-next');
  assert.equal((await shown()).title, 'Onde fica neste PC?');
  // "Procurar…" takes the folder the picker answers.
  await page.click('#w-blocal');
  await page.waitForFunction((want) => document.getElementById('w-local').value === want, tree.root);
});

test('step 4 refuses folders that would land elsewhere, before any space exists', { skip }, async () => {
  const outside = 'a pasta dentro da conexão fica dentro dela: nomes separados por "/", sem "." nem ".."';
  await openWizard();
  await page.click('[data-who=self]');
  await tile('NAS casa');
  await page.fill('#w-name', 'Notas');
  await page.click('#w-next');
  calls.length = 0;
  const cases = [
    // The folder here, judged by the native side; the folder inside the NAS, on the page.
    ['Sync/Notas', 'Notas', 'use um caminho completo, como ~/Sync/Notas'],
    ['Notas', 'Notas', 'use um caminho completo, como ~/Sync/Notas'],
    [tree.root, '../fora', outside],
    [tree.root, 'a/../../fora', outside],
    [tree.root, 'a//b', outside],
    [tree.root, '', 'escolha a pasta dentro da conexão ou marque "usar a raiz da conexão"'],
  ];
  for (const [local, subpath, message] of cases) {
    await page.fill('#w-local', local);
    await page.fill('#w-subpath', subpath);
    await page.click('#w-next');
    await page.waitForFunction((m) => document.getElementById('w-msg').textContent === m, message);
    assert.equal((await shown()).title, 'Onde fica neste PC?', local + ' | ' + subpath);
  }
  assert.deepEqual(
    namesOf(calls).filter((n) => n !== 'list_subfolders'),
    [],
  );

  // The root of the NAS, on purpose: the field is set aside and "/" is what the wizard keeps.
  await page.check('#w-root');
  assert.equal(await page.$eval('#w-subpath', (e) => e.disabled), true);
  await page.fill('#w-local', '~');
  await page.click('#w-next');
  await page.waitForSelector('#w-fols');
  assert.equal((await shown()).title, 'Quais pastas?');
  assert.deepEqual(
    await page.evaluate(() => [window.mods.wizard.wizardState.local, window.mods.wizard.wizardState.subpath]),
    ['~', '/'],
  );
  // Back on step 4 the choice is shown as it was made.
  await page.click('#w-back');
  assert.deepEqual(await page.$eval('#w-root', (b) => [b.checked, document.getElementById('w-subpath').disabled]), [
    true,
    true,
  ]);
  await page.uncheck('#w-root');
  assert.equal(await page.$eval('#w-subpath', (e) => e.disabled), false);
  assert.equal(await value('w-subpath'), 'Notas');
  await page.mouse.click(3, 3);
});

test("step 5 lists the folder's top-level folders; the choice keeps its order", { skip }, async () => {
  const offered = await host.invoke('list_subfolders', { path: tree.root });
  assert.deepEqual([...offered].sort(), ['A', 'B', 'Dist', 'src']);
  await openWizard();
  await page.click('[data-who=invite]');
  await tile('Google Drive');
  await page.fill('#w-email', ' Bia@Exemplo.com ');
  await page.fill('#w-name', 'Projetos');
  await page.click('#w-next');
  await page.fill('#w-local', tree.root);
  await page.fill('#w-subpath', '');
  await page.fill('#w-gfid', ' 1AbC ');
  await page.uncheck('#w-enc');
  await page.click('#w-next');
  await page.waitForSelector('#w-fols');
  let s = await shown();
  assert.deepEqual(s.lit, lit(5));
  assert.deepEqual(
    [s.title, s.question],
    [
      'Quais pastas?',
      'Vazio = sincroniza tudo (100%, só fora .git e .secrets). Compartilhado: respeita o .gitignore da pasta.',
    ],
  );
  await page.waitForSelector('#w-fols .fol');
  const rows = () =>
    page.$$eval('#w-fols .fol', (l) => l.map((r) => [r.lastElementChild.textContent, r.classList.contains('sel')]));
  assert.deepEqual(
    await rows(),
    offered.map((n) => ['📁 ' + n, false]),
  );
  const row = (name) => page.click(`#w-fols .fol:has-text("📁 ${name}")`);
  // B, then A; src chosen and dropped again; Dist, dropped and chosen again: last.
  for (const name of ['B', 'Dist', 'A', 'src', 'src', 'Dist', 'Dist']) await row(name);
  assert.deepEqual(
    Object.fromEntries((await rows()).map(([t, sel]) => [t, sel])),
    Object.fromEntries(offered.map((n) => ['📁 ' + n, ['B', 'A', 'Dist'].includes(n)])),
  );
  assert.equal(await page.$eval('#w-fols .fol.sel .chk', (c) => c.textContent), '✓');

  // Back and forward again: the chosen folders stay chosen.
  // (The Drive folder id is asked anew each time step 4 is shown.)
  await page.click('#w-back');
  assert.equal(await value('w-gfid'), '');
  await page.fill('#w-gfid', ' 1AbC ');
  await page.click('#w-next');
  await page.waitForSelector('#w-fols .fol');
  assert.equal((await rows()).filter(([, sel]) => sel).length, 3);

  calls.length = 0;
  page.dialogs.length = 0;
  await page.click('#w-finish');
  const alert = await eventually(() => page.dialogs.find((d) => d.type === 'alert'), 'the alert');
  const create = calls.find((c) => c.cmd === 'create_space');
  assert.deepEqual(create.args, {
    name: 'Projetos',
    kind: 'compartilhado',
    folders: ['B', 'A', 'Dist'],
    backendKind: 'gdrive',
    encrypted: false,
    gdriveFolderId: '1AbC',
  });
  // Not created: the error, and the wizard still on step 5 with what was entered.
  assert.match(alert.message, /^erro ao criar: .+/);
  assert.deepEqual(namesOf(calls), ['create_space']);
  s = await shown();
  assert.equal(s.open, true);
  assert.equal(s.title, 'Quais pastas?');
  assert.equal(await page.$eval('#w-finish', (b) => b.disabled || b.ariaDisabled === 'true'), false);
});

test('a folder id confirmed for a shared Drive space is not sent for another kind', { skip }, async () => {
  // Continues from the shared Drive space above: back to step 1, and personal on a NAS.
  for (let i = 0; i < 4; i++) await page.click('#w-back');
  await page.click('[data-who=self]');
  await tile('NAS casa');
  await page.click('#w-next');
  await page.click('#w-next');
  await page.waitForSelector('#w-fols');
  const s = await shown();
  // A personal space: no shared-space sentence.
  assert.equal(s.question, 'Vazio = sincroniza tudo (100%, só fora .git e .secrets). ');
  calls.length = 0;
  page.dialogs.length = 0;
  await page.click('#w-finish');
  await eventually(() => page.dialogs.length > 0, 'the alert');
  const create = calls.find((c) => c.cmd === 'create_space');
  assert.equal(create.args.gdriveFolderId, '');
  assert.equal(create.args.kind, 'pessoal');
  assert.equal(create.args.backendKind, 'nas');
  assert.equal(create.args.encrypted, false);
});

test('opening the wizard again starts from the beginning', { skip }, async () => {
  await page.mouse.click(3, 3);
  assert.equal((await shown()).open, false);
  await openWizard();
  await page.click('[data-who=invite]');
  await tile('Google Drive');
  assert.deepEqual([await value('w-name'), await value('w-email')], ['', '']);
  await page.fill('#w-name', 'Outro');
  await page.click('#w-next');
  assert.deepEqual([await value('w-local'), await value('w-subpath'), await value('w-gfid')], ['', 'Outro', '']);
  assert.equal(await page.$eval('#w-enc', (e) => e.checked), true);
  await page.click('#w-next');
  assert.equal((await shown()).title, 'Onde fica neste PC?');
  await page.mouse.click(3, 3);
});

test('a folder without sub-folders: the whole folder', { skip }, async () => {
  const empty = await makeTree({ 'only-a-file.txt': 'x' });
  try {
    await openWizard();
    await page.click('[data-who=self]');
    await tile('NAS casa');
    await page.fill('#w-name', 'Vazia');
    await page.click('#w-next');
    await page.fill('#w-local', empty.root);
    await page.click('#w-next');
    await page.waitForSelector('#w-fols');
    assert.equal(await page.textContent('#w-fols'), '(sem subpastas - sincroniza a pasta inteira)');
    await page.mouse.click(3, 3);
  } finally {
    await empty.remove();
  }
});

test('each step, and the wizard opened again, starts at its top', { skip }, async () => {
  const size = page.viewportSize();
  // A window so low that steps 4 and 5 are taller than the box.
  await page.setViewportSize({ width: size.width, height: 300 });
  const scroll = () => page.$eval('#wiz', (w) => ({ top: w.scrollTop, overflows: w.scrollHeight > w.clientHeight }));
  const toBottom = () =>
    page.$eval('#wiz', (w) => {
      w.scrollTop = w.scrollHeight;
      return w.scrollTop;
    });
  try {
    for (let round = 0; round < 2; round++) {
      await openWizard();
      assert.equal((await scroll()).top, 0, `round ${round}: step 1`);
      await page.click('[data-who=invite]');
      await tile('Google Drive');
      await page.fill('#w-name', 'Alto');
      await page.click('#w-next');
      await page.fill('#w-local', tree.root);
      assert.ok((await toBottom()) > 0, 'step 4 is taller than the box');
      await page.click('#w-next');
      await page.waitForSelector('#w-fols .fol');
      assert.deepEqual(await scroll(), { top: 0, overflows: true }, `round ${round}: step 5`);
      await toBottom();
      await page.mouse.click(3, 3);
    }
  } finally {
    await page.setViewportSize(size);
  }
});
