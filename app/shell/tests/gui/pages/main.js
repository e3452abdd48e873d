// Calls commands as the front end would and shows every outcome in the title, as one JSON text.
const ipc = window.__VELLUMTRACK_IPC__;
const seen = {};

function report(key, value) {
  seen[key] = value;
  document.title = JSON.stringify(seen);
}

async function attempt(name, args) {
  try {
    return { ok: true, value: await ipc.invoke(name, args) };
  } catch (error) {
    return { ok: false, value: error };
  }
}

(async () => {
  await ipc.listen('dom-probe', ({ payload }) => report('probe', payload));
  const load = await attempt('load_settings', {});
  report('load', { ok: load.ok, has_api_key: load.ok ? typeof load.value.has_api_key : null,
                   setup_completed: load.ok ? load.value.setup_completed : null });
  report('submit', await attempt('submit_bridge_result', { json: '{}' }));
  report('update', await attempt('check_for_update', {}));
  report('missing', await attempt('set_hide_hinotes_window', {}));
  report('run_dom_probe', await attempt('run_dom_probe', {}));
})();
