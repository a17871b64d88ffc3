// Placeholder page until the real one is built: shows the engine's state.
const invoke = (cmd, args = {}) => window.webkit.messageHandlers.tovara.postMessage({ cmd, args });

async function poll() {
  const el = document.getElementById('estado');
  try {
    const s = await invoke('sync_status');
    el.textContent = `estado: ${s && s.state}`;
  } catch (e) {
    el.textContent = `erro: ${e && e.message}`;
  }
}

document.body.dataset.ready = 'true';
poll();
setInterval(poll, 3000);
