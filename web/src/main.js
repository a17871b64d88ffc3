// The page's script, and the one place that knows every screen, view and dialog. Being a
// module it runs once the document is parsed: it tells the navigation what each of them
// does, attaches the handlers of the fixed elements of every screen, then decides between
// the sign-in card and the shell.
import { registerClear, registerDialog, registerScreen, registerView } from './nav.js';
import { resetSessionState } from './state.js';
import { wireModal } from './modal.js';
import { wireKeys } from './dom.js';
import { attachAuth, boot, clearAuth, showSignIn } from './auth.js';
import { attachShell, clearShell, enterApp } from './shell.js';
import { attachSettings } from './settings.js';
import { clearSpaces, loadSpaces, renderSpaces, wireSpaces } from './spaces.js';
import { openSpaceDialog } from './space_dialog.js';
import { clearWizard, openWizard } from './wizard.js';
import { clearConnections, loadConnections, wireConnections } from './connections.js';
import { clearDevices, loadDevices } from './devices.js';
import { clearInvites, loadInvites, wireInviteLink } from './invites.js';

registerScreen('auth', showSignIn);
registerScreen('app', enterApp);

// What runs when a view is shown or asked to load again; the other views only show
// their markup.
registerView('spaces', { load: loadSpaces, draw: renderSpaces });
registerView('connections', { load: loadConnections });
registerView('devices', { load: loadDevices });
registerView('invites', { load: loadInvites });

registerDialog('space', openSpaceDialog);
registerDialog('wizard', openWizard);

// Signing out leaves nothing of the last person.
for (const clear of [
  clearAuth,
  clearShell,
  clearSpaces,
  clearConnections,
  clearDevices,
  clearInvites,
  clearWizard,
  resetSessionState,
])
  registerClear(clear);

wireKeys();
attachShell();
attachAuth();
attachSettings();
wireSpaces();
wireModal();
wireConnections();
wireInviteLink();
boot();
