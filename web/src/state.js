// Page-wide state, kept in memory only: the page writes nothing to web
// storage or cookies, and a reload starts again from these values.

// The sign-in flow in progress (e-mail, password, second-factor code).
export const authState = { email: '', pass: '', code: '' };

// The signed-in account's e-mail, from the device list on entering the shell.
export let accountEmail = '';
export function setAccountEmail(email) {
  accountEmail = typeof email === 'string' ? email : '';
}

// The last list of spaces drawn in the grid; the spaces view's `renderSpaces` writes it.
export let spaceList = [];
export function setSpaceList(list) {
  spaceList = Array.isArray(list) ? list : [];
}

// The last list of connections received.
export let connectionList = [];
export function setConnectionList(list) {
  connectionList = Array.isArray(list) ? list : [];
}

// The status record's conflict lines, "[{space id}] {line}", of the last round that
// kept conflict copies; the cards read theirs from here.
export let conflictLines = [];
export function setConflictLines(lines) {
  conflictLines = Array.isArray(lines) ? lines.map((l) => String(l ?? '')) : [];
}

// The lines of one space, without their "[{space id}] " prefix.
export function conflictsOf(id) {
  const prefix = `[${id}] `;
  return conflictLines.filter((l) => l.startsWith(prefix)).map((l) => l.slice(prefix.length));
}

// What the engine puts between a file and its conflict copies in a line.
export const CONFLICT_COPIES_KEPT = ' — versões mantidas: ';

// The file a conflict line (without its prefix) tells of.
export function conflictFile(line) {
  const at = line.lastIndexOf(CONFLICT_COPIES_KEPT);
  return at > 0 ? line.slice(0, at) : line;
}

// The service no longer knows this computer (revoked): none of its spaces syncs here.
export let deviceRefused = false;
export function setDeviceRefused(refused) {
  deviceRefused = refused === true;
}

// A change the person makes to the spaces (the wizard's steps, an action of the space
// dialog) is one change for the grid: while it runs, the status poll leaves the grid alone,
// and so does every status reply that was asked for before it ended. The change ends on
// the list it reloads itself, so a card never shows a space half made.
let spaceChangesRunning = 0;
let spaceChangeSerial = 0;

export async function changingSpaces(work) {
  spaceChangesRunning += 1;
  spaceChangeSerial += 1;
  try {
    return await work();
  } finally {
    spaceChangesRunning -= 1;
    spaceChangeSerial += 1;
  }
}

// Taken when a status request is sent; `spacesChangedSince(mark)` then says whether its
// reply may still draw the grid.
export const spaceChangeMark = () => (spaceChangesRunning > 0 ? -1 : spaceChangeSerial);
export const spacesChangedSince = (mark) =>
  mark === -1 || spaceChangesRunning > 0 || mark !== spaceChangeSerial;

// Whether the control service answered the last request of the page that needed it:
// null (it did, or nothing asked yet) or the reason it could not be reached.
export let serviceProblem = null;
const serviceListeners = [];
export function noteService(problem) {
  const next = problem === null || problem === undefined ? null : String(problem);
  if (next === serviceProblem) return;
  serviceProblem = next;
  for (const fn of serviceListeners) fn(serviceProblem);
}
export function onServiceChange(fn) {
  serviceListeners.push(fn);
}

// Signing out: the page-wide state back to its values at load.
export function resetSessionState() {
  Object.assign(authState, { email: '', pass: '', code: '' });
  accountEmail = '';
  spaceList = [];
  connectionList = [];
  conflictLines = [];
  deviceRefused = false;
  // Replies asked for before the sign-out tell of the last person's spaces.
  spaceChangeSerial += 1;
  noteService(null);
}
