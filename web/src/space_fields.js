// The fields that the space dialog and the new-space wizard both offer for a space's
// settings on this computer.
import { makeEl } from './dom.js';

export const INVITE_EMAIL_PLACEHOLDER = 'pessoa@exemplo.com';

// The folder inside a connection that stands for the connection's root, chosen on purpose.
export const CONNECTION_ROOT = '/';
export const ROOT_CHOICE_TEXT = 'usar a raiz da conexão';

// The check box "usar a raiz da conexão": while it is ticked the folder field is not used.
export function rootChoice(checked, field, id) {
  const label = makeEl('label', 'check');
  const box = makeEl('input');
  box.type = 'checkbox';
  if (id) box.id = id;
  box.checked = checked;
  const sync = () => {
    field.disabled = box.checked;
  };
  box.addEventListener('change', sync);
  sync();
  label.append(box, document.createTextNode(ROOT_CHOICE_TEXT));
  return { label, box };
}
