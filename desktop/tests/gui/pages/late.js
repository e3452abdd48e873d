// Asks for many answers, some large, and listens for an event; the window closes before any of
// them comes back.
const ipc = window.__VELLUMTRACK_IPC__;
(async () => {
  await ipc.listen('late', () => {});
  const big = 'x'.repeat(200000);
  for (let i = 0; i < 40; i += 1) {
    ipc.invoke('slow_echo', { value: i % 2 ? big : i }).catch(() => {});
  }
  ipc.invoke('ready', {});
})();
