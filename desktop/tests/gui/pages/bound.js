// Three messages around the bound. The isolated script sends {cmd, args, href} as JSON: a text
// argument pads the message to the size wanted. One character over the bound is refused in the
// page; one within it in characters but over it in bytes gets past the page and is dropped
// unread by the layer; one at the bound is read.
const ipc = window.__VELLUMTRACK_IPC__;
const bound = 16 * 1024 * 1024;
const empty = JSON.stringify({ cmd: 'measure', args: { text: '' }, href: location.href }).length;
const outcome = { over: 'pending', overInBytes: 'pending' };
const note = (key, promise) => promise.then(
  (value) => { outcome[key] = 'resolved ' + value; },
  (error) => { outcome[key] = 'rejected ' + error; });
(async () => {
  note('over', ipc.invoke('measure', { text: 'a'.repeat(bound + 1 - empty) }));
  note('overInBytes',
    ipc.invoke('measure', { text: '\u00e9'.repeat(Math.floor((bound - empty) / 2) + 1) }));
  const at = await ipc.invoke('measure', { text: 'a'.repeat(bound - empty) });
  await ipc.invoke('report', { at, ...outcome });
})();
