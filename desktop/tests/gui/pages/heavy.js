// A message of arrays nested deep, slow to read for its size (the native side says how large),
// and a title change right behind it.
const ipc = window.__VELLUMTRACK_IPC__;
(async () => {
  const { towers, depth } = await ipc.invoke('ready', {});
  const tower = '['.repeat(depth) + ']'.repeat(depth);
  const value = JSON.parse('[' + new Array(towers).fill(tower).join(',') + ']');
  const sent = ipc.invoke('heavy', { value });
  document.title = 'sent';
  await sent;
})();
