// The overlay that holds the space dialog and the new-space wizard, one at a time, in its
// box `wiz`. While it is open it alone takes the keyboard: the shell behind it is inert,
// Tab goes round inside the box, and Escape closes it; closed, the focus goes back where
// it was when the overlay opened.
import { byId } from './dom.js';

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), ' +
  'a[href], [tabindex]:not([tabindex="-1"])';
// The box's questions: its text fields and lists, and the rows a step asks to tick (a native
// check box is a choice beside a field, not a question of its own).
const FIELDS =
  'input:not([disabled]):not([type=checkbox]), select:not([disabled]), textarea, [role=checkbox][tabindex]';

let returnFocus = null;

export const modalOpen = () => byId('modal').classList.contains('on');

function focusables() {
  return [...byId('wiz').querySelectorAll(FOCUSABLE)].filter(
    (el) => el.getClientRects().length > 0,
  );
}

export function closeModal() {
  const wasOpen = modalOpen();
  byId('modal').classList.remove('on');
  byId('app').inert = false;
  if (!wasOpen) return;
  let back = returnFocus;
  returnFocus = null;
  // A card drawn again meanwhile is the same space under a new element.
  if (back && !back.isConnected && back.dataset.id !== undefined) {
    back = [...document.querySelectorAll('#grid .space')].find(
      (c) => c.dataset.id === back.dataset.id,
    );
  }
  if (back && back.isConnected && back.getClientRects().length > 0) back.focus();
}

// The box's first field takes the focus, else its main action (the control marked
// `data-main`: a step that asks nothing opens on what takes the person on, never on
// "Voltar"), else its first control. The focused control is brought into sight; `keepScroll`
// leaves the box scrolled where the caller put it.
export function focusFirst({ keepScroll = false } = {}) {
  const wiz = byId('wiz');
  const shown = (el) => el && el.getClientRects().length > 0;
  const field = [...wiz.querySelectorAll(FIELDS)].find(shown);
  const main = [...wiz.querySelectorAll('[data-main]')].find(shown);
  const first = field || main || focusables()[0] || wiz;
  first.focus({ preventScroll: true });
  if (!keepScroll && first !== wiz) first.scrollIntoView({ block: 'nearest' });
}

// The box is named by its heading, whichever dialog or step it holds.
function nameBox() {
  const title = byId('wiz').querySelector('h2');
  byId('wiz').setAttribute('aria-label', title ? title.textContent : '');
}

// The open box got new content (the wizard's next step): named and focused anew.
export function boxChanged() {
  nameBox();
  focusFirst();
}

// The box shows its new content from the top: the engine keeps the box's scroll
// offset while it is hidden, which would open a dialog where the last one was left.
export function openModal({ focus = true } = {}) {
  const wiz = byId('wiz');
  if (!modalOpen()) {
    const active = document.activeElement;
    returnFocus = active && active !== document.body ? active : null;
  }
  nameBox();
  byId('modal').classList.add('on');
  byId('app').inert = true;
  wiz.scrollTop = 0;
  if (focus) focusFirst();
}

// A click on the dimmed background closes the overlay; a click inside the box does not.
export function wireModal() {
  const modal = byId('modal');
  modal.addEventListener('click', (ev) => {
    if (ev.target === modal) closeModal();
  });
  document.addEventListener('keydown', (ev) => {
    if (!modalOpen()) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      closeModal();
      return;
    }
    if (ev.key !== 'Tab') return;
    const all = focusables();
    if (all.length === 0) return;
    const first = all[0];
    const last = all[all.length - 1];
    const inside = byId('wiz').contains(document.activeElement);
    if (!inside || (ev.shiftKey && document.activeElement === first)) {
      ev.preventDefault();
      (ev.shiftKey ? last : first).focus();
    } else if (!ev.shiftKey && document.activeElement === last) {
      ev.preventDefault();
      first.focus();
    }
  });
}
