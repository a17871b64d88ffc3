// The space dialog drawn from the engine's records, with the real commands behind it
// (connections, the folder settings, the preview).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { HAVE_IPC_HOST } from './support/session.mjs';
import { startIpcHost } from './support/ipc_host.mjs';
import { openModulePage, recordCommands, namesOf, eventually } from './views_helpers.mjs';

const skip = !HAVE_IPC_HOST && 'needs the command test host (tovara-ipc-host)';
const ME = 'ana@exemplo.com';
const AMBER = 'rgb(224, 168, 60)';
const GREY = 'rgb(138, 144, 164)';

const space = {
  id: 'sp-1',
  name: 'Fotos',
  kind: 'compartilhado',
  backend_kind: 'nas',
  encrypted: true,
  local_path: '/home/ana/Fotos',
  configured: true,
  activated: false,
  pending: null,
  progress: null,
  members: [ME, { person: 'bia@exemplo.com' }],
  owner: ME,
};

let browser;
let host;
let view;
let calls;
let connections;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  // No control service: these commands are answered by this device alone.
  host = await startIpcHost({ url: 'http://127.0.0.1:9' });
  connections = [];
  for (const [kind, label, nasRoot] of [
    ['gdrive', 'Drive da Ana', ''],
    ['nas', 'NAS casa', '/srv/casa'],
    ['nas', 'NAS escritorio', '/srv/esc'],
  ]) {
    connections.push(
      await host.invoke('add_connection', {
        kind,
        label,
        token: kind === 'gdrive' ? '{"access_token":"x"}' : '',
        nasRoot,
      }),
    );
  }
  view = await openModulePage(browser.context, { host });
  calls = recordCommands(view.page);
  await view.page.evaluate((me) => window.mods.state.setAccountEmail(me), ME);
});
after(async () => {
  await view?.close();
  await host?.stop();
  await browser?.close();
});

async function open(record) {
  calls.length = 0;
  await view.page.evaluate((r) => window.mods.space_dialog.openSpaceDialog(r), record);
  await view.page.waitForSelector('#modal.on');
  return view.page.evaluate(() => {
    const wiz = document.getElementById('wiz');
    const select = wiz.querySelector('select');
    const preview = wiz.querySelector('p.preview');
    return {
      title: wiz.querySelector('h2').textContent,
      lines: [...wiz.querySelectorAll(':scope > p')].map((p) => p.textContent),
      labels: [...wiz.querySelectorAll('label')].map((l) => l.textContent),
      options: select ? [...select.options].map((o) => [o.textContent, o.value]) : null,
      inputs: [...wiz.querySelectorAll('input')].map((i) => [i.placeholder, i.value]),
      buttons: [...wiz.querySelectorAll('button')].map((b) => b.textContent),
      preview: preview ? [preview.textContent, preview.style.color] : null,
    };
  });
}

const click = (text) => view.page.click(`#wiz button:text-is("${text}")`);
const closed = () => view.page.waitForFunction(() => !document.getElementById('modal').classList.contains('on'));

async function spacesJson() {
  try {
    return JSON.parse(await readFile(path.join(host.appdata, 'tovara', 'spaces.json'), 'utf8'));
  } catch {
    return {};
  }
}

test('what the dialog offers for each kind of space', { skip }, async () => {
  const nasOptions = [
    ['🗄 NAS casa', connections[1].id],
    ['🗄 NAS escritorio', connections[2].id],
  ];
  const cases = [
    [
      'own shared NAS space, paused',
      space,
      {
        lines: ['compartilhado · ana@exemplo.com, bia@exemplo.com', 'destino: 🗄 NAS · cifrado', ''],
        options: nasOptions,
        buttons: [
          'Revisar (prévia do que vai acontecer)',
          'Ativar e sincronizar',
          'Procurar…',
          'Salvar',
          'Enviar convite',
          'Remover espaço',
          'Fechar',
        ],
        preview: ['', ''],
      },
    ],
    [
      "someone else's shared space, active",
      { ...space, owner: 'bia@exemplo.com', activated: true, encrypted: false },
      {
        lines: ['compartilhado · ana@exemplo.com, bia@exemplo.com', 'destino: 🗄 NAS', ''],
        options: nasOptions,
        buttons: ['Pausar sync', 'Procurar…', 'Salvar', 'Sair do espaço', 'Fechar'],
        preview: ['', ''],
      },
    ],
    [
      'a held first baseline',
      {
        ...space,
        kind: 'pessoal',
        members: [],
        pending: { to_remote: 4, to_local: 0, deletes: 0, first: true, error: null, cause: 'o destino está vazio' },
      },
      {
        lines: [
          'pessoal · ',
          'destino: 🗄 NAS · cifrado',
          '⚠ o destino está vazio - nova linha de base · envia 4 · baixa 0',
        ],
        options: nasOptions,
        buttons: [
          'Confirmar nova linha de base (não apaga nada)',
          'Pausar',
          'Procurar…',
          'Salvar',
          'Remover espaço',
          'Fechar',
        ],
        preview: ['⚠ o destino está vazio - nova linha de base · envia 4 · baixa 0', AMBER],
      },
    ],
    [
      'held deletions',
      {
        ...space,
        kind: 'pessoal',
        members: [],
        pending: { to_remote: 0, to_local: 1, deletes: 6, first: false, error: null, cause: 'arquivos apagados' },
      },
      {
        lines: [
          'pessoal · ',
          'destino: 🗄 NAS · cifrado',
          '⚠ vai apagar - arquivos apagados - envia 0 · baixa 1 · apaga 6',
        ],
        options: nasOptions,
        buttons: ['Confirmar e sincronizar (vai apagar)', 'Pausar', 'Procurar…', 'Salvar', 'Remover espaço', 'Fechar'],
        preview: ['⚠ vai apagar - arquivos apagados - envia 0 · baixa 1 · apaga 6', AMBER],
      },
    ],
    [
      'removed at the service: what is left here, and forgetting it',
      { ...space, backend_kind: 'r2', removed: true, configured: false },
      {
        lines: [
          'Este espaço não existe mais no serviço (foi apagado, ou você saiu dele em outro computador).',
          'Seus arquivos continuam em /home/ana/Fotos.',
        ],
        options: null,
        buttons: ['Esquecer neste computador', 'Fechar'],
        preview: null,
      },
    ],
    [
      'not configured: no preview line and no state buttons',
      { ...space, configured: false, local_path: null },
      {
        lines: ['compartilhado · ana@exemplo.com, bia@exemplo.com', 'destino: 🗄 NAS · cifrado'],
        options: nasOptions,
        buttons: ['Procurar…', 'Salvar', 'Enviar convite', 'Remover espaço', 'Fechar'],
        preview: null,
      },
    ],
    [
      'a space on R2: no connection and no folder inside it',
      { ...space, backend_kind: 'r2', owner: undefined },
      {
        lines: ['compartilhado · ana@exemplo.com, bia@exemplo.com', 'destino: ☁ R2 · cifrado', ''],
        options: null,
        buttons: [
          'Revisar (prévia do que vai acontecer)',
          'Ativar e sincronizar',
          'Procurar…',
          'Salvar',
          'Sair do espaço',
          'Fechar',
        ],
        preview: ['', ''],
      },
    ],
    [
      'an accepted space not yet listed: no backend label, no matching connection',
      { id: 'sp-9', name: 'Receitas', kind: 'compartilhado', local_path: null, configured: false, members: [] },
      {
        lines: ['compartilhado · ', 'destino: '],
        options: [['- nenhuma; crie em Conexões -', '']],
        buttons: ['Procurar…', 'Salvar', 'Sair do espaço', 'Fechar'],
        preview: null,
      },
    ],
    [
      'a Drive space offers the Drive connection only',
      { ...space, backend_kind: 'gdrive', encrypted: false },
      {
        lines: ['compartilhado · ana@exemplo.com, bia@exemplo.com', 'destino: ▽ Drive', ''],
        options: [['▽ Drive da Ana', connections[0].id]],
        buttons: [
          'Revisar (prévia do que vai acontecer)',
          'Ativar e sincronizar',
          'Procurar…',
          'Salvar',
          'Enviar convite',
          'Remover espaço',
          'Fechar',
        ],
        preview: ['', ''],
      },
    ],
  ];
  for (const [why, record, want] of cases) {
    const got = await open(record);
    assert.equal(got.title, record.name, why);
    assert.deepEqual(got.lines.slice(1), want.lines.slice(1), why);
    assert.equal(got.lines[0], want.lines[0], why);
    assert.deepEqual(got.options, want.options, why);
    assert.deepEqual(got.buttons, want.buttons, why);
    assert.deepEqual(got.preview, want.preview, why);
    // Only a space off R2 asks for the stored connections, and nothing else is called.
    assert.deepEqual(namesOf(calls), record.backend_kind === 'r2' ? [] : ['list_connections'], why);
    assert.ok(!got.lines.join('\n').includes('undefined'), why);
    await click('Fechar');
    await closed();
  }
});

test('"Salvar" stores what the fields hold, never their placeholders', { skip }, async () => {
  // Records as the engine lists them: this device's folder inside the connection and the
  // connection's id.
  const stored = { ...space, subpath: 'fotos', connection_id: '' };
  const second = () => connections[2].id;
  const cases = [
    [
      'untouched: what is stored, on the second connection of the kind',
      { ...stored, connection_id: second },
      {},
      { local: '/home/ana/Fotos', connectionId: second, subpath: 'fotos' },
    ],
    [
      'untouched: the NAS root that is stored stays chosen',
      { ...stored, subpath: '', connection_id: second },
      {},
      { local: '/home/ana/Fotos', connectionId: second, subpath: '/' },
      { root: true },
    ],
    [
      'untouched: a stored connection that is gone stays',
      { ...stored, connection_id: () => 'nas-removida' },
      {},
      { local: '/home/ana/Fotos', connectionId: () => 'nas-removida', subpath: 'fotos' },
    ],
    [
      'a stored folder without a folder inside the NAS: the first connection of the kind',
      { ...space, id: 'sp-novo', local_path: '/home/ana/Novo' },
      { subpath: 'novo' },
      { local: '/home/ana/Novo', connectionId: () => connections[1].id, subpath: 'novo' },
    ],
    [
      "nothing stored on this device: the space's name inside the first connection",
      { ...space, id: 'sp-aceito', local_path: null, configured: false },
      { local: '/home/ana/Aceito' },
      { local: '/home/ana/Aceito', connectionId: () => connections[1].id, subpath: 'Fotos' },
      { subpath: 'Fotos' },
    ],
    [
      'typed values are trimmed; the second connection chosen',
      stored,
      { local: '  /home/ana/Outra  ', pick: 1, subpath: '  fotos/2026 ' },
      { local: '/home/ana/Outra', connectionId: second, subpath: 'fotos/2026' },
    ],
    [
      // On the connection where no other space has its folder: a root that holds another
      // space's folder is refused.
      'the NAS root, chosen',
      stored,
      { pick: 1, root: true },
      { local: '/home/ana/Fotos', connectionId: second, subpath: '/' },
    ],
    [
      '"~" is the home folder',
      stored,
      { local: '~/Sync/Fotos' },
      { local: '~/Sync/Fotos', connectionId: () => connections[1].id, subpath: 'fotos' },
    ],
    [
      'R2: no connection and no folder inside it',
      { ...space, id: 'sp-r2', backend_kind: 'r2', local_path: '/home/ana/Nuvem' },
      {},
      { local: '/home/ana/Nuvem', connectionId: () => '', subpath: '' },
    ],
    [
      'no connection of the kind: an empty connection',
      { ...space, id: 'sp-ftp', backend_kind: 'ftp', local_path: '/home/ana/Ftp' },
      {},
      { local: '/home/ana/Ftp', connectionId: () => '', subpath: '' },
    ],
    [
      'an emptied folder removes the settings',
      stored,
      { local: '' },
      { local: '', connectionId: () => connections[1].id, subpath: 'fotos' },
    ],
  ];
  const home = path.dirname(host.appdata);
  for (const [why, template, typed, want, shows = {}] of cases) {
    const record = { ...template };
    if (typeof record.connection_id === 'function') record.connection_id = record.connection_id();
    const got = await open(record);
    // The fields open with what is stored.
    if (record.backend_kind === 'nas') {
      assert.deepEqual(got.inputs[1], [record.id, shows.subpath ?? record.subpath ?? ''], why);
      assert.equal(await view.page.$eval('#wiz input[type=checkbox]', (b) => b.checked), shows.root === true, why);
      assert.equal(
        await view.page.$eval('#wiz select', (sel) => sel.value),
        record.connection_id || connections[1].id,
        why,
      );
    }
    const inputs = view.page.locator('#wiz input');
    if (typed.local !== undefined) await inputs.nth(0).fill(typed.local);
    if (typed.pick !== undefined) await view.page.selectOption('#wiz select', { index: typed.pick });
    if (typed.subpath !== undefined) await inputs.nth(1).fill(typed.subpath);
    if (typed.root) await view.page.check('#wiz input[type=checkbox]');
    calls.length = 0;
    await click('Salvar');
    await closed();
    const sent = calls.find((c) => c.cmd === 'set_space_path');
    assert.deepEqual(
      sent.args,
      { id: record.id, local: want.local, connectionId: want.connectionId(), subpath: want.subpath },
      why,
    );
    // Saved, the spaces are reloaded.
    await eventually(() => namesOf(calls).includes('list_spaces'), `${why}: spaces reloaded`);
    const entry = (await spacesJson())[record.id];
    if (want.local === '') {
      assert.equal(entry, undefined, why);
    } else {
      assert.equal(entry.local, want.local.replace(/^~/, home), why);
      assert.equal(entry.connection_id, want.connectionId(), why);
      assert.equal(entry.subpath, want.subpath === '/' ? '' : want.subpath, why);
    }
  }
});

test('"Salvar" refuses folders that would land elsewhere, and the dialog stays', { skip }, async () => {
  const record = { ...space, id: 'sp-recusa', subpath: '', connection_id: '' };
  const outside = 'a pasta dentro da conexão fica dentro dela: nomes separados por "/", sem "." nem ".."';
  const cases = [
    [{ local: 'Sync/Fotos', subpath: 'fotos' }, 'use um caminho completo, como ~/Sync/Fotos'],
    [{ local: 'Fotos', subpath: 'fotos' }, 'use um caminho completo, como ~/Sync/Fotos'],
    [{ subpath: '../fora' }, outside],
    [{ subpath: 'a/../../fora' }, outside],
    // Neither a folder inside the NAS nor its root: nothing was chosen.
    [{ subpath: '' }, 'escolha a pasta dentro da conexão ou marque "usar a raiz da conexão"'],
  ];
  for (const [typed, message] of cases) {
    await open(record);
    const inputs = view.page.locator('#wiz input');
    if (typed.local !== undefined) await inputs.nth(0).fill(typed.local);
    await inputs.nth(1).fill(typed.subpath);
    view.page.dialogs.length = 0;
    await click('Salvar');
    const alert = await eventually(() => view.page.dialogs.find((d) => d.type === 'alert'), 'the alert');
    assert.equal(alert.message, `erro: ${message}`, JSON.stringify(typed));
    assert.equal(await view.page.$eval('#modal', (m) => m.classList.contains('on')), true);
    assert.equal((await spacesJson())[record.id], undefined, JSON.stringify(typed));
    await click('Fechar');
    await closed();
  }
});

test("the preview line: the dry run's error, and the button back as it was", { skip }, async () => {
  await open({ ...space, id: 'not-on-this-device' });
  await click('Revisar (prévia do que vai acontecer)');
  await view.page.waitForFunction(() => document.querySelector('#wiz p.preview').textContent !== '');
  const [line, colour] = await view.page.$eval('#wiz p.preview', (p) => [p.textContent, p.style.color]);
  assert.equal(line, 'erro: espaço sem caminho configurado');
  assert.equal(colour, GREY);
  const review = view.page.locator('#wiz button', { hasText: 'Revisar' });
  assert.equal(await review.textContent(), 'Revisar (prévia do que vai acontecer)');
  assert.equal(await review.isEnabled(), true);
  assert.equal(await view.page.$eval('#modal', (m) => m.classList.contains('on')), true);
});

test('leaving or removing asks first; Cancel calls nothing and keeps the dialog', { skip }, async () => {
  const cases = [
    [{ ...space, owner: 'bia@exemplo.com' }, 'Sair do espaço', 'Sair de "Fotos"?'],
    [space, 'Remover espaço', 'Remover "Fotos"?'],
  ];
  for (const [record, button, question] of cases) {
    await open(record);
    view.page.dialogs.length = 0;
    calls.length = 0;
    view.page.confirmAnswer = false;
    await click(button);
    await eventually(() => view.page.dialogs.length > 0, 'the question');
    // The page's handler has run to its end once the page answers again.
    await view.page.evaluate(() => null);
    view.page.confirmAnswer = undefined;
    assert.deepEqual(view.page.dialogs, [
      {
        type: 'confirm',
        message: `${question}\n\nIsso NÃO apaga seus arquivos (nem locais nem no destino) - só desfaz o sync neste app.`,
      },
    ]);
    assert.deepEqual(calls, []);
    assert.equal(await view.page.$eval('#modal', (m) => m.classList.contains('on')), true);
  }
});

test('a failed action shows its error and leaves the dialog open', { skip }, async () => {
  // Not paired: the control service cannot be asked to remove the space.
  await open(space);
  view.page.dialogs.length = 0;
  await click('Remover espaço');
  const alert = await eventually(() => view.page.dialogs.find((d) => d.type === 'alert'), 'the alert');
  assert.match(alert.message, /^erro: .+/);
  assert.equal(await view.page.$eval('#modal', (m) => m.classList.contains('on')), true);
});

test('a dialog opens at its top, wherever the last one was left', { skip }, async () => {
  const page = view.page;
  const size = page.viewportSize();
  // A window so low that the dialog is taller than its box.
  await page.setViewportSize({ width: size.width, height: 360 });
  try {
    await open(space);
    assert.ok(
      (await page.$eval('#wiz', (w) => {
        w.scrollTop = w.scrollHeight;
        return w.scrollTop;
      })) > 0,
    );
    await page.mouse.click(3, 3);
    assert.equal((await open({ ...space, id: 'sp-2', name: 'Notas' })).title, 'Notas');
    assert.equal(await page.$eval('#wiz', (w) => w.scrollTop), 0);
    await page.mouse.click(3, 3);
  } finally {
    await page.setViewportSize(size);
  }
});

test('texts of the record go in as text; a click inside the box keeps it open', { skip }, async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const got = await open({ ...space, name: evil, kind: evil, members: [evil], backend_kind: evil, local_path: evil });
  assert.equal(got.title, evil);
  assert.equal(got.lines[0], `${evil} · ${evil}`);
  assert.equal(got.lines[1], `destino: ${evil} · cifrado`);
  assert.equal(got.inputs[0][1], evil);
  assert.equal(await view.page.$$eval('#wiz img', (l) => l.length), 0);
  await view.page.click('#wiz h2');
  assert.equal(await view.page.$eval('#modal', (m) => m.classList.contains('on')), true);
  await view.page.mouse.click(3, 3);
  assert.equal(await view.page.$eval('#modal', (m) => m.classList.contains('on')), false);
  assert.equal(await view.page.evaluate(() => window.__pwned), undefined);
});
