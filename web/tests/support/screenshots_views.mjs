// Pictures of the views of spaces, the space dialog (own, shared, held), each step of the
// new-space wizard, connections, devices, invitations, the invite link and help, drawn
// from a demo set of the program's answers.
const ME = 'ana@exemplo.com';
const SPACES = [
  {
    id: 's1',
    name: 'Projetos',
    kind: 'pessoal',
    backend_kind: 'nas',
    encrypted: true,
    local_path: '/home/ana/Sync/Projetos',
    configured: true,
    activated: true,
    pending: null,
    progress: { pct: 42, files: 7 },
    members: [ME],
    owner: ME,
    subpath: 'Projetos',
    connection_id: 'nas-1',
  },
  {
    id: 's2',
    name: 'Fotos da família',
    kind: 'compartilhado',
    backend_kind: 'gdrive',
    encrypted: true,
    local_path: '/home/ana/Sync/Fotos',
    configured: true,
    activated: true,
    pending: { to_remote: 2, to_local: 0, deletes: 14, first: false, error: null },
    progress: null,
    members: [ME, 'bia@exemplo.com', 'carlos@exemplo.com'],
    owner: ME,
    subpath: 'Fotos',
    connection_id: 'gdrive-2',
  },
  {
    id: 's3',
    name: 'Cervejaria',
    kind: 'compartilhado',
    backend_kind: 'nas',
    encrypted: false,
    local_path: null,
    configured: false,
    activated: false,
    pending: null,
    progress: null,
    members: ['carlos@exemplo.com', ME],
    owner: 'carlos@exemplo.com',
    subpath: '',
    connection_id: '',
  },
  {
    id: 's4',
    name: 'Notas',
    kind: 'pessoal',
    backend_kind: 'nas',
    encrypted: false,
    local_path: '/home/ana/Notas',
    configured: true,
    activated: false,
    pending: null,
    progress: null,
    members: [ME],
    owner: ME,
    subpath: '',
    connection_id: 'nas-1',
  },
  {
    id: 's5',
    name: 'Contabilidade',
    kind: 'compartilhado',
    backend_kind: 'nas',
    encrypted: true,
    local_path: '/home/ana/Sync/Contas',
    configured: true,
    activated: true,
    pending: null,
    progress: null,
    members: ['bia@exemplo.com', ME],
    owner: 'bia@exemplo.com',
    subpath: 'Contabilidade',
    connection_id: 'nas-1',
  },
];
const ANSWERS = {
  list_spaces: SPACES,
  list_connections: [
    { id: 'nas-1', kind: 'nas', label: 'NAS da casa', detail: '/mnt/nas/tovara' },
    { id: 'gdrive-2', kind: 'gdrive', label: 'Google Drive', detail: '' },
  ],
  list_invites: [
    { id: 's9', name: 'Receitas', kind: 'compartilhado', invited_by: 'bia@exemplo.com' },
    { id: 's8', name: 'Orçamento 2027', kind: 'compartilhado', invited_by: null },
  ],
  list_devices: {
    person: ME,
    this_device: 'dev1',
    devices: [
      { device_id: 'dev1', name: 'Notebook da Ana' },
      { device_id: 'dev2', name: 'Desktop do escritório' },
    ],
  },
  list_subfolders: ['docs', 'src', 'fotos', 'planilhas'],
  space_preview: { to_remote: 3, to_local: 1, deletes: 2, first: false, error: null },
  create_invite_link: 'http://127.0.0.1:8787/i/7GQX2MKP',
};

async function demo(page) {
  await page.route('**/__ipc/*/invoke', (route) => {
    const { cmd } = JSON.parse(route.request().postData());
    if (!(cmd in ANSWERS)) return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: ANSWERS[cmd] }) });
  });
}

export default async function shootViews({ shoot, STATES, SMALL_SIZES = [] }) {
  const scene = { paired: true, status: { ...STATES['idle-last'], spaces: SPACES } };
  const inApp = (fn) => async (page) => {
    await demo(page);
    await page.click('.nav[data-nav="spaces"]');
    await page.waitForSelector('#grid .space');
    await fn?.(page);
  };
  const card = (name) => async (page) => {
    await page.click(`#grid .space:has(h3:text-is("${name}"))`);
    await page.waitForSelector('#modal.on');
  };
  const nav = (name, ready) =>
    inApp(async (page) => {
      await page.click(`.nav[data-nav="${name}"]`);
      if (ready) await page.waitForSelector(ready);
    });
  const wizard = (steps) =>
    inApp(async (page) => {
      await page.click('#new-sync');
      await page.waitForSelector('#wiz [data-who]');
      if (steps >= 2) await page.click('[data-who=invite]');
      if (steps >= 3) await page.click('#wiz .opt:has(b:text-is("Google Drive"))');
      if (steps >= 4) {
        await page.fill('#w-email', 'bia@exemplo.com');
        await page.fill('#w-name', 'Fotos');
        await page.click('#w-next');
      }
      if (steps >= 5) {
        await page.fill('#w-local', '/home/ana/Fotos');
        await page.fill('#w-gfid', '1AbCdEfGhIjK');
        await page.click('#w-next');
        await page.waitForSelector('#w-fols .fol');
        await page.click('#w-fols .fol:has-text("src")');
        await page.click('#w-fols .fol:has-text("docs")');
      }
    });

  await shoot('spaces', inApp(), { scene });
  await shoot('spaces-empty', (page) => page.waitForSelector('#grid p'), {
    scene: { paired: true, status: STATES.idle },
  });
  await shoot(
    'dialog-own',
    inApp(async (page) => {
      await card('Notas')(page);
      await page.click('#wiz button:has-text("Revisar")');
      await page.waitForFunction(() => document.querySelector('#wiz p.preview').textContent !== '');
    }),
    { scene },
  );
  await shoot('dialog-own-shared-held', inApp(card('Fotos da família')), { scene });
  await shoot('dialog-member', inApp(card('Contabilidade')), { scene });
  await shoot('dialog-unconfigured', inApp(card('Cervejaria')), { scene });
  for (let step = 1; step <= 5; step++) await shoot('wizard-' + step, wizard(step), { scene });
  // A personal NAS space: the NAS's root offered on purpose, and a folder refused.
  await shoot(
    'wizard-4-nas',
    inApp(async (page) => {
      await page.click('#new-sync');
      await page.click('[data-who=self]');
      await page.click('#wiz .opt:has(b:text-is("NAS da casa"))');
      await page.fill('#w-name', 'Notas');
      await page.click('#w-next');
      await page.fill('#w-local', '~/Sync/Notas');
      await page.fill('#w-subpath', '../Notas');
      await page.click('#w-next');
      await page.waitForSelector('#w-msg:not(:empty)');
    }),
    { scene },
  );
  // Conflict copies of a file of Projetos brought here by a run (made on this computer or
  // on another one), its run over.
  const conflict =
    '[s1] docs/relatorio.txt — versões mantidas: docs/relatorio.txt.conflict1, docs/relatorio.txt.conflict2';
  const settled = SPACES.map((s) => (s.id === 's1' ? { ...s, progress: null } : s));
  const conflictShown = inApp((page) =>
    page.waitForFunction(() => /conflito/.test(document.getElementById('grid').textContent), null, { timeout: 10000 }),
  );
  await shoot('spaces-conflict', conflictShown, {
    scene: { ...scene, status: { ...scene.status, spaces: settled, conflicts: [conflict] } },
  });
  // The service out of reach: the invitations cannot be read, and the status bar says so.
  const refuse = (cmd, error) => (page) =>
    page.route('**/__ipc/*/invoke', (route) =>
      JSON.parse(route.request().postData()).cmd === cmd
        ? route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error }) })
        : route.fallback(),
    );
  const noService = 'rede GET /spaces/invites: sem conexão com o serviço em http://127.0.0.1:8787';
  await shoot(
    'invites-unreachable',
    inApp(async (page) => {
      await refuse('list_invites', noService)(page);
      await page.click('.nav[data-nav="invites"]');
      await page.waitForSelector('#inv-list .msg');
    }),
    { scene },
  );
  await shoot(
    'spaces-unreachable',
    inApp(async (page) => {
      await refuse('list_invites', noService)(page);
      await refuse('sync_status', 'sem ponte com o programa')(page);
      await page.click('.nav[data-nav="invites"]');
      await page.waitForSelector('#inv-list .msg');
      await page.click('.nav[data-nav="spaces"]');
      await page.waitForFunction(() => /^sem resposta/.test(document.getElementById('state').textContent), null, {
        timeout: 10000,
      });
    }),
    { scene },
  );
  // What a space waits for, and its way out: the remote found empty (a new baseline), a
  // file that fails alone, a space the service no longer lists, a computer it refuses.
  const road = SPACES.map((s) => {
    if (s.id === 's1') {
      return {
        ...s,
        progress: null,
        pending: {
          to_remote: 128,
          to_local: 0,
          deletes: 0,
          first: true,
          error: null,
          cause: 'o destino está vazio: reenviar os arquivos deste computador',
        },
      };
    }
    if (s.id === 's4') {
      return {
        ...s,
        activated: true,
        last_error: 'relatorio-final-com-um-nome-muito-comprido.odt: nome longo demais para o destino',
      };
    }
    if (s.id === 's3') return { ...s, removed: true, configured: false, local_path: '/home/ana/Cervejaria' };
    return s;
  });
  const roadScene = {
    ...scene,
    status: {
      ...scene.status,
      state: 'erro',
      detail: 'espaço removido no serviço: Cervejaria',
      spaces: road,
    },
  };
  // The list the demo answers is the usual one: the status poll brings the road's.
  const roadShown = (then) =>
    inApp(async (page) => {
      await page.waitForFunction(() => /removido/.test(document.getElementById('grid').textContent), null, {
        timeout: 10000,
      });
      await then?.(page);
    });
  await shoot('spaces-waiting', roadShown(), { scene: roadScene });
  // What the program's window and a smaller one show of the longest screens.
  for (const size of SMALL_SIZES) {
    const at = `-${size.width}x${size.height}`;
    await shoot('spaces-waiting' + at, roadShown(), { scene: roadScene, size });
    await shoot('dialog-own-shared-held' + at, inApp(card('Fotos da família')), { scene, size });
    await shoot('dialog-member' + at, inApp(card('Contabilidade')), { scene, size });
    await shoot('wizard-4' + at, wizard(4), { scene, size });
  }
  await shoot('dialog-rebaseline', roadShown(card('Projetos')), { scene: roadScene });
  await shoot('dialog-removed', roadShown(card('Cervejaria')), { scene: roadScene });
  await shoot(
    'spaces-refused',
    inApp((page) => page.waitForSelector('#refused:not(.hidden)')),
    {
      scene: {
        ...scene,
        status: {
          ...scene.status,
          state: 'erro',
          detail: 'GET /spaces recusado: dispositivo não autorizado',
          paired: true,
          device_refused: true,
        },
      },
    },
  );
  // The next person on a computer: her own shell, nothing of the last one's spaces, and the
  // status of her own pairing.
  await shoot(
    'spaces-next-person',
    async (page) => {
      await page.route('**/__ipc/*/invoke', (route) =>
        JSON.parse(route.request().postData()).cmd === 'list_devices'
          ? route.fulfill({
              contentType: 'application/json',
              body: JSON.stringify({
                ok: true,
                value: {
                  person: 'bia@exemplo.com',
                  this_device: 'dev9',
                  devices: [{ device_id: 'dev9', name: 'PC da sala' }],
                },
              }),
            })
          : route.fallback(),
      );
      await page.reload();
      await page.waitForFunction(() => document.getElementById('dev-sub').textContent === 'bia@exemplo.com');
      await page.waitForSelector('#grid p');
    },
    { scene: { paired: true, status: STATES.idle } },
  );
  // The engine's refresh cannot reach the service: said in the status bar, idle or not.
  await shoot(
    'spaces-service-lost',
    inApp((page) => page.waitForSelector('#service:not(.hidden)')),
    {
      scene: {
        ...scene,
        status: {
          ...scene.status,
          spaces: settled,
          service: 'rede GET /spaces: sem conexão com o serviço em http://127.0.0.1:8787',
        },
      },
    },
  );
  await shoot('connections', nav('connections', '#conn-list .row'), { scene });
  await shoot('devices', nav('devices', '#dev-list .row'), { scene });
  await shoot('invites', nav('invites', '#inv-list .row'), { scene });
  await shoot('invite-link', nav('convidar', null), { scene });
  await shoot(
    'invite-link-made',
    inApp(async (page) => {
      await page.click('.nav[data-nav="convidar"]');
      await page.click('#il-gen');
      await page.waitForSelector('#il-out:not(.hidden)');
    }),
    { scene },
  );
  await shoot('help', nav('help', null), { scene });
  await shoot(
    'help-end',
    inApp(async (page) => {
      await page.click('.nav[data-nav="help"]');
      await page.evaluate(() => document.querySelector('.main').scrollTo(0, 1e6));
    }),
    { scene },
  );
}
