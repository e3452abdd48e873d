// Two messages, one byte over the bound and exactly at it. The isolated script sends
// {cmd, args, href} as JSON: a text argument pads the message to the size wanted.
const ipc = window.__VELLUMTRACK_IPC__;
const bound = 16 * 1024 * 1024;
const argsForMessageOf = (size) => {
  const empty = JSON.stringify({ cmd: 'measure', args: { text: '' }, href: location.href }).length;
  return { text: 'a'.repeat(size - empty) };
};
(async () => {
  let over = 'pending';
  ipc.invoke('measure', argsForMessageOf(bound + 1)).then(
    (value) => { over = 'resolved ' + value; }, (error) => { over = 'rejected ' + error; });
  const at = await ipc.invoke('measure', argsForMessageOf(bound));
  await ipc.invoke('report', { at, over });
})();
