// A message just within the size bound from a window that may call nothing at all.
const ipc = window.__VELLUMTRACK_IPC__;
ipc.invoke('measure', { text: 'a'.repeat(16 * 1024 * 1024 - 1024) }).then(
  (value) => { document.title = 'resolved ' + value; },
  (error) => { document.title = 'rejected ' + error; });
