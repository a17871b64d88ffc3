// What a space is shown as wherever it appears (its card, its dialog): the backend's label,
// the members' names, and the status line with its colour.
import { BACKEND_LABELS, holdSummary } from './dom.js';
import { conflictFile } from './state.js';

export const STATUS_GREY = '#8a90a4';
export const STATUS_AMBER = '#e0a83c';
export const STATUS_TEAL = '#4fd1c5';
export const STATUS_GREEN = '#56d364';
export const STATUS_RED = '#f0736a';

// The label of a storage backend kind; a kind without a label is shown as itself, and an
// absent kind (a record not yet listed by the service) has no label at all.
export function backendLabel(kind) {
  if (kind === undefined || kind === null) return '';
  if (Object.prototype.hasOwnProperty.call(BACKEND_LABELS, kind)) return BACKEND_LABELS[kind];
  return String(kind);
}

// The members' names: texts as they are, records by their person.
export function memberNames(space) {
  const members = space && Array.isArray(space.members) ? space.members : [];
  return members.map((m) => (typeof m === 'string' ? m : ((m && m.person) ?? '')));
}

export const NOT_SYNCING_REFUSED = '⚠ não sincroniza: desconectado';

// The card's status line: the first condition that holds wins. `conflicts`: the lines of
// this space's conflict copies that runs brought here; `refused`: the service no longer
// knows this computer, so nothing of it syncs, whatever its spaces were doing.
export function spaceState(space, conflicts = [], refused = false) {
  if (refused) return { text: NOT_SYNCING_REFUSED, color: STATUS_RED };
  if (space.removed === true) return { text: '⚠ removido no serviço', color: STATUS_RED };
  if (!space.configured) return { text: 'sem caminho', color: STATUS_GREY };
  if (space.pending) {
    return { text: '⚠ confirmar: ' + holdSummary(space.pending), color: STATUS_AMBER };
  }
  if (!space.activated) return { text: 'pausado - revisar e ativar', color: STATUS_GREY };
  if (space.progress) {
    const { pct, files } = space.progress;
    return { text: `sincronizando · ${pct}% (${files} arq.)`, color: STATUS_TEAL };
  }
  // The last run failed: the card says so until a run ends well.
  if (typeof space.last_error === 'string' && space.last_error !== '') {
    return { text: '⚠ erro: ' + space.last_error, color: STATUS_RED };
  }
  // Both sides changed a file: both versions were kept, as copies beside it.
  if (conflicts.length > 0) {
    const n = conflicts.length;
    const files = conflicts.map(conflictFile);
    const text = `⚠ ${n} ${n === 1 ? 'conflito' : 'conflitos'}: ${files.join(', ')}`;
    return { text, color: STATUS_AMBER, detail: conflicts.join('\n') };
  }
  return { text: 'ativo (em dia)', color: STATUS_GREEN };
}
