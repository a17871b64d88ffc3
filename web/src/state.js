// Page-wide state, kept in memory only: the page writes nothing to web
// storage or cookies, and a reload starts again from these values.

// The sign-in flow in progress (e-mail, password, second-factor code).
export const authState = { email: '', pass: '', code: '' };

// The signed-in account's e-mail, from the device list on entering the shell.
export let accountEmail = '';
export function setAccountEmail(email) {
  accountEmail = typeof email === 'string' ? email : '';
}

// The last list of spaces drawn in the grid.
export let spaceList = [];
export function setSpaceList(list) {
  spaceList = Array.isArray(list) ? list : [];
}

// The last list of connections received.
export let connectionList = [];
export function setConnectionList(list) {
  connectionList = Array.isArray(list) ? list : [];
}
