// The settings view: a new password, new recovery codes, and disconnecting
// this device.
import { errorText, invoke } from './ipc.js';
import { byId, setText, setVisible, showMessage } from './dom.js';
import { accountEmail } from './state.js';
import { DEVICES_SIGNED_OUT, ask, refusal } from './account.js';
import { showScreen } from './nav.js';

// The sign-in card, where this device pairs again when it cannot here.
function backToCard(text) {
  showScreen('auth');
  setText('a-msg', text);
}

async function onChangePassword() {
  const code = byId('s-code').value.trim();
  const password = byId('s-pass').value;
  const r = await ask('s-msg', '/auth/reset-password', { email: accountEmail, code, password });
  if (!r) return;
  if (r.ok !== true) {
    showMessage('s-msg', refusal(r));
    return;
  }
  byId('s-code').value = '';
  byId('s-pass').value = '';
  // The change ended every device of the account, this one too: it signs in
  // again with the one login the change grants, and pairs under its name.
  const done = 'senha alterada ✓ — ' + DEVICES_SIGNED_OUT;
  const l = await ask('s-msg', '/auth/login', { email: accountEmail, password, code });
  if (!l || l.ok !== true) {
    backToCard(done);
    return;
  }
  try {
    await invoke('pair_device', {
      jwt: l.token,
      name: byId('dev-name').textContent.trim() || 'Meu PC',
    });
  } catch (e) {
    backToCard('pareamento falhou: ' + errorText(e));
    return;
  }
  showMessage('s-msg', done);
}

async function onRegenCodes() {
  const r = await ask('rc-msg', '/auth/regen-codes', {
    email: accountEmail,
    code: byId('rc-code').value.trim(),
  });
  if (!r) return;
  if (r.ok !== true) {
    showMessage('rc-msg', refusal(r));
    return;
  }
  const codes = Array.isArray(r.recovery_codes) ? r.recovery_codes.map(String) : [];
  setText('rc-out', codes.join('\n'));
  setVisible('rc-out', true);
  showMessage('rc-msg', 'Guarde estes códigos; os antigos foram invalidados.');
  byId('rc-code').value = '';
}

async function onLogout() {
  if (!window.confirm('Desconectar este dispositivo? Os espaços param de sincronizar aqui.'))
    return;
  try {
    await invoke('unpair');
  } catch (e) {
    window.alert('erro: ' + errorText(e));
    return;
  }
  showScreen('auth');
}

export function attachSettings() {
  byId('s-change').addEventListener('click', onChangePassword);
  byId('rc-gen').addEventListener('click', onRegenCodes);
  byId('s-logout').addEventListener('click', onLogout);
}
