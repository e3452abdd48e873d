// Calls commands in bursts, as a busy dashboard and a user's clicks would, and reports in the
// title how many answers came back of each kind.
const ipc = window.__VELLUMTRACK_IPC__;
const params = new URLSearchParams(location.search);
const rounds = Number(params.get('rounds') || '1');
const size = Number(params.get('size') || '100');
const commands = (params.get('commands') || 'load_settings').split(',');

(async () => {
  const counts = { resolved: 0, rejected: 0, notes: 0 };
  for (let round = 0; round < rounds; round += 1) {
    for (const name of commands) {
      const calls = [];
      for (let i = 0; i < size; i += 1) {
        calls.push(ipc.invoke(name, {}).then(
          (value) => {
            counts.resolved += 1;
            if (value && Array.isArray(value.notes)) {
              counts.notes = Math.max(counts.notes, value.notes.length);
            }
          },
          (error) => {
            counts.rejected += 1;
            counts.firstError = counts.firstError || `${name}: ${error}`;
          }));
      }
      await Promise.all(calls);
    }
  }
  document.title = JSON.stringify({ done: true, ...counts });
})();
