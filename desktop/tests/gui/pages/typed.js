// Arguments read by the application's reader before the handler sees them: a text is read, and a
// sequence where a text is due is refused.
const ipc = window.__VELLUMTRACK_IPC__;
const outcome = (promise) => promise.then((v) => 'resolved ' + v, (e) => 'rejected ' + e);
(async () => {
  const text = await outcome(ipc.invoke('measure', { text: 'abc' }));
  const sequence = await outcome(
    ipc.invoke('measure', { text: Array.from({ length: 100000 }, () => []) }));
  await ipc.invoke('report', { text, sequence });
})();
