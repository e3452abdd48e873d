// Values nested so that the message reaches the channel's depth limit, passes it by one level,
// and passes it far (the message's own object adds a level around the value).
const ipc = window.__VELLUMTRACK_IPC__;
const nested = (depth) => JSON.parse('['.repeat(depth) + ']'.repeat(depth));
const outcome = (promise) => promise.then((v) => 'resolved ' + v, (e) => 'rejected ' + e);
(async () => {
  const { limit, far } = await ipc.invoke('ready', {});
  const at = await outcome(ipc.invoke('measure', nested(limit - 1)));
  const over = await outcome(ipc.invoke('measure', nested(limit)));
  const farOver = await outcome(ipc.invoke('measure', nested(far)));
  await ipc.invoke('report', { at, over, farOver });
})();
