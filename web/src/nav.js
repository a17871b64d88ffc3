// Where the page is: which screen shows (the sign-in card or the shell), which view of the
// shell, and which dialog the overlay holds. main.js registers here what each of them does,
// so that a view reaches another by its name and no view imports another.
import { byId, setVisible } from './dom.js';
import { closeModal } from './modal.js';

export const VIEWS = [
  'spaces',
  'connections',
  'devices',
  'invites',
  'convidar',
  'settings',
  'help',
];

// By view name: `load` fetches the view's records and draws them; `draw` draws records
// that another part of the page already has. Views without either only show their markup.
const loaders = new Map();
const drawers = new Map();
// The two screens, 'auth' (the sign-in card) and 'app' (the shell): what entering each does.
const screens = new Map();
// The overlay's dialogs, 'space' (one space's dialog) and 'wizard' (the new-space wizard).
const dialogs = new Map();

// A name that was never registered is a fault of the page's wiring, not a choice.
function registered(table, name) {
  const fn = table.get(name);
  if (!fn) throw new Error(`nothing registered for "${name}"`);
  return fn;
}

export function registerView(name, { load, draw } = {}) {
  if (load) loaders.set(name, load);
  if (draw) drawers.set(name, draw);
}

// Resolves when the view's load has ended (a failed load is written to the console).
export async function showView(name) {
  for (const el of document.querySelectorAll('.nav')) {
    el.classList.toggle('on', el.dataset.nav === name);
    if (el.dataset.nav === name) el.setAttribute('aria-current', 'page');
    else el.removeAttribute('aria-current');
  }
  for (const v of VIEWS) setVisible('view-' + v, v === name);
  // The views share one scrolling area: each is shown from its top.
  byId('app').querySelector('.main').scrollTop = 0;
  const load = loaders.get(name);
  if (!load) return;
  try {
    // The load starts once the caller's current step has run: entering the shell asks for
    // the engine's status before the spaces.
    await Promise.resolve().then(load);
  } catch (e) {
    console.error('view ' + name + ':', e);
  }
}

// Loads a view again, shown or not; resolves when its load has ended.
export async function reloadView(name) {
  await registered(loaders, name)();
}

// Draws records the caller already has into a view (the status poll's spaces).
export function drawView(name, records) {
  registered(drawers, name)(records);
}

export function registerScreen(name, enter) {
  screens.set(name, enter);
}

// Resolves when the screen's entry has ended.
export async function showScreen(name) {
  await registered(screens, name)();
}

export function registerDialog(name, open) {
  dialogs.set(name, open);
}

// Resolves when the dialog is open.
export async function openDialog(name, ...args) {
  await registered(dialogs, name)(...args);
}

// What each screen, view and dialog forgets when this device is signed out.
const clearers = [];
export function registerClear(clear) {
  clearers.push(clear);
}

// Signing out leaves nothing of the last person: every field of the page back to its
// value at load, every message line emptied, the overlay closed and emptied, and what
// each part of the page registered (its lists, its state).
export function clearSession() {
  for (const el of document.querySelectorAll('#auth input, #app input')) {
    if (el.type === 'checkbox' || el.type === 'radio') el.checked = el.defaultChecked;
    else el.value = el.defaultValue;
  }
  for (const el of document.querySelectorAll('#auth select, #app select')) {
    for (const opt of el.options) opt.selected = opt.defaultSelected;
  }
  for (const el of document.querySelectorAll('#auth .msg, #app .msg')) el.textContent = '';
  closeModal();
  byId('wiz').replaceChildren();
  for (const clear of clearers) clear();
}
