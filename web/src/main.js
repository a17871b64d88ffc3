// The page's script. Being a module it runs once the document is parsed:
// it tells the navigation what each view does, attaches the handlers of the
// fixed elements of every screen, then decides between the sign-in card and
// the shell.
import { registerView } from './nav.js';
import { attachAuth, boot } from './auth.js';
import { attachShell } from './shell.js';
import { attachSettings } from './settings.js';
import { loadSpaces, renderSpaces, wireViews } from './spaces.js';
import { loadConnections } from './connections.js';
import { loadDevices } from './devices.js';
import { loadInvites } from './invites.js';

// What runs when a view is shown or asked to load again; the other views only show
// their markup.
registerView('spaces', { load: loadSpaces, draw: renderSpaces });
registerView('connections', { load: loadConnections });
registerView('devices', { load: loadDevices });
registerView('invites', { load: loadInvites });

attachShell();
attachAuth();
attachSettings();
// Spaces, the dialog, the wizard, connections, devices and invitations.
wireViews();
boot();
