// Times commands as the program's own page calls them and reports in the title: the round trip
// of a command answered at once (stop_current_run), then the dashboard's poll.
const ipc = window.__VELLUMTRACK_IPC__;
const calls = Number(new URLSearchParams(location.search).get('calls') || '2000');

async function meanMs(name, count) {
  const start = performance.now();
  for (let i = 0; i < count; i += 1) {
    await ipc.invoke(name, {});
  }
  return (performance.now() - start) / count;
}

(async () => {
  await meanMs('stop_current_run', 200);
  const roundtrip = await meanMs('stop_current_run', calls);
  await meanMs('get_dashboard_state', 5);
  const dashboard = await meanMs('get_dashboard_state', 50);
  const state = await ipc.invoke('get_dashboard_state', {});
  document.title = JSON.stringify({
    roundtrip_ms: roundtrip,
    dashboard_poll_ms: dashboard,
    dashboard_rows: Array.isArray(state.notes) ? state.notes.length : -1,
  });
})();
