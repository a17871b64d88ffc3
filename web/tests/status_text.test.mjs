// The status bar's texts from the engine's status record, as tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lastText, locksText, statusText } from '../src/shell.js';

test('the state word, with the detail only when there is one', () => {
  const cases = [
    [{ state: 'ocioso', detail: null }, 'ocioso'],
    [{ state: 'ocioso', detail: '' }, 'ocioso'],
    [{ state: 'ocioso' }, 'ocioso'],
    [{ state: 'sincronizando', detail: 'Fotos' }, 'sincronizando - Fotos'],
    [
      { state: 'erro', detail: 'Fotos: rclone falhou | Docs: sem rede' },
      'erro - Fotos: rclone falhou | Docs: sem rede',
    ],
  ];
  for (const [s, want] of cases) assert.equal(statusText(s), want, JSON.stringify(s));
});

test('the last round: time of day and changes, or nothing before the first', () => {
  for (const s of [{ last: null }, { last: 0 }, {}]) assert.equal(lastText(s), '', JSON.stringify(s));
  const at = 1765900000; // a moment in 2025
  const time = new Date(at * 1000).toLocaleTimeString();
  assert.equal(lastText({ last: at, last_changes: 7 }), `· última: ${time} (7 mud.)`);
  assert.equal(lastText({ last: at, last_changes: 0 }), `· última: ${time} (0 mud.)`);
  assert.doesNotMatch(time, /2025/);
});

test('edited and read-only entries, joined without a stray separator', () => {
  const cases = [
    [{ held: [], readonly: [] }, ''],
    [{}, ''],
    [{ held: ['s1::docs'], readonly: [] }, 'editando: s1::docs'],
    [{ held: [], readonly: ['s1::fotos', 's2::a'] }, '🔒 só-leitura: s1::fotos, s2::a'],
    [{ held: ['s1::docs', 's1::x'], readonly: ['s2::a'] }, 'editando: s1::docs, s1::x · 🔒 só-leitura: s2::a'],
  ];
  for (const [s, want] of cases) assert.equal(locksText(s), want, JSON.stringify(s));
});
