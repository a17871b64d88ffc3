// The page's script, and the one place that knows every screen, view and dialog. Being a
// module it runs once the document is parsed: it tells the navigation what each of them
// does, attaches the handlers of the fixed elements of every screen, then decides between
// the sign-in card and the shell.
import { registerDialog, registerScreen, registerView } from './nav.js';
import { wireModal } from './modal.js';
import { attachAuth, boot, showSignIn } from './auth.js';
import { attachShell, enterApp } from './shell.js';
import { attachSettings } from './settings.js';
import { loadSpaces, renderSpaces, wireSpaces } from './spaces.js';
import { openSpaceDialog } from './space_dialog.js';
import { openWizard } from './wizard.js';
import { loadConnections, wireConnections } from './connections.js';
import { loadDevices } from './devices.js';
import { loadInvites, wireInviteLink } from './invites.js';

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

attachShell();
attachAuth();
attachSettings();
wireSpaces();
wireModal();
wireConnections();
wireInviteLink();
boot();
