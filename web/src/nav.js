// Which view of the shell is shown, and what each view does when it is shown or when
// another asks it to load again. main.js registers every view's handlers here, so that a
// view reaches another by its name and no view imports another.
import { byId, setVisible } from './dom.js';

export const VIEWS = [
  'spaces',
  'connections',
  'devices',
  'invites',
  'convidar',
  'settings',
  'help',
];

// name -> { load, draw }: `load` fetches the view's records and draws them; `draw` draws
// records that another part of the page already has. Views without either only show
// their markup.
const views = new Map();

export function registerView(name, { load, draw } = {}) {
  views.set(name, { load, draw });
}

export function showView(name) {
  for (const el of document.querySelectorAll('.nav')) {
    el.classList.toggle('on', el.dataset.nav === name);
  }
  for (const v of VIEWS) setVisible('view-' + v, v === name);
  // The views share one scrolling area: each is shown from its top.
  byId('app').querySelector('.main').scrollTop = 0;
  const load = views.get(name)?.load;
  if (load) {
    Promise.resolve()
      .then(load)
      .catch((e) => console.error('view ' + name + ':', e));
  }
}

// Loads a view again, shown or not; resolves when its load has ended.
export async function reloadView(name) {
  const load = views.get(name)?.load;
  if (load) await load();
}

// Draws records the caller already has into a view (the status poll's spaces).
export function drawView(name, records) {
  const draw = views.get(name)?.draw;
  if (draw) draw(records);
}
