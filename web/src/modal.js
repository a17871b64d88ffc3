// The overlay that holds the space dialog and the new-space wizard, one at a time, in its
// box `wiz`.
import { byId } from './dom.js';

export function closeModal() {
  byId('modal').classList.remove('on');
}

// The box shows its new content from the top: the engine keeps the box's scroll
// offset while it is hidden, which would open a dialog where the last one was left.
export function openModal() {
  byId('modal').classList.add('on');
  byId('wiz').scrollTop = 0;
}

// A click on the dimmed background closes the overlay; a click inside the box does not.
export function wireModal() {
  const modal = byId('modal');
  modal.addEventListener('click', (ev) => {
    if (ev.target === modal) closeModal();
  });
}
