// The page's shared text helpers, as tables of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  avatarColor,
  avatarHash,
  initialOf,
  previewSummary,
  BACKEND_LABELS,
  KIND_ICONS,
  kindIcon,
} from '../src/dom.js';

test('initialOf: the first character of the trimmed name, upper case, or "?"', () => {
  const cases = [
    [undefined, '?'],
    [null, '?'],
    ['', '?'],
    ['   ', '?'],
    ['\t\n', '?'],
    [' ana', 'A'],
    ['bruno silva', 'B'],
    ['ética', 'É'],
    ['9lives', '9'],
    ['ß', 'SS'],
    // A name that begins outside the BMP keeps its whole first character.
    ['😀 festa', '😀'],
    ['𝒶bc', '𝒶'],
  ];
  for (const [name, want] of cases) {
    assert.equal(initialOf(name), want, `initialOf(${JSON.stringify(name)})`);
  }
});

test('avatarColor: h*31 + unit over the characters, mod 2^32, one of six colours', () => {
  const cases = [
    [undefined, 0, '#4fd1c5'],
    ['', 0, '#4fd1c5'],
    ['a', 97, '#7c8cff'],
    ['Ana', 65972, '#e0a83c'],
    ['Maria', 74113750, '#e08080'],
    // Passes 2^32 on the way and is reduced at every step.
    ['Maria Aparecida dos Santos', 2918674706, '#e0a83c'],
    // A character outside the BMP counts once, by its first UTF-16 unit
    // (0xD83D for the emoji, 0xD835 for the script letter), never as two.
    ['😀', 55357, '#7c8cff'],
    ['a😀', 58364, '#e0a83c'],
    ['😀😀', 1771424, '#e0a83c'],
    ['𝒶', 55349, '#c58bff'],
  ];
  for (const [name, hash, colour] of cases) {
    assert.equal(avatarHash(name), hash, `hash of ${JSON.stringify(name)}`);
    assert.equal(avatarColor(name), colour, `avatarColor(${JSON.stringify(name)})`);
  }
});

test('previewSummary: a new baseline with what it moves, else the three counts', () => {
  const cases = [
    [{ first: true, to_remote: 3, to_local: 2, deletes: 9 }, 'nova linha de base · envia 3 · baixa 2'],
    [{ first: true, to_remote: 0, to_local: 0, deletes: 0 }, '1ª sincronização (baseline)'],
    [{ first: false, to_remote: 3, to_local: 2, deletes: 1 }, 'envia 3 · baixa 2 · apaga 1'],
    [{ first: false, to_remote: 0, to_local: 0, deletes: 0 }, 'envia 0 · baixa 0 · apaga 0'],
    [{ first: false, to_remote: 1200, to_local: 0, deletes: 45 }, 'envia 1200 · baixa 0 · apaga 45'],
    [{ to_remote: 1, to_local: 1, deletes: 1 }, 'envia 1 · baixa 1 · apaga 1'],
  ];
  for (const [preview, want] of cases) {
    assert.equal(previewSummary(preview), want, JSON.stringify(preview));
  }
});

test('BACKEND_LABELS: the three kinds, and nothing inherited', () => {
  assert.deepEqual({ ...BACKEND_LABELS }, { r2: '☁ R2', nas: '🗄 NAS', gdrive: '▽ Drive' });
  for (const kind of ['constructor', 'toString', '__proto__', 'hasOwnProperty']) {
    assert.equal(BACKEND_LABELS[kind], undefined, kind);
  }
});

test('kindIcon: the icons of the connection kinds, the same as in the backend labels', () => {
  assert.deepEqual({ ...KIND_ICONS }, { gdrive: '▽', nas: '🗄' });
  for (const [kind, icon] of Object.entries(KIND_ICONS)) assert.ok(BACKEND_LABELS[kind].startsWith(icon + ' '), kind);
  // R2 is no connection kind; names every object inherits are no kinds at all.
  for (const kind of ['r2', 'smb', '', undefined, null, 'constructor', 'toString', '__proto__']) {
    assert.equal(kindIcon(kind), '', String(kind));
    assert.equal(kindIcon(kind, '📦'), '📦', String(kind));
  }
});
