// The page's script. Being a module it runs once the document is parsed:
// it attaches the handlers of the fixed elements of every screen, then
// decides between the sign-in card and the shell.
import { attachAuth, boot } from './auth.js';
import { attachShell } from './shell.js';
import { attachSettings } from './settings.js';
import { wireViews } from './spaces.js';

attachShell();
attachAuth();
attachSettings();
// Spaces, the dialog, the wizard, connections, devices and invitations.
wireViews();
boot();
