// The account requests of the sign-in card and the settings view: one request to the
// control service, and how its refusal reads.
import { ServiceUnreachable, callService, errorText } from './ipc.js';
import { showMessage } from './dom.js';

// A reset of the password or of the second factor ends every device of the
// account at the service; this one is paired again by the flow itself.
export const DEVICES_SIGNED_OUT = 'todos os dispositivos foram desconectados — pareie-os de novo';

// One account request. A request that gets no usable reply says so in the
// message line `msgId` and yields null, so no flow is left on "verificando…":
// no reply at all (no connection, a refused cross-origin answer) names the
// service's address and what to do; a body that is not JSON is "sem resposta
// do serviço".
export async function ask(msgId, path, body) {
  try {
    const reply = await callService(path, body);
    return reply && typeof reply === 'object' ? reply : {};
  } catch (e) {
    showMessage(
      msgId,
      e instanceof ServiceUnreachable ? e.message : 'sem resposta do serviço: ' + errorText(e),
    );
    return null;
  }
}

// The service's own reason for a refusal, or `fallback` when it gives none.
export const refusal = (reply, fallback = 'falha') =>
  typeof reply.error === 'string' && reply.error !== '' ? reply.error : fallback;
