// Small helpers every screen uses. Text from the person, the program or the
// control service always goes in as text, never as markup.

export function byId(id) {
  return document.getElementById(id);
}

export function setVisible(id, show = true) {
  byId(id).classList.toggle('hidden', !show);
}

// Unchanged text is left as it is: the status bar is set every 3 s, and
// replacing equal text would only make the engine lay the page out again.
export function setText(id, text) {
  const el = byId(id);
  const value = text ?? '';
  if (el.textContent !== value) el.textContent = value;
}

export function makeEl(tag, className, text) {
  const el = document.createElement(tag);
  if (typeof className === 'string' && className !== '') el.className = className;
  if (text !== undefined && text !== null) el.textContent = String(text);
  return el;
}

// The letter of an avatar: the first character of the trimmed name, upper
// case; "?" for no name. A name that begins outside the Basic Multilingual
// Plane gives its whole first character, never half of a surrogate pair.
export function initialOf(name) {
  const t = String(name || '?').trim();
  if (t === '') return '?';
  const first = String.fromCodePoint(t.codePointAt(0));
  return first.toUpperCase();
}

export const AVATAR_COLORS = ['#4fd1c5', '#7c8cff', '#e0a83c', '#56d364', '#e08080', '#c58bff'];

// A stable colour per name: h = h*31 + unit (mod 2^32) over the name's
// characters, each counted once by its first UTF-16 unit.
export function avatarHash(name) {
  let h = 0;
  for (const ch of String(name ?? '')) {
    h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  }
  return h;
}

export function avatarColor(name) {
  return AVATAR_COLORS[avatarHash(name) % AVATAR_COLORS.length];
}

export function avatar(name) {
  const el = makeEl('div', 'av', initialOf(name));
  el.style.background = avatarColor(name);
  el.title = name ?? '';
  return el;
}

// A button that is never a form's submit button, running `onClick` when pressed.
export function makeButton(text, className, onClick) {
  const b = makeEl('button', className, text);
  b.type = 'button';
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

// The person of a list row: the avatar of `name` beside a bold line and a muted one.
export function whoBlock(name, first, second) {
  const box = makeEl('div', 'who');
  const lines = makeEl('div');
  lines.append(makeEl('b', '', first), makeEl('div', 'muted small', second));
  box.append(avatar(name), lines);
  return box;
}

// The storage backends' icons, by kind: the one table from which both the labels of the
// backends and the icons of the connections are made.
const BACKEND_ICONS = { r2: '☁', nas: '🗄', gdrive: '▽' };

// A lookup table that answers only its own kinds, never a name every object inherits.
const kindTable = (entries) => Object.freeze(Object.assign(Object.create(null), entries));

// Labels of the storage backends; a kind not listed is shown as itself.
export const BACKEND_LABELS = kindTable({
  r2: `${BACKEND_ICONS.r2} R2`,
  nas: `${BACKEND_ICONS.nas} NAS`,
  gdrive: `${BACKEND_ICONS.gdrive} Drive`,
});

// Icons of the kinds a connection can be (a space on R2 needs none).
export const KIND_ICONS = kindTable({ gdrive: BACKEND_ICONS.gdrive, nas: BACKEND_ICONS.nas });

// The icon of a connection's kind; `none` for a kind without one.
export function kindIcon(kind, none = '') {
  return Object.prototype.hasOwnProperty.call(KIND_ICONS, kind) ? KIND_ICONS[kind] : none;
}

// The second line of a connection: its detail, or the name of its kind.
export function connectionDetail(c) {
  if (typeof c.detail === 'string' && c.detail !== '') return c.detail;
  return c.kind === 'gdrive' ? 'Google Drive' : 'NAS';
}

// The one-line text of a dry run's counts; a new baseline shows what it would copy each way
// (it deletes nothing).
export function previewSummary(preview) {
  const p = preview || {};
  const counts = `envia ${p.to_remote ?? 0} · baixa ${p.to_local ?? 0}`;
  if (p.first === true) {
    const moves = (p.to_remote ?? 0) + (p.to_local ?? 0) > 0;
    return moves ? `nova linha de base · ${counts}` : '1ª sincronização (baseline)';
  }
  return `${counts} · apaga ${p.deletes ?? 0}`;
}

// What a held space waits for: its cause, when the engine gave one, then its counts.
export function holdSummary(preview) {
  const cause =
    preview && typeof preview.cause === 'string' && preview.cause !== '' ? preview.cause : '';
  return cause ? `${cause} - ${previewSummary(preview)}` : previewSummary(preview);
}

// A message the person must see: set as text, and brought into view when it says
// something (a low window scrolls the card or the dialog that holds it).
export function showMessage(id, text) {
  setText(id, text);
  const el = byId(id);
  if (el && text) el.scrollIntoView({ block: 'nearest' });
}

// A button whose work is under way ignores presses until it ends, and keeps the keyboard's
// focus: a disabled button would drop the focus to the page's body, out of its dialog.
export function setBusy(button, busy) {
  if (busy) button.setAttribute('aria-disabled', 'true');
  else button.removeAttribute('aria-disabled');
}
export const isBusy = (button) =>
  button.disabled || button.getAttribute('aria-disabled') === 'true';

// An element that acts as a button without being one: reachable by Tab, and pressed
// with Enter or Space (see wireKeys).
export function actsAsButton(el, role = 'button') {
  el.setAttribute('role', role);
  el.tabIndex = 0;
  return el;
}

const PRESSABLE = '[role="button"], [role="checkbox"], [role="link"]';

// The page's keys, for every screen at once: Enter or Space presses an element that acts
// as a button (a native button is pressed by the engine itself), and Enter in a field
// presses the button its form names in `data-submit` (on the field or around it).
export function wireKeys() {
  document.addEventListener('keydown', (ev) => {
    if (ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const target = ev.target;
    if (!(target instanceof Element)) return;
    if ((ev.key === 'Enter' || ev.key === ' ') && target.matches(PRESSABLE)) {
      if (target.matches('button, a[href], input, select, textarea')) return;
      if (ev.key === ' ' && target.getAttribute('role') === 'link') return;
      ev.preventDefault();
      target.click();
      return;
    }
    if (ev.key !== 'Enter' || !target.matches('input:not([type=checkbox]):not([type=radio])'))
      return;
    const form = target.closest('[data-submit]');
    const button = form && byId(form.dataset.submit);
    if (!button || isBusy(button)) return;
    ev.preventDefault();
    button.click();
  });
}
